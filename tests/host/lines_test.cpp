// SPDX-License-Identifier: Apache-2.0
// What kivsh says about lines that it cannot run, what "?" lists, and the exit status
// of -c and of scripts.
#include "kivsh/grammar_walk.h"
#include "kivsh/line_reader.h"
#include "kivsh/shell.h"
#include "kivsh_run.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using kiv_test::describe;
using kiv_test::run_kivsh;

// One line for kivsh and the complaint it must bring. A complaint about a place echoes the line
// and sets the caret under the start of the offending word: in "show system internal kiv bogus"
// the text before "bogus" takes 25 characters, so 25 blanks precede the caret. An incomplete
// command has no wrong word to point at, so its complaint is a single line without echo or caret.
struct refused_case {
    // Handed over as the one argument of -c, with its quotes, pipes and control characters still
    // in it.
    const char *line;
    // Compared for equality, so a second line with the reason, such as the expected range, must
    // appear exactly where a case lists it. For a bad number inside a list the caret stays at the
    // start of the list: in "kping server bind 5,70000" it stands at offset 18, under the 5 and
    // not under 70000.
    const char *err; // the whole of standard error
};

// clang-format off
const refused_case refused_cases[] = {
    {"show system internal kiv bogus",
     "show system internal kiv bogus\n                         ^\n"
     "% Invalid input detected at '^' marker.\n"},
    {"sh sy i k s",
     "sh sy i k s\n          ^\n% Ambiguous command: \"s\" could be sap saps settings state sup sync\n"},
    {"show system internal kiv state", "% Incomplete command.\n"},
    {"kiv buffer leak-age 5", "% Incomplete command.\n"},
    {"kiv filter file x memory 4",   // outside the tool's 0 to 3
     "kiv filter file x memory 4\n                         ^\n"
     "% Invalid input detected at '^' marker.\n% Out of range: expected <0-3>.\n"},
    {"show system internal kiv sap 65536 kind",
     "show system internal kiv sap 65536 kind\n                             ^\n"
     "% Invalid input detected at '^' marker.\n% Out of range: expected <1-65534>.\n"},
    {"no show system internal kiv memory",   // nothing under show has a no form
     "no show system internal kiv memory\n   ^\n"
     "% Invalid input detected at '^' marker.\n% The \"no\" form takes no \"show\" here.\n"},
    {"no kiv filter file x.fil",
     "no kiv filter file x.fil\n                   ^\n% Invalid input detected at '^' marker.\n"},
    {"show system internal kiv sap 5 node foo kind",   // only names that the library accepts
     "show system internal kiv sap 5 node foo kind\n                                    ^\n"
     "% Invalid input detected at '^' marker.\n"},
    {"show system internal kiv sap 5 node sup-16 kind",
     "show system internal kiv sap 5 node sup-16 kind\n                                    ^\n"
     "% Invalid input detected at '^' marker.\n"},
    {"show system internal kiv lc watermark sap 5",   // sup and lc choose only the switch's node
     "show system internal kiv lc watermark sap 5\n                                      ^\n"
     "% Invalid input detected at '^' marker.\n"},
    {"kping server bind 5,70000",
     "kping server bind 5,70000\n                  ^\n"
     "% Invalid input detected at '^' marker.\n"},
    {"kping server bind 0",
     "kping server bind 0\n                  ^\n"
     "% Invalid input detected at '^' marker.\n"},
    {"debug kiv syscall 4194304",   // no process id reaches the kernel's pid_max
     "debug kiv syscall 4194304\n                  ^\n"
     "% Invalid input detected at '^' marker.\n% Out of range: expected <0-4194303>.\n"},
    {"kping priority 8",
     "kping priority 8\n               ^\n"
     "% Invalid input detected at '^' marker.\n% Out of range: expected <0-7>.\n"},
    {"kping server bind 5;7",
     "kping server bind 5;7\n                  ^\n% Invalid input detected at '^' marker.\n"},
    {"kping server bind 300,7,300",   // the second 300 would fail after the first was bound
     "kping server bind 300,7,300\n                  ^\n"
     "% Invalid input detected at '^' marker.\n% SAP 300 is listed twice.\n"},
    {"kping server unbind 7,7 persistent",
     "kping server unbind 7,7 persistent\n                    ^\n"
     "% Invalid input detected at '^' marker.\n% SAP 7 is listed twice.\n"},
    {"kping server bind 7,0,7",   // a list that is bad anyway has no reason to give
     "kping server bind 7,0,7\n                  ^\n% Invalid input detected at '^' marker.\n"},
    {"kping node \"abc",
     "kping node \"abc\n           ^\n% Unterminated quote at '^' marker.\n"},
    {"show system internal kiv memory | include", "% Incomplete command.\n"},
    {"show system internal kiv memory | bogus x",
     "show system internal kiv memory | bogus x\n                                  ^\n"
     "% Invalid input detected at '^' marker.\n"},
    {"show system internal kiv memory | include (", "% Invalid pattern: missing ): (\n"},
    {"show system internal kiv memory | count | include x",
     "show system internal kiv memory | count | include x\n"
     "                                        ^\n% Invalid input detected at '^' marker.\n"},
    {"show system internal kiv memory\x01",
     "show system internal kiv memory?\n                               ^\n"
     "% Invalid input detected at '^' marker.\n"},
};
// clang-format on

