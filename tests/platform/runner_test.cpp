// SPDX-License-Identifier: Apache-2.0
// The program runner: programs started directly get their arguments exactly, results
// read as system() reports them, signals are put back, and output keeps its order.
#include "platform/runner.h"

#include "support/kiv_test.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <sys/wait.h>
#include <type_traits>
#include <vector>

namespace kiv_test {
namespace {

using kiv::platform::run_direct;
using kiv::platform::run_shell;

// The pointers borrow from the strings in args, which outlive the call. The array holds only the
// arguments: the program name is not repeated in it, and the count is passed beside it instead of
// a closing null.
int run_tool(const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    argv.reserve(args.size());
    for (const std::string &arg : args) {
        argv.push_back(arg.c_str());
    }
    return run_direct("/orvo/bin/kshow", argv.data(), argv.size());
}

// kshow through the shell, with fixed words after it.
int run_kshow_line(kiv::platform::fixed_text words) {
    // The words are joined on without a separator, so callers that pass an option write the space
    // themselves, as in " -l".
    return kiv::platform::tool_line().add_path("/orvo/bin/kshow").add_text(words).run();
}

TEST(Runner, DirectArgumentsReachTheProgramUnchanged) {
    temp_root root;
    root.install_tool("kshow");
    // Two of the arguments below would create this file if a shell expanded them. Its absence at
    // the end shows that none did, while the recorded call shows the text arriving unchanged.
    const std::string planted = root.dir() + "/planted";
    const std::vector<std::string> args = {
        "two words",
        "\"double\"",
        "'single'",
        "a;b",
        "$(touch " + planted + ")",
        "`touch " + planted + "`",
        "*",
        "line\nend",
        "",
        "-n",
        "$HOME",
        "a|b&c>d<e",
    };
    run_result result = run_captured([&] { return run_tool(args); });
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(root.tool_calls(), (std::vector<tool_call>{{"kshow", args}}))
        << to_string(root.tool_calls());
    EXPECT_FALSE(root.exists("/planted"));
}

// The exited flag decides how code is read: as an exit status when true, as a signal number when
// false.
struct status_case {
    const char *what;
    const char *script; // body of /orvo/bin/kshow
    bool exited;
    int code; // exit status or signal
};

TEST(Runner, ResultsReadAsSystemReportsThem) {
    const status_case cases[] = {
        {"exits 0", "#!/bin/sh\nexit 0\n", true, 0},
        {"exits 3", "#!/bin/sh\nexit 3\n", true, 3},
        {"killed by a signal", "#!/bin/sh\nkill -TERM $$\n", false, SIGTERM},
    };
    for (const status_case &c : cases) {
        temp_root root;
        root.write("/orvo/bin/kshow", c.script, 0755);
        int direct = run_captured([] { return run_tool({}); }).status;
        // run_shell is given the host path, while the other two name the device path, so all three
        // ways reach the same script.
        int shell =
            run_captured([&] { return run_shell(root.host("/orvo/bin/kshow").c_str()); }).status;
        int line = run_captured([] { return run_kshow_line(""); }).status;
        if (c.exited) {
            for (int status : {direct, shell, line}) {
                // This has to hold before the next line, because WEXITSTATUS means something only
                // for a process that exited. The values are raw wait statuses: on Linux, exit 3
                // arrives as 3 << 8, which is 768.
                ASSERT_TRUE(WIFEXITED(status)) << c.what << ": " << status;
                EXPECT_EQ(WEXITSTATUS(status), c.code) << c.what;
            }
            continue;
        }
        // No shell stands between the caller and the program here, so only death by the signal
        // itself is accepted.
        ASSERT_TRUE(WIFSIGNALED(direct)) << c.what << ": " << direct;
        EXPECT_EQ(WTERMSIG(direct), c.code) << c.what;
        // Through the shell the signal shows either as the shell's own death or as its
        // exit status 128 + n, as system() reports it.
        for (int status : {shell, line}) {
            bool as_signal = WIFSIGNALED(status) && WTERMSIG(status) == c.code;
            // SIGTERM is 15, so a shell that waited for the program and then exited gives 143.
            bool as_exit = WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.code;
            EXPECT_TRUE(as_signal || as_exit) << c.what << ": " << status;
        }
    }
}

// A signal that the caller handles, arriving while the program runs, interrupts the
// wait (no SA_RESTART); the wait goes on and the program's own status comes back.
volatile sig_atomic_t alarms_seen = 0;
// A handler may interrupt the test at any instruction, so it touches nothing but a volatile
// sig_atomic_t. The sum is written out because ++ on a volatile is deprecated in C++20.
void count_alarm(int) {
    alarms_seen = alarms_seen + 1;
}

// Ticks run for exactly the lifetime of the object. The handler is in place before the timer
// starts, and the timer stops before the old handler returns; in either other order a tick could
// meet SIGALRM's default action, which ends the process. Copying is deleted because a second
// destructor would stop the timer and restore the handler again.
class alarm_every_10ms {
  public:
    alarm_every_10ms() {
        struct sigaction on_alarm {};
        on_alarm.sa_handler = count_alarm;
        sigemptyset(&on_alarm.sa_mask);
        on_alarm.sa_flags = 0; // no SA_RESTART: a blocked wait returns EINTR
        sigaction(SIGALRM, &on_alarm, &saved_);
        // The first pair is the repeat interval and the second the delay to the first tick, each
        // in seconds and microseconds: 10000 µs is 10 ms. A zero delay would leave the timer off,
        // which is how the destructor stops it.
        itimerval every{{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    alarm_every_10ms(const alarm_every_10ms &) = delete;
    alarm_every_10ms &operator=(const alarm_every_10ms &) = delete;
    ~alarm_every_10ms() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved_, nullptr);
    }

  private:
    struct sigaction saved_ {};
};

TEST(Runner, AWaitInterruptedByASignalStillGivesTheProgramsStatus) {
    temp_root root;
    // At one tick every 10 ms, a sleep of 0.2 s leaves room for about 20 interruptions. Exit
    // status 3 can be confused neither with success nor with a wait that gave up and returned -1.
    root.write("/orvo/bin/kshow", "#!/bin/sh\nsleep 0.2\nexit 3\n", 0755);
    struct start_case {
        const char *what;
        int (*start)();
    };
    const start_case cases[] = {
        {"direct", [] { return run_tool({}); }},
        {"shell line", [] { return run_kshow_line(""); }},
    };
    for (const start_case &c : cases) {
        // Each case counts from zero, reset while no timer is running. The inner block then ends
        // the ticks before the expectations are evaluated.
        alarms_seen = 0;
        int status = 0;
        {
            alarm_every_10ms alarms;
            status = run_captured(c.start).status;
        }
        // Without this check the test would also pass if no signal had ever arrived.
        EXPECT_GT(alarms_seen, 0) << c.what << ": the wait was never interrupted";
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": " << status;
        EXPECT_EQ(WEXITSTATUS(status), 3) << c.what;
    }
}

TEST(Runner, ProgramThatCannotBeExecutedEndsAs127LikeUnderSystem) {
    temp_root root;
    // Nothing is installed yet, so the shell finds no program. Its status becomes the reference
    // for both direct runs below.
    int shell =
        run_captured([&] { return run_shell(root.host("/orvo/bin/kshow").c_str()); }).status;
    ASSERT_TRUE(WIFEXITED(shell) && WEXITSTATUS(shell) == 127) << shell;
    run_result missing = run_captured([] { return run_tool({"-l"}); });
    EXPECT_EQ(missing.status, shell) << "missing";
    // The message names the device path, without the root in front of it.
    EXPECT_EQ(missing.err, "/orvo/bin/kshow: No such file or directory\n") << "said, not silent";
    // With no execute bit set, exec fails with EACCES even for the superuser. The status stays
    // equal to that of the missing program, and only the message tells the two apart.
    root.write("/orvo/bin/kshow", "#!/bin/sh\nexit 0\n", 0644);
    run_result refused = run_captured([] { return run_tool({"-l"}); });
    EXPECT_EQ(refused.status, shell) << "not executable";
    EXPECT_EQ(refused.err, "/orvo/bin/kshow: Permission denied\n");
}

TEST(Runner, NoProcessAtAllIsMinusOne) {
    temp_root root;
    root.install_tool("kshow");
    // The ban on new processes is confined to a child, so later tests can still start programs.
    // child.exited tells how that child ended, and child.run.status carries what run_tool returned
    // inside it.
    child_result child = run_in_child([] { return run_tool({}); }, forbid_new_processes);
    ASSERT_TRUE(child.exited) << describe(child.run);
    EXPECT_EQ(child.run.status, -1);
    // The tool is installed, so an empty list means that nothing was started, not that nothing
    // could be found.
    EXPECT_TRUE(root.tool_calls().empty());
}

// An empty handler has an address of its own, so putting back SIG_DFL or SIG_IGN in its place
// would show up as a difference.
void note_signal(int) {}

struct signal_state {
    void (*int_handler)(int);
    void (*quit_handler)(int);
    bool chld_blocked;
    bool operator==(const signal_state &) const = default;
};

// Passing null as the new action or mask only reads the current one, so taking a snapshot changes
// nothing. With a null set, sigprocmask ignores its first argument.
signal_state current_signals() {
    struct sigaction on_int {};
    struct sigaction on_quit {};
    sigaction(SIGINT, nullptr, &on_int);
    sigaction(SIGQUIT, nullptr, &on_quit);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    return {on_int.sa_handler, on_quit.sa_handler, sigismember(&mask, SIGCHLD) == 1};
}

// Starting a program the way system() does means ignoring SIGINT and SIGQUIT and blocking SIGCHLD
// in the caller for a while. The test compares the caller's state after success, after a failed
// exec and after a failed process start, then reads what the program itself inherited.
TEST(Runner, SignalsArePutBackAndTheChildGetsDefaults) {
    temp_root root;
    // The child reports which signals it ignores and blocks (bit masks of /proc).
    root.write("/orvo/bin/kshow",
               "#!/bin/sh\ngrep -E '^Sig(Ign|Blk)' /proc/self/status > \"$KIV_SYSROOT/sig\"\n",
               0755);
    struct sigaction handler {};
    handler.sa_handler = note_signal;
    sigemptyset(&handler.sa_mask);
    struct sigaction saved_int {};
    struct sigaction saved_quit {};
    sigaction(SIGINT, &handler, &saved_int);
    sigaction(SIGQUIT, &handler, &saved_quit);

    signal_state before = current_signals();
    // Both runs finish before the loop body starts, so the comparison sees the state left by the
    // pair. The script ignores its arguments and ends with grep's status, which is 0 when lines
    // matched.
    for (int status : {run_captured([] { return run_tool({}); }).status,
                       run_captured([] { return run_tool({"missing"}); }).status}) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(current_signals(), before);
    }
    root.chmod("/orvo/bin/kshow", 0644); // not executable: the exec fails
    // The raw wait status of exit 127, which is 32512.
    EXPECT_EQ(run_captured([] { return run_tool({}); }).status, 127 << 8);
    EXPECT_EQ(current_signals(), before);
    // The comparison has to happen inside the child, where run_tool fails, since signal state
    // belongs to a process. Only the verdict comes back, as 0 or 1.
    child_result no_process = run_in_child(
        [&] {
            int status = run_tool({});
            return status == -1 && current_signals() == before ? 0 : 1;
        },
        forbid_new_processes);
    EXPECT_TRUE(no_process.exited && no_process.run.status == 0) << "no process at all";

