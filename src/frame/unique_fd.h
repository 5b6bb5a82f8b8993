// SPDX-License-Identifier: Apache-2.0
// An owned file descriptor, closed on every path.
#pragma once

#include <unistd.h>

namespace kiv::frame {

class unique_fd {
  public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        // `other` is emptied first, so moving an object onto itself keeps its descriptor open.
        reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // The caller must close the result; the destructor then finds -1.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the old descriptor before taking `fd`, which must not be the one already held.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

} // namespace kiv::frame