TEST(KivshLines, RefusedLinesNameThePlaceAndFail) {
    // A new kivsh process takes each case, so one refused line cannot influence the next.
    for (const refused_case &c : refused_cases) {
        // With --explain an accepted line prints its handler, as in "handler kiv_cli_show_memory",
        // so these cases need no device tree behind them.
        kiv_test::kivsh_result r = run_kivsh({"--explain", "-c", c.line});
        EXPECT_EQ(r.status, 1) << c.line << "\n" << describe(r);
        // Empty output shows that no handler was reached; the whole complaint belongs to standard
        // error.
        EXPECT_EQ(r.out, "") << c.line;
        EXPECT_EQ(r.err, c.err) << c.line;
    }
}

// A line that ends in "?" and the listing it must bring. A blank before the "?" asks for the next
// word, while "st?" asks how the word already begun may go on.
struct help_case {
    // The "?" is part of the text given to the shell's help, not a separate key press.
    const char *line;
    // The whole listing, compared for equality. The descriptions line up two blanks after the
    // longest entry: with "<1-1000000>", 11 characters wide, the "|" is followed by 12 blanks. An
    // entry "<cr>" means that the command may end here.
    const char *out;
};

// clang-format off
const help_case help_cases[] = {
    {"show system internal kiv sap ?", "  <1-65534>  SAP number\n"},
    {"show system internal kiv memory ?",
     "  buddy  Buddy memory\n  <cr>\n  |      Filter the output\n"},
    {"show system internal kiv st?", "  state  Current state or state history\n"},
    {"no ?",   // only what has a no form
     "  debug  Switch tracing of the KIV service\n  kiv    Set and control the KIV service\n"},
    {"no kiv ?",   // the settings with a default to return to among them
     "  collect    Set the collection settings (no: all to their defaults)\n"
     "  fault      Inject faults through filter scripts\n"
     "  filter     Load or stop filter scripts\n"
     "  qlimit     Switch the queue limit on (no: off)\n"
     "  timer      Set the timer defaults (no: back to the service's defaults)\n"
     "  watermark  Watermark monitoring (no: a SAP's parameters to their defaults)\n"},
    {"no kiv watermark sap 5 ?",
     "  node  Node by name\n  <cr>\n  |     Filter the output\n"},
    {"kiv filter file x memory ?", "  <0-3>  Size class\n"},
    {"show system internal kiv state current node ?",
     "  NAME  Node name: sup, lc or sup-N (N 0 to 15)\n"},
    {"show system internal kiv memory | ?",
     "  append    Add the output to the end of a file instead of the screen\n"
     "  begin     Lines from the first that matches a regular expression\n"
     "  count     Count the lines\n"
     "  exclude   Lines that do not match a regular expression\n"
     "  head      The first lines only\n"
     "  include   Lines that match a regular expression\n"
     "  last      The last lines only\n"
     "  no-more   Do not stop at --More-- after each page\n"
     "  redirect  Write the output to a file instead of the screen\n"
     "  repeat    Run the command again and again, until Ctrl-C\n"
     "  tee       Write the output to a file and to the screen\n"},
    {"show system internal kiv memory | redirect ?", "  FILE  File to write, made afresh\n"},
    {"show system internal kiv memory | repeat 5 ?",
     "  <1-1000000>  How many runs (none: until Ctrl-C)\n  <cr>\n  |            Filter the output\n"},
    {"show system internal kiv memory | count ?", "  <cr>\n  |     Filter the output\n"},
    {"kping node \"what?\" ?", // a "?" inside quotes is text; no second destination
     "  count         Requests to send (-c)\n  dest-sap      SAP to send to (-z)\n"
     "  fill          Payload fill (-M)\n  flood         No pause between requests (-f)\n"
     "  interval      Pause between requests (-i)\n"
     "  message       Text at the start of every payload (-m)\n"
     "  priority      Priority of the requests (-p)\n"
     "  qos           Quality-of-service class mask (-Q)\n"
     "  send-options  Option bits of every send (-O)\n  size          Payload size (-s)\n"
     "  sizes         Payload sizes to cycle through (-S)\n"
     "  source-sap    SAP to send from (-B)\n"
     "  tag           Tag printed on every reply line (-F)\n"
     "  timeout       How long to wait for each reply (-o)\n"
     "  unreliable    Send without retransmission (-u)\n"
     "  verbose       Print every request as it is sent (-D)\n"
     "  <cr>\n  |             Filter the output\n"},
};
// clang-format on

