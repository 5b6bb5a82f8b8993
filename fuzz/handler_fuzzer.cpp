// SPDX-License-Identifier: Apache-2.0
// Fuzzes every exported function of libcli-kiv: the input chooses the function, builds
// its context byte for byte at the public header's offsets, lays out the device root
// and answers every call that the library makes to the platform (fake_platform.cpp).
// After each call the process must be as it was: no handle bound, every message
// dropped once, the same descriptors, signal dispositions, signal mask and working
// folder, nothing written outside the root; LeakSanitizer watches the heap.
#include "export_names.h"
#include "fake_platform.h"
#include "fuzz_input.h"

#include "platform/kiv_client.h"

#include <kiv/handlers.h>

#include <sanitizer/asan_interface.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kiv_fuzz {
namespace {

using handler = int (*)(cli_cmd_ctx *);

struct arguments; // the helpers read their arguments from the tokens

struct export_entry {
    const char *name;
    handler with_context;                 // a handler, or null for a helper
    int (*helper)(const arguments &args); // a helper's call
    bool borrows = false; // uses the lent handle, and obeys the bind mode without one
};

struct token_spec {
    uint32_t id = 0;
    uint8_t kind = keyword;
    int32_t number = 0;
    std::string text;
};

struct arguments {
    std::vector<token_spec> tokens;
    const char *text(std::size_t i) const {
        return i < tokens.size() && tokens[i].kind == token_kind::text ? tokens[i].text.c_str()
                                                                       : nullptr;
    }
    uint32_t number(std::size_t i) const {
        if (i >= tokens.size()) {
            return 0;
        }
        return tokens[i].kind == token_kind::number ? static_cast<uint32_t>(tokens[i].number)
                                                    : tokens[i].id;
    }
};

int call_node_name(const arguments &a) {
    uint8_t vnode = 0xAA;
    return get_lnode_id_from_node_name(a.text(0), a.number(1) == 0 ? &vnode : nullptr);
}
int call_set_value(const arguments &a) {
    return kiv_cli_set_value(a.number(0), a.text(1), static_cast<int32_t>(a.number(2)));
}
int call_print_proc_entry(const arguments &a) {
    return kiv_cli_print_proc_entry(a.number(0), a.text(1), a.text(2));
}
int call_collect_set(const arguments &a) {
    return kiv_cli_collect_set(a.text(0), static_cast<int32_t>(a.number(1)));
}
int call_collect_print(const arguments &a) {
    return kiv_cli_collect_print(a.text(0), a.text(1));
}
int call_kping_server_action(const arguments &a) {
    kiv_addr server{a.number(1), a.number(2)};
    return kping_server_do_action(a.number(0), a.number(8) == 0 ? &server : nullptr, a.number(3),
                                  a.number(4), static_cast<int>(a.number(5)),
                                  static_cast<int>(a.number(6)), static_cast<int>(a.number(7)),
                                  a.number(9));
}

#define HANDLER(name)                                                                              \
    { #name, name, nullptr }
#define BORROWER(name)                                                                             \
    { #name, name, nullptr, true }
#define HELPER(name, call)                                                                         \
    { #name, nullptr, call }

const export_entry exports[] = {
    HELPER(get_lnode_id_from_node_name, call_node_name),
    HANDLER(kiv_cli_show_memory),
    HANDLER(kiv_cli_show_memory_buddy),
    HANDLER(kiv_cli_show_state),
    HANDLER(kiv_cli_show_basket),
    HANDLER(kiv_cli_show_buffers),
    HANDLER(kiv_cli_show_trace),
    HANDLER(kiv_cli_show_history),
    HANDLER(kiv_cli_show_gsync_state),
    HANDLER(kiv_cli_show_standby_stats),
    HANDLER(kiv_cli_show_active_stats),
    HANDLER(kiv_cli_show_sync_mode),
    HANDLER(kiv_cli_show_sequence_numbers),
    HANDLER(kiv_cli_show_saps),
    HANDLER(kiv_cli_show_opc_reg),
    HANDLER(kiv_cli_show_app_details),
    HANDLER(kiv_cli_show_buffers_summary_req),
    HANDLER(kiv_cli_show_buffers_details),
    HANDLER(kiv_cli_show_registry),
    HANDLER(kiv_cli_low_wm_set),
    HANDLER(kiv_qlimit_set),
    HANDLER(kiv_cli_collect_func),
    HELPER(kiv_cli_set_value, call_set_value),
    HELPER(kiv_cli_print_proc_entry, call_print_proc_entry),
    HELPER(kiv_cli_collect_set, call_collect_set),
    HELPER(kiv_cli_collect_print, call_collect_print),
    BORROWER(kiv_cli_show_sap),
    BORROWER(kiv_cli_watermark_func),
    BORROWER(kiv_cli_timer_func),
    HANDLER(kiv_cli_buf_leak_age_change),
    HANDLER(kiv_cli_buf_drop_msg),
    HANDLER(kiv_cli_debug),
    HANDLER(kiv_cli_show_debug),
    HANDLER(kiv_dbg_fil_handler),
    HANDLER(kiv_dbg_trx_id_handler),
    HANDLER(kiv_send_failure_handler),
    HANDLER(kiv_cli_set_qlimit),
    HANDLER(kiv_cli_run_kping),
    HANDLER(kiv_cli_run_kping_server),
    HELPER(kping_server_do_action, call_kping_server_action),
    HANDLER(kiv_cli_print_buffer),
};
static_assert(sizeof exports / sizeof exports[0] == export_count, "every export is fuzzed");

bool exports_in_order() {
    for (std::size_t i = 0; i < export_count; ++i) {
        if (std::strcmp(exports[i].name, export_names[i]) != 0) {
            return false;
        }
    }
    return true;
}

// ---- The device root

std::string sandbox; // the process's own folder; nothing may be written outside it

const char *const skeleton[] = {
    "/root/proc/orvo/sw/kiv/sup/conf",
    "/root/proc/orvo/sw/kiv/lc/conf",
    "/root/proc/orvo/sw/kiv/sup",
    "/root/proc/orvo/sw/kiv/lc",
    "/root/proc/orvo/sw/kiv/sup-1",
    "/root/proc/orvo/sw/kiv/sup-2",
    "/root/proc/orvo/sw/kiv/sup-3",
    "/root/orvo/bin",
    "/root/tmp",
    "/root/bootflash",
    "/root/debug-plugin/lc/orvo/bin",
};

const char *const file_folders[] = {
    "/proc/orvo/sw/kiv/",
    "/proc/orvo/sw/kiv/sup/",
    "/proc/orvo/sw/kiv/lc/",
    "/proc/orvo/sw/kiv/sup-1/",
    "/proc/orvo/sw/kiv/sup-3/",
    "/proc/orvo/sw/kiv/sup-15/",
    "/tmp/",
    "/bootflash/",
    "/debug-plugin/lc/orvo/bin/",
    "/orvo/bin/",
};

const char *const file_leaves[] = {
    "mem/stats",
    "mem/buddy",
    "state/current",
    "state/history",
    "sync/active_stats",
    "sync/basket/content",
    "sync/basket/stats",
    "sync/gsync_state",
    "sync/seq_no",
    "sync/standby_stats",
    "sync/sync_mode",
    "conf/l_watermark",
    "conf/qlimit",
    "conf/trace",
    "conf/collect_enable",
    "conf/collect_interval",
    "conf/collect_threshold_sap",
    "conf/collect_threshold_sys",
    "conf/collect_top_sap_count",
    "conf/watermark_enable",
    "trace",
    "trace/add_proc",
    "trace/del_proc",
    "buffers",
    "apps/7/opcodes",
    "apps/0/opcodes",
    "kiv_send_fail_fil",
    "trx_id_fil",
    "kiv_set_qlimt_fil",
    "x.fil",
    "kshow",
    "hookctl",
    "kiv-trace",
    "kping",
};

template <typename T, std::size_t N> const T &pick(const T (&table)[N], uint8_t index) {
    return table[index % N];
}

// System-root variants: usable ones and each kind that the library must refuse.
std::string make_root_variant(uint8_t v) {
    std::string root = sandbox + "/root";
    switch (v % 10) {
    case 1:
        return root + "/";
    case 2:
        return root + "/./";
    case 3:
        return sandbox + "/missing";
    case 4:
        return root.substr(1); // relative
    case 5:
        return sandbox + "/" + std::string(300, 'a'); // too long
    case 6:
        return sandbox + "/ro ot"; // a character outside the allowed set
    case 7:
        return root + ";x";
    case 8:
        return (sandbox + "/" + std::string(255, 'p')).substr(0, 255); // the longest usable
    case 9:
        return root + "/../root";
    default:
        return root;
    }
}

// Each variant as set, and without its trailing slashes; made once, at the start.
struct root_choice {
    std::string as_set;
    std::string trimmed;
};
root_choice root_variants[10];

void make_root_variants() {
    for (uint8_t v = 0; v < 10; ++v) {
        root_choice &r = root_variants[v];
        r.as_set = make_root_variant(v);
        r.trimmed = r.as_set.substr(0, r.as_set.find_last_not_of('/') + 1);
    }
}

const root_choice &root_variant(uint8_t v) {
    return root_variants[v % 10];
}

struct file_spec {
    std::string device_path;
    uint8_t kind;
    std::string bytes;
};

struct plan {
    const export_entry *target = nullptr;
    const root_choice *root = nullptr;
    bool ignore_interrupt = false;
    bool block_child = false;
    bool null_context = false;
    uint32_t negation = 0;
    uint32_t bind_mode = 0;
    int32_t handle = -1;
    arguments args;
    std::vector<file_spec> files;
};

void read_plan(reader &in, plan &p) {
    p.target = &pick(exports, in.u8());
    uint8_t root = in.u8();
    p.root = &root_variant(root & 0x0f);
    p.ignore_interrupt = (root & 0x10) != 0;
    p.block_child = (root & 0x20) != 0;
    uint8_t flags = in.u8();
    p.null_context = (flags & null_context) != 0;
    p.negation = (flags & negation_one) != 0 ? 1 : 0;
    p.bind_mode = (flags & bind_mode_one) != 0 ? 1 : 0;
    if ((flags & negation_word) != 0) {
        p.negation = in.u32();
    }
    if ((flags & bind_mode_word) != 0) {
        p.bind_mode = in.u32();
    }
    if ((flags & lend_handle) != 0) {
        p.handle = in.i32();
    }
    int count = in.u8();
    p.args.tokens.reserve(count);
    for (int i = 0; i < count; ++i) {
        token_spec t;
        uint8_t kind = in.u8();
        t.kind = kind & kind_mask;
        t.id = (kind & wide_id) != 0 ? in.u32() : in.u8();
        if (t.kind == token_kind::number) {
            t.number = in.i32();
        } else if (t.kind == token_kind::text) {
            t.text = in.bytes(in.u16() % (max_text + 1));
        }
        p.args.tokens.push_back(std::move(t));
    }
    int files = in.u8() % 8;
    p.files.reserve(files);
    for (int i = 0; i < files; ++i) {
        file_spec f;
        f.device_path = pick(file_folders, in.u8());
        f.device_path += pick(file_leaves, in.u8());
        f.kind = in.u8() % 3;
        f.bytes = in.bytes(in.u16() % 8193);
        p.files.push_back(std::move(f));
    }
}

// The skeleton's folders and every folder above them: they always exist, so laying
// out a file makes only the folders below them, and nothing else is asked of the disk.
std::set<std::string, std::less<>> standing;

// What the fuzzer put in the root for one input, removed again afterwards, which
// leaves the skeleton as it was.
struct laid_out {
    std::vector<std::string> files;
    std::vector<std::string> folders; // in the order made
    ~laid_out() {
        for (auto f = files.rbegin(); f != files.rend(); ++f) {
            if (::unlink(f->c_str()) != 0 && errno == EISDIR) {
                ::rmdir(f->c_str());
            }
        }
        for (auto d = folders.rbegin(); d != folders.rend(); ++d) {
            ::rmdir(d->c_str());
        }
    }
    bool made(std::string_view folder) const {
        for (const std::string &f : folders) {
            if (f == folder) {
                return true;
            }
        }
        return false;
    }
};

// Makes the folders above `path` that are not there yet.
void make_parents(const std::string &path, laid_out &out) {
    std::string folder = path;
    for (std::size_t slash = sandbox.size() + 1;
         (slash = path.find('/', slash)) != std::string::npos; ++slash) {
        std::string_view above(path.data(), slash);
        if (standing.find(above) != standing.end() || out.made(above)) {
            continue;
        }
        folder[slash] = '\0';
        if (::mkdir(folder.c_str(), 0755) == 0) {
            out.folders.emplace_back(above);
        }
        folder[slash] = '/';
    }
}

void make_skeleton() {
    ::mkdir(sandbox.c_str(), 0755);
    for (const char *folder : skeleton) {
        std::string path = sandbox + folder + "/";
        for (std::size_t slash = sandbox.size() + 1;
             (slash = path.find('/', slash)) != std::string::npos; ++slash) {
            std::string above = path.substr(0, slash);
            ::mkdir(above.c_str(), 0755);
            standing.insert(above);
        }
    }
}

void lay_out(const plan &p, laid_out &out, std::vector<std::string> &vanishing) {
    for (const file_spec &f : p.files) {
        std::string host = sandbox + "/root" + f.device_path;
        make_parents(host, out);
        if (f.kind == directory) {
            if (::mkdir(host.c_str(), 0755) == 0) {
                out.folders.push_back(host);
            }
            continue;
        }
        int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            continue;
        }
        if (::write(fd, f.bytes.data(), f.bytes.size()) < 0) {
            std::abort();
        }
        ::close(fd);
        if (f.kind == unreadable) {
            vanishing.push_back(host); // exists for stat, gone when opened
        }
        out.files.push_back(std::move(host));
    }
}

// ---- The context, byte for byte

constexpr std::size_t tokens_offset = 856;
constexpr std::size_t value_offset = 16;
constexpr std::size_t token_size = 24;
constexpr std::size_t context_size = tokens_offset + CLI_MAX_TOKENS * sizeof(void *);

template <typename T> void put(uint8_t *at, std::size_t offset, T value) {
    std::memcpy(at + offset, &value, sizeof value);
}

// The context, its tokens and their values, each exactly sized, with poisoned gaps
// between them: the sanitizer catches a read past any one of them as it would past a
// heap block. One block of memory serves every input.
class arena {
  public:
    // Makes room for blocks of `bytes` in all, `blocks` of them, and poisons it all.
    void reset(std::size_t bytes, std::size_t blocks) {
        std::size_t need = bytes + blocks * (gap + granule) + gap;
        if (need > size_) {
            release();
            size_ = need * 2;
            memory_.reset(new uint8_t[size_]);
        }
        ASAN_POISON_MEMORY_REGION(memory_.get(), size_);
        used_ = gap;
    }
    // A zeroed block of `n` bytes, the bytes around it poisoned.
    uint8_t *take(std::size_t n) {
        uint8_t *at = memory_.get() + used_;
        ASAN_UNPOISON_MEMORY_REGION(at, n);
        std::memset(at, 0, n);
        used_ += (n + granule - 1) / granule * granule + gap;
        return at;
    }
    // After a call: what the library still holds from it is caught when used.
    void poison() const {
        if (memory_) {
            ASAN_POISON_MEMORY_REGION(memory_.get(), size_);
        }
    }
    ~arena() { release(); }

  private:
    static constexpr std::size_t granule = 8; // the sanitizer's shadow granule
    static constexpr std::size_t gap = 32;
    void release() {
        if (memory_) {
            ASAN_UNPOISON_MEMORY_REGION(memory_.get(), size_);
        }
        memory_.reset();
    }
    std::unique_ptr<uint8_t[]> memory_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
};

arena context_memory;

// Every value gets at least four bytes and a terminator, so that a handler reading the
// wrong kind of value stays in bounds; a real overread still leaves the block.
cli_cmd_ctx *build_context(const plan &p) {
    std::size_t bytes = context_size;
    for (const token_spec &t : p.args.tokens) {
        bytes += token_size + t.text.size() + 5;
    }
    context_memory.reset(bytes, 1 + 2 * p.args.tokens.size());
    uint8_t *ctx = context_memory.take(context_size);
    std::memset(ctx, 0xA5, context_size); // the host's own bytes
    put<uint8_t>(ctx, 0, static_cast<uint8_t>(p.args.tokens.size()));
    put<uint32_t>(ctx, 12, p.negation);
    put<uint32_t>(ctx, 28, p.bind_mode);
    put<int32_t>(ctx, 40, p.handle);
    // Slots past the count point nowhere a handler may follow.
    for (std::size_t i = 0; i < CLI_MAX_TOKENS; ++i) {
        put<uintptr_t>(ctx, tokens_offset + i * sizeof(void *), 0xDEAD000000000000ull);
    }
    for (std::size_t i = 0; i < p.args.tokens.size(); ++i) {
        const token_spec &t = p.args.tokens[i];
        uint8_t *token = nullptr;
        if (t.kind != null_token) {
            token = context_memory.take(token_size);
            std::memset(token, 0x5A, token_size);
            put<uint32_t>(token, 0, t.id);
            void *value = nullptr;
            if (t.kind == token_kind::number) {
                value = context_memory.take(sizeof(int32_t) + 1);
                std::memcpy(value, &t.number, sizeof t.number);
            } else if (t.kind == token_kind::text) {
                std::size_t size = t.text.size() < 4 ? 5 : t.text.size() + 1;
                value = context_memory.take(size);
                std::memcpy(value, t.text.data(), t.text.size());
            }
            put<void *>(token, value_offset, value);
        }
        put<void *>(ctx, tokens_offset + i * sizeof(void *), token);
    }
    return reinterpret_cast<cli_cmd_ctx *>(ctx);
}

// ---- What must be the same after the call

constexpr int watched_signals[] = {SIGINT, SIGQUIT, SIGCHLD, SIGPIPE, SIGTERM, SIGALRM, SIGHUP};

struct process_state {
    int lowest_free_fd = -1;
    struct sigaction actions[sizeof watched_signals / sizeof watched_signals[0]];
    sigset_t mask;
    char cwd[512];
};

int lowest_free_fd() {
    int fd = ::dup(0);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd;
}

void snapshot(process_state &s) {
    s.lowest_free_fd = lowest_free_fd();
    for (std::size_t i = 0; i < sizeof watched_signals / sizeof watched_signals[0]; ++i) {
        sigaction(watched_signals[i], nullptr, &s.actions[i]);
    }
    sigprocmask(SIG_BLOCK, nullptr, &s.mask);
    if (::getcwd(s.cwd, sizeof s.cwd) == nullptr) {
        s.cwd[0] = '\0';
    }
}

std::string differences(const process_state &before, const process_state &after) {
    std::string out;
    if (before.lowest_free_fd >= 0 && before.lowest_free_fd != after.lowest_free_fd) {
        out += "descriptors changed: lowest free " + std::to_string(before.lowest_free_fd) +
               " became " + std::to_string(after.lowest_free_fd) + "\n";
    }
    for (std::size_t i = 0; i < sizeof watched_signals / sizeof watched_signals[0]; ++i) {
        // The C library adds its restorer flag whenever it sets a disposition.
        constexpr int restorer = 0x04000000;
        if (before.actions[i].sa_handler != after.actions[i].sa_handler ||
            (before.actions[i].sa_flags | restorer) != (after.actions[i].sa_flags | restorer)) {
            out += "disposition of signal " + std::to_string(watched_signals[i]) + " changed\n";
        }
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&before.mask, sig) != sigismember(&after.mask, sig)) {
            out += "signal mask changed for " + std::to_string(sig) + "\n";
        }
    }
    if (std::strcmp(before.cwd, after.cwd) != 0) {
        out += "working folder changed\n";
    }
    return out;
}

// The host's state before a call: sometimes SIGINT ignored, sometimes SIGCHLD blocked;
// what was there before comes back afterwards.
class host_signals {
  public:
    host_signals(bool ignore_interrupt, bool block_child)
        : ignore_interrupt_(ignore_interrupt), block_child_(block_child) {
        if (ignore_interrupt_) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGINT, &ignore, &saved_interrupt_);
        }
        if (block_child_) {
            sigset_t child;
            sigemptyset(&child);
            sigaddset(&child, SIGCHLD);
            sigprocmask(SIG_BLOCK, &child, &saved_mask_);
        }
    }
    ~host_signals() {
        if (ignore_interrupt_) {
            sigaction(SIGINT, &saved_interrupt_, nullptr);
        }
        if (block_child_) {
            sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
        }
    }
    host_signals(const host_signals &) = delete;
    host_signals &operator=(const host_signals &) = delete;
    int variant() const { return (ignore_interrupt_ ? 1 : 0) | (block_child_ ? 2 : 0); }

  private:
    bool ignore_interrupt_;
    bool block_child_;
    struct sigaction saved_interrupt_ {};
    sigset_t saved_mask_{};
};

