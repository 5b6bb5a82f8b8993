// SPDX-License-Identifier: Apache-2.0
// Command lines run for real: kivsh loads the library, builds the context and calls
// the handler on a root that each test builds, through output filters as asked.
#include "kivsh_run.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kiv_test::describe;
using kiv_test::run_kivsh;

struct tree_file {
    const char *rel; // under /proc/orvo/sw/kiv/
    const char *text;
};

// The files are written into the case's own root before the run. Standard output is compared byte
// for byte, and the handlers' "error fetching" texts are expected there, trailing blank included.
// Standard error is not compared.
struct run_case {
    const char *line;
    std::vector<tree_file> files;
    const char *out;
    int status;
};

// clang-format off
const run_case display_cases[] = {
    {"show system internal kiv memory", {{"mem/stats", "total 8\nfree 2\n"}}, "total 8\nfree 2\n", 0},
    {"show system internal kiv memory", {}, "error fetching KIV memory information \n", 1},
    {"show system internal kiv sup state current node sup-2",
     {{"sup/state/current", "plain sup\n"}, {"sup-2/state/current", "vnode two\n"}},
     "vnode two\n", 0},
    {"show system internal kiv lc state history", {{"lc/state/history", "boot\nup\n"}},
     "boot\nup\n", 0},
    {"show system internal kiv sup basket stats", {{"sup/sync/basket/stats", "9 items\n"}},
     "9 items\n", 0},
    {"show system internal kiv lc sync mode", {{"lc/sync/sync_mode", "hot\n"}}, "hot\n", 0},
    {"show system internal kiv sync gsync-state", {},
     "error fetching kiv gsync state information \n", 1},
    {"show system internal kiv trace", {}, "error fetching KIV trace information \n", 1},
    {"show system internal kiv application 7", {{"apps/7/opcodes", "1810 kping\n"}},
     "1810 kping\n", 0},
    {"show system internal kiv buffers summary", {},
     "kiv_cli_show_buffers_summary_req: Unexpected function call \n", 0},
};
// clang-format on

TEST(KivshRuns, DisplaysPrintWhatTheTreeHolds) {
    for (const run_case &c : display_cases) {
        // A fresh root for each case keeps one case's files from answering the next. With a shared
        // root, the mem/stats of the first case would still be there for the second, which expects
        // the error text and status 1.
        kiv_test::temp_root root;
        root.make_dir("/proc/orvo/sw/kiv"); // a device, whatever its tree lacks
        for (const tree_file &f : c.files) {
            root.write_tree(f.rel, f.text);
        }
        kiv_test::kivsh_result r = run_kivsh({"--root", root.dir(), "-c", c.line});
        EXPECT_EQ(r.out, c.out) << c.line << "\n" << describe(r);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << describe(r);
    }
}

// A kshow stand-in that lists three lines, so that the SAP listing prints its own
// header first and then what the program prints.
void install_lister(const kiv_test::temp_root &root) {
    root.write("/orvo/bin/kshow", "#!/bin/sh\nprintf 'alpha 1\\nbeta 2\\ngamma 3\\n'\n", 0755);
}

TEST(KivshRuns, FiltersApplyToTheHandlerAndItsProgramInOrder) {
    struct filter_case {
        const char *filters;
        const char *out;
    };
    // The first case gives the unfiltered text: one header and three listed lines, hence the count
    // of 4. In the chain, begin drops the header and leaves three lines, exclude leaves two, and
    // count prints 2. The quotes keep the "|" of "^(sup|gamma)" and the blank of "a 1" inside the
    // pattern; the header survives the former because it starts with "sup".
    const filter_case cases[] = {
        {"", "sup\tsap\tpid\tdesc\nalpha 1\nbeta 2\ngamma 3\n"},
        {"| exclude beta", "sup\tsap\tpid\tdesc\nalpha 1\ngamma 3\n"},
        {"| include \"^(sup|gamma)\"", "sup\tsap\tpid\tdesc\ngamma 3\n"},
        {"| begin beta", "beta 2\ngamma 3\n"},
        {"| count", "4\n"},
        {"| begin alpha | exclude gamma | count", "2\n"},
        {"| inc \"a 1\"", "alpha 1\n"},
    };
    kiv_test::temp_root root;
    install_lister(root);
    for (const filter_case &c : cases) {
        std::string line = std::string("show system internal kiv sup saps ") + c.filters;
        kiv_test::kivsh_result r = run_kivsh({"--root", root.dir(), "-c", line});
        EXPECT_EQ(r.out, c.out) << line << "\n" << describe(r);
        EXPECT_EQ(r.status, 0) << line << "\n" << describe(r);
    }
}

