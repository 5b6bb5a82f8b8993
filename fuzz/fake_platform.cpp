// SPDX-License-Identifier: Apache-2.0
#include "fake_platform.h"

#include "platform/kiv_client.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <new>
#include <sanitizer/asan_interface.h>
#include <set>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Stands in for everything around the library under test: it defines the client library's
// functions and wraps C library calls, and lets bytes of the fuzzer's input decide what each one
// answers. find_library records where the library's code lies; begin_call then resets the shared
// call state and arms the wrappers, and end_call disarms them, looks for leftovers and returns the
// outcome. Most wrappers use their return address to tell the library's calls from others, which
// pass through to the real function. Broken rules are collected as text and do not stop the call.
#define FUZZ_EXPORT extern "C" __attribute__((visibility("default")))

// The sanitizer runtime's own entry points behind its weak C library definitions.
extern "C" ssize_t __interceptor_read(int fd, void *buf, size_t n);
extern "C" ssize_t __interceptor_write(int fd, const void *buf, size_t n);
extern "C" void *__interceptor_malloc(size_t n);
extern "C" void *__interceptor_calloc(size_t n, size_t size);
extern "C" int __interceptor_stat(const char *path, struct stat *st);

namespace kiv_fuzz {
namespace {

// ---- Who is calling

struct text_range {
    // Half open: end is the first address behind the segment.
    uintptr_t begin, end;
};

std::vector<text_range> &library_ranges() {
    static std::vector<text_range> ranges;
    return ranges;
}

std::string &library_file() {
    static std::string path;
    return path;
}

int collect_library(dl_phdr_info *info, size_t, void *) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libcli-kiv.so") == nullptr) {
        return 0;
    }
    // The path is kept because library_imports later reads the symbol table from the file itself.
    library_file() = info->dlpi_name;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
            library_ranges().push_back({begin, begin + ph.p_memsz});
        }
    }
    // A result other than 0 ends the walk over the loaded objects at the first match.
    return 1;
}

// True between begin_call and end_call. While it is false from_library answers false, so a wrapper
// behaves like the real function and takes no byte from the input.
bool armed = false;

// Judges by the direct caller alone: when a C library function makes a call on the library's
// behalf, the return address lies in the C library and the answer is false.
bool from_library(const void *return_address) {
    if (!armed) {
        return false;
    }
    auto at = reinterpret_cast<uintptr_t>(return_address);
    for (const text_range &r : library_ranges()) {
        if (at >= r.begin && at < r.end) {
            return true;
        }
    }
    return false;
}

// A macro, so that the address is taken in the exported wrapper's own frame. In a helper it would
// be an address in this executable, and no call would seem to come from the library.
#define CALLER __builtin_return_address(0)

// Finds the next definition of `name` after this one in the search order, which is the function
// that the wrapper hides. F has to match that function's signature, since nothing checks the cast.
template <typename F> F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// ---- The call's state

struct message {
    uint8_t *payload = nullptr; // freed when dropped, so a later use is caught
    uint32_t length = 0;
    bool null_payload = false;
    bool dropped = false;
    bool sent = false;
};

// What one call of the library has done so far. `answers` and `rules` are borrowed and must
// outlive the call; the payloads and the pool are raw pointers that end_call frees, since
// assigning a new state does not.
struct call_state {
    reader *answers = nullptr;
    const call_rules *rules = nullptr; // the fuzzer's, for the call's length
    std::set<int> live_handles;
    // Counts up and is not reused within a call, so a handle used after its kiv_unbind is still
    // recognised as stale.
    int next_handle = 100;
    std::vector<message> messages;
    // The pids handed out and not yet waited for; no process stands behind them.
    std::set<pid_t> children;
    pid_t next_child = 900000;
    // Paths that the library created or renamed to. A path stays here after an unlink or a rename
    // away, so the list tells what was made and not what is left.
    std::vector<std::string> created;
    std::string violations;
    uint8_t *pool = nullptr;
    std::set<int> open_descriptors; // opened by the library and not closed yet
    bool signals_changed = false;   // the library set a disposition or the mask
};

// Built on first use, so it is ready even when a wrapper runs before this file's own globals have
// been constructed.
call_state &state() {
    static call_state s;
    return s;
}

// Outside a call a default set of rules stands in, so callers need no null check.
const call_rules &rules() {
    static const call_rules none;
    return state().rules != nullptr ? *state().rules : none;
}

// KIV_FUZZ_TRACE=1 shows every program start and shell line, to see what an input does.
void trace(const char *what, const char *text) {
    static const bool on = std::getenv("KIV_FUZZ_TRACE") != nullptr;
    if (on) {
        // Written straight to the descriptor, past the buffer of the stderr stream.
        dprintf(STDERR_FILENO, "[%s] %s\n", what, text == nullptr ? "(null)" : text);
    }
}

void violation(const std::string &what) {
    // The limit is tested before the text is added: the last entry is kept whole and may carry the
    // total past 4096, and later ones are dropped.
    if (state().violations.size() < 4096) {
        state().violations += what + "\n";
    }
}

reader &answers() {
    static reader none(nullptr, 0);
    return state().answers != nullptr ? *state().answers : none;
}

// One answer byte: below 0xE0 no fault, else one of `errors` (set in errno), 0 for none.
template <std::size_t N> int fault(const int (&errors)[N]) {
    // The 32 values from 0xE0 up are spread over the list by remainder. With the eight
    // call_errors, 0xE9 gives 9 % 8 = 1, which is ETIMEDOUT.
    uint8_t a = answers().u8();
    if (a < 0xE0) {
        return 0;
    }
    return errors[(a - 0xE0) % N];
}

// Lets a wrapper set errno and return -1 in one statement.
int fail(int error) {
    errno = error;
    return -1;
}

// ---- Paths

// `path` with "." and ".." resolved by text, for the check that writes stay inside.
std::string lexical(std::string_view path) {
    // "/a/./b/../c" grows as "/a", "/a/b", back to "/a", then "/a/c". The result begins with "/"
    // even for a relative path, so a caller that cares must look at the original text first.
    std::string out;
    out.reserve(path.size() + 1);
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            std::size_t last = out.rfind('/');
            // Cuts the last part off. At the top nothing is left to cut, so "/.." stays at "/", as
            // it does in the file system.
            out.resize(last == std::string::npos ? 0 : last);
            continue;
        }
        out.append("/").append(part);
    }
    return out.empty() ? "/" : out;
}

