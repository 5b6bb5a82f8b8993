// SPDX-License-Identifier: Apache-2.0
#include "platform/runner.h"

#include "frame/sysroot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <spawn.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kiv::platform {
namespace {

// Only a stream with something pending is flushed: a flush of an empty one changes
// nothing, and every program start would pay for two.
void flush_output() {
    for (FILE *stream : {stdout, stderr}) {
        if (__fpending(stream) != 0) {
            std::fflush(stream);
        }
    }
}

// While a child runs, the caller ignores SIGINT and SIGQUIT and blocks SIGCHLD, as
// system() does; everything is put back when this goes out of scope.
class wait_signals {
  public:
    wait_signals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &saved_int_);
        sigaction(SIGQUIT, &ignore, &saved_quit_);
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, &saved_mask_);
    }
    wait_signals(const wait_signals &) = delete;
    wait_signals &operator=(const wait_signals &) = delete;
    ~wait_signals() {
        sigaction(SIGINT, &saved_int_, nullptr);
        sigaction(SIGQUIT, &saved_quit_, nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    }

    const sigset_t &caller_mask() const { return saved_mask_; }
    // The child gets default dispositions where the caller had not ignored them.
    void child_defaults(sigset_t &out) const {
        sigemptyset(&out);
        if (saved_int_.sa_handler != SIG_IGN) {
            sigaddset(&out, SIGINT);
        }
        if (saved_quit_.sa_handler != SIG_IGN) {
            sigaddset(&out, SIGQUIT);
        }
    }

  private:
    struct sigaction saved_int_ {};
    struct sigaction saved_quit_ {};
    sigset_t saved_mask_{};
};

class spawn_attrs {
  public:
    explicit spawn_attrs(const wait_signals &signals) {
        ok_ = posix_spawnattr_init(&attr_) == 0;
        if (!ok_) {
            return;
        }
        sigset_t defaults;
        signals.child_defaults(defaults);
        ok_ = posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
              posix_spawnattr_setsigmask(&attr_, &signals.caller_mask()) == 0 &&
              posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    }
    spawn_attrs(const spawn_attrs &) = delete;
    spawn_attrs &operator=(const spawn_attrs &) = delete;
    ~spawn_attrs() { posix_spawnattr_destroy(&attr_); }

    bool ok() const { return ok_; }
    const posix_spawnattr_t *get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// A child whose exec fails ends with status 127, as the shell of system() does; the
// spawn reports that as an error of the exec. Only a child that could not be created
// (or not waited for) is -1.
constexpr int exec_failure_status = 127 << 8;

bool exec_failed(int error) {
    switch (error) {
    case EAGAIN:
    case ENOMEM:
    case ENOSYS:
        return false;
    default:
        return true;
    }
}

void report_not_run(const char *device_program, int error) {
    std::fprintf(stderr, "%s: %s\n", device_program, std::strerror(error));
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

} // namespace

void print_before_start(std::string_view text) {
    ::flockfile(stdout);
    ::fwrite_unlocked(text.data(), 1, text.size(), stdout);
    ::fflush_unlocked(stdout);
    ::funlockfile(stdout);
}

int run_shell(const char *line) {
    flush_output();
    return std::system(line);
}

int run_direct(const char *device_program, const char *const *args, std::size_t arg_count) {
    frame::host_path program = frame::host_path_of(device_program);
    if (!program.ok || arg_count > max_direct_args) {
        return -1;
    }
    char *argv[max_direct_args + 2];
    argv[0] = program.text;
    for (std::size_t i = 0; i < arg_count; ++i) {
        argv[i + 1] = const_cast<char *>(args[i]); // posix_spawn does not change them
    }
    argv[arg_count + 1] = nullptr;

    flush_output();
    wait_signals signals;
    spawn_attrs attrs(signals);
    if (!attrs.ok()) {
        return -1;
    }
    // A program that cannot run is said in one line, as the shell of system() says it.
    pid_t pid = 0;
    int error = posix_spawn(&pid, program.text, nullptr, attrs.get(), argv, environ);
    if (error != 0) {
        if (!exec_failed(error)) {
            return -1;
        }
        report_not_run(device_program, error);
        return exec_failure_status;
    }
    int status = wait_for(pid);
    // Not every spawn reports a failed exec (user-mode emulation does not): the child
    // then just ends with 127.
    if (status == exec_failure_status && ::access(program.text, X_OK) != 0) {
        report_not_run(device_program, errno);
    }
    return status;
}

bool never_ran(const char *device_program, int status) {
    if (status == -1) {
        return true;
    }
    if (status != exec_failure_status) {
        return false; // a program that ran, whatever it ended with
    }
    frame::host_path program = frame::host_path_of(device_program);
    return !program.ok || ::access(program.text, X_OK) != 0;
}

} // namespace kiv::platform
