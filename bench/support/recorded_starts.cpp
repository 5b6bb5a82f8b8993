// SPDX-License-Identifier: Apache-2.0
#include "support/recorded_starts.h"

#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

// Takes the place of system, posix_spawn and waitpid: a start is counted and its text stored in
// one shared record, no program runs, and success is reported. The spawn hands out a fixed pid, by
// which waitpid tells a recorded start from a real child.
#define BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace kiv_bench {
namespace {

// The pid that every recorded start hands out; waitpid() answers it at once.
constexpr pid_t recorded_pid = 0x7FFFFFF0;

void copy_cut(char *to, std::size_t size, const char *from) {
    // At most size - 1 characters are copied, so the terminator fits: a path of 600 characters in
    // 512 bytes keeps 511. Null becomes an empty text.
    std::size_t n = from == nullptr ? 0 : ::strnlen(from, size - 1);
    if (n != 0) {
        std::memcpy(to, from, n);
    }
    to[n] = '\0';
}

} // namespace

recorded_starts &starts() {
    static recorded_starts instance{};
    return instance;
}

} // namespace kiv_bench

BENCH_EXPORT int system(const char *line) noexcept {
    kiv_bench::recorded_starts &s = kiv_bench::starts();
    ++s.shell_lines;
    kiv_bench::copy_cut(s.last_line, sizeof s.last_line, line);
    return line == nullptr ? 1 : 0;
}

BENCH_EXPORT int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *,
                             const posix_spawnattr_t *, char *const[], char *const[]) {
    kiv_bench::recorded_starts &s = kiv_bench::starts();
    ++s.direct_starts;
    kiv_bench::copy_cut(s.last_program, sizeof s.last_program, path);
    *pid = kiv_bench::recorded_pid;
    return 0;
}

BENCH_EXPORT pid_t waitpid(pid_t pid, int *status, int options) {
    if (pid != kiv_bench::recorded_pid) {
        // Real children go to wait4, since calling waitpid here would come back to this function.
        return ::wait4(pid, status, options, nullptr);
    }
    if (status != nullptr) {
        *status = 0;
    }
    return pid;
}