bool inside(const std::string &path, const std::string &folder) {
    // A relative path is refused before lexical would make it look absolute, and an empty folder
    // holds nothing.
    if (path.empty() || path[0] != '/' || folder.empty()) {
        return false;
    }
    std::string p = lexical(path);
    std::string f = lexical(folder);
    // The character behind the folder's name must be a slash: for the folder "/tmp/box" the path
    // "/tmp/box2/x" shares the first 8 characters, but has a "2" where the slash is needed.
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

bool null(const void *p);

// Only records the violation. The wrappers that call it repeat the test and refuse the operation
// themselves.
void check_write(const char *fn, const char *path) {
    if (null(path)) {
        violation(std::string(fn) + " with a null path");
    } else if (!inside(path, rules().sandbox)) {
        violation(std::string(fn) + " writes outside the root: " + path);
    }
}

bool exists(const char *path) {
    struct stat st {};
    return real<int (*)(const char *, struct stat *)>("stat")(path, &st) == 0;
}

// ---- Shell lines: only fixed programs, words without shell meaning, paths in the root

bool plain_char(char c) {
    // strchr would also find the terminator for a zero character, but none gets here: the line
    // that is scanned ends at its first zero.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_./:=+,%@-", c) != nullptr;
}

// `quoted` keeps text and syntax apart: a ">" in quotes is an ordinary word, while the same
// character outside them marks the next word as a file to write.
struct shell_word {
    std::string text;
    bool quoted = false;
};

// Splits one command line; false with `why` when something has shell meaning beyond
// words, double quotes without expansions, ";" and ">" redirections.
bool shell_words(const char *line, std::vector<std::vector<shell_word>> &commands,
                 std::string &why) {
    // Starts with one empty command so that back() is valid from the first word on. Each ";" opens
    // another, and a command that stays empty is skipped by check_shell_line.
    commands.assign(1, {});
    std::string_view s(line);
    // One newline at the end is harmless. One further in separates commands for the shell, and is
    // refused below as a shell character.
    if (!s.empty() && s.back() == '\n') {
        s.remove_suffix(1);
    }
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ') {
            ++i;
        } else if (c == ';') {
            commands.emplace_back();
            ++i;
        } else if (c == '>' || (c == '2' && i + 1 < s.size() && s[i + 1] == '>')) {
            // Steps over "2>" or ">", and then over a second ">" for appending, so j stands where
            // the target or "&1" begins.
            std::size_t j = i + (c == '2' ? 2 : 1);
            std::string op = std::string(s.substr(i, j - i));
            if (j < s.size() && s[j] == '>') {
                ++j;
            }
            // The one place where "&" is accepted: with "2>&1" no file is named, so no target is
            // expected after it. Anywhere else "&" ends in the refusal below.
            if (s.substr(j, 2) == "&1") {
                commands.back().push_back({"2>&1", false});
                i = j + 2;
                continue;
            }
            // ">", ">>" and "2>" are all stored as the same mark, because check_shell_line needs
            // to know just that the next word is a file to write.
            commands.back().push_back({">", false});
            i = j;
        } else if (c == '"') {
            shell_word w{"", true};
            ++i;
            while (i < s.size() && s[i] != '"') {
                // Inside double quotes only these keep a meaning for the shell.
                if (std::strchr("$`\\", s[i]) != nullptr) {
                    why = "expansion inside quotes";
                    return false;
                }
                w.text += s[i++];
            }
            // The loop ended without a closing quote, which a shell would read as an unfinished
            // line.
            if (i >= s.size()) {
                why = "unterminated quote";
                return false;
            }
            ++i;
            commands.back().push_back(w);
        } else if (plain_char(c)) {
            shell_word w;
            while (i < s.size() && plain_char(s[i])) {
                w.text += s[i++];
            }
            commands.back().push_back(w);
        } else {
            why = std::string("shell character '") + c + "'";
            return false;
        }
    }
    return true;
}

// The words are checked only after the whole line was split, since a line that cannot be split has
// no dependable word borders. For "echo 1 > /box/f" with the sandbox "/box", the program is a
// known one and "/box/f" is the target that has to lie inside.
void check_shell_line(const char *line) {
    if (null(line)) {
        violation("system with a null line");
        return;
    }
    std::vector<std::vector<shell_word>> commands;
    std::string why;
    if (!shell_words(line, commands, why)) {
        violation("shell line with " + why + ": " + line);
        return;
    }
    const std::string &root = rules().sandbox;
    for (const std::vector<shell_word> &words : commands) {
        if (words.empty()) {
            continue;
        }
        const std::string &program = words[0].text;
        bool known =
            program == "echo" || program == "cat" || program == "/bin/cat" || inside(program, root);
        if (words[0].quoted || !known) {
            violation("shell line starts an unexpected program: " + std::string(line));
        }
        for (std::size_t k = 1; k < words.size(); ++k) {
            const shell_word &w = words[k];
            // The word behind an unquoted ">" is a path whatever it looks like, so a target such
            // as "out.txt" is relative and fails the inside test.
            bool target = words[k - 1].text == ">" && !words[k - 1].quoted;
            // Other words count as paths only when they are unquoted and start with a slash;
            // quoted text may hold anything. /dev/null is the one place outside that is accepted.
            if ((target || (!w.quoted && !w.text.empty() && w.text[0] == '/')) &&
                !inside(w.text, root) && w.text != "/dev/null") {
                violation("shell line names a path outside the root: " + std::string(line));
            }
            std::string_view below(w.text);
            // The configured root may itself contain "..", so it is cut off before the rest is
            // searched. The search is stricter than inside, which resolves "..": "/box/a/../f"
            // lies inside "/box" and is still reported.
            if (!rules().root.empty() && below.substr(0, rules().root.size()) == rules().root) {
                below.remove_prefix(rules().root.size());
            }
            bool path = target || (!w.quoted && !w.text.empty() && w.text[0] == '/');
            if (path && below.find("..") != std::string_view::npos) {
                violation("shell line names a path through '..': " + std::string(line));
            }
        }
    }
}

// ---- Messages

constexpr uint64_t message_marker = 0x4B49560000000000ull;

