// SPDX-License-Identifier: Apache-2.0
#include "kivsh/signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kivsh {

volatile std::sig_atomic_t interrupt_seen = 0;
volatile std::sig_atomic_t interrupts_taken = 0;
volatile std::sig_atomic_t suspend_seen = 0;
volatile std::sig_atomic_t program_ended = 0;
volatile std::sig_atomic_t hangup_seen = 0;
volatile std::sig_atomic_t command_running = 0;

namespace {

extern "C" void on_interrupt(int) {
    interrupt_seen = 1;
    interrupts_taken = interrupts_taken + 1;
}

extern "C" void on_suspend(int) {
    suspend_seen = 1;
}

// Standard input becomes /dev/null as well: a read that starts after the signal ends at
// once too, instead of waiting for a terminal that is gone (or, sent by kill, still there).
extern "C" void on_hangup(int) {
    hangup_seen = 1;
    const int saved_errno = errno;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    if (command_running != 0) {
        kill(0, SIGINT); // the program of the command, and kivsh's own watch
    }
    errno = saved_errno;
}

extern "C" void on_quit(int) {}

extern "C" void on_child_end(int) {
    program_ended = 1;
}

} // namespace

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a blocking read returns, and the prompt comes back
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = on_suspend;
    sigaction(SIGTSTP, &action, nullptr);
}

void catch_hangups() {
    struct sigaction action {};
    action.sa_handler = on_hangup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: the read at the prompt returns
    sigaction(SIGHUP, &action, nullptr);
    // A handler rather than SIG_IGN: the programs that kivsh starts must not inherit it.
    action.sa_handler = on_quit;
    action.sa_flags = SA_RESTART;
    sigaction(SIGQUIT, &action, nullptr);
}

// Every program that a handler starts ends with SIGCHLD once the runner (or system())
// unblocks it, before the handler returns.
void note_program_ends() {
    struct sigaction action {};
    action.sa_handler = on_child_end;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
}

no_suspend::no_suspend() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTSTP, &ignore, &saved_);
}

no_suspend::~no_suspend() {
    sigaction(SIGTSTP, &saved_, nullptr);
}

} // namespace kivsh