// Both files are seeded first, so the test shows values being replaced and not just created. The
// two debug lines work on one mask: 0x00000001 gains 0x80 from the first and loses 0x01 to the
// second, which leaves 0x00000080. A handler that overwrote the mask instead of updating it could
// not pass both steps.
TEST(KivshRuns, SettingsReachTheTreeThroughTheirHandlers) {
    kiv_test::temp_root root;
    root.write_tree("sup/conf/collect_interval", "60\n");
    root.write_tree("sup/conf/trace", "0x00000001\n");
    kiv_test::kivsh_result r = run_kivsh(
        {"--root", root.dir()}, "kiv collect interval 30\ndebug kiv send\nno debug kiv error\n");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(root.read(kiv_test::temp_root::tree("sup/conf/collect_interval")), "30\n");
    // No line end is expected here, unlike the interval above, although the seeded text had one:
    // the new value replaces the whole content of the file.
    EXPECT_EQ(root.read(kiv_test::temp_root::tree("sup/conf/trace")), "0x00000080");
}

TEST(KivshRuns, ExitStatusFollowsTheHandlersStatus) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "ok\n");
    struct status_case {
        const char *script;
        int status;
    };
    // The root holds mem/stats alone, so the buffers and sequence-numbers displays fail for want
    // of their files. In the second case the failure comes last; a failure followed by a success
    // is covered by the next test.
    const status_case cases[] = {
        {"show system internal kiv memory\n", 0},
        {"show system internal kiv memory\nshow system internal kiv buffers\n", 1},
        {"show system internal kiv sync sequence-numbers\n", 1}, // its file is missing
        {"show system internal kiv memory\n# a comment\n", 0},
    };
    for (const status_case &c : cases) {
        kiv_test::kivsh_result r = run_kivsh({"--root", root.dir()}, c.script);
        EXPECT_EQ(r.status, c.status) << c.script << "\n" << describe(r);
    }
    // The same failure must give the same status when the command comes from -c instead of from
    // standard input.
    EXPECT_EQ(run_kivsh({"--root", root.dir(), "-c", "show system internal kiv buffers"}).status,
              1);
}

TEST(KivshRuns, SeveralCommandsRunInOrderAsAScriptWould) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "free 2\n");
    root.write_tree("sup/state/current", "up\n");
    struct commands_case {
        std::vector<const char *> commands;
        const char *out;
        int status;
    };
    // Status and output are checked apart: in the second case the last command succeeds, yet the
    // status stays 1. A line that the grammar refuses adds nothing to standard output but also
    // makes the run fail. After "exit" the third command is not run, so "free 2" appears once, and
    // the status is 0.
    const commands_case cases[] = {
        {{"show system internal kiv memory", "show system internal kiv sup state current"},
         "free 2\nup\n",
         0},
        // A failing command does not stop the ones after it, but the run fails.
        {{"show system internal kiv lc state current", "show system internal kiv memory"},
         "error fetching kiv state current information\nfree 2\n",
         1},
        {{"show system internal kiv bogus", "show system internal kiv memory"}, "free 2\n", 1},
        {{"show system internal kiv memory", "exit", "show system internal kiv memory"},
         "free 2\n",
         0},
    };
    // Each command gets its own -c, so a case with two commands becomes --root DIR -c FIRST -c
    // SECOND.
    for (const commands_case &c : cases) {
        std::vector<std::string> args{"--root", root.dir()};
        for (const char *command : c.commands) {
            args.insert(args.end(), {"-c", command});
        }
        kiv_test::kivsh_result r = run_kivsh(args);
        EXPECT_EQ(r.out, c.out) << c.commands.front() << "\n" << describe(r);
        EXPECT_EQ(r.status, c.status) << c.commands.front() << "\n" << describe(r);
    }
}