// The signal state and working folder as each of the four host set-ups leaves them,
// taken at its first use. They stay so: a call that leaves them different stops the
// fuzzer. Descriptors are not in it, as libFuzzer itself opens some as it goes (the
// symbolizer's pipes).
process_state expected[4];
bool expected_taken[4] = {};

const process_state &expected_state(const host_signals &host) {
    int v = host.variant();
    if (!expected_taken[v]) {
        snapshot(expected[v]);
        expected[v].lowest_free_fd = -1;
        expected_taken[v] = true;
    }
    return expected[v];
}

// The state after a call is compared with the state before it when the call set a
// disposition or the mask, which the library can only do through sigaction and
// sigprocmask, watched by the fake; its descriptors are counted by the fake, and it
// has no call that changes the working folder (unwatched_imports() holds the library
// to that). Every 64th call is compared in full all the same, descriptors included.
class state_check {
  public:
    explicit state_check(const host_signals &host) : full_(++calls_ % 64 == 0) {
        if (full_) {
            snapshot(before_);
        } else {
            before_ = expected_state(host);
        }
    }
    std::string after_call(bool signals_changed) const {
        if (!full_ && !signals_changed) {
            return {};
        }
        process_state after;
        snapshot(after);
        return differences(before_, after);
    }

  private:
    static inline unsigned calls_ = 0;
    bool full_;
    process_state before_;
};