// A record handed out here carries the marker in its top 24 bits and its index in the low 32: the
// second message of a call holds 0x4B49560000000001 and leads to index 1. A foreign record gives
// null. The pointer is good only until the next hand_out, which may move the vector.
message *message_of(const kiv_msg *msg) {
    if (msg == nullptr || (msg->opaque[0] & 0xFFFFFF0000000000ull) != message_marker) {
        return nullptr;
    }
    std::size_t index = msg->opaque[0] & 0xFFFFFFFFull;
    return index < state().messages.size() ? &state().messages[index] : nullptr;
}

void hand_out(kiv_msg *msg, message m) {
    state().messages.push_back(m);
    std::memset(msg, 0, sizeof *msg);
    // Set after push_back, so size() - 1 is the new message's index, and after memset, which would
    // wipe it.
    msg->opaque[0] = message_marker | (state().messages.size() - 1);
}

// A handle is good when it is the one that the rules lend, or when kiv_bind gave it out and
// kiv_unbind has not taken it back.
void check_handle(const char *fn, int handle) {
    if (handle != rules().lent_handle && state().live_handles.count(handle) == 0) {
        violation(std::string(fn) + " with a handle that is not bound: " + std::to_string(handle));
    }
}

// Whether a pointer is null, also for parameters that the C library declares nonnull.
bool null(const void *p) {
    // Read through a volatile, since the compiler may take a nonnull parameter as never null and
    // drop a plain comparison.
    const void *volatile seen = p;
    return seen == nullptr;
}

// Has the sanitizer check the `n` bytes the library hands over: the first byte that
// may not be read is read, and reported as the library's own read would be; a byte of
// every page is read too, for memory that is not there at all.
void touch(const void *p, std::size_t n) {
    if (p == nullptr || n == 0) {
        return;
    }
    const auto *b = static_cast<const volatile uint8_t *>(p);
    // The result is the first address that may not be read, or null when the whole range is fine.
    // Narrowing the range to that byte makes the read below hit it.
    if (void *bad = __asan_region_is_poisoned(const_cast<void *>(p), n)) {
        b = static_cast<const volatile uint8_t *>(bad);
        n = 1;
    }
    volatile uint8_t sum = 0;
    // One read in each step of 4096 and one of the last byte: for n = 5000 these are the bytes 0,
    // 4096 and 4999. The last one catches a tail page that the steps miss.
    for (std::size_t i = 0; i < n; i += 4096) {
        sum = static_cast<uint8_t>(sum + b[i]);
    }
    sum = static_cast<uint8_t>(sum + b[n - 1]);
}

const int call_errors[] = {EINTR, ETIMEDOUT, EAGAIN, EIO, ENOMEM, EINVAL, ENOENT, EPERM};

// Takes one answer byte, also on success. A failure is -1 with errno set, which callers pass on as
// it is.
int status_answer() {
    int error = fault(call_errors);
    return error != 0 ? fail(error) : 0;
}

// Everything that the library takes from elsewhere. Each one is either answered here
// or cannot change what the fuzzer checks after a call (descriptors, signal state,
// working folder, files outside the root), which is why those checks may rely on the
// calls seen here. A library that takes anything else stops the fuzzer at its start.
const char *const watched_imports[] = {
    // answered or watched here
    "access",
    "calloc",
    "close",
    "fchmod",
    "malloc",
    "mkostemp",
    "open",
    "popen",
    "fork",
    "posix_spawn",
    "posix_spawnattr_destroy",
    "posix_spawnattr_init",
    "posix_spawnattr_setflags",
    "posix_spawnattr_setsigdefault",
    "posix_spawnattr_setsigmask",
    "read",
    "rename",
    "sigaction",
    "sigprocmask",
    "stat",
    "system",
    "unlink",
    "waitpid",
    "write",
    // the client library, all answered here
    "kiv_bind",
    "kiv_buffer_leak_age_threshold_change",
    "kiv_buffer_leak_detection_enable",
    "kiv_buffer_limit_detection_enable",
    "kiv_buffer_policy_set",
    "kiv_drop",
    "kiv_drop_all_special_by_sap",
    "kiv_ext_lnode_vnode_to_lnode",
    "kiv_get_app_registry",
    "kiv_get_q_vdc",
    "kiv_my_addr_get",
    "kiv_payload_get",
    "kiv_payload_len_get",
    "kiv_print_buffer",
    "kiv_recv",
    "kiv_rr_token_get",
    "kiv_sap_info_get_for_sap",
    "kiv_sap_info_get_wm",
    "kiv_sap_info_set_wm",
    "kiv_send",
    "kiv_shared_pool_get",
    "kiv_shared_pool_size",
    "kiv_timer_info",
    "kiv_unbind",
    // the library's own exports, called from one another
    "kiv_cli_collect_print",
    "kiv_cli_collect_set",
    "kiv_cli_print_proc_entry",
    "kiv_cli_set_value",
    // memory, text, formatting and the standard streams (which the fuzzer replaces)
    "free",
    "__errno_location",
    "__isoc99_sscanf",
    "environ",
    "__environ",
    "fflush",
    "fprintf",
    "fputs",
    "fwrite_unlocked",
    "fflush_unlocked",
    "flockfile",
    "funlockfile",
    "__fpending",
    "localtime_r",
    "tzset",
    "fwrite",
    "getenv",
    "isspace",
    "localtime",
    "perror",
    "printf",
    "putchar",
    "puts",
    "sigaddset",
    "sigemptyset",
    "snprintf",
    "stderr",
    "stdout",
    "strchr",
    "strcmp",
    "strerror",
    "strftime",
    "strlen",
    "strncmp",
    "strnlen",
    "strtol",
    "vsnprintf",
    "memcpy",
    "memmove",
    "memset",
    "memcmp",
    "memchr",
    "strrchr",
    "strstr",
    "strncpy",
    "abort",
    "__stack_chk_fail",
    "__cxa_atexit",
    "__cxa_guard_acquire",
    "__cxa_guard_release",
    "__cxa_guard_abort",
    "__cxa_finalize",
    "__gmon_start__",
    "_ITM_deregisterTMCloneTable",
    "_ITM_registerTMCloneTable",
};

