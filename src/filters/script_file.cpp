// SPDX-License-Identifier: Apache-2.0
#include "filters/script_file.h"

#include "frame/bounded_text.h"
#include "frame/sysroot.h"
#include "frame/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::filters {
namespace {

constexpr mode_t script_mode = 0644;
// mkostemp needs the six trailing X's and overwrites them in place; sizeof also counts the
// terminator.
constexpr char temp_suffix[] = ".XXXXXX";

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // One write may take only part of the text: if 4 of 10 bytes are taken, the next pass
        // offers the remaining 6.
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, so the loop cannot spin without progress.
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The new file, removed again unless it was renamed into place.
class temp_script {
  public:
    explicit temp_script(char *path) : path_(path) {}
    temp_script(const temp_script &) = delete;
    temp_script &operator=(const temp_script &) = delete;
    ~temp_script() {
        if (!placed_) {
            ::unlink(path_);
        }
    }
    void placed() { placed_ = true; }

  private:
    // Borrowed: the caller's buffer must outlive this object.
    const char *path_;
    bool placed_ = false;
};

} // namespace

bool write_script(const char *device_path, std::string_view text) {
    frame::host_path target = frame::host_path_of(device_path);
    if (!target.ok) {
        return false;
    }
    char temp_path[frame::host_path_size + sizeof temp_suffix];
    if (!frame::format_into(temp_path, "%s%s", target.text, temp_suffix)) {
        return false;
    }
    frame::unique_fd fd(::mkostemp(temp_path, O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    temp_script temp(temp_path);
    // mkostemp creates the file with mode 0600, and fchmod sets the final mode regardless of the
    // umask. The result of close counts because it can report a late write error; release() gives
    // up ownership first, so the descriptor is not closed twice.
    if (::fchmod(fd.get(), script_mode) != 0 || !write_all(fd.get(), text) ||
        ::close(fd.release()) != 0) {
        return false;
    }
    if (::rename(temp_path, target.text) != 0) {
        return false;
    }
    // The temporary name is gone after the rename, so the destructor must not unlink it.
    temp.placed();
    return true;
}

} // namespace kiv::filters
