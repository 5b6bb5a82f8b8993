// SPDX-License-Identifier: Apache-2.0
// The tunable commands and their conf/ helpers, run through the real shell against
// files in a fresh root.
#include "support/kiv_test.h"
#include "tune/write_watch.h"

#include <kiv/tokens.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace kiv_test {
namespace {

// Presence of this directory under the root is the difference the gated tests turn on: the first
// one leaves it out and expects a refusal, the others create it so that the handler gets as far as
// the file.
const std::string debug_dir = "/debug-plugin/lc/orvo/bin";

// Returns the path as seen from inside the root, which is what the temp_root calls take. A direct
// system call such as unlink, or a write_watch, needs the result passed through root.host() first.
std::string sup_conf(const std::string &name) {
    return temp_root::tree("sup/conf/" + name);
}

// A root on a debug image with the supervisor's gated tunables in place.
void debug_image(const temp_root &root) {
    // The two files start at 7 because no test built on this helper writes a 7, so a file that
    // still reads 7 was not touched.
    root.make_dir(debug_dir);
    root.write(sup_conf("l_watermark"), "7\n");
    root.write(sup_conf("qlimit"), "7\n");
}

// The order is significant. collect_case::after is matched to it by index, the starting values 11
// to 15 are dealt out along it, and old_values_printed follows it line by line. Reordering or
// extending the list means changing those with it.
const char *const collect_files[] = {"collect_threshold_sys", "collect_threshold_sap",
                                     "collect_interval", "collect_top_sap_count", "collect_enable"};

// Every collection file holds a value of its own, so that each write shows.
void collect_files_with_old_values(const temp_root &root) {
    // The files get 11, 12, 13, 14 and 15 in list order. None of these is a value that the
    // collection cases write, so an old value in a result means that its file was left alone.
    int old = 11;
    for (const char *file : collect_files) {
        root.write(sup_conf(file), std::to_string(old++) + "\n");
    }
}

// Takes a snapshot of the five files. A missing file is recorded as "(absent)" instead of being
// read, and since that text has no newline it cannot equal a written value such as "5\n".
std::map<std::string, std::string> collect_contents(const temp_root &root) {
    std::map<std::string, std::string> contents;
    for (const char *file : collect_files) {
        contents[file] = root.exists(sup_conf(file)) ? root.read(sup_conf(file)) : "(absent)";
    }
    return contents;
}

// Both sides of a comparison go through here. A std::map iterates in key order, so the two texts
// line up however the maps were filled, and a mismatch is shown as readable name=value lines.
std::string to_text(const std::map<std::string, std::string> &contents) {
    std::string text;
    for (const auto &[file, content] : contents) {
        text.append(file).append("=").append(content);
    }
    return text;
}

// What the command prints for the values set by collect_files_with_old_values: the file name
// without its collect_ prefix, a colon, a blank and a line end, then the file's content. The blank
// before the line end is part of the expected output.
const std::string old_values_printed = "threshold_sys: \n11\n"
                                       "threshold_sap: \n12\n"
                                       "interval: \n13\n"
                                       "top_sap_count: \n14\n"
                                       "enable: \n15\n";

// Child setup: a shell that runs a stray command would leave its file here.
void work_in(const temp_root &root) {
    // If chdir failed and the child went on, a stray command would leave its file in some other
    // directory and the checks on the root would pass without having tested anything. Aborting
    // prevents that.
    if (::chdir(root.dir().c_str()) != 0) {
        std::abort();
    }
}

// Each name is followed by a blank, the last one included, so {"a", "b"} gives "a b ". The result
// is compared directly with write_watch::written(), so the two formats must stay the same.
std::string joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) {
        text += name + " ";
    }
    return text;
}

// --- Commands offered only on debug images ---------------------------------------

struct gated_case {
    const char *name;
    handler_fn handler;
    // The bare name under sup/conf. It also serves as the key for the expected error line in the
    // missing-file test.
    const char *file;
};

const gated_case gated_cases[] = {
    {"low watermark", kiv_cli_low_wm_set, "l_watermark"},
    {"queue limit", kiv_qlimit_set, "qlimit"},
};