bool watched(std::string_view name) {
    // The sanitizers' and coverage runtime's entry points, the C++ runtime's symbols.
    for (std::string_view prefix : {"__asan_", "__ubsan_", "__sanitizer_", "__sancov_", "_Z"}) {
        if (name.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    for (const char *w : watched_imports) {
        if (name == w) {
            return true;
        }
    }
    return false;
}

// The names of the library's undefined dynamic symbols, from its file.
bool library_imports(std::vector<std::string> &names) {
    FILE *f = std::fopen(library_file().c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    std::vector<char> image;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        image.insert(image.end(), chunk, chunk + n);
    }
    std::fclose(f);
    // The header is read in place, so the file must be at least that long before a field of it is
    // used.
    if (image.size() < sizeof(ElfW(Ehdr))) {
        return false;
    }
    const auto *eh = reinterpret_cast<const ElfW(Ehdr) *>(image.data());
    // The section table must end within the file, as the loop below indexes it directly.
    if (eh->e_shoff + std::size_t{eh->e_shnum} * sizeof(ElfW(Shdr)) > image.size()) {
        return false;
    }
    const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(image.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        const ElfW(Shdr) &symtab = sections[i];
        // sh_link of the symbol table is the index of the section that holds its names, so it must
        // be a valid section number too.
        if (symtab.sh_type != SHT_DYNSYM || symtab.sh_link >= eh->e_shnum) {
            continue;
        }
        const ElfW(Shdr) &strtab = sections[symtab.sh_link];
        if (symtab.sh_offset + symtab.sh_size > image.size() ||
            strtab.sh_offset + strtab.sh_size > image.size()) {
            return false;
        }
        const auto *syms = reinterpret_cast<const ElfW(Sym) *>(image.data() + symtab.sh_offset);
        for (std::size_t k = 0; k < symtab.sh_size / sizeof(ElfW(Sym)); ++k) {
            // Undefined symbols are what the library expects from elsewhere. Name offset 0 is the
            // empty name, as in the table's first entry, and an offset beyond the string table is
            // passed over.
            if (syms[k].st_shndx == SHN_UNDEF && syms[k].st_name != 0 &&
                syms[k].st_name < strtab.sh_size) {
                names.emplace_back(image.data() + strtab.sh_offset + syms[k].st_name);
            }
        }
        return true;
    }
    return false;
}

} // namespace

// Needs find_library first, which sets the path that is read here. An empty result means that
// every import is on the list; a file that cannot be read gives a text, so it does not pass for a
// good result.
std::string unwatched_imports() {
    std::vector<std::string> names;
    if (!library_imports(names)) {
        return "(the library's symbols could not be read)";
    }
    std::string out;
    for (const std::string &name : names) {
        if (!watched(name)) {
            out += (out.empty() ? "" : " ") + name;
        }
    }
    return out;
}

bool find_library() {
    // The walk is made once. While nothing has been found, each call tries again, so a library
    // loaded later is still picked up.
    if (library_ranges().empty()) {
        dl_iterate_phdr(collect_library, nullptr);
    }
    return !library_ranges().empty();
}

void begin_call(reader &in, const call_rules &call) {
    call_state &s = state();
    // Raw pointers in the old state are overwritten and not freed, so a call must have been
    // finished by end_call before the next begins.
    s = call_state{};
    s.answers = &in;
    s.rules = &call;
    armed = true;
}

call_outcome end_call() {
    // Comes first, so that nothing done while cleaning up counts as part of the call.
    armed = false;
    call_state &s = state();
    if (!s.live_handles.empty()) {
        violation("handles left bound: " + std::to_string(s.live_handles.size()));
    }
    for (message &m : s.messages) {
        // A record filled by kiv_send has no payload and need not be dropped; one from kiv_recv
        // must be.
        if (!m.sent && !m.dropped) {
            violation("a received message was not dropped");
        }
        if (!m.dropped) {
            // Frees what the library left behind, so that the missing drop shows up as a violation
            // and not as a leak too. kiv_drop has already freed the dropped ones.
            std::free(m.payload);
        }
    }
    if (!s.children.empty()) {
        violation("a started program was not waited for");
    }
    for (int fd : s.open_descriptors) {
        violation("descriptor " + std::to_string(fd) + " left open");
    }
    std::free(s.pool);
    // The texts are moved out after the last check has added to them and before the state is
    // cleared.
    call_outcome out{std::move(s.violations), std::move(s.created), s.signals_changed};
    // Everything the call allocated goes within the input, so that libFuzzer sees as
    // many frees as allocations and runs its leak check only when something leaked.
    s = call_state{};
    return out;
}

} // namespace kiv_fuzz

using kiv_fuzz::answers;
using kiv_fuzz::fail;
using kiv_fuzz::rules;
using kiv_fuzz::state;
using kiv_fuzz::status_answer;
using kiv_fuzz::touch;
using kiv_fuzz::violation;

// ---- The client library

FUZZ_EXPORT int kiv_bind(int, int, const kiv_sap_opt *opt, const char *name) {
    touch(opt, sizeof *opt);
    if (name != nullptr) {
        touch(name, std::strlen(name));
    }
    // Recorded, but the call still goes on, so what the library does with the handle is checked as
    // well.
    if (!rules().may_bind) {
        violation("kiv_bind despite a lent handle or bind mode 1");
    }
    if (status_answer() != 0) {
        return -1;
    }
    int handle = state().next_handle++;
    state().live_handles.insert(handle);
    return handle;
}

FUZZ_EXPORT int kiv_unbind(int handle, int) {
    // The handle is gone before the answer is chosen: unbinding again after a failure is a
    // violation. So is unbinding the lent handle, which is not in the set unless kiv_bind gave out
    // the same number.
    if (state().live_handles.erase(handle) == 0) {
        violation("kiv_unbind of a handle that it did not bind: " + std::to_string(handle));
    }
    return status_answer();
}

FUZZ_EXPORT int kiv_send(int handle, const kiv_addr *dst, uint32_t, const void *payload,
                         uint32_t len, kiv_msg *sent, int, const kiv_send_opt *opt) {
    kiv_fuzz::check_handle("kiv_send", handle);
    touch(dst, sizeof *dst);
    touch(payload, len);
    touch(opt, sizeof *opt);
    if (status_answer() != 0) {
        return -1;
    }
    if (sent != nullptr) {
        // On success the sent message gets a record of its own without a payload. It may be
        // dropped once, but end_call does not insist on it.
        kiv_fuzz::message m;
        m.sent = true;
        kiv_fuzz::hand_out(sent, m);
    }
    return 0;
}

