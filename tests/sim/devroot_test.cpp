// SPDX-License-Identifier: Apache-2.0
// The device root generator: every place the CLI names, with figures that agree with
// the state that the client library and the programs serve.
#include "devroot/devroot.h"
#include "platform/kiv_client.h"
#include "sim_test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace kiv_test;
namespace fs = std::filesystem;

namespace {

// Compares a generated device root with itself from two sides: the files it holds, read as text,
// and what the tools and the client library report about the same device. A fixture generates the
// root before each of its tests, which read the tree by relative path and pick numbers out of the
// texts with this function. It gives the first capture group of the first match, or -1 where
// nothing matches, so a pattern needs one group of digits. The last test needs no root, as it
// checks only which directories the generator refuses.
long figure(const std::string &text, const std::string &pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? std::stol(match[1]) : -1;
}

class DeviceRoot : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test reads a half-made root.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(kiv_sim::make_device_root(root.dir(), error)) << error;
    }
    std::string tree(const std::string &rel) const { return root.read("/proc/orvo/sw/kiv/" + rel); }
    scratch_root root;
};

} // namespace

// The list comes to 45 files: 3 for the whole device, 18 for each of two nodes and 2 for each of
// three vnodes.
TEST_F(DeviceRoot, HoldsEveryPlaceThatTheCliNames) {
    std::vector<std::string> files = {"mem/stats", "mem/buddy", "buffers"};
    for (const char *node : {"sup", "lc"}) {
        for (const char *rel :
             {"state/current", "state/history", "sync/basket/content", "sync/basket/stats",
              "sync/gsync_state", "sync/standby_stats", "sync/active_stats", "sync/sync_mode",
              "sync/seq_no", "conf/trace", "conf/l_watermark", "conf/qlimit",
              "conf/collect_threshold_sys", "conf/collect_threshold_sap", "conf/collect_interval",
              "conf/collect_top_sap_count", "conf/collect_enable", "conf/watermark_enable"}) {
            files.push_back(std::string(node) + "/" + rel);
        }
    }
    for (const char *vnode : {"sup-1", "sup-2", "sup-3"}) {
        files.push_back(std::string(vnode) + "/state/current");
        files.push_back(std::string(vnode) + "/state/history");
    }
    for (const std::string &file : files) {
        const std::string text = tree(file);
        EXPECT_FALSE(text.empty()) << file;
        // back() is undefined on an empty string, so an empty file is compared as a zero byte and
        // fails both checks.
        EXPECT_EQ('\n', text.empty() ? '\0' : text.back()) << file << " ends with a line end";
    }
    EXPECT_FALSE(root.exists("/proc/orvo/sw/kiv/trace")) << "no collector runs on a fresh device";
    EXPECT_TRUE(fs::is_directory(root.path("/debug-plugin/lc/orvo/bin")));
    EXPECT_TRUE(fs::is_directory(root.path("/tmp")));
    const long apps = figure(run_tool("kshow", {"-l"}).out, "\\n(\\d+) applications");
    // With 0 or -1 the loop below would run no turn and pass without having looked at one
    // application.
    ASSERT_GT(apps, 0);
    for (long app = 1; app <= apps; ++app) {
        EXPECT_TRUE(root.exists("/proc/orvo/sw/kiv/apps/" + std::to_string(app) + "/opcodes"))
            << app;
    }
    for (const char *tool : {"kshow", "kping", "hookctl", "kiv-trace"}) {
        const std::string program = root.path(std::string("/orvo/bin/") + tool);
        EXPECT_EQ(0, ::access(program.c_str(), X_OK)) << tool;
        // The exit status counts, not only the execute bit: a program that is present but cannot
        // start fails here.
        const std::string line = program + " --help >/dev/null";
        EXPECT_EQ(0, std::system(line.c_str())) << tool;
    }
    // hookctl takes paths as the device sees them, so the host path of each entry is cut to its
    // name and put under /bootflash again.
    for (const fs::directory_entry &entry : fs::directory_iterator(root.path("/bootflash"))) {
        EXPECT_EQ(
            0,
            run_tool("hookctl", {"check", "/bootflash/" + entry.path().filename().string()}).status)
            << entry.path();
    }
}