FILE *sink = nullptr;

void report(const plan &p, const std::string &what) {
    std::fprintf(stderr, "\n== invariant broken by %s:\n%s", p.target->name, what.c_str());
    std::abort();
}

} // namespace
} // namespace kiv_fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    using namespace kiv_fuzz;
    if (!find_library() || !exports_in_order()) {
        std::fputs("handler fuzzer: libcli-kiv.so is not loaded, or the export list is off\n",
                   stderr);
        std::exit(1);
    }
    if (std::string unwatched = unwatched_imports(); !unwatched.empty()) {
        std::fprintf(stderr,
                     "handler fuzzer: libcli-kiv.so calls what fake_platform.cpp does not "
                     "watch: %s\n",
                     unwatched.c_str());
        std::exit(1);
    }
    const char *base = std::getenv("KIV_FUZZ_DIR");
    sandbox = std::string(base != nullptr ? base : "/dev/shm") + "/kiv-fuzz-" +
              std::to_string(::getpid());
    make_skeleton();
    make_root_variants();
    sink = std::fopen("/dev/null", "w");
    std::atexit([] {
        std::string cleanup = "rm -rf '" + sandbox + "'";
        if (std::system(cleanup.c_str()) != 0) {
            std::fputs("handler fuzzer: could not remove its root\n", stderr);
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace kiv_fuzz;
    reader in(data, size);
    plan p;
    read_plan(in, p);
    cli_cmd_ctx *ctx = build_context(p);

    laid_out files;
    call_rules rules;
    rules.sandbox = sandbox;
    rules.root = p.root->trimmed;
    rules.lent_handle = p.handle;
    rules.may_bind =
        !(p.target->borrows && !p.null_context && (p.handle != -1 || p.bind_mode == 1));
    lay_out(p, files, rules.vanishing);
    ::setenv("KIV_SYSROOT", p.root->as_set.c_str(), 1);

    call_outcome outcome;
    {
        host_signals host(p.ignore_interrupt, p.block_child);
        state_check check(host);
        FILE *out = stdout, *err = stderr;
        stdout = sink;
        stderr = sink;
        begin_call(in, rules);
        if (p.target->with_context != nullptr) {
            p.target->with_context(p.null_context ? nullptr : ctx);
        } else {
            p.target->helper(p.args);
        }
        outcome = end_call();
        context_memory.poison();
        std::fflush(sink);
        stdout = out;
        stderr = err;
        outcome.violations += check.after_call(outcome.signals_changed);
    }
    for (const std::string &path : outcome.created) {
        ::unlink(path.c_str());
    }
    if (!outcome.violations.empty()) {
        report(p, outcome.violations);
    }
    return 0;
}