// Answer bytes are taken in a fixed order: the fault byte, two for the length, one for the shape
// and, for shape 2, two more for the claimed length. Changing the order changes what an existing
// input means.
FUZZ_EXPORT int kiv_recv(int handle, kiv_msg *msg, const kiv_recv_opt *opt) {
    kiv_fuzz::check_handle("kiv_recv", handle);
    touch(opt, sizeof *opt);
    if (status_answer() != 0) {
        return -1;
    }
    if (msg == nullptr) {
        violation("kiv_recv without a message record");
        return fail(EINVAL);
    }
    kiv_fuzz::message m;
    uint16_t actual = answers().u16() % 8192;
    uint8_t shape = answers().u8();
    m.length = actual;
    if (shape == 1) {
        m.null_payload = true;
    } else if (shape == 2) {
        m.length = answers().u16(); // claims more than the bytes sent; the block holds it
    }
    // The block covers the larger of both lengths. With 100 bytes sent and 300 claimed it has 300,
    // of which 200 stay zero, so reading up to the claimed length is within bounds. Length 0 still
    // gets a one-byte block.
    std::size_t block = m.length > actual ? m.length : actual;
    m.payload = static_cast<uint8_t *>(std::calloc(block == 0 ? 1 : block, 1));
    answers().fill(m.payload, actual);
    kiv_fuzz::hand_out(msg, m);
    return 0;
}

FUZZ_EXPORT void kiv_drop(int handle, kiv_msg *msg) {
    kiv_fuzz::check_handle("kiv_drop", handle);
    kiv_fuzz::message *m = kiv_fuzz::message_of(msg);
    if (m == nullptr) {
        violation("kiv_drop of a record that the library did not hand out");
        return;
    }
    if (m->dropped) {
        violation("a message dropped twice");
        return;
    }
    // The entry stays in the vector, marked as dropped, so that later indexes hold and a second
    // drop is recognised.
    m->dropped = true;
    std::free(m->payload);
    m->payload = nullptr;
}

FUZZ_EXPORT void *kiv_payload_get(const kiv_msg *msg) {
    kiv_fuzz::message *m = kiv_fuzz::message_of(msg);
    if (m == nullptr || m->dropped) {
        violation("kiv_payload_get of a message that is not held");
        return nullptr;
    }
    // A received message may have no payload pointer although kiv_payload_len_get reports a length
    // above 0, so the library has to test the pointer by itself.
    return m->null_payload || m->sent ? nullptr : m->payload;
}

FUZZ_EXPORT uint32_t kiv_payload_len_get(const kiv_msg *msg) {
    kiv_fuzz::message *m = kiv_fuzz::message_of(msg);
    if (m == nullptr || m->dropped) {
        violation("kiv_payload_len_get of a message that is not held");
        return 0;
    }
    return m->sent ? 0 : m->length;
}

FUZZ_EXPORT uint32_t kiv_rr_token_get(const kiv_msg *msg) {
    // A dropped message is accepted here, unlike in the payload functions, since the token is not
    // read from the freed block.
    if (kiv_fuzz::message_of(msg) == nullptr) {
        violation("kiv_rr_token_get of a record that the library did not hand out");
    }
    return answers().u32();
}

FUZZ_EXPORT uint32_t kiv_my_addr_get(int handle) {
    kiv_fuzz::check_handle("kiv_my_addr_get", handle);
    return answers().u32();
}

FUZZ_EXPORT int kiv_get_q_vdc(int handle) {
    kiv_fuzz::check_handle("kiv_get_q_vdc", handle);
    // The byte is taken as signed, so 0xFF becomes -1 and negative results occur too.
    return static_cast<int8_t>(answers().u8());
}

FUZZ_EXPORT int kiv_sap_info_get_for_sap(int handle, kiv_sap_info *info) {
    kiv_fuzz::check_handle("kiv_sap_info_get_for_sap", handle);
    touch(info, sizeof *info);
    if (status_answer() != 0) {
        return -1;
    }
    // The caller's SAP, node and vnode stay; the library terminates the description.
    answers().fill(reinterpret_cast<uint8_t *>(info) + 11, sizeof *info - 11);
    info->description[sizeof info->description - 1] = '\0';
    return 0;
}

FUZZ_EXPORT int kiv_sap_info_get_wm(int handle, kiv_sap_wm_info *wm) {
    kiv_fuzz::check_handle("kiv_sap_info_get_wm", handle);
    touch(wm, sizeof *wm);
    if (status_answer() != 0) {
        return -1;
    }
    // The first 9 bytes stay as the caller set them; the input fills the rest of the record.
    answers().fill(reinterpret_cast<uint8_t *>(wm) + 9, sizeof *wm - 9);
    return 0;
}

FUZZ_EXPORT int kiv_sap_info_set_wm(uint32_t, uint8_t, uint32_t, int32_t, int32_t, int32_t) {
    return status_answer();
}

FUZZ_EXPORT int kiv_timer_info(int op, kiv_timer_rec *rec) {
    touch(rec, sizeof *rec);
    if (status_answer() != 0) {
        return -1;
    }
    // Other operations leave the record as it was.
    if (op == KIV_TIMER_READ && rec != nullptr) {
        answers().fill(rec, sizeof *rec);
    }
    return 0;
}

FUZZ_EXPORT int kiv_get_app_registry(kiv_app_registry_req *req) {
    touch(req, sizeof *req);
    if (status_answer() != 0) {
        return -1;
    }
    if (req == nullptr) {
        violation("kiv_get_app_registry without a request");
        return fail(EINVAL);
    }
    std::size_t chunk = answers().u16();
    if (req->buf != nullptr) {
        // No more than the caller's buffer is filled: a chunk of 5000 with buf_len 4096 gives 4096
        // bytes. A shorter chunk leaves the rest of the buffer untouched.
        answers().fill(req->buf, chunk < req->buf_len ? chunk : req->buf_len);
    }
    req->more = static_cast<int8_t>(answers().u8());
    return 0;
}

