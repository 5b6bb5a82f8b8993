// SPDX-License-Identifier: Apache-2.0
// The device's programs, run as the CLI runs them, against the state of a fresh root.
#include "devroot/devroot.h"
#include "devroot/simulate.h"
#include "model/settings.h"
#include "model/store.h"
#include "platform/kiv_client.h"
#include "sim_test_support.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// posix_spawn takes the child's environment explicitly, and this is how the SIGINT test hands
// kping the environment of the test process.
extern char **environ;

using namespace kiv_test;

namespace {

size_t count_lines_starting(const std::string &text, const std::string &prefix) {
    size_t n = 0;
    for (const std::string &line : lines_of(text)) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test; its bool adds 1 or 0.
        n += line.rfind(prefix, 0) == 0;
    }
    return n;
}

// The last number of the last line: "812 buffers, ..." style totals.
long total_of(const std::string &text, const std::string &pattern) {
    std::smatch match;
    // The first match decides, and its first group is the number, so a pattern needs a
    // parenthesised run of digits.
    if (std::regex_search(text, match, std::regex(pattern))) {
        return std::stol(match[1]);
    }
    // No count can be negative, so -1 keeps a missing total apart from a total of 0.
    return -1;
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A SAP of the supervisor whose recv_q holds messages, and how many.
std::pair<uint32_t, int32_t> busy_sap() {
    // The handle is released on both ways out, before the early return and after the loop.
    int handle = kiv_bind(2, -1, nullptr, "sim-test-client");
    for (uint32_t sap = 1; sap <= 300; ++sap) {
        // The query is a raw block of bytes: the SAP goes in at offset 0 and the count is read
        // back at offset 60. A new zeroed block for each SAP keeps one SAP's count from being
        // taken for the next one's.
        std::vector<uint8_t> info(228, 0);
        put<uint32_t>(info, 0, sap);
        put<uint32_t>(info, 4, 1);
        kiv_sap_info_get_for_sap(handle, reinterpret_cast<kiv_sap_info *>(info.data()));
        // The first SAP with at least three messages wins. A call that fills in nothing leaves the
        // count at 0, and the search goes on.
        if (get<int32_t>(info.data(), 60) > 2) {
            kiv_unbind(handle, 0);
            return {sap, get<int32_t>(info.data(), 60)};
        }
    }
    kiv_unbind(handle, 0);
    // The search starts at 1, so SAP 0 can only mean that none was busy; the caller has to check
    // for it.
    return {0, 0};
}

} // namespace

TEST(Kshow, ListsTheSapsOfEachNode) {
    scratch_root root;
    struct listing {
        std::vector<std::string> args;
        int status;
        // The number of output lines that begin with a tab, which is how a SAP's row is told from
        // other text; a refused node or vnode must print none.
        size_t rows;
    } cases[] = {
        {{"-N", "1", "-V", "0", "-p"}, 0, 300}, {{"-N", "4", "-V", "0", "-p"}, 0, 300},
        {{"-N", "2", "-V", "0", "-p"}, 0, 160}, {{"-N", "1", "-V", "3", "-p"}, 0, 120},
        {{"-N", "0", "-V", "0", "-p"}, 1, 0},   {{"-N", "1", "-V", "7", "-p"}, 1, 0},
    };
    for (const listing &c : cases) {
        const tool_run run = run_tool("kshow", c.args);
        EXPECT_EQ(c.status, run.status) << c.args[1] << "/" << c.args[3] << run.err;
        EXPECT_EQ(c.rows, count_lines_starting(run.out, "\t")) << c.args[1] << "/" << c.args[3];
    }
    // Position 0 means that the listing opens with the row of SAP 1, with no heading before it.
    EXPECT_EQ(0u, run_tool("kshow", {"-N", "1", "-V", "0", "-p"}).out.find("\t1\t")) << "SAP order";
}

