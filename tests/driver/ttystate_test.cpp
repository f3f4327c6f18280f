/*
 * Uses pseudo-terminals to check terminal comparison, the holding back of standard output, the
 * restoring of the terminal after a crash and the signalling of input. Apart from the comparison,
 * the program's side runs in a forked child, because it redirects descriptors, installs handlers
 * or dies by a signal. The parent waits for the child and then checks its status and, where it
 * matters, what the terminal received. Children leave through _exit, which skips the test
 * framework's exit work and also drops unflushed output, hence the fflush calls.
 */
#include "host/ttystate.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// A pseudo-terminal: the program's side (slave) and what the user's terminal
// would receive (master).
struct Pty {
    // -1 marks an end that is not open. A constructor cannot return a failure, so the tests check
    // slave before they use it.
    int master = -1, slave = -1;
    Pty() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) master = slave = -1;
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    // Everything the terminal has received so far.
    std::string received() const {
        std::string out;
        char buf[512];
        for (;;) {
            // The slave stays open in this process, so a plain read would wait forever once the
            // data is used up. 100 ms without input counts as the end.
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

// Raw settings as a key reader would set them: no echo, no line editing.
struct termios raw_of(const struct termios &t) {
    struct termios r = t;
    r.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    return r;
}

// Under the address sanitizer its own report takes the faults, exit code 1.
#if defined(__SANITIZE_ADDRESS__)
const bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif
#else
const bool SANITIZED = false;
#endif

int wait_child(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit code is passed on as it is, and a death by signal becomes 128 plus its number, as in
    // a shell: SIGABRT, 6 on Linux, gives 134.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
} // namespace

TEST(tty_same_terminal, tells_one_terminal_from_another_and_from_a_pipe) {
    Pty a, b;
    ASSERT_GE(a.slave, 0);
    // A second opening gives another descriptor for the same terminal, so comparing descriptor
    // numbers would not be enough. O_NOCTTY keeps it from becoming the controlling terminal.
    int again = open(ttyname(a.slave), O_RDWR | O_NOCTTY);
    ASSERT_GE(again, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(tty_same_terminal(a.slave, again), 1);
    EXPECT_EQ(tty_same_terminal(a.slave, b.slave), 0);
    EXPECT_EQ(tty_same_terminal(a.slave, fds[0]), 0);
    EXPECT_EQ(tty_same_terminal(fds[0], fds[1]), 0);
    close(again);
    close(fds[0]);
    close(fds[1]);
}

TEST(tty_hold_output, shows_what_was_printed_under_the_screen_after_it) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Standard output must lead to the terminal before the hold, since output that goes
        // elsewhere is left alone, as the next test shows.
        dup2(pty.slave, STDOUT_FILENO);
        tty_hold_output(pty.slave);
        std::printf("under the screen");
        // Without the flush the text would wait in the stdio buffer and go out only after the
        // release, and the hold would not be tested.
        std::fflush(stdout);
        // The bell goes out at once, to the real standard output.
        if (write(tty_stdout_fd(), "\a", 1) != 1) _exit(3);
        if (write(pty.slave, "[screen]", 8) != 8) _exit(3);
        tty_release_output();
        tty_release_output(); // twice is harmless
        std::printf("|after");
        std::fflush(stdout);
        _exit(0);
    }
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(pty.received(), "\a[screen]under the screen|after");
}

TEST(tty_hold_output, leaves_output_that_goes_elsewhere_alone) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        tty_hold_output(pty.slave);
        std::printf("to the pipe");
        std::fflush(stdout);
        _exit(tty_stdout_fd() == STDOUT_FILENO ? 0 : 4);
    }
    // With this copy of the write end closed, the read below meets the end of the pipe instead of
    // blocking if the child wrote nothing.
    close(fds[1]);
    EXPECT_EQ(wait_child(pid), 0);
    char buf[64] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf - 1), 11);
    EXPECT_STREQ(buf, "to the pipe");
    close(fds[0]);
}

// A crash while the terminal is taken: the settings found at the start come
// back, the full screen's leave bytes are written, held output is let out,
// and the program ends by the signal itself.
TEST(tty_install_handlers, a_crash_gives_the_terminal_back_then_ends_by_the_signal) {
    struct Case {
        int sig;
        bool screen;
        const char *expect;
    };
    const Case cases[] = {
        {SIGSEGV, true, "<leave>held"},
        {SIGABRT, true, "<leave>held"},
        {SIGBUS, false, "held"}, // batch: settings only, no screen bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sig);
        Pty pty;
        ASSERT_GE(pty.slave, 0);
        struct termios shell;
        ASSERT_EQ(tcgetattr(pty.slave, &shell), 0);
        pid_t pid = fork();
        if (pid == 0) {
            tty_install_handlers();
            struct termios program = raw_of(shell);
            int user = c.screen ? TTY_SCREEN : TTY_KEYS;
            // Both sets of settings are handed over before tcsetattr changes the terminal, so a
            // signal arriving after the change finds what to put back.
            tty_taken(user, pty.slave, &shell, &program);
            tcsetattr(pty.slave, TCSANOW, &program);
            if (c.screen) tty_set_leave_bytes(pty.slave, "<leave>");
            dup2(pty.slave, STDOUT_FILENO);
            tty_hold_output(pty.slave);
            std::printf("held");
            std::fflush(stdout);
            kill(getpid(), c.sig);
            _exit(0);
        }
        bool reported = SANITIZED && (c.sig == SIGSEGV || c.sig == SIGBUS);
        EXPECT_EQ(wait_child(pid), reported ? 1 : 128 + c.sig);
        std::string received = pty.received();
        EXPECT_EQ(received.substr(0, std::strlen(c.expect)), c.expect);
        struct termios after;
        ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO), shell.c_lflag & (ICANON | ECHO));
    }
}

TEST(tty_arm_input, the_terminal_signals_input_and_every_give_back_clears_it) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    // O_ASYNC and the owner belong to the open file description, so a separate opening keeps them
    // off pty.slave.
    int own = open(ttyname(pty.slave), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(own, 0);
    pid_t pid = fork();
    if (pid == 0) {
        tty_install_handlers();
        struct termios shell;
        tcgetattr(own, &shell);
        struct termios program = raw_of(shell);
        tty_taken(TTY_KEYS, own, &shell, &program);
        tcsetattr(own, TCSANOW, &program);
        // Each failed step leaves with its own code, 2 to 7, so the status the parent reports
        // tells which one it was.
        if (tty_arm_input(TTY_KEYS) != 1) _exit(2);
        if (!tty_input_arrived) _exit(3); // the first look is a real one
        tty_input_arrived = 0;
        if (!(fcntl(own, F_GETFL) & O_ASYNC) || fcntl(own, F_GETOWN) != getpid()) _exit(4);
        if (write(pty.master, "k", 1) != 1) _exit(5);
        // The signal may arrive after write returns, so this waits up to 100 times 10 ms, about
        // one second.
        for (int i = 0; i < 100 && !tty_input_arrived; i++) usleep(10000);
        if (!tty_input_arrived) _exit(6);
        tty_given_back(TTY_KEYS);
        if ((fcntl(own, F_GETFL) & O_ASYNC) || fcntl(own, F_GETOWN) != 0) _exit(7);
        _exit(0);
    }
    EXPECT_EQ(wait_child(pid), 0);
    close(own);
}