TEST(GatedTunables, WithoutTheDebugDirectoryTheCommandIsNotAvailableAndFails) {
    for (const gated_case &c : gated_cases) {
        temp_root root;
        // The tunable exists and a value is supplied, so the absent debug directory is the one
        // thing left that can cause the refusal.
        root.write(sup_conf(c.file), "7\n");
        test_ctx ctx;
        ctx.number(KIV_TOK_DEBUG_SYSCALL, 42);
        run_result result = call(c.handler, ctx);
        EXPECT_EQ(result.out, "this command is not available\n") << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(root.read(sup_conf(c.file)), "7\n") << c.name;
    }
}

TEST(GatedTunables, MissingFilePrintsTheCommandsLineAndWritesNothing) {
    // The lines are compared byte for byte, including the spelling and the blank before the second
    // line end. A new entry in gated_cases needs a line here too, because lines.at() throws for an
    // unknown file.
    const std::map<std::string, std::string> lines = {
        {"l_watermark", "error fetching/seting kiv low_wm\n"},
        {"qlimit", "error setting KIV qlimit \n"},
    };
    for (const gated_case &c : gated_cases) {
        temp_root root;
        root.make_dir(debug_dir);
        // With the directory in place, a shell redirection would be able to create the file. The
        // later check that it still does not exist therefore shows that the handler looks for the
        // file before it runs any echo.
        root.make_dir(temp_root::tree("sup/conf"));
        const std::string lc_copy = temp_root::tree(std::string("lc/conf/") + c.file);
        root.write(lc_copy, "7\n"); // the line card's file is never the fallback
        test_ctx ctx;
        ctx.number(KIV_TOK_DEBUG_SYSCALL, 42);
        run_result result = call(c.handler, ctx);
        EXPECT_EQ(result.out, lines.at(c.file)) << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_FALSE(root.exists(sup_conf(c.file))) << c.name;
        EXPECT_EQ(root.read(lc_copy), "7\n") << c.name;
    }
}

TEST(GatedTunables, FailedShellWriteIsAFailure) {
    for (const gated_case &c : gated_cases) {
        temp_root root;
        root.make_dir(debug_dir);
        // A directory at the file's path passes a test for existence, but the shell cannot open it
        // for writing. This reaches the failure after the handler's own checks, where the status
        // has to come from the shell and standard output stays empty.
        root.make_dir(sup_conf(c.file)); // exists, but echo cannot write into it
        test_ctx ctx;
        ctx.number(KIV_TOK_DEBUG_SYSCALL, 42);
        run_result result = call(c.handler, ctx);
        EXPECT_EQ(result.status, 1) << c.name << "\n" << describe(result);
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_NE(result.err, "") << c.name << ": the shell's own message";
    }
}

TEST(LowWatermark, WritesTheFirstTokensNumberWithItsSign) {
    struct value_case {
        int32_t value;
        const char *written;
    };
    // The two extremes pin the full signed 32-bit range: INT_MIN must come out as -2147483648,
    // which a conversion through an unsigned type would turn into 2147483648.
    const value_case cases[] = {
        {25, "25\n"},
        {-5, "-5\n"},
        {0, "0\n"},
        {INT_MIN, "-2147483648\n"},
        {INT_MAX, "2147483647\n"},
    };
    for (const value_case &c : cases) {
        temp_root root;
        debug_image(root);
        test_ctx ctx;
        ctx.number(KIV_TOK_DEBUG_SYSCALL, c.value)
            .number(KIV_TOK_DEBUG_ALL, 99); // only the first token counts
        run_result result = call(kiv_cli_low_wm_set, ctx);
        EXPECT_EQ(root.read(sup_conf("l_watermark")), c.written) << describe(result);
        EXPECT_EQ(result.status, 0) << c.value;
        EXPECT_EQ(result.out, "") << c.value;
    }
}

TEST(LowWatermark, WithoutAValueWritesNothingAndFails) {
    // Each row pairs a description with a function that fills the context. In the last two rows a
    // second token carries a usable 5. The handler must not move on to it when the first token has
    // no number or is null, so the file keeps its 7.
    const std::pair<const char *, std::function<void(test_ctx &)>> cases[] = {
        {"no token", [](test_ctx &) {}},
        {"first token carries no number",
         [](test_ctx &ctx) { ctx.no_value(KIV_TOK_DEBUG_SYSCALL).number(KIV_TOK_DEBUG_ALL, 5); }},
        {"first token pointer null",
         [](test_ctx &ctx) { ctx.null_token().number(KIV_TOK_DEBUG_ALL, 5); }},
    };
    for (const auto &[what, build] : cases) {
        temp_root root;
        debug_image(root);
        test_ctx ctx;
        build(ctx);
        run_result result = call(kiv_cli_low_wm_set, ctx);
        EXPECT_EQ(result.out, "error setting kiv low_wm: no value given\n") << what;
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_EQ(root.read(sup_conf("l_watermark")), "7\n") << what;
    }
}