TEST(Kshow, DumpsAQueueWithAsManyMessagesAsTheSapHolds) {
    scratch_root root;
    // The count comes from the client library and the dump from the program, so the test compares
    // two separate ways to the same queue.
    const auto [sap, queued] = busy_sap();
    ASSERT_NE(0u, sap);
    const tool_run run =
        run_tool("kshow", {"-N", "1", "-V", "0", "-s", std::to_string(sap), "-d", "-q", "1"});
    ASSERT_EQ(0, run.status) << run.err;
    // The heading and the rows must both give that count: with 3 messages queued, "recv_q: 3
    // messages" and three lines that begin with two spaces and 0x.
    EXPECT_NE(std::string::npos, run.out.find("recv_q: " + std::to_string(queued) + " messages"))
        << run.out;
    EXPECT_EQ(static_cast<size_t>(queued), count_lines_starting(run.out, "  0x")) << run.out;
    // 301 is one past the 300 SAPs that this node and vnode list, and the next line asks for a
    // queue number that is refused. Both end with status 1.
    EXPECT_EQ(1, run_tool("kshow", {"-N", "1", "-V", "0", "-s", "301", "-d", "-q", "1"}).status);
    EXPECT_EQ(1, run_tool("kshow", {"-N", "1", "-V", "0", "-s", "5", "-d", "-q", "6"}).status);
    const tool_run reg = run_tool("kshow", {"-N", "1", "-V", "0", "-s", "5", "-r", "0"});
    EXPECT_EQ(0, reg.status) << reg.err;
    EXPECT_NE(std::string::npos, reg.out.find("registered by application 5 (forwarding-table)"))
        << reg.out;
}

TEST(Kshow, BufferListingsAgreeWithOneAnother) {
    scratch_root root;
    const tool_run all = run_tool("kshow", {});
    ASSERT_EQ(0, all.status) << all.err;
    // The leading newline ties the number to the start of a line, so digits inside a row are not
    // taken for the total.
    const long total = total_of(all.out, "\\n(\\d+) buffers, ");
    // A fatal check, because the comparisons below mean nothing without a real total; it also
    // stops on the -1 of a missing one.
    ASSERT_GT(total, 100);
    const tool_run details = run_tool("kshow", {"-d"});
    EXPECT_EQ(static_cast<size_t>(total), count_lines_starting(details.out, "0x"));
    long by_nodes = 0;
    for (const char *node : {"sup", "sup-1", "sup-2", "sup-3"}) {
        const tool_run one = run_tool("kshow", {"-n", node});
        EXPECT_EQ(0, one.status) << node << one.err;
        // The four totals are summed to be held against the unfiltered one, so a buffer listed
        // under two nodes or under none shows up as a difference.
        by_nodes += total_of(one.out, "\\n(\\d+) buffers, ");
    }
    EXPECT_EQ(total, by_nodes) << "every buffer belongs to one vnode of the supervisor";
    const tool_run old = run_tool("kshow", {"-o"});
    EXPECT_LT(total_of(old.out, "\\n(\\d+) buffers, "), total);
    EXPECT_EQ(0, run_tool("kshow", {"-n", "lc", "-d", "-o"}).status);
    EXPECT_EQ(0, run_tool("kshow", {"-n", "sup-1 trailing text"}).status)
        << "read as the CLI reads it";
    // A well-formed option with an unknown value ends with 1, while an unknown option ends with 2.
    EXPECT_EQ(1, run_tool("kshow", {"-n", "bogus"}).status);
    EXPECT_EQ(1, run_tool("kshow", {"-a", "999"}).status);
    EXPECT_EQ(2, run_tool("kshow", {"-x"}).status);
    EXPECT_EQ(0, run_tool("kshow", {"--help"}).status);
}