// Whole texts are compared, so the line end and the form of the number count too: trace must read
// 0x00000003, not 3.
TEST_F(DeviceRoot, TunablesHoldTheServiceDefaults) {
    struct tunable {
        const char *file;
        const char *value;
    } defaults[] = {
        {"conf/trace", "0x00000003\n"},         {"conf/collect_threshold_sys", "80\n"},
        {"conf/collect_threshold_sap", "10\n"}, {"conf/collect_interval", "60\n"},
        {"conf/collect_top_sap_count", "5\n"},  {"conf/collect_enable", "1\n"},
        {"conf/watermark_enable", "1\n"},       {"conf/qlimit", "1\n"},
    };
    for (const tunable &t : defaults) {
        EXPECT_EQ(t.value, tree(std::string("sup/") + t.file)) << t.file;
        EXPECT_EQ(t.value, tree(std::string("lc/") + t.file)) << t.file;
    }
}

TEST_F(DeviceRoot, FiguresAgreeWithTheDeviceState) {
    // Pairs a directory of the tree with the kshow arguments for the same place: sup-3 is node 1
    // with vnode 3, while plain sup and lc are vnode 0.
    struct view {
        const char *dir;
        const char *node;
        const char *vnode;
    } views[] = {{"sup", "1", "0"}, {"lc", "2", "0"}, {"sup-1", "1", "1"}, {"sup-3", "1", "3"}};
    for (const view &v : views) {
        const tool_run listing = run_tool("kshow", {"-N", v.node, "-V", v.vnode, "-p"});
        const long rows = static_cast<long>(lines_of(listing.out).size());
        EXPECT_EQ(rows, figure(tree(std::string(v.dir) + "/state/current"), "saps bound  : (\\d+)"))
            << v.dir;
    }
    const long in_pool = figure(run_tool("kshow", {}).out, "\\n(\\d+) buffers, ");
    EXPECT_EQ(in_pool, figure(tree("buffers"), "buffers in use      : (\\d+)"));
    EXPECT_EQ(in_pool, figure(tree("mem/stats"), "blocks in use       : (\\d+)"));
    EXPECT_EQ(figure(tree("mem/stats"), "free bytes          : (\\d+)"),
              figure(tree("mem/buddy"), "total free: (\\d+)"));
    const long basket = figure(tree("sup/sync/basket/stats"), "entries: (\\d+)");
    // The content has one line more than it has entries, so a basket of 4 entries shows 5 lines.
    EXPECT_EQ(basket, static_cast<long>(lines_of(tree("sup/sync/basket/content")).size()) - 1);
    EXPECT_EQ(basket, figure(tree("sup/sync/seq_no"), "unacked: (\\d+)"));
    EXPECT_EQ(basket, figure(tree("sup/sync/active_stats"), "awaiting acknowledgement: (\\d+)"));
    EXPECT_EQ(kiv_shared_pool_size(), figure(tree("mem/stats"), "pool size           : (\\d+)"));
}

// Changes four things first, a script, a temporary file, a watermark and the trace, then runs the
// generator again over the same root. Only the script may survive.
TEST_F(DeviceRoot, AResetGivesAFreshDeviceAndKeepsTheOperatorsScripts) {
    root.write("/bootflash/mine.fil", "[after_kiv_send] { break; }");
    root.write("/tmp/leftover", "x");
    ASSERT_EQ(0, kiv_sap_info_set_wm(1, 0, 27, 33, -1, -1));
    ASSERT_EQ(0, run_tool("kiv-trace", {"start"}).status);
    std::string error;
    ASSERT_TRUE(kiv_sim::make_device_root(root.dir(), error)) << error;
    EXPECT_TRUE(root.exists("/bootflash/mine.fil"));
    EXPECT_FALSE(root.exists("/tmp/leftover"));
    EXPECT_FALSE(root.exists("/proc/orvo/sw/kiv/trace"));
    // The structure is handled as raw bytes at fixed offsets. The value read below starts at byte
    // 41, which is no multiple of four, so it goes through get instead of an int32_t pointer.
    std::vector<uint8_t> wm(1157, 0);
    put<uint32_t>(wm, 0, 27);
    put<uint32_t>(wm, 4, 1);
    int handle = kiv_bind(2, -1, nullptr, "sim-test-client");
    ASSERT_EQ(0, kiv_sap_info_get_wm(handle, reinterpret_cast<kiv_sap_wm_info *>(wm.data())));
    kiv_unbind(handle, 0);
    EXPECT_EQ(80, get<int32_t>(wm.data(), 41)) << "the watermark back at its default";
}

// The spelling "/tmp/.." names the root without looking like it, so comparing the text with "/" is
// not enough. The empty path is refused as well.
TEST(DeviceRootGenerator, RefusesTheFileSystemRoot) {
    for (const char *dir : {"/", "", "//", "/tmp/.."}) {
        std::string error;
        EXPECT_FALSE(kiv_sim::make_device_root(dir, error)) << dir;
        EXPECT_NE(std::string::npos, error.find("refusing")) << dir << ": " << error;
    }
}
