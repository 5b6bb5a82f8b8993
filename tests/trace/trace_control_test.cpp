// SPDX-License-Identifier: Apache-2.0
// Trace categories, system-call tracing and the collector, run through the real shell
// against conf/trace in a fresh root; the buffer-debugging switches against the fake
// client library.
#include "support/kiv_test.h"
#include "tune/write_watch.h"

#include <kiv/tokens.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace kiv_test {
namespace {

// Runs the debug and show-debug handlers against a temporary root and compares the mask file, the
// collector's log, the printed text and the status with what each command should leave behind.
// Most tests are tables: a case builds its tokens through a function, debug() puts them in a
// context and runs the handler, and the expectations name the case on failure. A write_watch
// created after the set-up gives the order of file writes, which final contents alone cannot show.
// The buffer switches write no file, so they are checked through the calls that the fake library
// recorded.
const std::string sup_trace = temp_root::tree("sup/conf/trace");
const std::string lc_trace = temp_root::tree("lc/conf/trace");
const std::string trace_dir = temp_root::tree("trace");

// The collector's stand-in logs each run with the mask file as it stands at that
// moment, and makes the trace directory on start, as the collector does on the device.
constexpr char collector_stand_in[] = R"(#!/bin/sh
root=${KIV_SYSROOT:?}
tree=$root/proc/orvo/sw/kiv
{
  printf '%s mask=' "$*"
  cat "$tree/sup/conf/trace" 2>/dev/null
  printf '\n'
} >> "$root/collector.log"
[ "$1" = start ] && mkdir -p "$tree/trace"
exit 0
)";

// A root ready for most tests: the supervisor's mask file and the logging collector are in place,
// but the trace directory is not. Tests that need the mask missing use a plain temp_root instead.
struct trace_root {
    temp_root root;

    // The default mask has the error bit 0x001 and the system-call bit 0x200 set, so a test can
    // see either one being cleared.
    explicit trace_root(const std::string &mask = "0x00000201") {
        root.write(sup_trace, mask);
        root.write("/orvo/bin/kiv-trace", collector_stand_in, 0755);
    }
    std::string mask() const { return root.read(sup_trace); }
    std::string collector_log() const {
        // No log means that the collector did not run, and this reports it as an empty string so
        // that tables can state it directly.
        return root.exists("/collector.log") ? root.read("/collector.log") : "";
    }
    // Watches the mask's directory, the trace directory and the collector's log.
    std::unique_ptr<write_watch> watch() const {
        // Call this after the set-up. The trace directory is watched only if it exists now, so
        // files written in one that the collector makes later do not appear in the order string.
        if (!root.exists(trace_dir)) {
            return std::make_unique<write_watch>(std::initializer_list<std::string>{
                root.host(temp_root::tree("sup/conf")), root.dir()});
        }
        return std::make_unique<write_watch>(std::initializer_list<std::string>{
            root.host(temp_root::tree("sup/conf")), root.host(trace_dir), root.dir()});
    }
};

// Runs one debug command. The context lives until the handler has returned, which its tokens and
// values need, and each call starts with a new one.
run_result debug(const std::function<void(test_ctx &)> &tokens, bool no_form = false) {
    test_ctx ctx;
    tokens(ctx);
    if (no_form) {
        ctx.negated();
    }
    return call(kiv_cli_debug, ctx);
}

// --- Category tokens ---------------------------------------------------------------

struct mask_case {
    const char *what;
    // Raw file text, written as it stands, so a case can leave out the line end or use text that
    // is no number.
    std::string before;
    std::function<void(test_ctx &)> tokens;
    // With the no form a category's bit is cleared instead of set.
    bool no_form;
    std::string after;
};

