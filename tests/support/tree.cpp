/*
 * Gives tests a private directory under TMPDIR, or /tmp when that is unset or empty, and puts
 * temporary files in place of descriptors 0 and 1. The tree takes paths relative to its root and
 * makes missing parents as it writes. The stream helpers swap the descriptors themselves, keeping
 * a duplicate of the old one to put back, so output is caught whichever layer wrote it.
 */
#include "tests/support/tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "host/platform.h"

namespace fs = std::filesystem;

TempTree::TempTree() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/purgix-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    root_ = buf.data();
}

static void restore_writable(const fs::path &p) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // chmod follows links and would change a file outside the tree.
        if (it->is_symlink(ec)) continue;
        // The iterator enters a directory only at the next increment, so its mode is already
        // restored when it is opened.
        chmod(it->path().c_str(), 0700);
    }
}

TempTree::~TempTree() {
    chmod(root_.c_str(), 0700);
    restore_writable(root_);
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string TempTree::path(const std::string &rel) const {
    return rel.empty() ? root_ : root_ + "/" + rel;
}

void TempTree::put_dir(const std::string &rel) {
    fs::create_directories(path(rel));
}

static void make_parent(const std::string &p) {
    fs::path parent = fs::path(p).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
}

void TempTree::put_file(const std::string &rel, const std::string &content) {
    std::string p = path(rel);
    make_parent(p);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p);
}

void TempTree::put_bytes(const std::string &rel, const std::vector<std::uint8_t> &bytes) {
    put_file(rel, std::string(bytes.begin(), bytes.end()));
}

void TempTree::put_exe(const std::string &rel, std::uint32_t length,
                       const std::uint8_t main_stamp[6], const std::uint8_t verify_stamp[6]) {
    std::vector<std::uint8_t> bytes(length);
    // The filler runs from 'A' to 'W' and is never zero. A stamp is placed only if all six bytes
    // fit: a file of 1000 bytes gets the main stamp (needs 774) but not the verify stamp (needs
    // 2054).
    for (std::uint32_t i = 0; i < length; i++) bytes[i] = static_cast<std::uint8_t>('A' + i % 23);
    if (length >= 0x300 + 6) std::memcpy(&bytes[0x300], main_stamp, 6);
    if (length >= 0x800 + 6) std::memcpy(&bytes[0x800], verify_stamp, 6);
    put_bytes(rel, bytes);
}

void TempTree::put_symlink(const std::string &rel, const std::string &target) {
    std::string p = path(rel);
    make_parent(p);
    if (symlink(target.c_str(), p.c_str()) != 0) throw std::runtime_error("symlink " + p);
}

void TempTree::put_fifo(const std::string &rel) {
    std::string p = path(rel);
    make_parent(p);
    if (mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + p);
}

void TempTree::make_readonly(const std::string &rel) {
    chmod(path(rel).c_str(), 0444);
}

void TempTree::remove(const std::string &rel) {
    std::error_code ec;
    fs::remove_all(path(rel), ec);
}

bool TempTree::exists(const std::string &rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
}

// A missing file reads as an empty string; use exists() to tell the two apart.
std::string TempTree::read(const std::string &rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// mkstemp creates the file, which reserves the name; the caller reopens it and unlinks it in the
// end.
static std::string temp_file_name() {
    char name[] = "/tmp/purgix-io-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return name;
}

StdoutCapture::StdoutCapture() {
    // Text buffered before the capture must leave now, or it would end up in the file.
    out_flush();
    std::fflush(stdout);
    file_ = temp_file_name();
    fd_ = open(file_.c_str(), O_WRONLY | O_TRUNC);
    saved_ = dup(1);
    dup2(fd_, 1);
}

std::string StdoutCapture::finish() {
    // Later calls, the destructor's included, only read the file again. The flushes come before
    // descriptor 1 is restored, so buffered text still reaches the file.
    if (!done_) {
        out_flush();
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        done_ = true;
    }
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

StdoutCapture::~StdoutCapture() {
    finish();
    unlink(file_.c_str());
}

StdinFeed::StdinFeed(const std::string &input) {
    file_ = temp_file_name();
    {
        // The inner block closes the stream, so the input is on disk before the file is opened for
        // reading.
        std::ofstream out(file_, std::ios::binary);
        out << input;
    }
    int fd = open(file_.c_str(), O_RDONLY);
    saved_ = dup(0);
    dup2(fd, 0);
    close(fd);
}

StdinFeed::~StdinFeed() {
    dup2(saved_, 0);
    close(saved_);
    unlink(file_.c_str());
}
