// SPDX-License-Identifier: Apache-2.0
#include "support/capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kiv_test {
namespace {

// Writers share this descriptor's offset, which stands at the end after a capture, so it is
// rewound first. A read error ends the loop as the end of the file does.
std::string read_all(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// The name is removed at once, so the file lasts only as long as its descriptors, even if a child
// crashes. The caller closes the descriptor.
int anonymous_file() {
    char name[] = "/tmp/kiv-capture-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    ::unlink(name);
    return fd;
}

class redirect {
  public:
    // The original target is duplicated in the initializers, before dup2 replaces it; the
    // destructor needs that copy to put it back.
    redirect(int target, int into) : target_(target), saved_(::dup(target)) {
        ::dup2(into, target);
    }
    // A copy would restore the target and close the saved descriptor a second time.
    redirect(const redirect &) = delete;
    redirect &operator=(const redirect &) = delete;
    ~redirect() {
        ::dup2(saved_, target_);
        ::close(saved_);
    }

  private:
    int target_;
    int saved_;
};

} // namespace

run_result run_captured(const std::function<int()> &call) {
    int out_fd = anonymous_file();
    int err_fd = anonymous_file();
    run_result result;
    // Text still buffered from before the call would otherwise land in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    {
        redirect out(STDOUT_FILENO, out_fd);
        redirect err(STDERR_FILENO, err_fd);
        result.status = call();
        // Flushed while the redirection still holds, or the call's last output would go to the
        // real streams.
        std::fflush(stdout);
        std::fflush(stderr);
    }
    result.out = read_all(out_fd);
    result.err = read_all(err_fd);
    ::close(out_fd);
    ::close(err_fd);
    return result;
}

child_result run_in_child(const std::function<int()> &call,
                          const std::function<void()> &child_setup) {
    int out_fd = anonymous_file();
    int err_fd = anonymous_file();
    // The status travels through a pipe as a whole int, because an exit code keeps only 8 bits:
    // 256 would arrive as 0.
    int status_pipe[2];
    if (::pipe(status_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Unflushed text would be copied by fork and could be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(status_pipe[0]);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        if (child_setup) {
            child_setup();
        }
        int status = call();
        std::fflush(stdout);
        std::fflush(stderr);
        if (::write(status_pipe[1], &status, sizeof status) != sizeof status) {
            ::_exit(120);
        }
        ::_exit(0);
    }
    ::close(status_pipe[1]);
    child_result result;
    int status = 0;
    bool have_status = ::read(status_pipe[0], &status, sizeof status) == sizeof status;
    ::close(status_pipe[0]);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // A child that ends without sending its status counts as not exited, even when no signal
    // killed it.
    result.exited = WIFEXITED(wait_status) && have_status;
    result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    result.run.status = status;
    result.run.out = read_all(out_fd);
    result.run.err = read_all(err_fd);
    ::close(out_fd);
    ::close(err_fd);
    return result;
}

void become_unprivileged() {
    if (::geteuid() != 0) {
        return;
    }
    const gid_t nogroup = 65534;
    const uid_t nobody = 65534;
    // The user id goes last, since without root the groups could no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) {
        ::_exit(121);
    }
}

void forbid_new_processes() {
    // Root comes off first because Linux does not hold root to this limit.
    become_unprivileged();
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
        ::_exit(122);
    }
}

std::string describe(const run_result &result) {
    return "status " + std::to_string(result.status) + "\n--- stdout ---\n" + result.out +
           "--- stderr ---\n" + result.err + "--------------";
}

} // namespace kiv_test
