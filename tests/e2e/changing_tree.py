#!/usr/bin/env python3
"""A tree of games and other files for the stress script, the process that
changes it while a clean runs, and the reckoning afterwards.

Every file that is no game by its contents (a bystander, or an executable
named like a game's that holds something else) is a marker: it starts with
"keep ID". The ledger, one line an event, says what the mutator did:

    new ID PATH            a marker made (by `make` or the mutator)
    file PATH SHA256       a file moved out of the tree, alone, to PATH
    dir TREEPATH PATH      a directory moved out of the tree to PATH ...
    has NAME               ... holding NAME (relative) at that moment

Paths are relative to the directory the commands run in.

    changing_tree.py make SEED TREE VICTIM LEDGER NUMBER
    changing_tree.py mutate SEED TREE VICTIM OUT LEDGER READY STOP NUMBER
    changing_tree.py check TREE OUT LEDGER REPORT
    changing_tree.py state DIR
"""
import hashlib
import json
import os
import random
import stat
import sys
import time

GAME_DIRS = ("SLATE", "QUILL")
BYSTANDERS = ("notes.txt", "tool.exe", "readme.1st", "setup.com", "save.dat")


def seed_games(seed):
    """{game directory: {file name: contents}} of the planted games."""
    games = {}
    for g in GAME_DIRS:
        games[g] = {}
        for name in os.listdir(os.path.join(seed, g)):
            with open(os.path.join(seed, g, name), "rb") as f:
                games[g][name] = f.read()
    return games


def exe_name(game):
    return game + ".EXE"


def marker(ident, length):
    head = b"keep %d\n" % ident
    return head + b"k" * max(0, length - len(head))


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def regular(d):
    try:
        names = os.listdir(d)
    except OSError:
        return []
    return [n for n in names if stat.S_ISREG(os.lstat(os.path.join(d, n)).st_mode)]


def is_marker(path):
    with open(path, "rb") as f:
        return f.read(5) == b"keep "


def make(seed, tree, victim, ledger, number):
    rnd = random.Random(number)
    games = seed_games(seed)
    # Outside the tree: copies of the games, for links to point at.
    for g, files in games.items():
        os.makedirs(os.path.join(victim, g))
        for name, data in files.items():
            write(os.path.join(victim, g, name), data)
    ident = 0
    with open(ledger, "w") as log:

        def keep(path, length=100, mode=0o644):
            nonlocal ident
            ident += 1
            write(path, marker(ident, length), mode)
            log.write("new %d %s\n" % (ident, path))

        for i in range(24):
            mid = os.path.join(tree, "a%02d" % i)
            os.makedirs(mid)
            keep(os.path.join(mid, "notes.txt"))
            for j in range(6):
                d = os.path.join(mid, "b%d" % j)
                os.makedirs(d)
                g = rnd.choice(GAME_DIRS)
                r = rnd.random()
                if r < 0.55:
                    for name, data in games[g].items():
                        write(os.path.join(d, name), data, 0o444 if rnd.random() < 0.1 else 0o644)
                elif r < 0.85:
                    # An executable of the game's name and length that is
                    # none, beside the game's data files.
                    keep(os.path.join(d, exe_name(g)), len(games[g][exe_name(g)]))
                    for name, data in games[g].items():
                        if name != exe_name(g):
                            write(os.path.join(d, name), data)
                for name in rnd.sample(BYSTANDERS, rnd.randint(1, 3)):
                    keep(os.path.join(d, name), mode=0o444 if rnd.random() < 0.1 else 0o644)
                if rnd.random() < 0.1:
                    os.symlink(os.path.abspath(os.path.join(victim, g)), os.path.join(d, "outside"))


