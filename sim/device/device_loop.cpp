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
// Refreshes that may fail one after the other before the process gives up.
constexpr int max_failed_refreshes = 3;
// How long the state's file must have stood unwritten before it is vouched for.
constexpr long long settle_ns = 200LL * ms;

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

    // The pid, for `simulate status`, and the mark of the state found usable, if any
    // (see device_process_vouches). The line is cut to its end after it is written, so a
    // reader sees the whole old line, the whole new one, or one that lacks its end.
    bool write_line(const state_mark *usable) const {
        std::string text = std::to_string(::getpid());
        if (usable != nullptr) {
            text += " " + std::to_string(usable->dev) + " " + std::to_string(usable->ino) + " " +
                    std::to_string(usable->size) + " " + std::to_string(usable->mtime_ns);
        }
        text += "\n";
        return ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
               ::ftruncate(fd_, static_cast<off_t>(text.size())) == 0;
    }

    // Whether the path still names the locked file: a lock on a removed file keeps no
    // other device process away.
    bool still_at(const std::string &path) const {
        struct stat mine {};
        file_id there;
        return ::fstat(fd_, &mine) == 0 && identify(path, there) &&
               there == file_id{mine.st_dev, mine.st_ino};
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
int refresh(const std::string &root, const file_id &state) {
    return with_store(root, access::read, [&](store &db) {
        const bool done = keep_tree_current(db, root, [&] {
            file_id now;
            return identify(database_path(root), now) && now == state;
        });
        return done ? 0 : EIO;
    });
}

// Looks at the state again when its database file changed since the last look, and
// says in the lock file whether it is usable. EPROTO when it is not.
int check_state(const std::string &root, const device_lock &lock, state_mark &checked) {
    state_mark now;
    if (!mark_of_state(root, now)) {
        return EPROTO;
    }
    if (now == checked) {
        return 0;
    }
    // A file's time has the grain of the kernel's clock tick: a write just after the last
    // one may leave the mark as it was. Only a file that has not been written for a while
    // is vouched for; any later write gives it another time.
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    const long long real_ns = static_cast<long long>(real.tv_sec) * 1000000000LL + real.tv_nsec;
    if (now.mtime_ns > real_ns - settle_ns) {
        checked = {};
        lock.write_line(nullptr);
        return 0; // looked at again at the next tick
    }
    // The mark is taken before the look: a change meanwhile gives the file another mark.
    // The look opens the file afresh: a connection kept from the last tick would answer
    // from what it cached, and so vouch for a file that was overwritten in place.
    close_store();
    const int error = with_store(root, access::read, [](store &) { return 0; });
    checked = error == 0 ? now : state_mark{};
    lock.write_line(error == 0 ? &now : nullptr);
    return error;
}

} // namespace

int run_device_process(const std::string &root) {
    const std::string lock_path = device_lock_path(root);
    device_lock lock(lock_path);
    // The pid at once: until it is written, the file names the one before.
    if (!lock.held() || !lock.write_line(nullptr)) {
        return 0; // another one runs
    }
    file_id state;
    if (!identify(database_path(root), state)) {
        return 1;
    }
    state_mark checked;
    int failed_refreshes = 0;
    const std::string tree = root + "/proc/orvo/sw/kiv";
    for (;;) {
        // The root as it began: its lock file, its state and two files of its tree (a
        // root being removed loses one of them, whatever the order).
        file_id now;
        file_id seen;
        if (!lock.still_at(lock_path) || !identify(database_path(root), now) || !(now == state) ||
            !identify(tree + "/sup/state/current", seen) || !identify(tree + "/mem/stats", seen)) {
            break;
        }
        // A state that cannot be used, or a tree that cannot be written a few times over
        // (a root half removed): nothing to keep current. The next use starts another.
        if (check_state(root, lock, checked) == EPROTO) {
            break;
        }
        if (!tree_is_current(root)) {
            const int error = refresh(root, state);
            failed_refreshes = error == 0 ? 0 : failed_refreshes + 1;
            if (error == EPROTO || failed_refreshes >= max_failed_refreshes) {
                break;
            }
        }
        sleep_to_next_tick();
    }
    close_store();
    return 0;
}

} // namespace kiv_sim
