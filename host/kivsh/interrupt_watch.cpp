// SPDX-License-Identifier: Apache-2.0
#include "kivsh/interrupt_watch.h"

#include "kivsh/signals.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivsh {

namespace {

// The one question; the answer is one byte, the count of SIGINTs (at most 255).
constexpr char ask_request = 'a';
constexpr unsigned char max_count = 255;

// Takes the SIGINTs that wait in `signals` and counts them into `count`.
void take_interrupts(int signals, unsigned char &count) {
    signalfd_siginfo info{};
    while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (count < max_count) {
            ++count;
        }
    }
}

// The watcher: SIGINT is blocked and read from a signalfd. Before each answer it takes
// the SIGINTs already sent: they were sent to the whole process group before the program
// that they stopped ended. Only async-signal-safe calls: kivsh may have threads.
[[noreturn]] void watch(const sigset_t &interrupt, int requests) {
    int signals = signalfd(-1, &interrupt, SFD_NONBLOCK | SFD_CLOEXEC);
    unsigned char count = 0;
    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {requests, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            _exit(1);
        }
        take_interrupts(signals, count);
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char request = 0;
        if (read(requests, &request, 1) != 1 || request != ask_request) {
            _exit(0); // kivsh has gone
        }
        take_interrupts(signals, count);
        if (send(requests, &count, 1, MSG_NOSIGNAL) != 1) {
            _exit(0);
        }
        count = 0;
    }
}

} // namespace

interrupt_watch::~interrupt_watch() {
    stop();
}

void interrupt_watch::start() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return;
    }
    sigset_t interrupt;
    sigset_t saved;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    // Blocked before the fork, so that the watcher misses no signal; kivsh gets a
    // SIGINT of this short window as soon as it unblocks.
    pthread_sigmask(SIG_BLOCK, &interrupt, &saved);
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        watch(interrupt, ends[1]);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return;
    }
    note_program_ends();
    watcher_ = pid;
    socket_ = ends[0];
    taken_ = interrupts_taken;
}

void interrupt_watch::stop() {
    if (watcher_ < 0) {
        return;
    }
    close(socket_); // the watcher ends when it reads the end of the socket
    while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
    watcher_ = -1;
    socket_ = -1;
}

void interrupt_watch::begin(bool may_start_programs) {
    if (watcher_ < 0 && may_start_programs) {
        start();
    }
    program_ended = 0;
}

bool interrupt_watch::seen() {
    if (watcher_ < 0 || program_ended == 0) {
        return false;
    }
    unsigned char count = 0;
    ssize_t n = 0;
    if (send(socket_, &ask_request, 1, MSG_NOSIGNAL) == 1) {
        while ((n = recv(socket_, &count, 1, 0)) < 0 && errno == EINTR) {
        }
    }
    std::sig_atomic_t taken = interrupts_taken;
    std::sig_atomic_t by_kivsh = taken - taken_;
    taken_ = taken;
    if (n != 1) {
        stop();
        return false;
    }
    return count > by_kivsh;
}

} // namespace kivsh