TEST(QueueLimit, WritesOneOrZeroForTheNoForm) {
    // Any nonzero negation selects the no form and writes 0. The value 0x100 has a low byte of
    // zero, so code that narrowed the field to eight bits would see 0 and wrongly write 1.
    const std::pair<uint32_t, const char *> cases[] = {{0, "1\n"}, {1, "0\n"}, {0x100, "0\n"}};
    for (const auto &[negation, written] : cases) {
        temp_root root;
        debug_image(root);
        test_ctx ctx;
        ctx.negated(negation);
        run_result result = call(kiv_qlimit_set, ctx);
        EXPECT_EQ(root.read(sup_conf("qlimit")), written) << "negation " << negation;
        EXPECT_EQ(result.status, 0) << describe(result);
        EXPECT_EQ(result.out, "");
    }
}

TEST(QueueLimit, NullContextSwitchesTheLimitOn) {
    temp_root root;
    debug_image(root);
    // A null context counts as the plain form, with the same result as negation 0 above. It goes
    // through run_captured because the handler is called directly with nullptr instead of with a
    // test_ctx.
    run_result result = run_captured([] { return kiv_qlimit_set(nullptr); });
    EXPECT_EQ(root.read(sup_conf("qlimit")), "1\n");
    EXPECT_EQ(result.status, 0);
}

// --- The collection command --------------------------------------------------------

TEST(CollectSettings, WithoutTokensPrintsTheFiveLabelledSettings) {
    temp_root root;
    collect_files_with_old_values(root);
    run_result result = call(kiv_cli_collect_func);
    EXPECT_EQ(result.out, old_values_printed) << describe(result);
    EXPECT_EQ(result.status, 0);
}

TEST(CollectSettings, MissingFileShowsTheErrorLineInItsPlaceAndFails) {
    temp_root root;
    // The files are filled first and the third one is then removed. The two settings after it must
    // still be printed, so one missing file costs its own entry and the status but does not end
    // the display.
    collect_files_with_old_values(root);
    ::unlink(root.host(sup_conf("collect_interval")).c_str());
    run_result result = call(kiv_cli_collect_func);
    EXPECT_EQ(result.out, "threshold_sys: \n11\n"
                          "threshold_sap: \n12\n"
                          "error fetching/seting kiv conf/collect_interval\n"
                          "top_sap_count: \n14\n"
                          "enable: \n15\n");
    EXPECT_EQ(result.status, 1);
}

struct collect_case {
    const char *what;
    std::function<void(test_ctx &)> tokens;
    // Matched by index to collect_files, so a row holds exactly five entries, each with its line
    // end.
    std::vector<std::string> after; // the five files, in table order
    // Expected standard output: empty when the tokens lead to writing, old_values_printed when
    // they lead to the display. No row expects a write and a display together.
    std::string printed;
};