TEST(Kping, PrintsAReplyPerRequestAndASummary) {
    scratch_root root;
    // Replies are counted apart from requests, since one request may bring several: the row for
    // 0xffffffff expects 12 replies to 2 requests, six for each. Status 1 goes with the row in
    // which no reply came at all.
    struct pinging {
        std::vector<std::string> args;
        int status;
        size_t replies;
        const char *summary;
    } cases[] = {
        {{"-c", "3", "-i", "0"}, 0, 3, "3 requests sent, 3 replies received, 0% loss"},
        {{"-n", "0x302", "-c", "2", "-i", "0", "-s", "1500"}, 0, 2, "2 requests sent, 2 replies"},
        {{"-N", "sup-2", "-c", "1"}, 0, 1, "1 requests sent, 1 replies"},
        {{"-n", "0xffffffff", "-c", "2", "-i", "0"}, 0, 12, "2 requests sent, 12 replies received"},
        {{"-n", "0x999", "-c", "2", "-i", "0", "-o", "5"},
         1,
         0,
         "2 requests sent, 0 replies received, 100% loss"},
        {{"-S", "64,128", "-m", "hello; rm -rf /", "-c", "2", "-i", "0", "-F", "t 1"},
         0,
         2,
         "0% loss"},
    };
    for (const pinging &c : cases) {
        const tool_run run = run_tool("kping", c.args);
        EXPECT_EQ(c.status, run.status) << c.args.front() << run.err;
        EXPECT_EQ(c.replies, occurrences(run.out, " bytes from 0x")) << run.out;
        EXPECT_NE(std::string::npos, run.out.find(c.summary)) << run.out;
    }
    // This run pins the exact text of a reply line: size, address, node name and sequence number,
    // then after the time the tag given with -F in brackets, closing the line.
    const tool_run tagged = run_tool("kping", {"-c", "1", "-F", "t 1", "-m", "abc"});
    EXPECT_NE(std::string::npos, tagged.out.find("59 bytes from 0x101 (sup-1): seq=1 time="))
        << tagged.out;
    EXPECT_NE(std::string::npos, tagged.out.find(" ms [t 1]\n")) << tagged.out;
    // The status tells apart where a run failed: a SAP number that parses but gets no ping through
    // gives 1, while a node name or count that cannot be read gives 2. kshow differs here, as it
    // answers an unknown node name with 1.
    EXPECT_EQ(1, run_tool("kping", {"-z", "9999", "-c", "1"}).status);
    EXPECT_EQ(2, run_tool("kping", {"-N", "nowhere"}).status);
    EXPECT_EQ(2, run_tool("kping", {"-c", "many"}).status);
    EXPECT_EQ(0, run_tool("kping", {"--help"}).status);
}

// The total time that a kping summary gives, in milliseconds; -1 without one.
long long summary_time_ms(const std::string &out) {
    std::smatch m;
    // Static, so that the expression is compiled once; the word "loss" before it keeps the times
    // of single replies from matching.
    static const std::regex time_of(R"(loss, time (\d+)ms)");
    return std::regex_search(out, m, time_of) ? std::stoll(m[1].str()) : -1;
}

// Rate and drain are messages per second, so their difference is what the queue gains: 20 in and 5
// out leave 15 more each second, 450 after 30 seconds.
kiv_sim::simulation_request sup_load(uint32_t sap, int64_t rate, int64_t size, int64_t drain) {
    kiv_sim::simulation_request r;
    r.action = kiv_sim::simulation_action::load;
    r.sap = sap;
    r.rate = rate;
    r.size = size;
    r.drain = drain;
    return r;
}

kiv_sim::simulation_request clock_advance(int64_t seconds) {
    kiv_sim::simulation_request r;
    r.action = kiv_sim::simulation_action::clock_advance;
    r.seconds = seconds;
    return r;
}

kiv_sim::simulation_request scenario(const char *name) {
    kiv_sim::simulation_request r;
    r.action = kiv_sim::simulation_action::scenario;
    r.scenario = name;
    return r;
}