// "?" as the operator types it at the prompt: the shell's help, as the line editor asks.
TEST(KivshLines, QuestionMarkListsWhatMayComeNext) {
    // The shell runs inside the test process, with a null second argument and default settings, so
    // the listings have to come from the grammar. One shell answers all the cases in turn, so
    // state left behind by one question would show up in a later answer.
    kivsh::shell sh(kivsh::command_grammar(), nullptr, kivsh::shell_settings{});
    for (const help_case &c : help_cases) {
        // The 0 is the indent for a caret, which matters when the line has a wrong word; these
        // listings have none.
        EXPECT_EQ(sh.help(c.line, 0), c.out) << c.line;
    }
}

// Unlike a refused -c line, the answer does not repeat the line, because the operator still has it
// on the screen at the prompt. The caret must therefore be placed under the text that is already
// there.
TEST(KivshLines, QuestionMarkAfterAWrongWordShowsTheCaret) {
    kivsh::shell sh(kivsh::command_grammar(), nullptr, kivsh::shell_settings{});
    // The second argument shifts the caret to the right, as a prompt of 7 characters would shift
    // the line. "sistem" starts at offset 5 in the line, so the caret comes after 7 + 5 = 12
    // blanks.
    EXPECT_EQ(sh.help("show sistem ?", 7),
              "            ^\n% Invalid input detected at '^' marker.\n");
}

// At the prompt "?" asks for help, except inside quotes and in a pattern that has begun.
TEST(KivshLines, AQuestionMarkAtThePromptIsTextOnlyInQuotesAndBegunPatterns) {
    // Ends in a blank so that a case can append its "|" part directly.
    const std::string memory = "show system internal kiv memory ";
    // The text before the cursor, and whether a "?" typed there belongs to the line. A pattern
    // goes on across blanks, as in "| inc fr ", and ends at the next pipe, as in "| begin x |
    // count ". A file name after "| redirect" is no pattern, so "?" asks for help there.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"show sys", false},
        {"kping node \"wh", true},
        {"kping node \"what\" ", false},
        {memory + "| include ", false}, // the pattern has not begun: what it takes is listed
        {memory + "| include fr", true},
        {memory + "| inc fr ", true},
        {memory + "| exclude \"a b", true},
        {memory + "| begin x | count ", false},
        {memory + "| redirect fi", false},
        {memory + "| count ", false},
    };
    for (const auto &[before, is_text] : cases) {
        // The message puts the text in quotes because several cases differ by a trailing blank,
        // which would otherwise be invisible.
        EXPECT_EQ(kivsh::question_mark_is_text(before), is_text) << "\"" << before << "\"";
    }
}