class Mutator:
    def __init__(self, seed, tree, victim, out, ledger, number):
        self.rnd = random.Random(number)
        self.games = seed_games(seed)
        self.victim = victim
        self.log = open(ledger, "a", buffering=1)
        with open(ledger) as f:
            self.ident = max(int(l.split()[1]) for l in f if l.startswith("new "))
        self.stage = os.path.join(out, "stage")
        self.files = os.path.join(out, "files")
        self.dirs = os.path.join(out, "dirs")
        for d in (self.stage, self.files, self.dirs):
            os.makedirs(d, exist_ok=True)
        self.leaves = sorted(
            os.path.join(tree, a, b)
            for a in os.listdir(tree)
            for b in os.listdir(os.path.join(tree, a))
            if os.path.isdir(os.path.join(tree, a, b))
        )
        self.start = len(self.leaves)
        self.count = 0

    def fresh(self, base):
        self.count += 1
        return os.path.join(base, "%d" % self.count)

    def move_file_out(self, path):
        dest = self.fresh(self.files)
        os.rename(path, dest)
        self.log.write("file %s %s\n" % (dest, sha(dest)))

    def staged(self, data):
        """DATA in a new file outside the tree, to be renamed in whole."""
        tmp = self.fresh(self.stage)
        write(tmp, data)
        return tmp

    def put(self, tmp, path):
        if os.path.lexists(path):
            raise FileExistsError(path)
        os.rename(tmp, path)

    def pick_file(self, d):
        names = regular(d)
        if not names:
            raise FileNotFoundError(d)
        return self.rnd.choice(names)

    def rename(self, d):
        name = self.pick_file(d)
        new = name[:-1] if name.endswith("~") else name + "~"
        if name.upper().endswith((".EXE", ".COM")):
            new = name.swapcase()
        if os.path.lexists(os.path.join(d, new)):
            return
        os.rename(os.path.join(d, name), os.path.join(d, new))

    def replace(self, d):
        exes = [n for n in regular(d) if n.upper() in map(exe_name, GAME_DIRS)]
        if not exes:
            return
        name = self.rnd.choice(exes)
        path = os.path.join(d, name)
        game = self.games[name.upper()[:-4]]
        if is_marker(path):
            tmp = self.staged(game[name.upper()])
        else:
            # Logged once it exists: wherever it ends, it must be found.
            self.ident += 1
            tmp = self.staged(marker(self.ident, len(game[name.upper()])))
            self.log.write("new %d %s\n" % (self.ident, path))
        self.move_file_out(path)
        self.put(tmp, path)

    def file_to_link(self, d):
        name = self.pick_file(d)
        self.move_file_out(os.path.join(d, name))
        g = self.rnd.choice(GAME_DIRS)
        target = os.path.join(self.victim, g, name)
        if not os.path.exists(target):
            target = os.path.join(self.victim, g)
        self.link(target, os.path.join(d, name))

    def link(self, target, path):
        if self.rnd.random() < 0.5:
            target = os.path.abspath(target)
        else:
            target = os.path.relpath(target, os.path.dirname(path))
        os.symlink(target, path)

    def move_dir_out(self, d):
        dest = self.fresh(self.dirs)
        os.rename(d, dest)
        self.leaves.remove(d)
        self.log.write("dir %s %s\n" % (d, dest))
        for top, _, names in os.walk(dest):
            for n in names:
                p = os.path.join(top, n)
                if stat.S_ISREG(os.lstat(p).st_mode):
                    self.log.write("has %s\n" % os.path.relpath(p, dest))

    def dir_to_link(self, d):
        self.move_dir_out(d)
        self.link(os.path.join(self.victim, self.rnd.choice(GAME_DIRS)), d)

    def step(self):
        d = self.rnd.choice(self.leaves)
        ops = [self.rename] * 3 + [self.replace] * 4 + [self.file_to_link] * 2
        # Directories go out seldom, and never more than half of them.
        if len(self.leaves) > self.start // 2 and self.rnd.random() < 0.1:
            ops = [self.move_dir_out, self.dir_to_link]
        self.rnd.choice(ops)(d)


def mutate(seed, tree, victim, out, ledger, ready, stop, number):
    m = Mutator(seed, tree, victim, out, ledger, number)
    with open(ready, "w") as f:
        f.write("ready\n")
    steps = 0
    deadline = time.monotonic() + 30
    while not os.path.exists(stop) and time.monotonic() < deadline:
        try:
            m.step()
            steps += 1
        except OSError:
            # What the clean deleted meanwhile, or a link where a file was.
            pass
        # Paced, so that the tree is not used up before the clean is far in.
        time.sleep(0.0005)
    print(steps)


def check(tree, out, ledger, report):
    made, moved_files, moved_dirs = {}, [], []
    with open(ledger) as f:
        for line in f:
            word, rest = line.rstrip("\n").split(" ", 1)
            if word == "new":
                ident, path = rest.split(" ", 1)
                made[int(ident)] = path
            elif word == "file":
                moved_files.append(rest.rsplit(" ", 1))
            elif word == "dir":
                moved_dirs.append(rest.split(" ", 1) + [[]])
            elif word == "has":
                moved_dirs[-1][2].append(rest)
    found = set()
    for top in (tree, out):
        for d, _, names in os.walk(top):
            for n in names:
                p = os.path.join(d, n)
                if stat.S_ISREG(os.lstat(p).st_mode) and is_marker(p):
                    with open(p, "rb") as f:
                        found.add(int(f.readline().split()[1]))
    deleted = set()
    with open(report) as f:
        for line in f:
            rec = json.loads(line)
            if rec.get("type") == "file" and rec.get("fate") == "deleted":
                deleted.add(rec["path"])
    problems = []
    for ident in sorted(set(made) - found):
        problems.append("no game, yet deleted: %s (marker %d)" % (made[ident], ident))
    for path, digest in moved_files:
        if not os.path.isfile(path) or sha(path) != digest:
            problems.append("moved out of the tree, then deleted or changed: %s" % path)
    for treepath, dest, names in moved_dirs:
        for n in names:
            if not os.path.lexists(os.path.join(dest, n)) and os.path.join(treepath, n) not in deleted:
                problems.append("moved out of the tree, then deleted unreported: %s/%s" % (treepath, n))
    for p in problems[:20]:
        print(p)
    return 1 if problems else 0


def state(top):
    """Every path below TOP with its type and, for a file, its mode and hash."""
    rows = []
    for d, dirs, names in os.walk(top):
        for n in dirs + names:
            p = os.path.join(d, n)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode):
                rows.append("%s f %o %s" % (p, st.st_mode & 0o7777, sha(p)))
            elif stat.S_ISLNK(st.st_mode):
                rows.append("%s l %s" % (p, os.readlink(p)))
            else:
                rows.append("%s d" % p)
    print("\n".join(sorted(rows)))


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "make":
        make(*args[:4], int(args[4]))
    elif cmd == "mutate":
        mutate(*args[:7], int(args[7]))
    elif cmd == "check":
        sys.exit(check(*args))
    elif cmd == "state":
        state(args[0])
    else:
        sys.exit("unknown command " + cmd)
