// SPDX-License-Identifier: Apache-2.0
// Records, in the order the kernel saw them, the names of files closed after writing in
// a few directories, so that a test sees the order of writes made by the shell and by
// programs as it happened.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace kiv_test {

class write_watch {
  public:
    explicit write_watch(std::initializer_list<std::string> host_dirs)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const std::string &dir : host_dirs) {
            // Opens are watched too: the kernel merges an event into an identical one
            // just before it, so two writes of one file in a row would show as one.
            if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_WRITE) < 0) {
                ADD_FAILURE() << "inotify on " << dir << ": " << std::strerror(errno);
            }
        }
    }
    write_watch(const write_watch &) = delete;
    write_watch &operator=(const write_watch &) = delete;
    ~write_watch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // The names written since the last call, blank-separated in order.
    std::string written() {
        std::string names;
        alignas(inotify_event) char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                inotify_event event;
                std::memcpy(&event, buf + at, sizeof event);
                if (event.len > 0 && (event.mask & IN_CLOSE_WRITE) != 0) {
                    names += std::string(buf + at + sizeof event) + " ";
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
        return names;
    }

  private:
    int fd_;
};

} // namespace kiv_test
