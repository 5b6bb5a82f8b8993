// SPDX-License-Identifier: Apache-2.0
// Records the library tests' calls as handler fuzzer inputs. Preloaded into a test
// executable (fuzz/seed_from_tests.sh), it defines every export of libcli-kiv, writes
// each call's context or helper arguments in the encoding of fuzz_input.h to a file in
// $KIV_FUZZ_RECORD, and passes the call on to the library. The root, the files and
// the platform's answers are left at their zeros: a usable root, success everywhere.
//
// A token's value is read as the tests' context builder lays it out: no value, the
// keyword filler, a number, or printable text. The memory is read with
// process_vm_readv, so that a context with pointers to nowhere is recorded as far as
// it can be and does not crash the test.
#include "export_names.h"
#include "fuzz_input.h"

#include <kiv/handlers.h>
#include <kiv/kping_server.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using kiv_fuzz::writer;

constexpr std::size_t tokens_offset = 856;
constexpr std::size_t value_offset = 16;
constexpr uint32_t keyword_filler = 0x5A5A5A5A; // the builder's value of a keyword

// Copies up to `n` bytes from `at`; the number copied, 0 where nothing is mapped.
std::size_t peek(const void *at, void *out, std::size_t n) {
    iovec local{out, n};
    iovec remote{const_cast<void *>(at), n};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return got < 0 ? 0 : static_cast<std::size_t>(got);
}

template <typename T> bool peek_value(const void *at, T &out) {
    return at != nullptr && peek(at, &out, sizeof out) == sizeof out;
}

bool printable(std::string_view s) {
    for (char c : s) {
        if ((c < 0x20 || c > 0x7e) && c != '\t') {
            return false;
        }
    }
    return true;
}

// The NUL-terminated text at `at` when it is printable, else false.
bool peek_text(const void *at, std::string &out) {
    char buffer[kiv_fuzz::max_text + 1];
    std::size_t got = at == nullptr ? 0 : peek(at, buffer, sizeof buffer);
    const void *end = std::memchr(buffer, '\0', got);
    if (end == nullptr) {
        return false;
    }
    out.assign(buffer, static_cast<std::size_t>(static_cast<const char *>(end) - buffer));
    return !out.empty() && printable(out);
}

void token_value(writer &w, uint32_t id, const void *value) {
    uint32_t word = 0;
    std::string text;
    if (value == nullptr || (peek_value(value, word) && word == keyword_filler)) {
        w.token(id, kiv_fuzz::keyword);
    } else if (peek_text(value, text)) {
        w.token(id, kiv_fuzz::text);
        w.text(text);
    } else {
        w.token(id, kiv_fuzz::number);
        w.u32(word);
    }
}

void write_context(writer &w, const cli_cmd_ctx *ctx) {
    uint8_t count = 0;
    uint32_t negation = 0, bind_mode = 0;
    int32_t handle = -1;
    if (ctx == nullptr || !peek_value(ctx, count)) {
        w.u8(kiv_fuzz::null_context);
        w.u8(0);
        return;
    }
    const auto *base = reinterpret_cast<const uint8_t *>(ctx);
    peek_value(base + 12, negation);
    peek_value(base + 28, bind_mode);
    peek_value(base + 40, handle);
    uint8_t flags = 0;
    flags |= negation == 1 ? kiv_fuzz::negation_one : negation != 0 ? kiv_fuzz::negation_word : 0;
    flags |= bind_mode == 1   ? kiv_fuzz::bind_mode_one
             : bind_mode != 0 ? kiv_fuzz::bind_mode_word
                              : 0;
    flags |= handle != -1 ? kiv_fuzz::lend_handle : 0;
    w.u8(flags);
    if ((flags & kiv_fuzz::negation_word) != 0) {
        w.u32(negation);
    }
    if ((flags & kiv_fuzz::bind_mode_word) != 0) {
        w.u32(bind_mode);
    }
    if ((flags & kiv_fuzz::lend_handle) != 0) {
        w.u32(static_cast<uint32_t>(handle));
    }
    w.u8(count);
    for (int i = 0; i < count; ++i) {
        const uint8_t *token = nullptr;
        uint32_t id = 0;
        const void *value = nullptr;
        if (!peek_value(base + tokens_offset + i * sizeof(void *), token) ||
            !peek_value(token, id)) {
            w.token(0, kiv_fuzz::null_token);
            continue;
        }
        peek_value(token + value_offset, value);
        token_value(w, id, value);
    }
}

// The helpers' arguments as the fuzzer reads them: token i is argument i, a number
// token for a number, a text token for a string and a keyword for a null string.
void number_argument(writer &w, uint32_t value) {
    w.token(0, kiv_fuzz::number);
    w.u32(value);
}

void text_argument(writer &w, const char *text) {
    std::string s;
    if (text != nullptr && peek_text(text, s)) {
        w.token(0, kiv_fuzz::text);
        w.text(s);
    } else {
        w.token(0, kiv_fuzz::keyword);
    }
}

// The call's input, in a file named by a hash of its bytes, so repeats are kept once.
void save(const writer &w) {
    const char *dir = std::getenv("KIV_FUZZ_RECORD");
    if (dir == nullptr) {
        return;
    }
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t b : w.bytes()) {
        hash = (hash ^ b) * 1099511628211ull;
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s/test-%016llx", dir, static_cast<unsigned long long>(hash));
    // Straight to the kernel: some test executables define open and write themselves.
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    syscall(SYS_write, fd, w.bytes().data(), w.bytes().size());
    syscall(SYS_close, fd);
}

