// SPDX-License-Identifier: Apache-2.0
#include "faults/syscall_faults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace kiv_test {
namespace {

// Stands in for open, write and close in this executable: each consults one shared set of faults,
// then fails or forwards to the next definition of the same name. Tests change that set through
// inject, and a listener resets it as each test starts. It is a function-local static, built at
// first use, so a call made during static initialisation finds it ready.
syscall_faults &current() {
    static syscall_faults faults;
    return faults;
}

class clear_faults : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { current() = syscall_faults{}; }
};

struct listener_registration {
    listener_registration() {
        ::testing::UnitTest::GetInstance()->listeners().Append(new clear_faults);
    }
} const registration;

template <typename F> F next(const char *name) {
    // RTLD_NEXT looks past this executable's own definitions; an ordinary lookup could find the
    // replacement again and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool ends_with(const char *text, const std::string &suffix) {
    std::size_t n = std::strlen(text);
    // An unset suffix must match nothing, or every open would fail by default.
    return !suffix.empty() && n >= suffix.size() &&
           std::strcmp(text + n - suffix.size(), suffix.c_str()) == 0;
}

bool wrote = false; // a write went to a file since the last close

} // namespace

void inject(const syscall_faults &faults) {
    current() = faults;
}

} // namespace kiv_test

using kiv_test::current;

#define FAULT_EXPORT extern "C" __attribute__((visibility("default")))

FAULT_EXPORT int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (kiv_test::ends_with(path, current().vanishing_suffix)) {
        errno = ENOENT; // it was there a moment ago
        return -1;
    }
    return kiv_test::next<int (*)(const char *, int, ...)>("open")(path, flags, mode);
}

FAULT_EXPORT ssize_t write(int fd, const void *data, size_t size) {
    if (fd > STDERR_FILENO && current().write_budget >= 0) {
        if (current().write_budget == 0) {
            errno = ENOSPC;
            return -1;
        }
        // Allows a short write: with a budget of 10, a write of 25 puts 10 bytes and the next one
        // gets ENOSPC.
        size = std::min(size, static_cast<size_t>(current().write_budget));
        current().write_budget -= static_cast<long>(size);
    }
    kiv_test::wrote = kiv_test::wrote || fd > STDERR_FILENO;
    return kiv_test::next<ssize_t (*)(int, const void *, size_t)>("write")(fd, data, size);
}

FAULT_EXPORT int close(int fd) {
    // Closed for real first, so a reported failure leaks no descriptor.
    int result = kiv_test::next<int (*)(int)>("close")(fd);
    if (result == 0 && kiv_test::wrote && current().close_fails) {
        kiv_test::wrote = false;
        errno = EIO; // closed, but what was written did not reach the disk
        return -1;
    }
    return result;
}
