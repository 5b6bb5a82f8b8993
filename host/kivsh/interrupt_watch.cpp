#include "kivsh/interrupt_watch.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivsh {
namespace {

// The watcher: waits for SIGINT (reported) or SIGTERM (the watch is over). Only
// async-signal-safe calls here: kivsh may have threads.
[[noreturn]] void watch(const sigset_t &wanted, int report) {
    int signal_number = 0;
    if (sigwait(&wanted, &signal_number) == 0 && signal_number == SIGINT) {
        char seen = 1;
        ssize_t ignored = write(report, &seen, 1);
        (void)ignored;
    }
    _exit(0);
}

} // namespace

interrupt_watch::interrupt_watch() {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return;
    }
    sigset_t wanted;
    sigset_t saved;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGTERM);
    // Blocked before the fork, so that the watcher misses no signal; kivsh gets a
    // SIGINT of this short window as soon as it unblocks.
    pthread_sigmask(SIG_BLOCK, &wanted, &saved);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        watch(wanted, pipe_ends[1]);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    close(pipe_ends[1]);
    if (pid < 0) {
        close(pipe_ends[0]);
        return;
    }
    watcher_ = pid;
    report_ = pipe_ends[0];
}

interrupt_watch::~interrupt_watch() {
    finish();
}

bool interrupt_watch::seen() {
    finish();
    return seen_;
}

void interrupt_watch::finish() {
    if (watcher_ < 0) {
        return;
    }
    // SIGINT has the lower number: a watcher with both pending reports the interrupt.
    kill(watcher_, SIGTERM);
    while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
    char got = 0;
    ssize_t n = 0;
    while ((n = read(report_, &got, 1)) < 0 && errno == EINTR) {
    }
    seen_ = n == 1;
    close(report_);
    watcher_ = -1;
    report_ = -1;
}

} // namespace kivsh
