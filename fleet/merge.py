#!/usr/bin/env python3
"""The controller's side of the fleet playbook.

    merge.py outcome REPORT     what a host's run removed, as one JSON object
    merge.py merge RUN [ROWS]   RUN/games.tsv and RUN/summary.tsv from the
                                reports and statuses of that run alone, and
                                both tables printed (at most ROWS games)

A report comes from a host and is read as outside input: a line that is not
a JSON object, or a member of the wrong type, is passed over and counted,
never trusted. Every cell of a table is escaped (see cell()), so no name on
a host can split a row or a column, or reach a terminal as control bytes.
"""
import json
import pathlib
import sys
import unicodedata

# Line and paragraph separators and the bidirectional controls: a reader
# may split a row at the first two, and the rest reorder what a terminal
# shows.
SHOWN_ESCAPED = {"\u2028", "\u2029", "\u061c", "\u200e", "\u200f"} | {
    chr(c) for c in range(0x202A, 0x202F)} | {chr(c) for c in range(0x2066, 0x206A)}
SIMPLE = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}


def cell(value):
    """A table cell: backslash, tab, CR and LF as \\\\, \\t, \\r and \\n; any
    other control character (C0, DEL, C1), separator or bidirectional
    control as \\xHH or \\uHHHH; a byte that was not UTF-8 as \\xHH."""
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "no"
    string = value if isinstance(value, str) else str(value)
    out = []
    for ch in string:
        code = ord(ch)
        if ch in SIMPLE:
            out.append(SIMPLE[ch])
        elif 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8 (surrogateescape)
            out.append(f"\\x{code - 0xDC00:02x}")
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\x{code:02x}")
        elif unicodedata.category(ch) in ("Cc", "Cs", "Zl", "Zp") or ch in SHOWN_ESCAPED:
            out.append(f"\\u{code:04x}")
        else:
            out.append(ch)
    return "".join(out)


def name(record, key):
    """A name as the disk holds it: from its _bytes twin when the report
    wrote one (the name was not UTF-8), else the text."""
    raw = record.get(key + "_bytes")
    if isinstance(raw, str):
        try:
            return bytes.fromhex(raw).decode("utf-8", "surrogateescape")
        except ValueError:
            pass
    return text(record, key)


def text(record, key):
    value = record.get(key)
    return value if isinstance(value, str) else None


def number(record, key):
    value = record.get(key)
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def read_report(path):
    """The objects of a JSON Lines report, and how many lines were not one."""
    objects, bad = [], 0
    try:
        data = path.read_bytes()
    except OSError:
        return None, 0
    for line in data.split(b"\n"):
        if not line.strip():
            continue
        # RecursionError: a line nested deeper than the reader can follow
        # is as unreadable as a cut one.
        try:
            record = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            bad += 1
            continue
        if isinstance(record, dict) and isinstance(record.get("type"), str):
            objects.append(record)
        else:
            bad += 1
    return objects, bad


def removed(objects):
    """Files deleted or quarantined, from the summary; a report without one
    (the run was killed) counts each file it began to remove, so that a
    removal is never missed."""
    summaries = [r for r in objects if r["type"] == "summary"]
    if summaries:
        last = summaries[-1]
        return sum(number(last, k) or 0 for k in ("files_deleted", "files_quarantined")), True
    return sum(1 for r in objects if r["type"] == "deleting"), False


def outcome(report):
    objects, bad = read_report(pathlib.Path(report))
    if objects is None:
        print(json.dumps({"removed": 0, "summary": False, "unreadable": 0}))
        return
    count, summary = removed(objects)
    print(json.dumps({"removed": count, "summary": summary, "unreadable": bad}))


def load_json(path, default):
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return default


def write_tsv(path, rows):
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as out:
        for row in rows:
            out.write("\t".join(cell(v) for v in row) + "\n")


def aligned(rows):
    cells = [[cell(v) for v in row] for row in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(cells[0]))]
    return ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in cells]


GAME_HEAD = ["host", "game", "path", "size", "files", "deleted"]
SUMMARY_HEAD = ["host", "action", "result", "exit_status", "changed", "games", "files_removed",
                "files_checked", "passed_over", "search_path", "end", "note"]


def host_rows(run, host, status):
    """The games of one host's report and its summary row."""
    games = []
    note = status.get("message") or ""
    report = run / f"{host}.json"
    summary = {}
    count = None
    if status.get("report") and report.is_file():
        objects, bad = read_report(report)
        objects = objects or []
        for record in objects:
            if record["type"] == "game":
                files = record.get("files")
                games.append([host, text(record, "description"), name(record, "path"),
                              number(record, "total_size"),
                              len(files) if isinstance(files, list) else None,
                              number(record, "files_deleted")])
            elif record["type"] == "summary":
                summary = record
        count, has_summary = removed(objects)
        if not has_summary:
            note = (note + "; " if note else "") + "the report has no summary"
        if bad:
            note = (note + "; " if note else "") + f"{bad} report lines unreadable"
    if not status:
        result = "no result"
        note = "the host was lost before it could report (unreachable or stopped)"
    else:
        result = "failed" if status.get("failed") else "ok"
    row = [host, status.get("action"), result, status.get("exit_status"),
           bool(status.get("changed")), number(summary, "games_found"), count,
           number(summary, "files_checked"), number(summary, "passed_over"),
           name(summary, "search_path") if summary else status.get("search_path"),
           text(summary, "end"), note]
    return games, row


def merge(run, rows_shown):
    run = pathlib.Path(run)
    statuses = {}
    for path in sorted((run / "status").glob("*.json")):
        status = load_json(path, {})
        if isinstance(status, dict) and isinstance(status.get("host"), str):
            statuses[status["host"]] = status
    expected = load_json(run / "status" / "hosts.list", [])
    hosts = sorted(set(h for h in expected if isinstance(h, str)) | set(statuses))
    games, summary = [], []
    for host in hosts:
        host_games, row = host_rows(run, host, statuses.get(host, {}))
        games += host_games
        summary.append(row)
    write_tsv(run / "games.tsv", [GAME_HEAD] + games)
    write_tsv(run / "summary.tsv", [SUMMARY_HEAD] + summary)

    print(f"Run {cell(run.name)}: {len(games)} games on {len(hosts)} hosts, "
          f"tables in {cell(str(run))}/")
    print("")
    shown = games[:rows_shown]
    for line in aligned([GAME_HEAD] + shown):
        print(line)
    if len(games) > len(shown):
        print(f"... and {len(games) - len(shown)} more rows in games.tsv")
    print("")
    for line in aligned([[r[0], r[1], r[2], r[3], r[5], r[6], r[4], r[11]] for r in
                         [SUMMARY_HEAD] + summary]):
        print(line)


def main(argv):
    if len(argv) == 3 and argv[1] == "outcome":
        outcome(argv[2])
    elif len(argv) in (3, 4) and argv[1] == "merge":
        rows = argv[3] if len(argv) == 4 else ""
        # isdigit() alone takes '²', which int() refuses.
        merge(argv[2], int(rows) if rows.isascii() and rows.isdigit() else 200)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
