// SPDX-License-Identifier: Apache-2.0
// The handlers that kivsh's table marks as starting no program (so that kivsh runs them
// without an interrupt watcher) start none: each is called, through the grammar's context
// for its commands, on a simulated device with every program start recorded instead of
// run. This executable defines system() and posix_spawn() and exports them, so the
// dynamic linker binds the library's calls here.
#include "kivsh/command_context.h"
#include "kivsh/grammar.h"
#include "kivsh/handler_table.h"
#include "kivsh/library.h"
#include "kivsh/line_split.h"
#include "kivsh/matcher.h"

#include "devroot/devroot.h"
#include "support/capture.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <spawn.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> started; // what was started, in order

} // namespace

extern "C" __attribute__((visibility("default"))) int system(const char *line) {
    started.push_back(std::string("system: ") + (line == nullptr ? "(null)" : line));
    return 0;
}

extern "C" __attribute__((visibility("default"))) int
posix_spawn(pid_t *, const char *path, const posix_spawn_file_actions_t *,
            const posix_spawnattr_t *, char *const[], char *const[]) {
    started.push_back(std::string("posix_spawn: ") + path);
    return ENOSYS; // as if the start failed: no child to wait for
}

namespace {

// Commands of every handler marked as starting no program: its main forms, and forms
// that fail (a missing node, a refused value), since a failing path may start a program
// too.
const char *const commands[] = {
    "show system internal kiv memory",
    "show system internal kiv memory buddy",
    "show system internal kiv sup state current",
    "show system internal kiv lc state history",
    "show system internal kiv state current node sup-3",
    "show system internal kiv sup basket content",
    "show system internal kiv lc basket stats",
    "show system internal kiv buffers",
    "show system internal kiv trace",
    "show system internal kiv sup history",
    "show system internal kiv lc sync gsync-state",
    "show system internal kiv sup sync standby",
    "show system internal kiv sup sync active",
    "show system internal kiv lc sync mode",
    "show system internal kiv sup sync sequence-numbers",
    "show system internal kiv opcodes",
    "show system internal kiv sup opcodes node sup-1 remote",
    "show system internal kiv buffers summary",
    "kiv timer timeout 30 max-timer 4",
    "kiv timer show",
    "no kiv timer",
    "kiv buffer leak-age 60 1000",
    "kiv buffer leak-age 60 -1",
    "kiv buffer drop sap 5 class-1 first 2",
    "kiv buffer drop sap 65534 node sup-3",
    "show system internal kiv debug",
    "kping server bind 5,6 fast",
    "kping server unbind 5",
    "kping server gsync",
    "kping server show",
    "kping server option 5 value 1 promiscuous",
    "show system internal kiv buffers dump offset 16 length 64",
    "show system internal kiv buffers dump offset 4294967295",
};

class ProgramStarts : public ::testing::Test {
  protected:
    void SetUp() override {
        device_ = root_.dir() + "/device";
        std::string error;
        ASSERT_TRUE(kiv_sim::make_device_root(device_, error)) << error;
        ::setenv("KIV_SYSROOT", device_.c_str(), 1);
        library_ = kivsh::handler_library::open(KIV_LIBRARY_PATH, error);
        ASSERT_TRUE(library_) << error;
    }
    void TearDown() override { ::unsetenv("KIV_SYSROOT"); }

    kiv_test::temp_root root_;
    std::string device_;
    std::unique_ptr<kivsh::handler_library> library_;
};

TEST_F(ProgramStarts, HandlersMarkedAsStartingNoProgramStartNone) {
    std::set<std::string> reached;
    for (const char *line : commands) {
        kivsh::split_line split;
        ASSERT_FALSE(kivsh::split(line, split)) << line;
        const kivsh::match_result m = kivsh::match_words(kivsh::command_grammar(), split.command);
        ASSERT_EQ(m.result, kivsh::match_result::complete) << "the grammar refuses: " << line;
        const kivsh::handler_spec *spec = m.end->handler;
        ASSERT_NE(spec, nullptr) << line;
        ASSERT_TRUE(spec->starts_no_program) << line << ": " << spec->name << " is not marked";
        reached.insert(spec->name);
        kivsh::command_context ctx(m.tokens, m.negated, kivsh::call_options{});
        kivsh::handler_fn handler = library_->find(spec->name);
        ASSERT_NE(handler, nullptr) << spec->name;
        started.clear();
        kiv_test::run_captured([&] { return handler(ctx.get()); });
        EXPECT_TRUE(started.empty()) << line << " (" << spec->name << ") started:\n"
                                     << ::testing::PrintToString(started);
    }
    for (const kivsh::handler_spec &h : kivsh::handlers()) {
        if (h.starts_no_program) {
            EXPECT_EQ(reached.count(h.name), 1u)
                << h.name << " is marked but no command here calls it";
        }
    }
}

// The recording itself: a handler that starts a program is caught.
TEST_F(ProgramStarts, AProgramStartIsRecorded) {
    kivsh::split_line split;
    ASSERT_FALSE(kivsh::split("show system internal kiv saps", split));
    const kivsh::match_result m = kivsh::match_words(kivsh::command_grammar(), split.command);
    ASSERT_EQ(m.result, kivsh::match_result::complete);
    kivsh::command_context ctx(m.tokens, m.negated, kivsh::call_options{});
    started.clear();
    kiv_test::run_captured([&] { return library_->find(m.end->handler->name)(ctx.get()); });
    EXPECT_FALSE(started.empty()) << "the SAP listing runs kshow, yet no start was recorded";
}

} // namespace