// In -c lines and scripts "?" is a character like any other: in a pattern it is the
// pattern's, elsewhere the grammar refuses it at its place.
TEST(KivshLines, AQuestionMarkInACommandLineOrAScriptIsAnOrdinaryCharacter) {
    kiv_test::temp_root root;
    // The lines are chosen to tell a regular expression from plain text. In "fre?e" the first "e"
    // is optional, so it matches both "free 2" and "fre 3"; with "?" taken literally it would
    // match neither.
    root.write_tree("mem/stats", "free 2\nfre 3\nused 4\n");
    const std::string memory = "show system internal kiv memory ";
    // The caret belongs under the "?", which follows the whole prefix, so the number of blanks is
    // the length of that prefix: 25 characters up to "memory" and 7 for "memory " make 32.
    const std::string refused = memory + "?\n" + std::string(memory.size(), ' ') +
                                "^\n% Invalid input detected at '^' marker.\n";
    // One line with the results it must give both as a -c argument and as a script of one line.
    struct ordinary_case {
        std::string line;
        int status;
        const char *out;
        // Written as -c prints it; the script run adds its line number in front.
        std::string err;
    };
    const ordinary_case cases[] = {
        {memory + "| include fre?e", 0, "free 2\nfre 3\n", ""},
        {memory + "| exclude \"^fre?e \"", 0, "used 4\n", ""},
        {memory + "| begin ^u?sed", 0, "used 4\n", ""},
        {memory + "?", 1, "", refused},
    };
    for (const ordinary_case &c : cases) {
        // This run needs the real display and not --explain, because the filtered lines show how
        // the pattern was understood.
        kiv_test::kivsh_result single = run_kivsh({"--root", root.dir(), "-c", c.line});
        EXPECT_EQ(single.status, c.status) << c.line << "\n" << describe(single);
        EXPECT_EQ(single.out, c.out) << c.line << "\n" << describe(single);
        EXPECT_EQ(single.err, c.err) << c.line << "\n" << describe(single);
        // The same line again through standard input, so that both ways into kivsh are held to the
        // same reading of "?".
        kiv_test::kivsh_result script = run_kivsh({"--root", root.dir()}, c.line + "\n");
        EXPECT_EQ(script.status, c.status) << c.line << "\n" << describe(script);
        EXPECT_EQ(script.out, c.out) << c.line << "\n" << describe(script);
        EXPECT_EQ(script.err, c.err.empty() ? "" : "% line 1:\n" + c.err) << c.line << "\n"
                                                                          << describe(script);
    }
}

// The line echoed above the caret: a tab shows as a blank, so the caret stays under the
// word it points at; other control characters show as "?".
TEST(KivshScript, TheEchoedLineKeepsTheCaretUnderItsWord) {
    // The raw line, then how the echo must begin. In the second case the blanks and tabs are kept
    // one for one: 1 for the tab, 4 for "show" and 3 for the gap put "bogus2" at offset 8, so 8
    // blanks precede the caret. The third case stops after the echoed line and checks no caret.
    const std::pair<std::string, std::string> cases[] = {
        {"show\tbogus2", "show bogus2\n     ^\n"},
        {"\tshow \t bogus2", " show   bogus2\n        ^\n"},
        {"show\x01 bogus2", "show? bogus2\n"},
    };
    for (const auto &[line, shown] : cases) {
        kiv_test::kivsh_result r = run_kivsh({"--explain"}, line + "\n");
        EXPECT_EQ(r.status, 1) << describe(r);
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this is a test for a prefix; what follows the caret is left open.
        EXPECT_EQ(r.err.rfind("% line 1:\n" + shown, 0), 0u) << describe(r);
    }
}

