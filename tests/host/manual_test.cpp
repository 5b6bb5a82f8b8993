// SPDX-License-Identifier: Apache-2.0
// The manual page describes what kivsh's own help lists: every option and every output
// filter, read from the one table that --help and the "help" command are written from.
#include "kivsh/grammar.h"
#include "kivsh/help_text.h"
#include "kivsh/matcher.h"
#include "kivsh_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The manual's source, with troff's "\-" read as "-".
std::string manual_text() {
    std::ifstream in(KIV_MANUAL);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    for (std::size_t at; (at = out.find("\\-")) != std::string::npos;) {
        out.erase(at, 1);
    }
    return out;
}

TEST(KivshManual, DescribesEveryOptionAndFilterOfTheHelp) {
    const std::string manual = manual_text();
    ASSERT_FALSE(manual.empty()) << KIV_MANUAL;
    for (const kivsh::option_doc &o : kivsh::option_docs()) {
        std::string usage = o.usage;
        for (std::size_t start = 0; start < usage.size();) {
            std::size_t comma = usage.find(", ", start);
            std::string spelling = usage.substr(start, comma - start);
            std::string flag = spelling.substr(0, spelling.find(' '));
            EXPECT_NE(manual.find(flag), std::string::npos) << "the manual lacks " << flag;
            start = comma == std::string::npos ? usage.size() : comma + 2;
        }
    }
    for (const kivsh::filter_word &f : kivsh::filter_words()) {
        EXPECT_NE(manual.find(std::string("| ") + f.word), std::string::npos)
            << "the manual lacks the filter " << f.word;
    }
    for (const char *command :
         {"terminal length", "show history", "kiv settings", "dir [bootflash:]",
          "show file bootflash:NAME", "delete bootflash:NAME", "redirect bootflash:"}) {
        EXPECT_NE(manual.find(command), std::string::npos) << "the manual lacks " << command;
    }
}

// The words of kping are many and renamed once already: the manual names each of them.
TEST(KivshManual, NamesEveryKpingWord) {
    const std::string manual = manual_text();
    const std::vector<kivsh::word> kping{{"kping", 0, false}};
    std::optional<kivsh::line_error> error;
    std::vector<kivsh::help_entry> entries =
        kivsh::help_after(kivsh::command_grammar(), kping, nullptr, error, 5);
    ASSERT_FALSE(error) << error->message;
    ASSERT_GT(entries.size(), 10u);
    for (const kivsh::help_entry &e : entries) {
        if (e.word != "<cr>" && e.word != "|") {
            EXPECT_NE(manual.find(e.word), std::string::npos)
                << "the manual lacks kping " << e.word;
        }
    }
}

TEST(KivshManual, HelpIsWrittenFromTheSameTable) {
    kiv_test::kivsh_result r = kiv_test::run_kivsh({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kivsh::options_help());
    for (const kivsh::filter_word &f : kivsh::filter_words()) {
        EXPECT_NE(kivsh::session_help().find(std::string("| ") + f.word), std::string::npos)
            << "\"help\" lacks the filter " << f.word;
    }
}

} // namespace
