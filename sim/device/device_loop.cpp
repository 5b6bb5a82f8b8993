// SPDX-License-Identifier: Apache-2.0
#include "device/device_loop.h"

#include "device/device_process.h"
#include "model/clock.h"
#include "model/paths.h"
#include "model/store.h"
#include "model/tree_files.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv_sim {
namespace {

constexpr long ms = 1000000; // nanoseconds

struct file_key {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_key &) const = default;
};

bool key_of(const std::string &path, file_key &key) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    key = {st.st_dev, st.st_ino};
    return true;
}

// The lock of the root, held for the process's life; a client's look at it holds it
// shared for a moment, so a few tries before giving up.
class device_lock {
  public:
    explicit device_lock(const std::string &path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        for (int attempt = 0; fd_ >= 0 && attempt < 10; ++attempt) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return;
            }
            ::usleep(10000);
        }
    }
    ~device_lock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    device_lock(const device_lock &) = delete;
    device_lock &operator=(const device_lock &) = delete;

    bool held() const { return held_; }

    // The pid, for `simulate status`.
    bool write_pid() const {
        const std::string text = std::to_string(::getpid()) + "\n";
        return ::ftruncate(fd_, 0) == 0 &&
               ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }

    // Whether the path still names the locked file: a lock on a removed file keeps no
    // other device process away.
    bool still_at(const std::string &path) const {
        struct stat mine {};
        file_key there;
        return ::fstat(fd_, &mine) == 0 && key_of(path, there) &&
               there == file_key{mine.st_dev, mine.st_ino};
    }

  private:
    int fd_;
    bool held_ = false;
};

// Sleeps to the next half second of the real clock, a little past it: the first wake of
// a second finds the device's second moved. time(), which the clock reads, may lag the
// precise clock by a tick, so a wake at a new second waits until it shows it.
void sleep_to_next_tick() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long half = 500 * ms;
    const long into = now.tv_nsec % half;
    timespec wait{0, half - into + 2 * ms};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    const time_t second = now.tv_sec + (now.tv_nsec + half - into >= 1000 * ms ? 1 : 0);
    for (int attempt = 0; attempt < 20 && std::time(nullptr) < second; ++attempt) {
        timespec tick{0, 2 * ms};
        ::nanosleep(&tick, nullptr);
    }
}

// Brings the tree to the present, as long as the state is the one this process began
// with. 0, or the errno value of with_store.
int refresh(const std::string &root, const file_key &state) {
    return with_store(root, access::read, [&](store &db) {
        const bool done = keep_tree_current(db, root, [&] {
            file_key now;
            return key_of(database_path(root), now) && now == state;
        });
        return done ? 0 : EIO;
    });
}

} // namespace

int run_device_process(const std::string &root) {
    const std::string lock_path = device_lock_path(root);
    device_lock lock(lock_path);
    if (!lock.held()) {
        return 0; // another one runs
    }
    file_key state;
    if (!key_of(database_path(root), state) || !lock.write_pid()) {
        return 1;
    }
    for (;;) {
        file_key now;
        if (!lock.still_at(lock_path) || !key_of(database_path(root), now) || !(now == state)) {
            break;
        }
        if (!tree_is_current(root) && refresh(root, state) == EPROTO) {
            break; // a state that cannot be used: nothing to keep current
        }
        sleep_to_next_tick();
    }
    close_store();
    return 0;
}

} // namespace kiv_sim