// Each result follows from the bits: 0x201 with recv 0x100 gives 0x301, and 0xFFFF without error
// 0x01 and procfs 0x40 gives 0xFFBE. Two tokens in one command must build on each other, so send
// 0x80 and then sync 0x1000 end as 0x1080 and not as the last bit alone.
TEST(TraceCategories, MaskUpdatesComposeAndAreWrittenAsEightUpperCaseDigits) {
    const mask_case cases[] = {
        {"recv over syscall and error", "0x00000201",
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_RECV); }, false, "0x00000301"},
        {"read form with its line end", "0x00000201\n",
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_RECV); }, false, "0x00000301"},
        {"disabling a clear bit keeps the mask", "0x00000301",
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_INIT); }, true, "0x00000301"},
        {"two categories: the second sees the first", "0x00000000",
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_SEND).keyword(KIV_TOK_DEBUG_SYNC); }, false,
         "0x00001080"},
        {"two categories off", "0x0000FFFF",
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_ERROR).keyword(KIV_TOK_DEBUG_PROCFS); }, true,
         "0x0000FFBE"},
        {"lower-case digits are read", "0xabc\n",
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_ERROR); }, false, "0x00000ABD"},
        {"text not in the read form counts as 0", "junk\n",
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_SEND); }, false, "0x00000080"},
        {"not in the read form, off", "junk\n", [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_SEND); },
         true, "0x00000000"},
        {"empty file", "", [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_INIT); }, false, "0x00000002"},
        {"unknown, null and non-category tokens pass", "0x00000201",
         [](test_ctx &c) {
             // None of these ids may change the mask, and the null entry at the end must be passed
             // over without being read.
             c.keyword(0)
                 .keyword(7)
                 .keyword(38)
                 .keyword(KIV_TOK_BUFFERS_NODE)
                 .keyword(KIV_TOK_NODE_NAME)
                 .keyword(79)
                 .keyword(KIV_TOK_DROP_CLASS_1);
             c.null_token();
         },
         false, "0x00000201"},
    };
    for (const mask_case &c : cases) {
        // A new root for each case, so neither the mask nor the collector's log carries over from
        // the one before.
        trace_root tr(c.before);
        run_result result = debug(c.tokens, c.no_form);
        EXPECT_EQ(tr.mask(), c.after) << c.what << "\n" << describe(result);
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_EQ(result.status, 0) << c.what;
        // A single category must not run the collector in either form.
        EXPECT_EQ(tr.collector_log(), "") << c.what;
    }
}

// Setting and clearing go through the same file, so the second command also proves that the text
// written by the first can be read back. The system-call token is not in the table because it
// needs a process id and has its own tests.
TEST(TraceCategories, EachCategoryTokenHasItsBit) {
    const std::pair<uint32_t, const char *> cases[] = {
        {KIV_TOK_DEBUG_ERROR, "0x00000001"},    {KIV_TOK_DEBUG_INIT, "0x00000002"},
        {KIV_TOK_DEBUG_REGISTRY, "0x00000020"}, {KIV_TOK_DEBUG_PROCFS, "0x00000040"},
        {KIV_TOK_DEBUG_SEND, "0x00000080"},     {KIV_TOK_DEBUG_RECV, "0x00000100"},
        {KIV_TOK_DEBUG_BASKET, "0x00000400"},   {KIV_TOK_DEBUG_SYNC, "0x00001000"},
    };
    for (const auto &[id, after] : cases) {
        const uint32_t token = id; // a copy the lambdas can capture
        trace_root tr("0x00000000");
        debug([token](test_ctx &c) { c.keyword(token); });
        EXPECT_EQ(tr.mask(), after) << "token " << token;
        debug([token](test_ctx &c) { c.keyword(token); }, true);
        EXPECT_EQ(tr.mask(), "0x00000000") << "token " << token << ", no form";
    }
}

// The no form in the middle names the init bit 0x002, which is already clear, so the mask stays
// 0x301. Adding send 0x080 then gives 0x381.
TEST(TraceCategories, SuccessiveCommandsReadBackWhatWasWritten) {
    trace_root tr("0x00000201\n");
    debug([](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_RECV); });
    EXPECT_EQ(tr.mask(), "0x00000301");
    debug([](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_INIT); }, true);
    EXPECT_EQ(tr.mask(), "0x00000301");
    debug([](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_SEND); });
    EXPECT_EQ(tr.mask(), "0x00000381");
}

