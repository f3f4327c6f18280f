#include "tests/support/child.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/platform.h"

namespace {
// An unlinked temporary file, for the child's standard input or error: a
// file never fills up the way a pipe does while the other one is read.
int unnamed_file() {
    char name[] = "/tmp/purgix-child-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    unlink(name);
    return fd;
}

std::string read_whole(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// A sanitizer's report in the child would be caught with the rest of its
// standard error; it is passed on so that the failure says why.
void pass_on_reports(const std::string &err) {
    for (const char *mark : {"Sanitizer", "runtime error:"})
        if (err.find(mark) != std::string::npos) {
            std::fputs(err.c_str(), stderr);
            return;
        }
}
} // namespace

ChildResult run_in_child(const std::function<void()> &body, const std::string &input) {
    std::fflush(stdout);
    std::fflush(stderr);
    int outpipe[2];
    int infd = unnamed_file();
    int errfd = unnamed_file();
    if (pipe(outpipe) != 0) std::abort();
    if (write(infd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    lseek(infd, 0, SEEK_SET);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(infd, 0);
        dup2(outpipe[1], 1);
        dup2(errfd, 2);
        close(outpipe[0]);
        close(outpipe[1]);
        close(infd);
        close(errfd);
        body();
        out_flush();
        std::_Exit(0);
    }
    close(outpipe[1]);
    close(infd);
    ChildResult result{-1, "", ""};
    char buf[4096];
    ssize_t n;
    while ((n = read(outpipe[0], buf, sizeof buf)) > 0)
        result.out.append(buf, static_cast<std::size_t>(n));
    close(outpipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = read_whole(errfd);
    close(errfd);
    pass_on_reports(result.err);
    return result;
}