writer start(const char *name) {
    writer w;
    w.u8(static_cast<uint8_t>(kiv_fuzz::export_index(name)));
    w.u8(0); // the root as set: usable
    return w;
}

void end_helper(writer &w) {
    w.u8(0); // no files
    save(w);
}

void record_context(const char *name, const cli_cmd_ctx *ctx) {
    writer w = start(name);
    write_context(w, ctx);
    w.u8(0); // no files
    save(w);
}

template <typename F> F library(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

#define RECORDER extern "C" __attribute__((visibility("default")))
#define HANDLER(name)                                                                              \
    RECORDER int name(cli_cmd_ctx *ctx) {                                                          \
        record_context(#name, ctx);                                                                \
        return library<int (*)(cli_cmd_ctx *)>(#name)(ctx);                                        \
    }

HANDLER(kiv_cli_show_memory)
HANDLER(kiv_cli_show_memory_buddy)
HANDLER(kiv_cli_show_state)
HANDLER(kiv_cli_show_basket)
HANDLER(kiv_cli_show_buffers)
HANDLER(kiv_cli_show_trace)
HANDLER(kiv_cli_show_history)
HANDLER(kiv_cli_show_gsync_state)
HANDLER(kiv_cli_show_standby_stats)
HANDLER(kiv_cli_show_active_stats)
HANDLER(kiv_cli_show_sync_mode)
HANDLER(kiv_cli_show_sequence_numbers)
HANDLER(kiv_cli_show_saps)
HANDLER(kiv_cli_show_opc_reg)
HANDLER(kiv_cli_show_app_details)
HANDLER(kiv_cli_show_buffers_summary_req)
HANDLER(kiv_cli_show_buffers_details)
HANDLER(kiv_cli_show_registry)
HANDLER(kiv_cli_low_wm_set)
HANDLER(kiv_qlimit_set)
HANDLER(kiv_cli_collect_func)
HANDLER(kiv_cli_show_sap)
HANDLER(kiv_cli_watermark_func)
HANDLER(kiv_cli_timer_func)
HANDLER(kiv_cli_buf_leak_age_change)
HANDLER(kiv_cli_buf_drop_msg)
HANDLER(kiv_cli_debug)
HANDLER(kiv_cli_show_debug)
HANDLER(kiv_dbg_fil_handler)
HANDLER(kiv_dbg_trx_id_handler)
HANDLER(kiv_send_failure_handler)
HANDLER(kiv_cli_set_qlimit)
HANDLER(kiv_cli_run_kping)
HANDLER(kiv_cli_run_kping_server)
HANDLER(kiv_cli_print_buffer)

RECORDER int get_lnode_id_from_node_name(const char *name, uint8_t *vnode) {
    writer w = start(__func__);
    w.u8(0);
    w.u8(2);
    text_argument(w, name);
    number_argument(w, vnode == nullptr ? 1 : 0);
    end_helper(w);
    return library<int (*)(const char *, uint8_t *)>(__func__)(name, vnode);
}

RECORDER int kiv_cli_set_value(uint32_t node_sel, const char *name, int32_t value) {
    writer w = start(__func__);
    w.u8(0);
    w.u8(3);
    number_argument(w, node_sel);
    text_argument(w, name);
    number_argument(w, static_cast<uint32_t>(value));
    end_helper(w);
    return library<int (*)(uint32_t, const char *, int32_t)>(__func__)(node_sel, name, value);
}

RECORDER int kiv_cli_print_proc_entry(uint32_t node_sel, const char *label, const char *name) {
    writer w = start(__func__);
    w.u8(0);
    w.u8(3);
    number_argument(w, node_sel);
    text_argument(w, label);
    text_argument(w, name);
    end_helper(w);
    return library<int (*)(uint32_t, const char *, const char *)>(__func__)(node_sel, label, name);
}

RECORDER int kiv_cli_collect_set(const char *name, int32_t value) {
    writer w = start(__func__);
    w.u8(0);
    w.u8(2);
    text_argument(w, name);
    number_argument(w, static_cast<uint32_t>(value));
    end_helper(w);
    return library<int (*)(const char *, int32_t)>(__func__)(name, value);
}

RECORDER int kiv_cli_collect_print(const char *label, const char *name) {
    writer w = start(__func__);
    w.u8(0);
    w.u8(2);
    text_argument(w, label);
    text_argument(w, name);
    end_helper(w);
    return library<int (*)(const char *, const char *)>(__func__)(label, name);
}

RECORDER int kping_server_do_action(uint32_t action, const struct kiv_addr *server, uint32_t sap,
                                    uint32_t opt_value, int fast, int bind_flag, int persistent,
                                    uint32_t opt_bit) {
    kiv_addr addr{};
    bool have_server = peek_value(server, addr);
    writer w = start(__func__);
    w.u8(0);
    w.u8(10);
    number_argument(w, action);
    number_argument(w, addr.node);
    number_argument(w, addr.sap);
    number_argument(w, sap);
    number_argument(w, opt_value);
    number_argument(w, static_cast<uint32_t>(fast));
    number_argument(w, static_cast<uint32_t>(bind_flag));
    number_argument(w, static_cast<uint32_t>(persistent));
    number_argument(w, have_server ? 0 : 1);
    number_argument(w, opt_bit);
    end_helper(w);
    return library<int (*)(uint32_t, const struct kiv_addr *, uint32_t, uint32_t, int, int, int,
                           uint32_t)>(__func__)(action, server, sap, opt_value, fast, bind_flag,
                                                persistent, opt_bit);
}