// The third token sets a bit that is already set, and the file must still be written again. The
// final mask alone would not show this, hence the watch with one "trace" per write.
TEST(TraceCategories, EveryCategoryTokenWritesTheFileAnew) {
    trace_root tr("0x00000000");
    auto watch = tr.watch();
    debug(
        [](test_ctx &c) {
            c.keyword(KIV_TOK_DEBUG_SEND).keyword(KIV_TOK_DEBUG_SYNC).keyword(KIV_TOK_DEBUG_SEND);
        },
        false);
    EXPECT_EQ(watch->written(), "trace trace trace ");
    EXPECT_EQ(tr.mask(), "0x00001080");
}

// With both files present just the supervisor's changes. With only the line card's present, that
// one is updated, 0x01 becoming 0x81, and the supervisor's is not created.
TEST(TraceCategories, TheSupervisorsFileFirstThenTheLineCards) {
    {
        trace_root tr("0x00000000");
        tr.root.write(lc_trace, "0x00000000");
        debug([](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_SEND); });
        EXPECT_EQ(tr.mask(), "0x00000080");
        EXPECT_EQ(tr.root.read(lc_trace), "0x00000000");
    }
    {
        // A plain root, because trace_root would create the supervisor's file and hide the
        // fallback.
        temp_root root;
        root.write(lc_trace, "0x00000001\n");
        run_result result = debug([](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_SEND); });
        EXPECT_EQ(root.read(lc_trace), "0x00000081") << describe(result);
        EXPECT_FALSE(root.exists(sup_trace));
    }
}

TEST(TraceCategories, WithoutTheMaskFileBothLinesPrintNothingIsWrittenAndTheCommandFails) {
    temp_root root;
    // Both directories exist, so a handler that created a missing mask file would succeed in doing
    // so, and the listing compared below would show it.
    root.make_dir(temp_root::tree("sup/conf"));
    root.make_dir(temp_root::tree("lc/conf"));
    std::vector<std::string> before = root.listing();
    fake().on_buffer_limit_detection_enable = [](int) { return 5; };
    run_result result = debug([](test_ctx &c) {
        // The two category tokens print the pair of lines once each. The buffer token between them
        // prints nothing but supplies the status 5, which must outlast the failure of the token
        // after it.
        c.keyword(KIV_TOK_DEBUG_SEND)
            .keyword(KIV_TOK_DEBUG_BUFFER_LIMIT)
            .keyword(KIV_TOK_DEBUG_ALL);
    });
    EXPECT_EQ(result.out, "error fetching kiv trace information\n"
                          "error setting kiv trace information \n"
                          "error fetching kiv trace information\n"
                          "error setting kiv trace information \n")
        << describe(result);
    EXPECT_EQ(result.status, 5) << "the status of the buffer token still holds";
    EXPECT_EQ(root.listing(), before);

    // Without a buffer token there is no other status to return, so the missing file itself gives
    // 1.
    run_result alone = debug([](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_SEND); });
    EXPECT_EQ(alone.status, 1) << describe(alone);
}

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields match the table columns
struct step_failure_case {
    const char *what;
    // Applied to a finished trace_root just before the command, so it replaces files that the
    // constructor put there.
    std::function<void(trace_root &)> harm;
    std::function<void(test_ctx &)> tokens;
    bool no_form;
};

// A step that fails says so on standard error (the shell or the collector), and the
// command fails, also when later steps work.
TEST(TraceCategories, AStepThatCannotBeDoneFailsTheCommand) {
    // Every write to /dev/full fails for lack of space while opening it still works. The old file
    // has to go first, since a link cannot be created over an existing name.
    auto refuse_mask = [](trace_root &tr) {
        ::unlink(tr.root.host(sup_trace).c_str());
        tr.root.symlink("/dev/full", sup_trace);
    };
    auto failing_collector = [](trace_root &tr) {
        tr.root.write("/orvo/bin/kiv-trace",
                      "#!/bin/sh\necho \"kiv-trace: $1 failed\" >&2\nexit 1\n", 0755);
    };
    const step_failure_case cases[] = {
        {"mask file that cannot be written", refuse_mask,
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_SEND); }, false},
        {"... then a category that works", refuse_mask,
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_SEND).keyword(KIV_TOK_DEBUG_RECV); }, true},
        {"collector that cannot start", failing_collector,
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_ALL); }, false},
        {"collector that cannot stop", failing_collector,
         [](test_ctx &c) { c.number(KIV_TOK_DEBUG_SYSCALL, 0); }, true},
    };
    for (const step_failure_case &c : cases) {
        trace_root tr;
        c.harm(tr);
        run_result result = debug(c.tokens, c.no_form);
        EXPECT_EQ(result.status, 1) << c.what << "\n" << describe(result);
        // Standard output must stay empty; the reason for the failure belongs on standard error.
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_NE(result.err, "") << c.what << ": the failing step says why";
    }
}