    // Each run of the script overwrites this file, and the two failed starts never reach the
    // script, so the masks are those of the second successful run.
    std::string masks = root.read("/sig");
    unsigned long long ignored = 0;
    unsigned long long blocked = 0;
    // The kernel lists SigBlk before SigIgn, and the format relies on that order. Its blanks match
    // the tabs and the line break between the fields.
    ASSERT_EQ(std::sscanf(masks.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << masks;
    // Signal n is bit n - 1 of the mask: SIGINT is 2, so its bit is 0x2, and SIGQUIT is 3, so its
    // bit is 0x4.
    const unsigned long long bit_int = 1ull << (SIGINT - 1);
    const unsigned long long bit_quit = 1ull << (SIGQUIT - 1);
    const unsigned long long bit_chld = 1ull << (SIGCHLD - 1);
    // exec resets caught signals to their defaults but keeps ignored and blocked ones, so anything
    // the runner set up for its wait would leak into the program unless undone before exec.
    EXPECT_EQ(ignored & (bit_int | bit_quit), 0u) << masks;
    EXPECT_EQ(blocked & bit_chld, 0u) << masks;

    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGQUIT, &saved_quit, nullptr);
}

// Redirected stdout is fully buffered, so text printed before a start would come out after the
// program's own output unless it is flushed first. Both ways of starting are checked, each with a
// line printed before it.
TEST(Runner, OutputKeepsItsOrderWhenRedirected) {
    temp_root root;
    root.install_tool("kshow");
    run_result result = run_captured([] {
        std::printf("before direct\n");
        run_tool({});
        std::printf("before shell\n");
        run_kshow_line(" -l");
        std::fprintf(stderr, "on stderr\n");
        std::printf("after\n");
        return 0;
    });
    EXPECT_EQ(result.out, "before direct\nkshow ran\nbefore shell\nkshow ran\nafter\n");
    EXPECT_EQ(result.err, "on stderr\n");
    EXPECT_EQ(root.tool_calls(), (std::vector<tool_call>{{"kshow", {}}, {"kshow", {"-l"}}}));
}

TEST(Runner, NoProgramStartsUnderAnUnusableRoot) {
    temp_root root;
    root.install_tool("kshow");
    // Pasted into a shell line, this root would end the command at the semicolon and create the
    // file. The direct start refuses it too, although no shell would read it there.
    std::string unsafe = root.dir() + ";touch " + root.dir() + "/planted";
    setenv("KIV_SYSROOT", unsafe.c_str(), 1);
    EXPECT_EQ(run_captured([] { return run_tool({}); }).status, -1);
    EXPECT_EQ(run_captured([] { return run_kshow_line(" -l"); }).status, -1);
    setenv("KIV_SYSROOT", root.dir().c_str(), 1);
    EXPECT_FALSE(root.exists("/planted"));
    EXPECT_TRUE(root.tool_calls().empty());
}

// A shell line is measured in its device form: the root in front of its paths does not
// count, and a line one character over the bound, or with a path under an unusable
// root, never runs.
template <std::size_t DeviceSize> int run_padded(const std::string &padding) {
    // Dereferencing the checked word needs a padding that passes shell_word::of; the callers pass
    // only runs of 'x'.
    return kiv::platform::shell_line<DeviceSize>()
        .add_path("/orvo/bin/kshow")
        .add_text(" ")
        .add_word(*kiv::platform::shell_word::of(padding.c_str()))
        .run();
}

TEST(ShellLine, DeviceFormIsBoundedAndOnlyPathsTakeTheRoot) {
    struct line_case {
        const char *what;
        int (*run)(const std::string &padding);
        std::size_t padding; // characters of the one argument after "/orvo/bin/kshow "
        const char *root;    // null: a fresh root
        bool runs;
    };
    // sizeof counts the closing null, 15 + 1 = 16, and that extra one stands for the space after
    // the path. So fitting is 239, and 15 + 1 + 239 makes 255 characters, which need 256 bytes
    // with their terminator.
    const std::size_t fitting = 255 - sizeof "/orvo/bin/kshow"; // 255 characters in all
    const line_case cases[] = {
        {"255 characters in 256 bytes", run_padded<256>, fitting, nullptr, true},
        {"256 characters in 256 bytes", run_padded<256>, fitting + 1, nullptr, false},
        {"the same line in 255 bytes", run_padded<255>, fitting, nullptr, false},
        {"a relative root", run_padded<256>, 1, "relative/root", false},
    };
    // The line for the relative root is only 17 characters long, so the root alone can be what
    // stops it.
    for (const line_case &c : cases) {
        temp_root root;
        root.install_tool("kshow");
        if (c.root != nullptr) {
            ::setenv("KIV_SYSROOT", c.root, 1);
        }
        const std::string padding(c.padding, 'x');
        int status = run_captured([&] { return c.run(padding); }).status;
        ::setenv("KIV_SYSROOT", root.dir().c_str(), 1);
        std::vector<tool_call> expected;
        if (c.runs) {
            expected.push_back({"kshow", {padding}});
        }
        EXPECT_EQ(root.tool_calls(), expected) << c.what << "\n" << to_string(root.tool_calls());
        // Ties the two outcomes together: -1 comes back exactly when the line was expected not to
        // run.
        EXPECT_EQ(status == -1, !c.runs) << c.what << ": " << status;
    }
}

// The two files exist only under the root, so cat finds them only if both paths are rewritten.
// /dev/null is fixed text and stays the real device, adding no output; with the root in front it
// would name a file this test never made, and cat would fail.
TEST(ShellLine, FixedWordsStayAsTypedAndEachPathTakesTheRoot) {
    temp_root root;
    root.write("/tmp/a", "alpha\n");
    root.write("/tmp/b", "beta\n");
    run_result result = run_captured([] {
        return kiv::platform::tool_line()
            .add_text("cat ")
            .add_path("/tmp/a")
            .add_text(" ")
            .add_path("/tmp/b")
            .add_text(" /dev/null")
            .run();
    });
    EXPECT_EQ(result.out, "alpha\nbeta\n") << describe(result);
    EXPECT_EQ(result.status, 0);
}

// Run-time text reaches a shell line only as a checked word or as quoted text; the type
// has no other way in.
static_assert(!std::is_constructible_v<kiv::platform::fixed_text, const char *>);
// is_constructible also counts explicit constructors, so adding one that takes run-time text stops
// the build here.
static_assert(!std::is_constructible_v<kiv::platform::shell_word, const char *>);
static_assert(!std::is_constructible_v<kiv::platform::shell_word, std::string_view>);
static_assert(!std::is_constructible_v<kiv::platform::quoted_text, const char *>);

// Text refused even for quoting holds $, a backquote, a double quote or a backslash, which keep
// their meaning inside double quotes. Blanks, semicolons, > and single quotes lose theirs there,
// so they fail only as bare words.
TEST(ShellLine, OnlyTextThatTheShellTakesAsItStandsPassesTheChecks) {
    struct text_case {
        const char *text;
        bool word;   // passes shell_word::of
        bool quoted; // passes quoted_text::of
    };
    const text_case cases[] = {
        {"conf/qlimit", true, true},  {"", true, true},
        {"two words", false, true},   {"a;touch x", false, true},
        {"$(id)", false, false},      {"`id`", false, false},
        {"say \"hi\"", false, false}, {"back\\slash", false, false},
        {"a>b", false, true},         {"it's", false, true},
    };
    for (const text_case &c : cases) {
        EXPECT_EQ(kiv::platform::shell_word::of(c.text).has_value(), c.word) << c.text;
        EXPECT_EQ(kiv::platform::quoted_text::of(c.text).has_value(), c.quoted) << c.text;
    }
    // Null gives an empty result, so a caller can pass on an unset string and test the outcome.
    EXPECT_FALSE(kiv::platform::shell_word::of(nullptr));
    EXPECT_FALSE(kiv::platform::quoted_text::of(nullptr));
}

TEST(ShellLine, APathThatFailsItsCheckIsNotPlacedAndNothingRuns) {
    temp_root root;
    root.install_tool("kshow");
    // The semicolon makes the check return an empty optional, which goes into the chain untested.
    // The refusal is kept until run(), which returns -1 for the whole line; kshow is not started
    // with the argument left out.
    run_result result = run_captured([] {
        return kiv::platform::tool_line()
            .add_path("/orvo/bin/kshow")
            .add_text(" ")
            .add_checked_path(kiv::platform::shell_word::of("/tmp/a;touch /tmp/planted"))
            .run();
    });
    EXPECT_EQ(result.status, -1) << describe(result);
    EXPECT_TRUE(root.tool_calls().empty()) << to_string(root.tool_calls());
    EXPECT_FALSE(root.exists("/tmp/planted"));
}

} // namespace
} // namespace kiv_test