// The rows describe a command that takes in the whole token list before it acts. If a setting
// still counts at the end it writes, otherwise it prints. KIV_TOK_SETTINGS_SHOW, called forget in
// the rows, cancels the fact that something was set but keeps the values. An interval of 0 counts
// as a setting, so nothing is printed, yet its file is not written either. Tokens the command does
// not know, null tokens and number tokens without a number count for nothing, so a list of only
// those ends in the display.
TEST(CollectSettings, TokensDecideWhatIsWrittenOrPrinted) {
    // The starting contents from collect_files_with_old_values, for rows in which no file may
    // change.
    const std::vector<std::string> untouched = {"11\n", "12\n", "13\n", "14\n", "15\n"};
    const collect_case cases[] = {
        {"defaults",
         [](test_ctx &c) { c.keyword(KIV_TOK_COLLECT_DEFAULT); },
         {"80\n", "10\n", "60\n", "5\n", "1\n"},
         ""},
        {"defaults then disable",
         [](test_ctx &c) { c.keyword(KIV_TOK_COLLECT_DEFAULT).keyword(KIV_TOK_COLLECT_DISABLE); },
         {"80\n", "10\n", "60\n", "5\n", "0\n"},
         ""},
        {"each number",
         [](test_ctx &c) {
             // No enable or disable token is given, so collect_enable keeps its 15 while the other
             // four files change.
             c.number(KIV_TOK_COLLECT_THRESHOLD_SYS, 90)
                 .number(KIV_TOK_COLLECT_THRESHOLD_SAP, 20)
                 .number(KIV_TOK_COLLECT_INTERVAL, 30)
                 .number(KIV_TOK_COLLECT_TOP_SAP_COUNT, 4);
         },
         {"90\n", "20\n", "30\n", "4\n", "15\n"},
         ""},
        {"a later token overrides",
         [](test_ctx &c) {
             // The last token for a setting wins: 90 is replaced by -3, and enable by disable,
             // which leaves 0. The negative number is written with its sign, and the three
             // settings not named keep 12, 13 and 14.
             c.number(KIV_TOK_COLLECT_THRESHOLD_SYS, 90)
                 .keyword(KIV_TOK_COLLECT_ENABLE)
                 .number(KIV_TOK_COLLECT_THRESHOLD_SYS, -3)
                 .keyword(KIV_TOK_COLLECT_DISABLE);
         },
         {"-3\n", "12\n", "13\n", "14\n", "0\n"},
         ""},
        {"enable alone",
         [](test_ctx &c) { c.keyword(KIV_TOK_COLLECT_ENABLE); },
         {"11\n", "12\n", "13\n", "14\n", "1\n"},
         ""},
        {"interval 0 counts but writes nothing",
         [](test_ctx &c) { c.number(KIV_TOK_COLLECT_INTERVAL, 0); }, untouched, ""},
        {"a setting then forget prints",
         [](test_ctx &c) {
             // The 90 has been taken in when the show token arrives, but nothing is set after it,
             // so the command prints the old 11 and leaves the file alone.
             c.number(KIV_TOK_COLLECT_THRESHOLD_SYS, 90).keyword(KIV_TOK_SETTINGS_SHOW);
         },
         untouched, old_values_printed},
        {"defaults then forget prints",
         [](test_ctx &c) { c.keyword(KIV_TOK_COLLECT_DEFAULT).keyword(KIV_TOK_SETTINGS_SHOW); },
         untouched, old_values_printed},
        {"forget then a setting writes it",
         [](test_ctx &c) {
             // The show token cancels only what came before it. The 7 that follows counts as a new
             // setting, so the command writes and prints nothing.
             c.keyword(KIV_TOK_SETTINGS_SHOW).number(KIV_TOK_COLLECT_THRESHOLD_SAP, 7);
         },
         {"11\n", "7\n", "13\n", "14\n", "15\n"},
         ""},
        {"values taken before forget stay",
         [](test_ctx &c) {
             // Traced: 90 is stored and counts, the show token cancels the count but leaves the 90
             // stored, then 7 makes the command write again. Both values reach their files, so the
             // 90 reappears although it had been cancelled.
             c.number(KIV_TOK_COLLECT_THRESHOLD_SYS, 90)
                 .keyword(KIV_TOK_SETTINGS_SHOW)
                 .number(KIV_TOK_COLLECT_THRESHOLD_SAP, 7);
         },
         {"90\n", "7\n", "13\n", "14\n", "15\n"},
         ""},
        {"token 155 alone prints", [](test_ctx &c) { c.number(155, 3); }, untouched,
         old_values_printed},
        {"unknown and null tokens print",
         [](test_ctx &c) { c.keyword(161).keyword(KIV_TOK_WM_DEFAULT).null_token().keyword(0); },
         untouched, old_values_printed},
        {"a number token without its number prints",
         [](test_ctx &c) { c.no_value(KIV_TOK_COLLECT_THRESHOLD_SYS); }, untouched,
         old_values_printed},
    };
    // A fresh root and refilled files for each row, so a value written by one row cannot satisfy
    // the next.
    for (const collect_case &c : cases) {
        temp_root root;
        collect_files_with_old_values(root);
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_collect_func, ctx);
        std::map<std::string, std::string> expected;
        // Turns the row's list into the same name-to-content map that collect_contents builds. A
        // row with fewer than five entries fails the comparison, because the actual side lists
        // five files.
        for (std::size_t i = 0; i < c.after.size(); ++i) {
            expected[collect_files[i]] = c.after[i];
        }
        EXPECT_EQ(to_text(collect_contents(root)), to_text(expected)) << c.what;
        EXPECT_EQ(result.out, c.printed) << c.what;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_EQ(result.status, 0) << c.what;
    }
}