// --- "all" and the collector ---------------------------------------------------------

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields match the table columns
struct collector_case {
    const char *what;
    // Decides whether "all" has to start the collector: it is started only when the directory is
    // missing.
    bool trace_dir_present;
    std::function<void(test_ctx &)> tokens;
    bool no_form;
    std::string log;   // the collector's runs, with the mask as each saw it
    std::string order; // writes in the order they happened
    std::string after;
};

// The mask in the log is the one the collector saw while it ran. It reads 0x00000201 for both
// start and stop, so the new mask has not been written yet at that point, and the order string
// confirms this. Turning everything on writes all 32 bits, including those of no category. Turning
// off error alone takes 0x201 to 0x200.
TEST(TraceCollector, StartAndStopAroundTheMaskWrites) {
    const collector_case cases[] = {
        {"all on starts the collector, then writes all bits", false,
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_ALL); }, false, "start mask=0x00000201\n",
         "collector.log trace ", "0xFFFFFFFF"},
        {"all on with the trace directory present starts nothing", true,
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_ALL); }, false, "", "trace ", "0xFFFFFFFF"},
        {"all off stops the collector first, then clears every bit", false,
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_ALL); }, true, "stop mask=0x00000201\n",
         "collector.log trace ", "0x00000000"},
        {"all off stops it whether or not the directory is there", true,
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_ALL); }, true, "stop mask=0x00000201\n",
         "collector.log trace ", "0x00000000"},
        {"a single category off leaves the collector alone", true,
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_ERROR); }, true, "", "trace ", "0x00000200"},
    };
    for (const collector_case &c : cases) {
        trace_root tr;
        // Has to come before the watch, which looks for this directory when it is created.
        if (c.trace_dir_present) {
            tr.root.make_dir(trace_dir);
        }
        auto watch = tr.watch();
        run_result result = debug(c.tokens, c.no_form);
        // An empty log is the expected result where the command must leave the collector alone.
        EXPECT_EQ(tr.collector_log(), c.log) << c.what << "\n" << describe(result);
        EXPECT_EQ(watch->written(), c.order) << c.what;
        EXPECT_EQ(tr.mask(), c.after) << c.what;
        EXPECT_EQ(result.status, 0) << c.what;
    }
}

TEST(TraceCollector, RunsTheToolWithOneWord) {
    trace_root tr;
    tr.root.install_tool("kiv-trace");
    debug([](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_ALL); });
    debug([](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_ALL); }, true);
    EXPECT_EQ(to_string(tr.root.tool_calls()), "kiv-trace [start]\nkiv-trace [stop]\n");
}

// --- System-call tracing --------------------------------------------------------------

TEST(SyscallTracing, OnStartsTheCollectorRegistersTheProcessThenSetsTheBit) {
    // The tokens act in turn. Send takes 0x001 to 0x081, the value in the collector's log, and the
    // system-call token then adds 0x200 to make 0x281.
    trace_root tr("0x00000001");
    auto watch = tr.watch();
    // The process id is the first token's number, wherever the syscall token stands.
    run_result result = debug(
        [](test_ctx &c) { c.number(KIV_TOK_DEBUG_SEND, 1234).keyword(KIV_TOK_DEBUG_SYSCALL); });
    EXPECT_EQ(tr.collector_log(), "start mask=0x00000081\n") << describe(result);
    EXPECT_EQ(tr.root.read(trace_dir + "/add_proc"), "1234\n");
    EXPECT_EQ(tr.mask(), "0x00000281");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(watch->written(), "trace collector.log trace ") << "send, the collector, syscall";
}