FUZZ_EXPORT uint32_t kiv_ext_lnode_vnode_to_lnode(uint32_t node_sel, uint32_t vnode) {
    // A zero byte gives the regular mapping, where node 3 and vnode 5 make 0x305; any other byte
    // lets the input choose all 32 bits.
    return answers().u8() == 0 ? 0x100u * node_sel + vnode : answers().u32();
}

FUZZ_EXPORT int kiv_buffer_leak_detection_enable(int) {
    return status_answer();
}

FUZZ_EXPORT int kiv_buffer_limit_detection_enable(int) {
    return status_answer();
}

FUZZ_EXPORT int kiv_buffer_policy_set(int) {
    return status_answer();
}

FUZZ_EXPORT int kiv_buffer_leak_age_threshold_change(int handle, int32_t, int64_t) {
    kiv_fuzz::check_handle("kiv_buffer_leak_age_threshold_change", handle);
    return status_answer();
}

FUZZ_EXPORT int kiv_drop_all_special_by_sap(uint32_t, uint8_t, uint32_t, uint32_t, int32_t,
                                            int32_t) {
    return status_answer() != 0 ? -1 : static_cast<int8_t>(answers().u8());
}

namespace {
// The remainder picks the case, so the byte 7 gives 7 % 5 = 2 and the size -1. Zero and negative
// sizes are among the answers on purpose, as the library must cope with them.
int pool_size_answer() {
    switch (answers().u8() % 5) {
    case 1:
        return 0;
    case 2:
        return -1;
    case 3:
        return answers().u16();
    case 4:
        return 1 << 16;
    default:
        return 4096;
    }
}
// Remembered so that kiv_shared_pool_get allocates just the size that was reported last; the start
// value serves a library that never asks.
int pool_size = 4096;
} // namespace

FUZZ_EXPORT int kiv_shared_pool_size(void) {
    pool_size = pool_size_answer();
    return pool_size;
}

FUZZ_EXPORT void *kiv_shared_pool_get(void) {
    if (answers().u8() == 1 || pool_size <= 0) {
        return nullptr;
    }
    // A second call gives a new block and frees the one before, so a pointer kept from the earlier
    // call is stale.
    std::free(state().pool);
    // Allocated at the exact size, so the sanitizer notices a read behind the end. The input fills
    // at most the first 512 bytes.
    state().pool = static_cast<uint8_t *>(std::malloc(static_cast<std::size_t>(pool_size)));
    answers().fill(state().pool, static_cast<std::size_t>(pool_size) < 512 ? pool_size : 512);
    return state().pool;
}

FUZZ_EXPORT int kiv_print_buffer(void *, uint32_t) {
    return status_answer() != 0 ? -1 : 1;
}

// ---- Starting programs: recorded, never run

namespace {
const int spawn_errors[] = {EAGAIN, ENOMEM, ENOENT, EACCES, ENOEXEC};
const int attr_errors[] = {ENOMEM, EINVAL};

int system_answer() {
    // The results are wait statuses, as system returns them: the exit code sits in the second byte
    // and a killing signal in the low bits. 127 << 8 is exit code 127, which a shell gives for a
    // command it cannot run, and 1 << 8 is exit code 1.
    switch (answers().u8()) {
    case 0:
        return 0;
    case 1:
        errno = EAGAIN; // no process could be made
        return -1;
    case 2:
        return 127 << 8;
    case 3:
        return answers().u16();
    case 4:
        return SIGINT; // killed by the signal
    default:
        return 1 << 8;
    }
}
} // namespace

FUZZ_EXPORT int system(const char *line) {
    // Calls from elsewhere in the process, such as the fuzzer's own, really run.
    if (!kiv_fuzz::from_library(CALLER)) {
        return kiv_fuzz::real<int (*)(const char *)>("system")(line);
    }
    kiv_fuzz::trace("system", line);
    kiv_fuzz::check_shell_line(line);
    return system_answer();
}

FUZZ_EXPORT FILE *popen(const char *command, const char *type) {
    if (kiv_fuzz::from_library(CALLER)) {
        violation("popen from the library");
        errno = EAGAIN;
        return nullptr;
    }
    return kiv_fuzz::real<FILE *(*)(const char *, const char *)>("popen")(command, type);
}

FUZZ_EXPORT pid_t fork(void) {
    if (kiv_fuzz::from_library(CALLER)) {
        violation("fork from the library");
        return fail(EAGAIN);
    }
    return kiv_fuzz::real<pid_t (*)()>("fork")();
}

// A macro and not a function, because CALLER has to be the wrapper's caller. It returns on both
// paths, and gives the error as the result, as the posix_spawnattr functions do, without setting
// errno.
#define ATTR_FAULT(call)                                                                           \
    if (kiv_fuzz::from_library(CALLER)) {                                                          \
        if (int error = kiv_fuzz::fault(attr_errors)) {                                            \
            return error;                                                                          \
        }                                                                                          \
    }                                                                                              \
    return call

FUZZ_EXPORT int posix_spawnattr_init(posix_spawnattr_t *attr) {
    ATTR_FAULT(kiv_fuzz::real<int (*)(posix_spawnattr_t *)>("posix_spawnattr_init")(attr));
}

FUZZ_EXPORT int posix_spawnattr_setsigdefault(posix_spawnattr_t *attr, const sigset_t *set) {
    ATTR_FAULT(kiv_fuzz::real<int (*)(posix_spawnattr_t *, const sigset_t *)>(
        "posix_spawnattr_setsigdefault")(attr, set));
}

FUZZ_EXPORT int posix_spawnattr_setsigmask(posix_spawnattr_t *attr, const sigset_t *set) {
    ATTR_FAULT(kiv_fuzz::real<int (*)(posix_spawnattr_t *, const sigset_t *)>(
        "posix_spawnattr_setsigmask")(attr, set));
}

FUZZ_EXPORT int posix_spawnattr_setflags(posix_spawnattr_t *attr, short flags) {
    ATTR_FAULT(kiv_fuzz::real<int (*)(posix_spawnattr_t *, short)>("posix_spawnattr_setflags")(
        attr, flags));
}

