// SPDX-License-Identifier: Apache-2.0
// kivsh's signals: the flags that its handlers set and the rest of kivsh reads, and
// how each signal is taken.
#pragma once

#include <csignal>

namespace kivsh {

// Set by the SIGINT handler; readers turn it into `interrupted`, a command that runs
// ends on it.
extern volatile std::sig_atomic_t interrupt_seen;
// Counted by the SIGINT handler: every SIGINT that kivsh itself took.
extern volatile std::sig_atomic_t interrupts_taken;
// Set by the SIGTSTP handler; the line editor clears the line.
extern volatile std::sig_atomic_t suspend_seen;
// Set by the SIGCHLD handler, once note_program_ends() has installed it.
extern volatile std::sig_atomic_t program_ended;
// Set by the SIGHUP handler of a session: the terminal has gone.
extern volatile std::sig_atomic_t hangup_seen;
// Set while a command runs: a hang-up then stops its program as Ctrl-C does.
extern volatile std::sig_atomic_t command_running;

// SIGINT and SIGTSTP: Ctrl-C abandons the line or the command, Ctrl-Z never suspends
// kivsh (at the prompt it clears the line).
void catch_interrupts();
// For a session at the terminal: SIGHUP sets hangup_seen and ends the session (a read
// that waits returns), and Ctrl-\ (SIGQUIT) does nothing to kivsh. The programs that
// commands start take both as they would by default.
void catch_hangups();
// SIGCHLD sets program_ended.
void note_program_ends();

// While it lives, Ctrl-Z suspends neither kivsh nor the programs that it starts.
class no_suspend {
  public:
    no_suspend();
    no_suspend(const no_suspend &) = delete;
    no_suspend &operator=(const no_suspend &) = delete;
    ~no_suspend();

  private:
    struct sigaction saved_ {};
};

} // namespace kivsh