// The directory already exists when the watch is created, so this order string does include the
// control file: the process is registered first and the bit 0x200 is set after it.
TEST(SyscallTracing, OnWithTheTraceDirectoryPresentStartsNothing) {
    trace_root tr("0x00000000");
    tr.root.make_dir(trace_dir);
    auto watch = tr.watch();
    debug([](test_ctx &c) { c.number(KIV_TOK_DEBUG_SYSCALL, 42); });
    EXPECT_EQ(watch->written(), "add_proc trace ");
    EXPECT_EQ(tr.root.read(trace_dir + "/add_proc"), "42\n");
    EXPECT_EQ(tr.mask(), "0x00000200");
    EXPECT_EQ(tr.collector_log(), "");
}

// Removing process 77 touches just the control file. The system-call bit stays set and the
// collector keeps running; only process 0 goes further, as the next test shows.
TEST(SyscallTracing, OffForOneProcessOnlyRemovesIt) {
    trace_root tr("0x00000201");
    tr.root.make_dir(trace_dir);
    auto watch = tr.watch();
    run_result result = debug([](test_ctx &c) { c.number(KIV_TOK_DEBUG_SYSCALL, 77); }, true);
    EXPECT_EQ(watch->written(), "del_proc ");
    EXPECT_EQ(tr.root.read(trace_dir + "/del_proc"), "77\n");
    EXPECT_EQ(tr.mask(), "0x00000201");
    EXPECT_EQ(tr.collector_log(), "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
}

// Process 0 ends system-call tracing as a whole. The collector still sees 0x201 when it is
// stopped, so the bit is cleared last, leaving 0x001.
TEST(SyscallTracing, OffForProcessZeroRemovesStopsThenClearsTheBit) {
    trace_root tr("0x00000201");
    tr.root.make_dir(trace_dir);
    auto watch = tr.watch();
    debug([](test_ctx &c) { c.number(KIV_TOK_DEBUG_SYSCALL, 0); }, true);
    EXPECT_EQ(watch->written(), "del_proc collector.log trace ");
    EXPECT_EQ(tr.root.read(trace_dir + "/del_proc"), "0\n");
    EXPECT_EQ(tr.collector_log(), "stop mask=0x00000201\n");
    EXPECT_EQ(tr.mask(), "0x00000001");
}

// A control file that refuses the write, as the service's does for a process it does not
// trace: only the removal keeps the shell's complaint to itself.
struct refused_write_case {
    const char *what;
    bool no_form;
    int32_t pid;
    // The name of the control file that refuses the write, joined to the trace directory's path,
    // so it needs its leading slash.
    const char *control_file;
    bool complaint_shown; // and then the command fails
    const char *after;
};

// For process 0 the refused removal must not keep the bit from being cleared, hence 0x201 becoming
// 0x001. In the "on" case the mask already holds 0x200, so its unchanged value does not tell
// whether the bit was written again.
TEST(SyscallTracing, OnlyTheRemovalSilencesARefusedWrite) {
    const refused_write_case cases[] = {
        {"off for one process", true, 77, "/del_proc", false, "0x00000201"},
        {"off for process 0", true, 0, "/del_proc", false, "0x00000001"},
        {"on", false, 77, "/add_proc", true, "0x00000201"},
    };
    for (const refused_write_case &c : cases) {
        const int32_t pid = c.pid; // a copy the lambda can capture
        trace_root tr("0x00000201");
        tr.root.make_dir(trace_dir);
        // A link to /dev/full opens normally and then fails on the write, which is how a refusing
        // control file behaves.
        tr.root.symlink("/dev/full", trace_dir + c.control_file);
        run_result result =
            debug([pid](test_ctx &ctx) { ctx.number(KIV_TOK_DEBUG_SYSCALL, pid); }, c.no_form);
        // True on both sides when no complaint is expected and standard error is empty, or when
        // one is expected and something was printed.
        EXPECT_EQ(result.err.empty(), !c.complaint_shown) << c.what << "\n" << describe(result);
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(tr.mask(), c.after) << c.what;
        EXPECT_EQ(result.status, c.complaint_shown ? 1 : 0) << c.what;
    }
}

// The process id comes from the first token's value, and there are two ways for it to be missing:
// the token has a null value pointer, or the entry itself is null. Both are tried in both forms.
// The send token that follows must still take effect.
TEST(SyscallTracing, WithoutAProcessIdTheTokenIsRefusedTheRestGoesOnAndTheCommandFails) {
    const std::pair<const char *, std::function<void(test_ctx &)>> cases[] = {
        {"first token carries no value",
         [](test_ctx &c) { c.no_value(KIV_TOK_DEBUG_SYSCALL).keyword(KIV_TOK_DEBUG_SEND); }},
        {"first token pointer null",
         [](test_ctx &c) {
             // The system-call token stands second and does have a readable value, which must not
             // be taken for the process id.
             c.null_token().keyword(KIV_TOK_DEBUG_SYSCALL).keyword(KIV_TOK_DEBUG_SEND);
         }},
    };
    for (const auto &[what, tokens] : cases) {
        for (bool no_form : {false, true}) {
            trace_root tr("0x00000201");
            tr.root.make_dir(trace_dir);
            auto watch = tr.watch();
            run_result result = debug(tokens, no_form);
            EXPECT_EQ(result.out, "kiv syscall tracing: no process id given\n")
                << what << (no_form ? ", no form" : "");
            EXPECT_EQ(watch->written(), "trace ") << what << ": only the send token wrote";
            // Send adds 0x080 to make 0x281. In the no form that bit is already clear, so the file
            // is written again with the same mask.
            EXPECT_EQ(tr.mask(), no_form ? "0x00000201" : "0x00000281") << what;
            EXPECT_EQ(tr.collector_log(), "") << what;
            EXPECT_EQ(result.status, 1) << what;
        }
    }
}

// --- Buffer-debugging switches -------------------------------------------------------

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields match the table columns
struct switch_case {
    const char *what;
    std::function<void(test_ctx &)> tokens;
    bool no_form;
    // Taken in call order whichever switch asks, so {-1, 0} answers the first call with -1 and the
    // second with 0.
    std::vector<int> answers; // what the switches return, call by call
    std::string calls;        // fn(arg) in order
    int status;
};

// Shows each call with its first argument and a blank after it, such as "kiv_buffer_policy_set(0)
// ". The expected strings therefore end in a blank too.
std::string recorded_calls() {
    std::string text;
    for (const kiv_call &c : fake().calls) {
        text += c.fn + "(" + (c.args.empty() ? "" : std::to_string(c.args[0])) + ") ";
    }
    return text;
}

// The switches treat the library's answer differently. Any answer but 0 from leak detection
// becomes 1, while the limit and policy answers pass through unchanged, such as 7, -4 or 3. The
// policy argument is also the other way round: the plain form passes 0 and the no form 1.
TEST(BufferDebugSwitches, EachCallsTheClientLibraryAndTheLastDecidesTheStatus) {
    const char leak[] = "kiv_buffer_leak_detection_enable";
    const char limit[] = "kiv_buffer_limit_detection_enable";
    const char policy[] = "kiv_buffer_policy_set";
    // Builds the token function for a case with a single keyword. The id is captured by value
    // because the function runs after this call has returned.
    auto one = [](uint32_t token) { return [token](test_ctx &c) { c.keyword(token); }; };
    const switch_case cases[] = {
        {"leak detection on",
         one(KIV_TOK_DEBUG_BUFFER_LEAK),
         false,
         {0},
         std::string(leak) + "(1) ",
         0},
        {"leak detection off",
         one(KIV_TOK_DEBUG_BUFFER_LEAK),
         true,
         {0},
         std::string(leak) + "(0) ",
         0},
        {"leak detection failing with -1",
         one(KIV_TOK_DEBUG_BUFFER_LEAK),
         false,
         {-1},
         std::string(leak) + "(1) ",
         1},
        {"leak detection answering 5",
         one(KIV_TOK_DEBUG_BUFFER_LEAK),
         false,
         {5},
         std::string(leak) + "(1) ",
         1},
        {"limit detection on",
         one(KIV_TOK_DEBUG_BUFFER_LIMIT),
         false,
         {7},
         std::string(limit) + "(1) ",
         7},
        {"limit detection off", one(80), true, {-4}, std::string(limit) + "(0) ", -4},
        {"policy: the plain form sets 0",
         one(KIV_TOK_DEBUG_BUFFER_POLICY),
         false,
         {3},
         std::string(policy) + "(0) ",
         3},
        {"policy: the no form sets 1",
         one(KIV_TOK_DEBUG_BUFFER_POLICY),
         true,
         {0},
         std::string(policy) + "(1) ",
         0},
        {"39 then 80: the status of 80",
         [](test_ctx &c) {
             // The later 0 replaces the failure of the first switch, so the command as a whole
             // reports success.
             c.keyword(KIV_TOK_DEBUG_BUFFER_LEAK).keyword(KIV_TOK_DEBUG_BUFFER_LIMIT);
         },
         false,
         {-1, 0},
         std::string(leak) + "(1) " + limit + "(1) ",
         0},
        {"80 then 39: the status of 39",
         [](test_ctx &c) {
             // The opposite order: the 9 from the limit switch is dropped and the -1 from leak
             // detection comes out as 1.
             c.keyword(KIV_TOK_DEBUG_BUFFER_LIMIT).keyword(KIV_TOK_DEBUG_BUFFER_LEAK);
         },
         false,
         {9, -1},
         std::string(limit) + "(1) " + leak + "(1) ",
         1},
        {"a category after a switch keeps its status",
         [](test_ctx &c) { c.keyword(KIV_TOK_DEBUG_BUFFER_POLICY).keyword(KIV_TOK_DEBUG_SEND); },
         false,
         {-2},
         std::string(policy) + "(0) ",
         -2},
    };
    for (const switch_case &c : cases) {
        trace_root tr;
        // The listener resets the fake between tests but not between cases, so recorded calls
        // would pile up without this. It must come before the hooks are set, because it removes
        // them.
        reset_fake();
        std::size_t answered = 0;
        // All three hooks share one counter through references to this iteration's variables, so
        // they must not run once the iteration is over. A call beyond the listed answers gets 0
        // and shows up in the recorded string.
        auto next_answer = [&](int) {
            return answered < c.answers.size() ? c.answers[answered++] : 0;
        };
        fake().on_buffer_leak_detection_enable = next_answer;
        fake().on_buffer_limit_detection_enable = next_answer;
        fake().on_buffer_policy_set = next_answer;
        run_result result = debug(c.tokens, c.no_form);
        EXPECT_EQ(recorded_calls(), c.calls) << c.what;
        EXPECT_EQ(result.status, c.status) << c.what << "\n" << describe(result);
    }
}

// --- The show command ------------------------------------------------------------------

const std::string eight_lines = "kiv init tracing is enabled\n"
                                "kiv registry tracing is enabled\n"
                                "kiv procfs tracing is enabled\n"
                                "kiv send tracing is enabled\n"
                                "kiv recv tracing is enabled\n"
                                "kiv syscall tracing is enabled\n"
                                "kiv basket tracing is enabled\n"
                                "kiv sync tracing is enabled\n";

// 0x17E2 is the sum of the eight category bits that have a line: 0x2, 0x20, 0x40, 0x80, 0x100,
// 0x200, 0x400 and 0x1000. The error bit 0x1 has none, so a mask of 0x1 prints nothing, and
// neither do the unused bits in 0xE81C. The short "all enabled" line needs every bit: 0xFFFFFFFE
// prints the eight lines instead. Text that cannot be read as a mask counts as 0.
TEST(ShowDebug, PrintsTheLinesOfTheBitsThatAreSet) {
    const std::pair<std::string, std::string> cases[] = {
        {"0x00000000\n", "all kiv tracing is disabled\n"},
        {"0x00000001\n", ""},
        {"0xFFFFFFFF\n", "all kiv tracing is enabled\n"},
        {"0xffffffff", "all kiv tracing is enabled\n"},
        {"0x000017E2\n", eight_lines},
        {"0xFFFFFFFE\n", eight_lines},
        {"0x0000E81C\n", ""}, // bits of no category
        {"0x00000300", "kiv recv tracing is enabled\nkiv syscall tracing is enabled\n"},
        {"0x00001020\n", "kiv registry tracing is enabled\nkiv sync tracing is enabled\n"},
        {"junk\n", "all kiv tracing is disabled\n"},
        {"", "all kiv tracing is disabled\n"},
    };
    for (const auto &[mask, printed] : cases) {
        // Only the mask file is created, since the display needs neither the collector nor the
        // trace directory.
        temp_root root;
        root.write(sup_trace, mask);
        run_result result = call(kiv_cli_show_debug);
        EXPECT_EQ(result.out, printed) << "mask text [" << mask << "]";
        EXPECT_EQ(result.status, 0);
    }
}

// A missing file keeps the device's two lines; a file that is there but cannot be read
// is one error line. Either way the display fails.
TEST(ShowDebug, MissingOrUnreadableMaskFailsTheDisplay) {
    {
        temp_root root;
        // The null context also shows that the display takes nothing from it.
        run_result result = run_captured([] { return kiv_cli_show_debug(nullptr); });
        EXPECT_EQ(result.out, "error fetching kiv trace information\n"
                              "all kiv tracing is disabled\n");
        EXPECT_EQ(result.status, 1);
    }
    {
        temp_root root;
        // A directory under the file's name exists but cannot be read as a file, and this holds
        // for the superuser too.
        root.make_dir(sup_trace);
        run_result result = call(kiv_cli_show_debug);
        EXPECT_EQ(result.out, "error fetching kiv trace information\n") << describe(result);
        EXPECT_EQ(result.status, 1);
    }
    {
        temp_root root;
        // Mode 0000 does not stop the superuser from reading, so the handler runs in a child that
        // first gives up its privileges.
        root.write(sup_trace, "0xFFFFFFFF\n", 0000);
        child_result child =
            run_in_child([] { return kiv_cli_show_debug(nullptr); }, become_unprivileged);
        // Stops here if the child did not end normally, because its output and status would then
        // mean nothing.
        ASSERT_TRUE(child.exited);
        EXPECT_EQ(child.run.out, "error fetching kiv trace information\n");
        EXPECT_EQ(child.run.status, 1);
    }
}

// --- The system root reaches shell lines -------------------------------------------------

TEST(TraceUnderTheRoot, RootWithShellCharactersRunsNothing) {
    temp_root root;
    // One valid directory name that holds a command substitution. Should a shell expand it, the
    // touch would leave a file called pwned in the current directory.
    const std::string evil = "/evil$(touch${IFS}pwned)";
    root.write(evil + sup_trace, "0x00000000");
    // The tool would leave its mark one level above KIV_SYSROOT, which is the outer root, where
    // the check for /ran looks.
    root.write(evil + "/orvo/bin/kiv-trace", "#!/bin/sh\ntouch \"$KIV_SYSROOT/../ran\"\n", 0755);
    for (handler_fn handler : {kiv_cli_debug, kiv_cli_show_debug}) {
        // The environment and the working directory are changed in a child, so the parent keeps
        // its own KIV_SYSROOT and the helpers of `root` go on working for the checks.
        child_result child = run_in_child(
            [&] {
                ::setenv("KIV_SYSROOT", root.host(evil).c_str(), 1);
                test_ctx ctx;
                // Together these tokens ask for every kind of step: registering process 5,
                // starting the collector and writing the mask.
                ctx.number(KIV_TOK_DEBUG_SYSCALL, 5)
                    .keyword(KIV_TOK_DEBUG_ALL)
                    .keyword(KIV_TOK_DEBUG_SEND);
                return handler(ctx.get());
            },
            [&] {
                // Puts the working directory inside the outer root, so a file created by a
                // relative name lands where the check for /pwned finds it.
                if (::chdir(root.dir().c_str()) != 0) {
                    std::abort();
                }
            });
        ASSERT_TRUE(child.exited);
        EXPECT_EQ(child.run.status, 1);
        EXPECT_EQ(child.run.out, "");
        EXPECT_NE(child.run.err, "");
        EXPECT_FALSE(root.exists("/pwned"));
        EXPECT_FALSE(root.exists("/ran"));
        // The mask file exists under the odd name and must still be untouched, so neither handler
        // got as far as writing it.
        EXPECT_EQ(root.read(evil + sup_trace), "0x00000000");
    }
}

// A null context counts as a command without tokens: status 0, no output and the default mask
// still in place.
TEST(TraceCommands, NullContextDoesNothing) {
    trace_root tr;
    run_result result = run_captured([] { return kiv_cli_debug(nullptr); });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(tr.mask(), "0x00000201");
}

} // namespace
} // namespace kiv_test