// A script in a file, run with its output to a file of its own or to one shared with
// standard error: each file holds what a script through a pipe prints, in the order of
// its lines, a program's output included.
TEST(KivshRuns, AScriptFromAFilePrintsInTheOrderOfItsLines) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "free 2\n");
    root.write_tree("sup/state/current", "up\n");
    install_lister(root);
    const std::string script = "show system internal kiv memory\n"
                               "show system internal kiv bogus\n"
                               "show system internal kiv sup saps\n"
                               "show system internal kiv sup state current\n"
                               "show system internal kiv memory | count\n"
                               "show system internal kiv memory\n";
    // The script's lines in order, without the refused second one: the memory text, the listing
    // with its header, the state, the count of the one line in mem/stats, and the memory text
    // again.
    const std::string out =
        "free 2\nsup\tsap\tpid\tdesc\nalpha 1\nbeta 2\ngamma 3\nup\n1\nfree 2\n";
    // The refused line is echoed under its number in the script. The caret stands under the "b" of
    // "bogus", after the 25 characters of "show system internal kiv ".
    const std::string err = "% line 2:\nshow system internal kiv bogus\n"
                            "                         ^\n% Invalid input detected at '^' marker.\n";
    kiv_test::kivsh_result piped = run_kivsh({"--root", root.dir()}, script);
    EXPECT_EQ(piped.out, out) << describe(piped);
    EXPECT_EQ(piped.err, err) << describe(piped);

    const std::string dir = root.host("/tmp");
    std::filesystem::create_directories(dir);
    { std::ofstream(dir + "/script") << script; }
    // The paths go into a shell command without quotes, so they must hold no blanks or shell
    // characters. Each run's ">" empties the out file first, so the second run does not append to
    // the first.
    const std::string run = std::string(KIVSH_PATH) + " --root " + root.dir() + " < " + dir +
                            "/script > " + dir + "/out";
    // The file is opened anew at each call, so the same name gives the text of the latest run.
    auto read = [&](const char *name) {
        std::ifstream in(dir + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // std::system returns a wait status, not the plain exit status, so the check asks just for a
    // failure, which the refused second line causes.
    EXPECT_NE(std::system((run + " 2> " + dir + "/err").c_str()), 0);
    EXPECT_EQ(read("out"), out);
    EXPECT_EQ(read("err"), err);
    // This redirection follows "> out" in the command, so standard error joins standard output in
    // that file.
    EXPECT_NE(std::system((run + " 2>&1").c_str()), 0);
    EXPECT_EQ(read("out"), "free 2\n" + err + out.substr(std::string("free 2\n").size()));
}

TEST(KivshRuns, CtrlCStopsAScriptWithStatus130) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "free 2\n");
    // The echo shows that the program has started, and the sleep keeps it running long enough to
    // be interrupted. With exec the sleep takes over the shell's process, so no child is left
    // behind when that process is stopped.
    root.write("/orvo/bin/kping", "#!/bin/sh\necho kping running\nexec sleep 30\n", 0755);
    struct interrupt_case {
        std::vector<std::string> args;
        std::string input;
    };
    const interrupt_case cases[] = {
        {{"--root", root.dir()}, "kping count 0\nshow system internal kiv memory\n"},
        {{"--root", root.dir(), "-c", "kping count 0", "-c", "show system internal kiv memory"},
         ""},
        {{"--root", root.dir(), "--call", "kiv_cli_run_kping", "142#0"}, ""},
    };
    // Status 130 is the shell convention of 128 plus 2, the number of SIGINT. In the first two
    // cases a memory display follows; had it run, "free 2" would be in the output.
    for (const interrupt_case &c : cases) {
        kiv_test::kivsh_call call{c.args, c.input, {}, "kping running"};
        kiv_test::kivsh_result r = kiv_test::run_kivsh_call(call);
        EXPECT_EQ(r.status, 130) << describe(r);
        EXPECT_EQ(r.out, "kping running\n") << "the line after the interrupted one ran\n"
                                            << describe(r);
    }
}

// The root holds a state file for sup alone. Tokens 22 and 8 print it, while 23 in place of 22
// gives the same error text and status as "lc state current" does above.
TEST(KivshRuns, CallRunsAHandlerWithLiteralTokens) {
    kiv_test::temp_root root;
    root.write_tree("sup/state/current", "up\n");
    kiv_test::kivsh_result r =
        run_kivsh({"--root", root.dir(), "--call", "kiv_cli_show_state", "22", "8"});
    EXPECT_EQ(r.out, "up\n") << describe(r);
    EXPECT_EQ(r.status, 0);
    r = run_kivsh({"--root", root.dir(), "--call", "kiv_cli_show_state", "23", "8"});
    EXPECT_EQ(r.out, "error fetching kiv state current information\n") << describe(r);
    EXPECT_EQ(r.status, 1);
}