// A mix of an overlong line, binary bytes and an unknown word stands before one good command. The
// good command must still be reached, and the errors must come in the order of the lines.
TEST(KivshScript, BadLinesEachGiveAnErrorAndTheScriptGoesOn) {
    std::string junk = "\x7f\x45\x4c\x46\x01\x02\x01";
    // The length is given because the literal begins with a NUL: without it the string would end
    // there and nothing would be added. The 8 counts both NULs and the blank.
    junk += std::string("\0\xff\xfe kiv\0", 8);
    std::string script = "# a comment, then a blank line\n\n" + std::string(100000, 'a') + "\n" +
                         junk + "\nfrobnicate now\nshow system internal kiv memory\n";
    kiv_test::kivsh_result r = run_kivsh({"--explain"}, script);
    // One bad line is enough for status 1, although the last line succeeds.
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "handler kiv_cli_show_memory\nnegation 0\n") << describe(r);
    // The overlong line is not echoed, but the binary one is, with a "?" for every byte that
    // cannot be shown, so its length on the screen stays the same.
    EXPECT_EQ(r.err, "% line 3:\n% Line too long: more than 4095 characters.\n"
                     "% line 4:\n?ELF?????? kiv?\n^\n% Invalid input detected at '^' marker.\n"
                     "% line 5:\nfrobnicate now\n^\n% Invalid input detected at '^' marker.\n")
        << describe(r);
}

// A failing command's line number follows its own lines; --stop-on-error ends the run at
// the first failure (a refused line is one) with its status.
TEST(KivshScript, AFailingLineIsNamedAndStopOnErrorEndsTheRunThere) {
    kiv_test::temp_root root;
    root.write_tree("sup/state/current", "up\n"); // and no memory statistics: that display fails
    const std::string good = "show system internal kiv sup state current";
    const std::string bad = "show system internal kiv memory";
    const std::string failed = "error fetching KIV memory information \n"; // the handler's line
    // Options that follow --root, the script for standard input, and the two exact outputs.
    struct stop_case {
        std::vector<std::string> options;
        std::string script;
        std::string out;
        std::string err;
    };
    // The good command on both sides of the bad one tells the modes apart: a second "up" appears
    // if the run went on and is missing if it stopped. With -c the same three commands stop in the
    // same way, but no line is named, as there is no script to count in.
    const std::string three = good + "\n" + bad + "\n" + good + "\n";
    const stop_case cases[] = {
        {{}, three, "up\n" + failed + "up\n", "% line 2: failed: " + bad + "\n"},
        {{"--stop-on-error"}, three, "up\n" + failed, "% line 2: failed: " + bad + "\n"},
        {{"--stop-on-error"},
         "# a comment\nbogus\n" + good + "\n",
         "",
         "% line 2:\nbogus\n^\n% Invalid input detected at '^' marker.\n"},
        {{"--stop-on-error", "-c", good, "-c", bad, "-c", good}, "", "up\n" + failed, ""},
    };
    for (const stop_case &c : cases) {
        std::vector<std::string> args{"--root", root.dir()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        kiv_test::kivsh_result r = run_kivsh(args, c.script);
        // Status 1 holds for all four cases: without --stop-on-error the later success does not
        // wipe out the earlier failure.
        EXPECT_EQ(r.status, 1) << c.script << describe(r);
        EXPECT_EQ(r.out, c.out) << c.script << describe(r);
        EXPECT_EQ(r.err, c.err) << c.script << describe(r);
    }
}

// A line of standard input is taken up to 4,095 characters and its line end; one more
// refuses it, and the rest of it is read past, never held: the line after it runs.
TEST(KivshScript, ALineTooLongIsRefusedWithoutBeingHeldWhole) {
    const std::string refusal = "% line 1:\n% Line too long: more than 4095 characters.\n";
    // A first line for the script, built from pieces so that a huge one needs little memory here,
    // with the result it must give. A command that must run is added after it.
    struct long_case {
        std::string line; // written `copies` times, then its line end
        int copies;
        // Both kinds of line end are tried, because the "\r" must not count towards the 4,095
        // characters.
        const char *end;
        int status;
        std::string err;
    };
    // The "#" makes the short lines comments, so a line within the limit gives no output of its
    // own and status 0. "#" and 4,094 letters make 4,095 characters, the longest line taken; one
    // letter more is refused. The last case writes 1 MiB 64 times.
    const long_case cases[] = {
        {"#" + std::string(4094, 'a'), 1, "\n", 0, ""},
        {"#" + std::string(4094, 'a'), 1, "\r\n", 0, ""},
        {"#" + std::string(4095, 'a'), 1, "\n", 1, refusal},
        {"#" + std::string(4095, 'a'), 1, "\r\n", 1, refusal},
        {std::string(1 << 20, 'a'), 64, "\n", 1, refusal}, // 64 MiB
    };
    kiv_test::temp_root root;
    const std::string script = root.host("/script");
    long baseline_kb = 0;
    for (const long_case &c : cases) {
        { // from a file, so that this process never holds the long line either
            // The stream lives in this block alone, so it is flushed and closed before kivsh opens
            // the script.
            std::ofstream out(script, std::ios::binary);
            for (int i = 0; i < c.copies; ++i) {
                out << c.line;
            }
            // The command on the next line shows that reading resumed exactly after the long
            // line's end; a leftover piece of that line would be refused as a command of its own.
            out << c.end << "show system internal kiv memory\n";
        }
        kiv_test::kivsh_call call{{"--explain"}, "", {}};
        // With a file given, the empty input in the call is not used.
        call.in_file = script;
        kiv_test::kivsh_result r = kiv_test::run_kivsh_call(call);
        // Failure messages give the length instead of the text, which may be 64 MiB.
        const std::string shown =
            std::to_string(c.line.size() * static_cast<std::size_t>(c.copies)) + " characters\n" +
            describe(r);
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.out, "handler kiv_cli_show_memory\nnegation 0\n") << shown;
        // Zero means that no baseline has been taken, so the first case sets it and the later ones
        // keep it.
        baseline_kb = baseline_kb == 0 ? r.max_rss_kb : baseline_kb; // the first, short line
        // Peak memory may differ by up to 16 MiB between runs. That leaves room for ordinary
        // variation, yet a 64 MiB line held whole would go far beyond it.
        EXPECT_LT(r.max_rss_kb, baseline_kb + 16 * 1024) << shown << ": the long line was held";
    }
}

