// SPDX-License-Identifier: Apache-2.0
#include "kivsh/output_check.h"

#include "kivsh/messages.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kivsh {
namespace {

// Keeps the first failed write to standard output and turns it into a verdict. note_output_failure
// stores one errno, with 0 kept free to mean that nothing failed; check_output passes stdio's own
// failures through it and then reads the stored value, which is not reset here, so a loss stays a
// loss.
std::atomic<int> first_failure{0};
bool reported = false;

} // namespace

void note_output_failure(int error) {
    int none = 0;
    first_failure.compare_exchange_strong(none, error != 0 ? error : EIO);
}

bool program_output_watched() {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    struct stat out {};
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(STDOUT_FILENO, &out) != 0) {
        return true;
    }
    if (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)) {
        return false;
    }
    const dev_t null_device = makedev(1, 3);
    return !S_ISCHR(out.st_mode) || (out.st_rdev != null_device && isatty(STDOUT_FILENO) == 0);
}

output_fate check_output(bool flush) {
    // ferror may tell of a write that failed earlier, its errno long gone. Starting from 0 makes
    // that count as EIO, not as an unrelated leftover error.
    errno = 0;
    if ((flush && std::fflush(stdout) != 0) || std::ferror(stdout) != 0) {
        note_output_failure(errno);
        std::clearerr(stdout);
    }
    const int error = first_failure.load();
    if (error == 0) {
        return output_fate::written;
    }
    if (error == EPIPE) {
        return output_fate::reader_gone;
    }
    if (!reported) {
        reported = true;
        std::fflush(stderr);
        std::fprintf(stderr, "%s%s\n", message::cannot_write_output, std::strerror(error));
        std::fflush(stderr);
    }
    return output_fate::lost;
}

} // namespace kivsh