// Returns the whole content, or an empty string when the file cannot be opened, so callers must
// check for emptiness where a missing file matters.
std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The version that the packages, the library's file name and the CMake package carry.
TEST(KivshRuns, VersionIsTheProjectVersion) {
    kiv_test::kivsh_result r = run_kivsh({"--version"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "kivsh " KIV_PROJECT_VERSION "\n") << describe(r);
}

TEST(KivshRoot, TheDefaultDeviceIsMadeOnFirstUseAndRenewedByReset) {
    kiv_test::temp_root home;
    // None of these runs names a root, so the state folder is moved into the temporary home to
    // keep the test away from the user's own device.
    kiv_test::env_list env{{"XDG_STATE_HOME", home.dir() + "/state"}, {"KIV_SYSROOT", ""}};
    std::string device = home.dir() + "/state/kivsh/device";
    // The buddy listing shows the pool as it was made; the counters of mem/stats move
    // with the device's traffic from one second to the next.
    std::string buddy = device + "/proc/orvo/sw/kiv/mem/buddy";
    const std::string path_line = "path = /proc/orvo/sw/kiv\n";

    kiv_test::kivsh_result first =
        run_kivsh({"-c", "show system internal kiv memory buddy"}, "", env);
    EXPECT_EQ(first.status, 0) << describe(first);
    std::string made = file_text(buddy);
    ASSERT_FALSE(made.empty()) << "no device at " << device;
    EXPECT_EQ(first.out, path_line + made);

    // The edit tells a reused device from a renewed one: a plain second run must show "changed",
    // and the run with --reset must bring back the text saved in made.
    std::ofstream(buddy) << "changed\n";
    EXPECT_EQ(run_kivsh({"-c", "show system internal kiv memory buddy"}, "", env).out,
              path_line + "changed\n");
    kiv_test::kivsh_result reset =
        run_kivsh({"--reset", "-c", "show system internal kiv memory buddy"}, "", env);
    EXPECT_EQ(reset.out, path_line + made) << describe(reset);
}

TEST(KivshRoot, ResetLeavesANamedRootAlone) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "mine\n");
    kiv_test::kivsh_result r =
        run_kivsh({"--root", root.dir(), "--reset", "-c", "show system internal kiv memory"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(root.read(kiv_test::temp_root::tree("mem/stats")), "mine\n");
}

TEST(KivshRoot, ARootTheLibraryWouldRefuseIsRefusedAtStart) {
    kiv_test::temp_root root;
    std::string odd = root.dir() + "/with space";
    root.make_dir("/with space");
    kiv_test::kivsh_result r = run_kivsh({"--root", odd, "-c", "show system internal kiv memory"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("may hold only"), std::string::npos) << describe(r);
}

// The order in which a directory is walked is unspecified, so the paths are sorted to make two
// listings comparable. Contents and modes are not part of the result.
std::vector<std::string> entries_under(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(KivshRoot, ARefusedNewRootIsRefusedBeforeAnythingIsMade) {
    kiv_test::temp_root base;
    const std::vector<std::string> before = entries_under(base.dir());
    // The second name has its odd character in a parent folder that does not exist either, so the
    // refusal must also come before any parent is made.
    for (const char *name : {"/dir with blank", "/semi;colon/dev"}) {
        std::string wanted = base.dir() + name;
        kiv_test::kivsh_result r =
            run_kivsh({"--root", wanted, "-c", "show system internal kiv memory"});
        EXPECT_EQ(r.status, 2) << name << "\n" << describe(r);
        EXPECT_NE(r.err.find("may hold only"), std::string::npos) << describe(r);
        EXPECT_EQ(entries_under(base.dir()), before) << name << ": something was made";
    }
}

TEST(KivshRoot, ANewRootLeavesTheFolderAroundItAsItWas) {
    kiv_test::temp_root base;
    base.make_dir("/shared");
    std::string shared = base.dir() + "/shared";
    // The mode is set with chmod because a mode given at creation is cut by the umask. 01777 is
    // that of a shared folder such as /tmp, sticky bit included.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    kiv_test::kivsh_result r =
        run_kivsh({"--root", shared + "/dev", "-c", "show system internal kiv memory"});
    EXPECT_EQ(r.status, 0) << describe(r);
    struct stat st {};
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the sticky bit, which a check of 0777 would
    // miss.
    EXPECT_EQ(st.st_mode & 07777, 01777u) << "the folder around the new root changed its mode";
}

// "show version": kivsh's version, then each device library that it loaded, with the
// version in its file name, its SONAME and the file.
TEST(KivshRuns, ShowVersionNamesKivshAndTheLibrariesItLoaded) {
    kiv_test::temp_root root;
    kiv_test::kivsh_result r =
        kiv_test::run_kivsh({"--root", root.host("/device"), "-c", "show version"});
    EXPECT_EQ(r.status, 0) << kiv_test::describe(r);
    const std::string version = KIV_PROJECT_VERSION;
    EXPECT_EQ(r.out.rfind("kivsh " + version + "\n", 0), 0U) << r.out;
    // Each text ends with the "/" of an absolute path; the rest of the path depends on where the
    // library lies. The "\n" put before it in the search ties the entry to the start of a line.
    for (const std::string &library :
         {"handler library " + version + ", SONAME libcli-kiv.so.1: /",
          "client library (simulator) " + version + ", SONAME libkiv.so.1: /"}) {
        EXPECT_NE(r.out.find("\n" + library), std::string::npos) << library << "\n" << r.out;
    }
}

} // namespace