FUZZ_EXPORT int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                            const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    if (!kiv_fuzz::from_library(CALLER)) {
        return kiv_fuzz::real<int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                                      const posix_spawnattr_t *, char *const[], char *const[])>(
            "posix_spawn")(pid, path, actions, attr, argv, envp);
    }
    // A bad path is recorded but not refused, so that the arguments are checked as well.
    if (kiv_fuzz::null(path) || !kiv_fuzz::inside(path, rules().sandbox)) {
        violation(std::string("posix_spawn of a program outside the root: ") +
                  (kiv_fuzz::null(path) ? "(null)" : path));
    }
    kiv_fuzz::trace("posix_spawn", path);
    std::size_t argc = 0;
    for (; !kiv_fuzz::null(argv) && argv[argc] != nullptr; ++argc) {
        kiv_fuzz::trace("  arg", argv[argc]);
        touch(argv[argc], std::strlen(argv[argc]));
        // Ends the walk over an array that has no null at its end.
        if (argc > 64) {
            violation("posix_spawn with more than 64 arguments");
            break;
        }
    }
    // On a failure no child is recorded, so the library has nothing to wait for and *pid stays as
    // it was.
    if (int error = kiv_fuzz::fault(spawn_errors)) {
        return error;
    }
    pid_t child = state().next_child++;
    state().children.insert(child);
    if (pid != nullptr) {
        *pid = child;
    }
    return 0;
}

FUZZ_EXPORT pid_t waitpid(pid_t pid, int *status, int options) {
    if (!kiv_fuzz::from_library(CALLER)) {
        return kiv_fuzz::real<pid_t (*)(pid_t, int *, int)>("waitpid")(pid, status, options);
    }
    // This covers -1 for "any child" as well: no such pid is in the set, so the library has to
    // wait for the exact child it started.
    if (state().children.count(pid) == 0) {
        violation("waitpid for a child that the library did not start");
        return fail(ECHILD);
    }
    switch (answers().u8()) {
    case 1:
        // The child stays in the set: an interrupted wait has to be repeated, or end_call reports
        // the program as not waited for.
        return fail(EINTR);
    case 2:
        // The child is forgotten along with the error, as when something else has already
        // collected it, so giving up here is right.
        state().children.erase(pid);
        return fail(ECHILD);
    case 3:
        state().children.erase(pid);
        if (status != nullptr) {
            *status = answers().u16();
        }
        return pid;
    default:
        state().children.erase(pid);
        if (status != nullptr) {
            *status = 0;
        }
        return pid;
    }
}

// ---- Signals: passed on, and a change made during a call is noted, so that the
// fuzzer compares the dispositions and the mask with those before the call.

extern "C" int __interceptor_sigaction(int sig, const struct sigaction *act, struct sigaction *old);
extern "C" int __interceptor_sigprocmask(int how, const sigset_t *set, sigset_t *old);

FUZZ_EXPORT int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    // A null act only asks for the current disposition and changes nothing. Any caller counts
    // while a call is running, not just the library's code.
    if (kiv_fuzz::armed && act != nullptr) {
        state().signals_changed = true;
    }
    return __interceptor_sigaction(sig, act, old);
}

FUZZ_EXPORT int sigprocmask(int how, const sigset_t *set, sigset_t *old) {
    if (kiv_fuzz::armed && set != nullptr) {
        state().signals_changed = true;
    }
    return __interceptor_sigprocmask(how, set, old);
}

// ---- Files

namespace {
const int open_errors[] = {ENOENT, EACCES, EINTR, EMFILE, ENOSPC, EIO, ENAMETOOLONG};
const int io_errors[] = {EINTR, EIO, ENOSPC, EAGAIN};
const int stat_errors[] = {ENOENT, EACCES, ENAMETOOLONG};
const int create_errors[] = {ENOSPC, EACCES, EEXIST, EMFILE, EROFS};
const int rename_errors[] = {ENOSPC, EXDEV, EACCES, EIO};

bool writes(int flags) {
    // O_RDONLY has no bit of its own, so a plain read is what is left when none of these flags is
    // set.
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

bool vanishing(const char *path) {
    for (const std::string &v : rules().vanishing) {
        // Both sides are compared in resolved form, so "/box/./f" matches an entry "/box/f".
        if (kiv_fuzz::lexical(v) == kiv_fuzz::lexical(path)) {
            return true;
        }
    }
    return false;
}
} // namespace

FUZZ_EXPORT int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list ap;
        va_start(ap, flags);
        // The caller passes a mode just for flags that may create a file; reading the argument
        // without one is undefined. It is read as int, since smaller types are promoted in a
        // variable argument list.
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    auto open_real = kiv_fuzz::real<int (*)(const char *, int, ...)>("open");
    if (!kiv_fuzz::from_library(CALLER)) {
        int fd = open_real(path, flags, mode);
        if (kiv_fuzz::armed && fd >= 0) {
            state().open_descriptors.insert(fd); // counted whoever opens it during a call
        }
        return fd;
    }
    if (kiv_fuzz::null(path)) {
        violation("open with a null path");
        return fail(EFAULT);
    }
    if (!kiv_fuzz::inside(path, rules().sandbox)) {
        violation(std::string(writes(flags) ? "open for writing" : "open") +
                  " outside the root: " + path);
        // Refused without touching the file system, so a stray path cannot do damage while
        // fuzzing.
        return fail(EACCES);
    }
    kiv_fuzz::trace(writes(flags) ? "open for writing" : "open", path);
    // The file may really exist: it plays one that went away before the open. This comes before
    // the fault byte and takes nothing from the input.
    if (vanishing(path)) {
        return fail(ENOENT);
    }
    if (int error = kiv_fuzz::fault(open_errors)) {
        return fail(error);
    }
    // Asked before the open, which may create the file; afterwards old and new files would look
    // the same.
    bool existed = kiv_fuzz::exists(path);
    int fd = open_real(path, flags, mode);
    if (fd >= 0) {
        state().open_descriptors.insert(fd);
        if (!existed) {
            state().created.emplace_back(path);
        }
    }
    return fd;
}

FUZZ_EXPORT ssize_t read(int fd, void *buf, size_t n) {
    if (kiv_fuzz::from_library(CALLER)) {
        // Below 0xE0 the read goes through in full. 0xE0 to 0xEF fail, so 0xE5 gives 5 % 4 = 1,
        // which is EIO. From 0xF0 up the read is cut to 1 to 16 bytes: 0xF3 allows 0xF3 - 0xEF =
        // 4.
        uint8_t a = answers().u8();
        if (a >= 0xF0) {
            n = n < static_cast<size_t>(a - 0xEF) ? n : static_cast<size_t>(a - 0xEF);
        } else if (a >= 0xE0) {
            return fail(io_errors[(a - 0xE0) % 4]);
        }
    }
    return __interceptor_read(fd, buf, n);
}