TEST(CollectSettings, WritesInTheFixedOrderWhateverTheTokenOrder) {
    const std::pair<std::function<void(test_ctx &)>, std::vector<std::string>> cases[] = {
        {[](test_ctx &c) { c.keyword(KIV_TOK_COLLECT_DEFAULT); },
         {"collect_threshold_sys", "collect_threshold_sap", "collect_interval",
          "collect_top_sap_count", "collect_enable"}},
        {[](test_ctx &c) {
             // The tokens come in the reverse of the expected order: disable, top count, system
             // threshold. The writes must still follow the order of collect_files, with files that
             // have no token left out.
             c.keyword(KIV_TOK_COLLECT_DISABLE)
                 .number(KIV_TOK_COLLECT_TOP_SAP_COUNT, 3)
                 .number(KIV_TOK_COLLECT_THRESHOLD_SYS, 2);
         },
         {"collect_threshold_sys", "collect_top_sap_count", "collect_enable"}},
    };
    for (const auto &[tokens, order] : cases) {
        temp_root root;
        collect_files_with_old_values(root);
        // Created after the files are filled and before the command runs. Were it created earlier,
        // the setup's own writes would be reported ahead of the command's.
        write_watch watch({root.host(temp_root::tree("sup/conf"))});
        test_ctx ctx;
        tokens(ctx);
        run_result result = call(kiv_cli_collect_func, ctx);
        EXPECT_EQ(watch.written(), joined(order)) << describe(result);
    }
}

