/*
 * Forks a child to run the body, with its input fed from an unlinked temporary file and its
 * standard output sent down a pipe that the parent drains before reaping it.
 */
#include "tests/support/child.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/platform.h"

ChildResult run_in_child(const std::function<void()> &body, const std::string &input) {
    // Text still buffered at the fork would be copied into the child and land in the captured
    // output.
    std::fflush(stdout);
    int outpipe[2];
    char inname[] = "/tmp/purgix-in-XXXXXX";
    int infd = mkstemp(inname);
    if (infd < 0 || pipe(outpipe) != 0) std::abort();
    if (write(infd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    lseek(infd, 0, SEEK_SET);
    unlink(inname);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(infd, 0);
        dup2(outpipe[1], 1);
        close(outpipe[0]);
        close(outpipe[1]);
        close(infd);
        body();
        out_flush();
        std::_Exit(0);
    }
    // The read loop ends when no write end is open, so the parent's copy must go first.
    close(outpipe[1]);
    close(infd);
    ChildResult result{-1, ""};
    char buf[4096];
    ssize_t n;
    while ((n = read(outpipe[0], buf, sizeof buf)) > 0)
        result.out.append(buf, static_cast<std::size_t>(n));
    close(outpipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // SIGABRT, signal 6, gives 134.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
