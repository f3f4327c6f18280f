#include "driver/mounts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <tuple>

namespace {
// A field of the table: "\040" and its kin stand for blanks, tabs, line
// ends and backslashes.
std::string unescape(const std::string &field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); i++) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// True when `path` is `dir` or lies below it.
bool at_or_below(const std::string &path, const std::string &dir) {
    if (dir == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

// `rel` (empty or beginning with '/') appended to the directory `dir`.
std::string join(const std::string &dir, const std::string &rel) {
    if (rel.empty()) return dir;
    return dir == "/" ? rel : dir + rel;
}

// A place in the skipped region: the part at or below `root` of the file
// system of device `dev`, seen at the path `point` (empty when no path is
// known).
using Region = std::tuple<dev_t, std::string, std::string>;
} // namespace

std::vector<MountEntry> parse_mountinfo(const std::string &text) {
    std::vector<MountEntry> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw":
        // the fourth field is the root, the fifth the mount point.
        std::vector<std::string> fields;
        for (std::size_t p = 0; p < line.size() && fields.size() < 5;) {
            std::size_t q = line.find(' ', p);
            if (q == std::string::npos) q = line.size();
            if (q > p) fields.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        if (fields.size() < 5) continue;
        MountEntry entry{unescape(fields[3]), unescape(fields[4])};
        if (entry.root.empty() || entry.root[0] != '/' || entry.point.empty() ||
            entry.point[0] != '/')
            continue;
        // A later mount on the same point hides the earlier one.
        for (auto it = out.begin(); it != out.end();)
            it = it->point == entry.point ? out.erase(it) : it + 1;
        out.push_back(entry);
    }
    return out;
}

std::vector<DirId> mounts_inside(const std::vector<MountEntry> &mounts, const DirId *skipped,
                                 const char *const *skip_paths, std::uint32_t count) {
    // Each mount's root as a path reaches it now; a mount that cannot be
    // reached (or is no directory) is left out.
    struct Seen {
        const MountEntry *mount;
        struct stat st;
    };
    std::vector<Seen> seen;
    for (const MountEntry &m : mounts) {
        Seen s{&m, {}};
        if (stat(m.point.c_str(), &s.st) == 0 && S_ISDIR(s.st.st_mode)) seen.push_back(s);
    }

    std::vector<Region> work;
    for (std::uint32_t i = 0; i < count; i++) {
        char *real = realpath(skip_paths[i], nullptr);
        if (!real) continue;
        std::string path = real;
        std::free(real);
        // The mount the directory is on: the one whose point is the longest
        // beginning of its path.
        const Seen *on = nullptr;
        for (const Seen &s : seen)
            if (at_or_below(path, s.mount->point) &&
                (!on || s.mount->point.size() > on->mount->point.size()))
                on = &s;
        if (!on || on->st.st_dev != skipped[i].dev) continue;
        std::string rel = on->mount->point == "/" ? path : path.substr(on->mount->point.size());
        if (rel == "/") rel.clear();
        work.emplace_back(skipped[i].dev, join(on->mount->root, rel), path);
    }

    std::vector<DirId> out;
    std::set<std::pair<dev_t, ino_t>> have;
    for (std::uint32_t i = 0; i < count; i++) have.insert({skipped[i].dev, skipped[i].ino});
    std::set<Region> done(work.begin(), work.end());
    auto add_region = [&](const Region &r) {
        if (done.insert(r).second) work.push_back(r);
    };
    while (!work.empty()) {
        auto [dev, root, point] = work.back();
        work.pop_back();
        for (const Seen &s : seen) {
            const MountEntry &m = *s.mount;
            // The same file system shown again from inside the region.
            if (s.st.st_dev == dev && at_or_below(m.root, root)) {
                if (have.insert({s.st.st_dev, s.st.st_ino}).second)
                    out.push_back(DirId{s.st.st_dev, s.st.st_ino});
                add_region(Region{dev, m.root, m.point});
            }
            // Another file system mounted inside the region: all it shows
            // there is skipped too, wherever else it is mounted.
            if (!point.empty() && m.point != point && at_or_below(m.point, point))
                add_region(Region{s.st.st_dev, m.root, m.point});
        }
    }
    return out;
}

bool skipped_mounts(const DirId *skipped, const char *const *skip_paths, std::uint32_t count,
                    std::vector<DirId> *out) {
    out->clear();
    if (count == 0) return true;
    std::FILE *file = std::fopen("/proc/self/mountinfo", "re");
    if (!file) return false;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    // Part of the table could leave out just the mount that shows a skipped
    // directory again.
    bool whole = !std::ferror(file);
    int error = errno;
    std::fclose(file);
    if (!whole) {
        errno = error;
        return false;
    }
    *out = mounts_inside(parse_mountinfo(text), skipped, skip_paths, count);
    return true;
}