TEST(KivshScript, ExitStatusSaysWhetherEveryLineSucceeded) {
    struct script_case {
        const char *script;
        int status;
    };
    // An empty script and one of comments and blanks count as success. An incomplete command, as
    // in the fourth case, counts as a failure even after a good line.
    const script_case cases[] = {
        {"", 0},
        {"# only comments\n   \n", 0},
        {"show system internal kiv memory\nkiv qlimit\n", 0},
        {"show system internal kiv memory\nshow system internal kiv\n", 1},
        {"kiv qlimit\nexit\nbogus\n", 0}, // nothing after exit runs
        {"show system internal kiv memory\r\n", 0},
    };
    for (const script_case &c : cases) {
        // Under --explain the status depends on whether the lines are accepted, not on what a
        // device would answer.
        kiv_test::kivsh_result r = run_kivsh({"--explain"}, c.script);
        EXPECT_EQ(r.status, c.status) << c.script << "\n" << describe(r);
    }
}

// Status 2 sets a wrong call of kivsh apart from a refused or failed command, which gives 1.
TEST(KivshOptions, UsageErrorsExitWithTwo) {
    // Among the cases are -c without its command and --call given together with -c. Every list
    // needs at least one entry, because the failure message reads the first.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"-c"},
        {"--handle", "x", "-c", "kiv qlimit"},
        {"--lib", "/nonexistent/libcli-kiv.so.1", "--root", "/tmp", "-c", "kiv qlimit"},
        {"-c", "kiv qlimit", "--call", "kiv_qlimit_set"},
    };
    for (const auto &args : cases) {
        kiv_test::kivsh_result r = run_kivsh(args);
        EXPECT_EQ(r.status, 2) << args.front() << "\n" << describe(r);
        // The prefix is enough here; the wording after it is left open.
        EXPECT_NE(r.err.find("kivsh: "), std::string::npos) << describe(r);
    }
}

TEST(KivshOptions, HelpNamesTheOptionsFamiliesFiltersAndStatuses) {
    kiv_test::kivsh_result r = run_kivsh({"--help"});
    EXPECT_EQ(r.status, 0);
    // These are looked for as pieces of the text, so its order and layout may change freely.
    for (const char *part :
         {"--explain", "--call", "--lib", "--root", "--reset", "-c COMMAND",
          "show system internal kiv", "| include REGEX", "| count", "Exit status"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
}

} // namespace
