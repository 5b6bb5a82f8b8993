// SPDX-License-Identifier: Apache-2.0
#include "device/device_process.h"

#include "model/paths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kiv_sim {
namespace {

// A second start is not tried sooner than this after one: the first may still be on
// its way to the lock.
constexpr auto start_pause = std::chrono::milliseconds(250);

struct lock_probe {
    int fd = -1;
    pid_t owner = 0; // the process that opened fd (a child opens its own)
    std::chrono::steady_clock::time_point last_start{};
};

std::mutex &probe_lock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, lock_probe> &probes() {
    static auto *kept = new std::map<std::string, lock_probe>(); // lives as long as the process
    return *kept;
}

void forget(lock_probe &p) {
    if (p.fd >= 0 && p.owner == ::getpid()) {
        ::close(p.fd);
    }
    p.fd = -1;
}

// Whether another open file holds the lock: a shared lock cannot be had beside the
// device process's exclusive one. The file is not made here: no lock file, no process.
bool held_elsewhere(lock_probe &p, const std::string &root) {
    if (p.owner != ::getpid()) {
        p.fd = -1; // the parent's descriptor
    }
    if (p.fd < 0) {
        p.fd = ::open(device_lock_path(root).c_str(), O_RDONLY | O_CLOEXEC);
        p.owner = ::getpid();
        if (p.fd < 0) {
            return false;
        }
    }
    if (::flock(p.fd, LOCK_SH | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    ::flock(p.fd, LOCK_UN);
    // None runs: the file is opened afresh next time, in case the root was made anew.
    forget(p);
    return false;
}

bool switched_off() {
    const char *value = std::getenv("KIV_SIM_DEVICE_PROCESS");
    return value != nullptr && std::strcmp(value, "0") == 0;
}

// The grandchild, between fork and exec: only calls that are safe there.
[[noreturn]] void exec_detached(const char *program, char *const argv[]) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) {
        _exit(127);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        ::dup2(null, fd);
    }
    struct rlimit files {};
    const long limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                           ? static_cast<long>(files.rlim_cur)
                           : 65536;
    for (long fd = 3; fd < limit; ++fd) {
        ::close(static_cast<int>(fd));
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD}) {
        ::signal(sig, SIG_DFL);
    }
    if (::chdir("/") != 0) {
        _exit(127);
    }
    ::execve(program, argv, environ);
    _exit(127);
}

} // namespace

std::string device_lock_path(const std::string &root) {
    return state_dir(root) + "/device.lock";
}

bool device_process_runs(const std::string &root) {
    std::lock_guard<std::mutex> guard(probe_lock());
    return held_elsewhere(probes()[root], root);
}

namespace {

// What the device process wrote into its lock file: "PID" or "PID DEV INO SIZE MTIME".
struct lock_text {
    pid_t pid = 0;
    bool vouched = false;
    state_mark mark;
};

lock_text read_lock_text(const std::string &root) {
    lock_text found;
    const int fd = ::open(device_lock_path(root).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return found;
    }
    char text[160] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    long long pid = 0;
    state_mark &m = found.mark;
    const int fields = n > 0 ? std::sscanf(text, "%lld %lld %lld %lld %lld\n", &pid, &m.dev, &m.ino,
                                           &m.size, &m.mtime_ns)
                             : 0;
    found.pid = fields >= 1 ? static_cast<pid_t>(pid) : 0;
    found.vouched = fields == 5 && text[n - 1] == '\n'; // a whole line, not one half written
    return found;
}

} // namespace

pid_t device_process_pid(const std::string &root) {
    return device_process_runs(root) ? read_lock_text(root).pid : 0;
}

bool mark_of_state(const std::string &root, state_mark &mark) {
    struct stat st {};
    if (::stat(database_path(root).c_str(), &st) != 0) {
        return false;
    }
    mark = {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
            static_cast<long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    return true;
}

bool device_process_vouches(const std::string &root) {
    if (!device_process_runs(root)) {
        return false;
    }
    const lock_text found = read_lock_text(root);
    state_mark now;
    return found.vouched && mark_of_state(root, now) && now == found.mark;
}

std::string device_program(const std::string &root) {
    char target[4096];
    const std::string link = root + "/orvo/bin/kshow";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return "";
    }
    std::string path(target, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return "";
    }
    path = path.substr(0, slash + 1) + "kiv-device";
    return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

void start_device_process(const std::string &root) {
    if (switched_off()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(probe_lock());
        lock_probe &p = probes()[root];
        const auto now = std::chrono::steady_clock::now();
        if (p.last_start != std::chrono::steady_clock::time_point{} &&
            now - p.last_start < start_pause) {
            return;
        }
        p.last_start = now;
    }
    const std::string program = device_program(root);
    if (program.empty()) {
        return;
    }
    // The lock file is there when the call that starts the process returns, whenever
    // the process gets to it.
    const int lock = ::open(device_lock_path(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) {
        return;
    }
    ::close(lock);
    // Everything the children need is made before the fork.
    std::string first = program;
    std::string second = root;
    char *argv[] = {first.data(), second.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        // A session of its own, then a second fork: the program is no child of the
        // caller's (nothing to reap) and can never get a controlling terminal.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            exec_detached(argv[0], argv);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace kiv_sim
