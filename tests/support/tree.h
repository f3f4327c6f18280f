// A temporary file tree for tests, removed (write bits restored first) when
// the fixture goes away.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    const std::string &root() const { return root_; }
    // Absolute path of `rel` inside the tree.
    std::string path(const std::string &rel) const;

    // Each creates missing parent directories.
    void put_dir(const std::string &rel);
    void put_file(const std::string &rel, const std::string &content = "");
    void put_bytes(const std::string &rel, const std::vector<std::uint8_t> &bytes);
    // A file of `length` bytes of non-zero filler, with the two stamps placed
    // at 0x300 and 0x800 (when the file is long enough for them).
    void put_exe(const std::string &rel, std::uint32_t length, const std::uint8_t main_stamp[6],
                 const std::uint8_t verify_stamp[6]);
    void put_symlink(const std::string &rel, const std::string &target);
    void put_fifo(const std::string &rel);
    void make_readonly(const std::string &rel);
    void remove(const std::string &rel);

    bool exists(const std::string &rel) const; // without following a link
    std::string read(const std::string &rel) const;

  private:
    std::string root_;
};

// Captures what the code under test writes to standard output (file
// descriptor 1), for the console forms.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    // Everything written since construction; ends the capture.
    std::string finish();

  private:
    int saved_ = -1;
    int fd_ = -1;
    std::string file_;
    bool done_ = false;
};

// Feeds standard input (file descriptor 0) from a string while alive.
class StdinFeed {
  public:
    explicit StdinFeed(const std::string &input);
    ~StdinFeed();

  private:
    int saved_ = -1;
    std::string file_;
};