TEST(CollectSettings, AFailedWriteFailsTheCommandAndTheLaterWritesStillHappen) {
    temp_root root;
    collect_files_with_old_values(root);
    ::unlink(root.host(sup_conf("collect_interval")).c_str());
    test_ctx ctx;
    // The defaults give a value to each of the five files, and the missing one is third. The 5 and
    // the 1 found in the last two show that the command carried on past the failure, while the
    // status still reports it.
    ctx.keyword(KIV_TOK_COLLECT_DEFAULT);
    run_result result = call(kiv_cli_collect_func, ctx);
    EXPECT_EQ(result.out, "error fetching/seting kiv conf/collect_interval\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(root.read(sup_conf("collect_top_sap_count")), "5\n");
    EXPECT_EQ(root.read(sup_conf("collect_enable")), "1\n");
    EXPECT_FALSE(root.exists(sup_conf("collect_interval")));
}

// --- The conf/ helpers -------------------------------------------------------------

TEST(ConfHelpers, SetValueWritesTheSelectedNodesFile) {
    struct node_case {
        // As the rows show, 1 picks the supervisor and 2 the line card. 4 takes the supervisor's
        // file if there is one and otherwise the line card's, and 0 uses the conf directory
        // directly under the tree, with no node in the path.
        uint32_t sel;
        std::vector<const char *> present; // node directories holding the file
        const char *written;               // the one file that must change
    };
    const node_case cases[] = {
        {1, {"sup", "lc"}, "sup"},
        {2, {"sup", "lc"}, "lc"},
        {4, {"sup", "lc"}, "sup"},
        {4, {"lc"}, "lc"},
        {0, {""}, ""},
    };
    for (const node_case &c : cases) {
        temp_root root;
        for (const char *node : c.present) {
            // For the empty node, *node is the terminating zero, so no slash is added and the path
            // is conf/watermark_enable. For "lc" it becomes lc/conf/watermark_enable.
            root.write_tree(std::string(node) + (*node ? "/" : "") + "conf/watermark_enable",
                            "9\n");
        }
        run_result result =
            run_captured([&] { return kiv_cli_set_value(c.sel, "watermark_enable", 1); });
        EXPECT_EQ(result.status, 0) << "selector " << c.sel << "\n" << describe(result);
        for (const char *node : c.present) {
            std::string file = std::string(node) + (*node ? "/" : "") + "conf/watermark_enable";
            // Exactly one file may change. With selector 2, for example, lc must read 1 and sup
            // must still read 9. The node is made a std::string so that the names are compared by
            // content and not by pointer.
            EXPECT_EQ(root.read(temp_root::tree(file)),
                      std::string(node) == c.written ? "1\n" : "9\n")
                << "selector " << c.sel << ", " << file;
        }
    }
}

TEST(ConfHelpers, PrintProcEntryPrintsTheLabelLineAndTheFile) {
    temp_root root;
    // Only the line card holds the file, so the printed 1 also shows that selector 2 was followed.
    root.write_tree("lc/conf/watermark_enable", "1\n");
    run_result result =
        run_captured([] { return kiv_cli_print_proc_entry(2, "enable", "watermark_enable"); });
    EXPECT_EQ(result.out, "enable: \n1\n");
    EXPECT_EQ(result.status, 0);
}

TEST(ConfHelpers, CollectHelpersUseTheSupervisor) {
    temp_root root;
    root.write_tree("sup/conf/collect_enable", "0\n");
    root.write_tree("lc/conf/collect_enable", "0\n");
    // The order matters from here on: the print below expects the 1 written by this call. The line
    // card's copy stays at 0, so a print from the wrong node would show 0 instead.
    EXPECT_EQ(run_captured([] { return kiv_cli_collect_set("collect_enable", 1); }).status, 0);
    EXPECT_EQ(root.read(temp_root::tree("sup/conf/collect_enable")), "1\n");
    EXPECT_EQ(root.read(temp_root::tree("lc/conf/collect_enable")), "0\n");
    run_result shown =
        run_captured([] { return kiv_cli_collect_print("enable", "collect_enable"); });
    EXPECT_EQ(shown.out, "enable: \n1\n");
    EXPECT_EQ(shown.status, 0);
}

TEST(ConfHelpers, CollectHelpersNeverFallBackToTheLineCard) {
    temp_root root;
    // The same layout makes selector 4 use the line card in the test above. The collect helpers
    // must refuse instead, both for setting and for printing, and leave this 0 as it is.
    root.write_tree("lc/conf/collect_enable", "0\n");
    run_result set = run_captured([] { return kiv_cli_collect_set("collect_enable", 1); });
    EXPECT_EQ(set.out, "error fetching/seting kiv conf/collect_enable\n") << describe(set);
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(root.read(temp_root::tree("lc/conf/collect_enable")), "0\n");
    run_result shown =
        run_captured([] { return kiv_cli_collect_print("enable", "collect_enable"); });
    EXPECT_EQ(shown.out, "error fetching/seting kiv conf/collect_enable\n") << describe(shown);
    EXPECT_EQ(shown.status, 1);
}

struct helper_case {
    const char *what;
    std::function<int()> call;
    // Expected standard output. A null pointer marks the one row whose text has to be computed,
    // because it depends on how the long name is cut.
    const char *printed;
    int status;
};

// Each refusal prints the helpers' one line, runs nothing and changes no file.
TEST(ConfHelpers, RefusedNamesAndLabels) {
    // Seventy characters is more than the error line shows. It holds 63 characters of the relative
    // name: conf/ takes five of them, which leaves 58 of the n's.
    const std::string long_name(70, 'n');
    const std::string long_label(5000, 'l');
    const helper_case cases[] = {
        {"missing file, set", [] { return kiv_cli_set_value(1, "watermark_enable", 1); },
         "error fetching/seting kiv conf/watermark_enable\n", 1},
        {"missing file, print",
         [] { return kiv_cli_print_proc_entry(1, "enable", "watermark_enable"); },
         "error fetching/seting kiv conf/watermark_enable\n", 1},
        {"null name", [] { return kiv_cli_set_value(1, nullptr, 1); },
         "error fetching/seting kiv conf/\n", 1},
        {"null name, print", [] { return kiv_cli_print_proc_entry(1, "x", nullptr); },
         "error fetching/seting kiv conf/\n", 1},
        {"name with a blank", [] { return kiv_cli_set_value(1, "qlimit b", 1); },
         "error fetching/seting kiv conf/qlimit b\n", 1},
        {"name with a command",
         [] { return kiv_cli_print_proc_entry(1, "x", "qlimit;touch${IFS}pwned"); },
         "error fetching/seting kiv conf/qlimit;touch${IFS}pwned\n", 1},
        {"over-long name: its cut relative name",
         [&] { return kiv_cli_set_value(1, long_name.c_str(), 1); }, nullptr, 1},
        {"label with a command substitution",
         [] { return kiv_cli_print_proc_entry(1, "$(touch pwned)", "qlimit"); },
         "error fetching/seting kiv conf/qlimit\n", 1},
        {"label with a quote",
         [] { return kiv_cli_print_proc_entry(1, "a\";touch pwned;\"", "qlimit"); },
         "error fetching/seting kiv conf/qlimit\n", 1},
        {"label too long for the line",
         [&] { return kiv_cli_print_proc_entry(1, long_label.c_str(), "qlimit"); },
         "error fetching/seting kiv conf/qlimit\n", 1},
        // conf/ is six folders below the root: these names reach the root's /victim.
        {"name that climbs out of the tree",
         [] { return kiv_cli_set_value(1, "../../../../../../victim", 1); },
         "error fetching/seting kiv conf/../../../../../../victim\n", 1},
        {"name that climbs out of the tree, print",
         [] { return kiv_cli_print_proc_entry(1, "x", "../../../../../../victim"); },
         "error fetching/seting kiv conf/../../../../../../victim\n", 1},
        {"name that climbs to another node",
         [] { return kiv_cli_set_value(1, "../../lc/conf/qlimit", 1); },
         "error fetching/seting kiv conf/../../lc/conf/qlimit\n", 1},
        {"name that ends in a climb", [] { return kiv_cli_set_value(1, "x/..", 1); },
         "error fetching/seting kiv conf/x/..\n", 1},
    };
    for (const helper_case &c : cases) {
        temp_root root;
        // The files below let the refused names point at something real, so a refusal cannot be
        // put down to a missing file. The placeholder makes x a directory, which lets x/..
        // resolve, and the lc file is the target of the climb to another node. Only the two
        // watermark_enable rows rely on their file being absent.
        root.write(sup_conf("qlimit"), "7\n");
        root.write(sup_conf("qlimit b"), "7\n");
        root.write(sup_conf("qlimit;touch${IFS}pwned"), "7\n");
        root.write(sup_conf("x/placeholder"), "");
        root.write("/victim", "precious\n");
        root.write(temp_root::tree("lc/conf/qlimit"), "7\n");
        // Taken before the child starts. The child works inside the root, so a pwned file made by
        // a command hidden in a name or label would appear as an extra entry in the second
        // listing.
        std::vector<std::string> before = root.listing();
        // The call runs in a child because work_in changes the working directory, which in the
        // test process itself would carry over to later tests.
        child_result child = run_in_child(c.call, [&] { work_in(root); });
        ASSERT_TRUE(child.exited) << c.what;
        std::string expected = c.printed != nullptr ? c.printed
                                                    : "error fetching/seting kiv conf/" +
                                                          long_name.substr(0, 58) + "\n";
        EXPECT_EQ(child.run.out, expected) << c.what;
        EXPECT_EQ(child.run.status, c.status) << c.what;
        EXPECT_EQ(root.listing(), before) << c.what;
        // The files' contents are checked as well as the listing. These are the targets that a
        // label row or a climbing name could have reached, and a write of 1 into any of them would
        // show here.
        EXPECT_EQ(root.read(sup_conf("qlimit")), "7\n") << c.what;
        EXPECT_EQ(root.read("/victim"), "precious\n") << c.what;
        EXPECT_EQ(root.read(temp_root::tree("lc/conf/qlimit")), "7\n") << c.what;
    }
}

// The file is there but cat cannot print it: cat's line on standard error is the
// only word, and the helper and the collection display both fail.
TEST(ConfHelpers, PrintingAFileThatCatCannotReadFails) {
    temp_root root;
    collect_files_with_old_values(root);
    ::unlink(root.host(sup_conf("collect_enable")).c_str());
    // A directory in place of the file passes the test for existence, so the label is already
    // printed when cat fails. That is why the output ends in "enable: " and its line end with no
    // value after it, and no error line from the helper.
    root.make_dir(sup_conf("collect_enable"));
    run_result entry =
        run_captured([] { return kiv_cli_print_proc_entry(1, "enable", "collect_enable"); });
    EXPECT_EQ(entry.out, "enable: \n") << describe(entry);
    EXPECT_NE(entry.err, "") << "cat says why";
    EXPECT_EQ(entry.status, 1);
    // The bad entry is the last of the five, so the first four are printed in full and the failure
    // shows in the missing value and in the status.
    run_result shown = call(kiv_cli_collect_func);
    EXPECT_EQ(shown.out, "threshold_sys: \n11\n"
                         "threshold_sap: \n12\n"
                         "interval: \n13\n"
                         "top_sap_count: \n14\n"
                         "enable: \n")
        << describe(shown);
    EXPECT_EQ(shown.status, 1);
}

TEST(ConfHelpers, NullLabelPrintsAnEmptyLabel) {
    temp_root root;
    root.write(sup_conf("qlimit"), "1\n");
    // Unlike a null name, which is refused, a null label is treated as empty text: the colon, the
    // blank and the file's content still appear.
    run_result result = run_captured([] { return kiv_cli_print_proc_entry(1, nullptr, "qlimit"); });
    EXPECT_EQ(result.out, ": \n1\n");
    EXPECT_EQ(result.status, 0);
}

TEST(ConfHelpers, SetValueReportsAFailedShellWrite) {
    temp_root root;
    // Mode 0444 lets the file be found and read but not written. The superuser is not held back by
    // mode bits, so the call needs become_unprivileged, and it runs in a child so that the test
    // process keeps its own rights.
    root.write(sup_conf("watermark_enable"), "0\n", 0444);
    child_result child = run_in_child([] { return kiv_cli_set_value(1, "watermark_enable", 1); },
                                      become_unprivileged);
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.run.status, 1) << describe(child.run);
    EXPECT_EQ(child.run.out, "");
    EXPECT_NE(child.run.err, "");
    EXPECT_EQ(root.read(sup_conf("watermark_enable")), "0\n");

    // The same failure through kiv_cli_collect_set, which must pass on the status of the failed
    // write and not report success.
    root.write(sup_conf("collect_enable"), "0\n", 0444);
    child =
        run_in_child([] { return kiv_cli_collect_set("collect_enable", 1); }, become_unprivileged);
    EXPECT_EQ(child.run.status, 1) << describe(child.run);
}