// Sets the service's timer defaults (0 keeps one as made).
void set_timer(const std::string &root, int64_t default_timeout_s, int64_t max_timer_s) {
    const int error = kiv_sim::with_store(root, kiv_sim::access::write, [&](kiv_sim::store &db) {
        using kiv_sim::setting_key;
        // A 0 skips its write and counts as success. A failed first write leaves the second undone
        // and turns into EIO below.
        const bool ok =
            (default_timeout_s == 0 ||
             kiv_sim::write_setting(db, setting_key::default_timeout, default_timeout_s)) &&
            (max_timer_s == 0 || kiv_sim::write_setting(db, setting_key::max_timer, max_timer_s));
        return ok ? 0 : EIO;
    });
    // A fatal check inside a helper returns only from the helper; the calling test records the
    // failure and carries on.
    ASSERT_EQ(0, error);
}

TEST(Kping, AReplyLaterThanTheTimeoutOrNeverTakenIsLost) {
    struct late {
        const char *name;
        // Run in order: the load or scenario has to be in place before the clock advances, or no
        // messages would pile up during the advance.
        std::vector<kiv_sim::simulation_request> setup;
        std::vector<std::string> args;
        int status;
        const char *summary;
        size_t timeouts;
        // For the slow queue, 450 waiting messages drained at 5 a second take 90 seconds, hence
        // 90000. For lost requests it is requests times timeout: 3 of 20 ms make 60, and 2 at a
        // default of 7 s make 14000.
        long long least_time_ms; // the round trips and timeouts that the time counts
        int64_t default_timeout_s = 0, max_timer_s = 0; // the service's timer; 0: as made
        // The upper bound shows which timeout applied: with a max timer of 3 s, two requests must
        // end between 6000 and 7000 ms although -o asks for 60000 each.
        long long most_time_ms = 0;                     // 0: no bound
    } cases[] = {
        // 450 messages wait, far short of the queue's limit (1,048) while the clock runs
        // on: a full queue would refuse until it drained to its low watermark.
        {"a queue drained slowly, a short timeout",
         {sup_load(40, 20, 1000, 5), clock_advance(30)},
         {"-z", "40", "-c", "1", "-o", "1"},
         1,
         "1 requests sent, 0 replies received, 100% loss",
         1,
         1},
        {"the same queue, a timeout longer than the wait",
         {sup_load(40, 20, 1000, 5), clock_advance(30)},
         {"-z", "40", "-c", "1", "-o", "200000"},
         0,
         "1 requests sent, 1 replies received, 0% loss",
         0,
         90000},
        {"a receiver that never reads",
         {scenario("leaking-app"), clock_advance(5)},
         {"-z", "12", "-c", "3", "-i", "0", "-o", "20"},
         1,
         "3 requests sent, 0 replies received, 100% loss",
         3,
         60},
        // The service's timer: a request that names no timeout waits the default
        // timeout; one that names more than the max timer waits the max timer.
        {"a receiver that never reads, no timeout given",
         {scenario("leaking-app"), clock_advance(5)},
         {"-z", "12", "-c", "2", "-i", "0"},
         1,
         "2 requests sent, 0 replies received, 100% loss",
         2,
         14000,
         7,
         600,
         15000},
        {"a receiver that never reads, a timeout over the max timer",
         {scenario("leaking-app"), clock_advance(5)},
         {"-z", "12", "-c", "2", "-i", "0", "-o", "60000"},
         1,
         "2 requests sent, 0 replies received, 100% loss",
         2,
         6000,
         0,
         3,
         7000},
        {"the slow queue, no timeout given, the default shorter than the wait",
         {sup_load(40, 20, 1000, 5), clock_advance(30)},
         {"-z", "40", "-c", "1"},
         1,
         "1 requests sent, 0 replies received, 100% loss",
         1,
         30000,
         0,
         0,
         31000},
        {"the slow queue, no timeout given, the default longer than the wait",
         {sup_load(40, 20, 1000, 5), clock_advance(30)},
         {"-z", "40", "-c", "1"},
         0,
         "1 requests sent, 1 replies received, 0% loss",
         0,
         90000,
         120,
         0,
         0},
    };
    for (const late &c : cases) {
        // Each case gets a root of its own, so the queues, clock and timer settings of one case
        // cannot reach the next.
        scratch_root root;
        std::string made;
        ASSERT_TRUE(kiv_sim::make_device_root(root.dir(), made)) << made;
        for (const kiv_sim::simulation_request &request : c.setup) {
            std::string out, error;
            ASSERT_TRUE(kiv_sim::run_simulation(root.dir(), request, out, error))
                << c.name << ": " << error;
        }
        // Set after the setup and before the ping, so the changed timer is in force when kping
        // sends its requests.
        set_timer(root.dir(), c.default_timeout_s, c.max_timer_s);
        const tool_run run = run_tool("kping", c.args);
        EXPECT_EQ(c.status, run.status) << c.name << "\n" << run.out << run.err;
        EXPECT_NE(std::string::npos, run.out.find(c.summary)) << c.name << "\n" << run.out;
        EXPECT_EQ(c.timeouts, occurrences(run.out, "Request timeout for seq=")) << c.name;
        // A summary without a time yields -1, which fails here because every case has a positive
        // least time.
        EXPECT_LE(c.least_time_ms, summary_time_ms(run.out)) << c.name << "\n" << run.out;
        if (c.most_time_ms > 0) {
            EXPECT_GE(c.most_time_ms, summary_time_ms(run.out)) << c.name << "\n" << run.out;
        }
    }
}

