// SPDX-License-Identifier: Apache-2.0
// Fuzzes kivsh's handling of a typed line: splitting, matching against the grammar,
// "?" help, TAB completion at any cursor position, the output filters (parsed, then
// run over sample lines) and the literal tokens of --call. The line runs in --explain
// mode, so no handler is called. Input: one byte for the mode and the cursor, then the
// line. The filters that write files (tee, redirect, append) meet an open() that
// refuses every write, so that no input touches the machine's files, and "| repeat"
// is stopped at its first pause as by Ctrl-C.
#include "kivsh/command_context.h"
#include "kivsh/grammar.h"
#include "kivsh/grammar_walk.h"
#include "kivsh/line_reader.h"
#include "kivsh/matcher.h"
#include "kivsh/output_filter.h"
#include "kivsh/shell.h"
#include "kivsh/signals.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

FILE *sink = nullptr;

const char *const sample_output[] = {
    "KIV shared memory, supervisor pool",
    "bytes in use        : 1476672 (payload 1258760, headers and padding 217912)",
    "",
    "sup\tsap\tpid\tdesc",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!",
};

void filters_over_samples(const std::string &line) {
    kivsh::split_line split;
    if (kivsh::split(line, split)) {
        return;
    }
    kivsh::filter_chain chain;
    if (chain.parse(split, line.size()) || chain.open_files()) {
        return;
    }
    std::string screen;
    for (const char *sample : sample_output) {
        chain.feed(sample, screen);
    }
    chain.feed(line, screen);
    chain.finish(screen);
}

void literal_tokens(const std::string &line) {
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        std::string error;
        (void)kivsh::parse_literal_token(line.substr(start, end - start), error);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

} // namespace

// Every open for writing fails as on a read-only disk; reads pass to the C library.
extern "C" __attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0) {
        errno = EROFS;
        return -1;
    }
    return reinterpret_cast<int (*)(const char *, int, ...)>(dlsym(RTLD_NEXT, "open"))(path, flags);
}

// The pause of "| repeat" ends at once, interrupted as when the operator types Ctrl-C.
extern "C" __attribute__((visibility("default"))) int nanosleep(const timespec *, timespec *) {
    kivsh::interrupt_seen = 1;
    errno = EINTR;
    return -1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sink = std::fopen("/dev/null", "w");
    return sink != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    const kivsh::line_mode modes[] = {kivsh::line_mode::single, kivsh::line_mode::script,
                                      kivsh::line_mode::interactive};
    kivsh::line_mode mode = modes[data[0] % 3];
    std::size_t cursor = line.empty() ? 0 : (data[0] / 3u) * line.size() / 85u;

    FILE *out = stdout, *err = stderr;
    stdout = sink;
    stderr = sink;
    kivsh::shell_settings settings;
    settings.explain = true;
    settings.assume_yes = true;
    kivsh::shell sh(kivsh::command_grammar(), nullptr, settings);
    (void)sh.run_line(line, mode, 1, 7);
    std::string before = line.substr(0, cursor);
    (void)sh.help(before, 7);
    std::string partial;
    (void)sh.complete(before, partial);
    filters_over_samples(line);
    literal_tokens(line);
    kivsh::interrupt_seen = 0;
    std::fflush(sink);
    stdout = out;
    stderr = err;
    return 0;
}
