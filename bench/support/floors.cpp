// SPDX-License-Identifier: Apache-2.0
#include "support/floors.h"

#include "support/capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv_bench {
namespace {

// Does by hand the reads, formatting and writes that a case is compared with, using plain system
// calls and buffers of fixed size. The file functions share open_and_read and write_out: the byte
// count goes from one to the other, and a count of zero or less writes nothing. floor_text gathers
// several texts in one shared buffer over a series of add calls, until its write_out sends them
// and empties it.
constexpr std::size_t text_size = 4096;
constexpr std::size_t large_text_size = 1024 * 1024;

} // namespace

namespace {

ssize_t open_and_read(const char *host_path, char *text, std::size_t size) {
    int fd = ::open(host_path, O_RDONLY | O_CLOEXEC);
    // A failed open needs no branch: read on descriptor -1 fails as well, and its -1 is what the
    // caller gets.
    ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    return n;
}

ssize_t stat_and_read(const char *host_path, char (&text)[text_size]) {
    read_root();
    struct stat st {};
    if (::stat(host_path, &st) != 0) {
        return -1;
    }
    return open_and_read(host_path, text, sizeof text);
}

void write_out(const char *text, ssize_t n) {
    if (n > 0 && ::write(STDOUT_FILENO, text, static_cast<std::size_t>(n)) < 0) {
        std::abort(); // standard output is /dev/null while a case runs
    }
}

} // namespace

const char *read_root() {
    return std::getenv("KIV_SYSROOT");
}

void stat_and_read(const char *host_path) {
    char text[text_size];
    stat_and_read(host_path, text);
}

void stat_read_write(const char *host_path) {
    char text[text_size];
    write_out(text, stat_and_read(host_path, text));
}

void read_write(const char *host_path, std::string_view leading) {
    char text[text_size + 64];
    read_root();
    // A longer lead is cut to 64 bytes, the room that the buffer has beyond text_size, so the file
    // read behind it still fits.
    std::size_t lead = leading.copy(text, 64);
    ssize_t n = open_and_read(host_path, text + lead, text_size);
    write_out(text, n < 0 ? n : static_cast<ssize_t>(lead) + n);
}

void format_and_write(const std::string &text) {
    static char buffer[large_text_size];
    int n = std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    if (n > 0 && ::write(STDOUT_FILENO, buffer, static_cast<std::size_t>(n)) < 0) {
        std::abort();
    }
}

namespace {

char floor_buffer[large_text_size]; // one floor runs at a time

} // namespace

void floor_text::add(const char *fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(floor_buffer + length_, sizeof floor_buffer - length_, fmt, args);
    va_end(args);
    if (n > 0) {
        // vsnprintf returns the length it wanted, not what it stored, so the step is held to the
        // room left. With length_ at 1048570 the room is 5, and a text of 20 characters adds 5.
        std::size_t room = sizeof floor_buffer - 1 - length_;
        length_ += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
    }
}

void floor_text::write_out() {
    if (length_ > 0 && ::write(STDOUT_FILENO, floor_buffer, length_) < 0) {
        std::abort();
    }
    length_ = 0;
}

void format_and_run(const std::string &line) {
    char buffer[text_size];
    std::snprintf(buffer, sizeof buffer, "%s", line.c_str());
    std::system(buffer);
}

std::string output_of(const std::function<int()> &call) {
    return kiv_test::run_captured(call).out;
}

} // namespace kiv_bench