TEST(Kping, StopsCleanlyOnSigint) {
    scratch_root root;
    char out_name[] = "/tmp/kiv-sim-kping-XXXXXX";
    // mkstemp writes the chosen name back into its argument, so the name is a local array; it is
    // needed again to read and remove the file.
    int out = ::mkstemp(out_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    const std::string program = tool_path("kping");
    // With -c 0 kping goes on until it is interrupted, so the signal is what ends this run. The
    // list must close with a null pointer.
    const char *argv[] = {program.c_str(), "-c", "0", "-i", "20", nullptr};
    pid_t pid = -1;
    // Spawned directly because the test needs the pid to signal. The pause that follows gives
    // kping time to start and send before SIGINT arrives.
    ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char **>(argv),
                             environ));
    posix_spawn_file_actions_destroy(&actions);
    ::usleep(300000);
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ::close(out);
    // Read only after waitpid has returned, when the child has ended and all its output is in the
    // file.
    std::ifstream in(out_name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(out_name);
    // A process killed by SIGINT itself would not count as exited; kping has to catch the signal,
    // print its statistics and return 0.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, text.find("--- 0x101 kping statistics ---")) << text;
    EXPECT_NE(std::string::npos, text.find("0% loss")) << text;
}

TEST(KivTrace, TheCollectorShowsAsTheTraceDirectory) {
    scratch_root root;
    // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields match the table columns
    struct step {
        // The steps are one sequence on one root, each starting from the state the last one left,
        // so their order matters. Stopping a stopped collector and starting a running one both
        // succeed, and the second start does not use up a number: the next real start is run 2.
        const char *command;
        int status;
        const char *says;
        bool dir_after;
    } steps[] = {
        {"status", 3, "collector stopped", false},
        {"stop", 0, "the collector is not running", false},
        {"start", 0, "collector started (run 1)", true},
        {"start", 0, "already running", true},
        {"status", 0, "collector running since", true},
        {"stop", 0, "collector stopped after", false},
        {"start", 0, "collector started (run 2)", true},
    };
    for (const step &s : steps) {
        const tool_run run = run_tool("kiv-trace", {s.command});
        EXPECT_EQ(s.status, run.status) << s.command << run.err;
        EXPECT_NE(std::string::npos, run.out.find(s.says)) << s.command << ": " << run.out;
        // Both control files must be there exactly while the collector runs, so each step checks
        // them for presence or for absence.
        EXPECT_EQ(s.dir_after, root.exists("/proc/orvo/sw/kiv/trace/add_proc")) << s.command;
        EXPECT_EQ(s.dir_after, root.exists("/proc/orvo/sw/kiv/trace/del_proc")) << s.command;
    }
    EXPECT_EQ(2, run_tool("kiv-trace", {"restart"}).status);
}