// --- The system root reaches shell lines ---------------------------------------------

TEST(TunablesUnderTheRoot, RootWithShellCharactersRunsNothing) {
    // Every row expects empty standard output and status 1. The refusal is reported on standard
    // error, unlike the name and label refusals above, whose line goes to standard output.
    const helper_case cases[] = {
        {"low watermark",
         [] {
             // The context is built inside the lambda so that it exists in the child process where
             // the handler runs, and it lives until the handler has returned.
             test_ctx ctx;
             ctx.number(KIV_TOK_DEBUG_SYSCALL, 5);
             return kiv_cli_low_wm_set(ctx.get());
         },
         "", 1},
        {"queue limit", [] { return kiv_qlimit_set(nullptr); }, "", 1},
        {"collect defaults",
         [] {
             test_ctx ctx;
             ctx.keyword(KIV_TOK_COLLECT_DEFAULT);
             return kiv_cli_collect_func(ctx.get());
         },
         "", 1},
        {"collect print", [] { return kiv_cli_collect_func(nullptr); }, "", 1},
        {"set value", [] { return kiv_cli_set_value(1, "qlimit", 5); }, "", 1},
        {"print entry", [] { return kiv_cli_print_proc_entry(1, "x", "qlimit"); }, "", 1},
    };
    for (const helper_case &c : cases) {
        temp_root root;
        // A complete device tree under a root whose name the shell would expand.
        const std::string evil = "/evil$(touch${IFS}pwned)";
        // The directory and all the files are in place, so each command would have what it needs.
        // The characters in the root's path are then the one thing that can make it fail.
        root.make_dir(evil + debug_dir);
        root.write(evil + sup_conf("l_watermark"), "7\n");
        root.write(evil + sup_conf("qlimit"), "7\n");
        for (const char *file : collect_files) {
            root.write(evil + sup_conf(file), "7\n");
        }
        // KIV_SYSROOT is set inside the child, so the changed root does not reach the test process
        // or the next row. The value is the host path of the nested directory, and with it the
        // unexpanded shell text.
        child_result child = run_in_child(
            [&] {
                ::setenv("KIV_SYSROOT", root.host(evil).c_str(), 1);
                return c.call();
            },
            [&] { work_in(root); });
        ASSERT_TRUE(child.exited) << c.what;
        EXPECT_EQ(child.run.status, c.status) << c.what;
        EXPECT_EQ(child.run.out, c.printed) << c.what;
        EXPECT_NE(child.run.err, "") << c.what << ": the root's error line";
        // The child's working directory is the top of the temporary root, so if a shell had
        // expanded the path, touch would have left its file exactly here.
        EXPECT_FALSE(root.exists("/pwned")) << c.what;
        // Three of the rows would write 1 or 5 here or change another tunable if they went ahead;
        // the 7 shows that qlimit was not written.
        EXPECT_EQ(root.read(evil + sup_conf("qlimit")), "7\n") << c.what;
    }
}

} // namespace
} // namespace kiv_test