FUZZ_EXPORT ssize_t write(int fd, const void *buf, size_t n) {
    if (kiv_fuzz::from_library(CALLER)) {
        // The same split as in read: a short write returns less than was asked for, so the library
        // must go on with the rest.
        uint8_t a = answers().u8();
        if (a >= 0xF0) {
            n = n < static_cast<size_t>(a - 0xEF) ? n : static_cast<size_t>(a - 0xEF);
        } else if (a >= 0xE0) {
            return fail(io_errors[(a - 0xE0) % 4]);
        }
    }
    return __interceptor_write(fd, buf, n);
}

FUZZ_EXPORT int close(int fd) {
    bool library = kiv_fuzz::from_library(CALLER);
    // Taken off the list whoever closes it during a call, in line with open, which also lists
    // descriptors opened by others.
    bool counted = kiv_fuzz::armed && state().open_descriptors.erase(fd) != 0;
    // Refused and not passed on, since the number may belong to the fuzzer itself. A negative
    // descriptor goes to the real close, which fails by itself.
    if (library && fd >= 0 && !counted) {
        violation("close of descriptor " + std::to_string(fd) + ", which the library did not open");
        return fail(EBADF);
    }
    int result = kiv_fuzz::real<int (*)(int)>("close")(fd);
    // The answer byte is taken only after a close that worked. The descriptor is already gone when
    // EIO is returned, so closing it again would be a violation.
    if (library && result == 0 && answers().u8() == 0xEE) {
        return fail(EIO); // closed, but the last write did not reach the disk
    }
    return result;
}

FUZZ_EXPORT int stat(const char *path, struct stat *st) {
    if (kiv_fuzz::from_library(CALLER)) {
        if (kiv_fuzz::null(path)) {
            violation("stat with a null path");
            return fail(EFAULT);
        }
        // Takes one answer byte for each stat with a path; without a fault the real result is
        // used.
        if (int error = kiv_fuzz::fault(stat_errors)) {
            return fail(error);
        }
    }
    return __interceptor_stat(path, st);
}

FUZZ_EXPORT int mkostemp(char *templ, int flags) {
    if (kiv_fuzz::from_library(CALLER)) {
        kiv_fuzz::check_write("mkostemp", templ);
        if (kiv_fuzz::null(templ) || !kiv_fuzz::inside(templ, rules().sandbox)) {
            return fail(EACCES);
        }
        if (int error = kiv_fuzz::fault(create_errors)) {
            return fail(error);
        }
        int fd = kiv_fuzz::real<int (*)(char *, int)>("mkostemp")(templ, flags);
        if (fd >= 0) {
            state().open_descriptors.insert(fd);
            // Stored after the call, because mkostemp writes the chosen name into the template.
            state().created.emplace_back(templ);
        }
        return fd;
    }
    int fd = kiv_fuzz::real<int (*)(char *, int)>("mkostemp")(templ, flags);
    if (kiv_fuzz::armed && fd >= 0) {
        state().open_descriptors.insert(fd);
    }
    return fd;
}

FUZZ_EXPORT int fchmod(int fd, mode_t mode) {
    if (kiv_fuzz::from_library(CALLER)) {
        if (int error = kiv_fuzz::fault(attr_errors)) {
            // Borrows the two-entry list for the choice and turns its values into errors that fit
            // fchmod: 0xE0 gives EIO and 0xE1 gives EPERM.
            return fail(error == ENOMEM ? EIO : EPERM);
        }
    }
    return kiv_fuzz::real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

FUZZ_EXPORT int rename(const char *from, const char *to) {
    if (kiv_fuzz::from_library(CALLER)) {
        // Both paths are checked before either is refused, so that one call can report two
        // violations.
        kiv_fuzz::check_write("rename", from);
        kiv_fuzz::check_write("rename", to);
        if (kiv_fuzz::null(from) || kiv_fuzz::null(to) ||
            !kiv_fuzz::inside(from, rules().sandbox) || !kiv_fuzz::inside(to, rules().sandbox)) {
            return fail(EACCES);
        }
        if (int error = kiv_fuzz::fault(rename_errors)) {
            return fail(error);
        }
        int result = kiv_fuzz::real<int (*)(const char *, const char *)>("rename")(from, to);
        if (result == 0) {
            // The target counts as created even if it replaced an existing file.
            state().created.emplace_back(to);
        }
        return result;
    }
    return kiv_fuzz::real<int (*)(const char *, const char *)>("rename")(from, to);
}

FUZZ_EXPORT int unlink(const char *path) {
    if (kiv_fuzz::from_library(CALLER)) {
        // No answer byte is taken here, so removing a file inside the root has the real result.
        kiv_fuzz::check_write("unlink", path);
        if (kiv_fuzz::null(path) || !kiv_fuzz::inside(path, rules().sandbox)) {
            return fail(EACCES);
        }
    }
    return kiv_fuzz::real<int (*)(const char *)>("unlink")(path);
}

// ---- Allocation failures

namespace {
bool allocation_fails(const void *caller) {
    // The caller is tested first, so the fuzzer's own allocations take no byte from the input.
    // Each allocation of the library that comes through here takes one, and one value in 256 makes
    // it fail.
    return kiv_fuzz::from_library(caller) && answers().u8() == 0xEA;
}
} // namespace

FUZZ_EXPORT void *malloc(size_t n) {
    if (allocation_fails(CALLER)) {
        // Set by hand, as the real allocator, which would do it, is not called.
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_malloc(n);
}

FUZZ_EXPORT void *calloc(size_t n, size_t size) {
    if (allocation_fails(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_calloc(n, size);
}

// The library's allocations through this form can fail as malloc does. The rest go to the throwing
// operator new, whose exception must become null here, because leaving a noexcept function by an
// exception ends the program.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    if (allocation_fails(CALLER)) {
        return nullptr;
    }
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

// Repeats the single-object form for arrays, so that each passes its own caller's address and uses
// the matching operator.
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    if (allocation_fails(CALLER)) {
        return nullptr;
    }
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}
