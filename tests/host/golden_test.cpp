// SPDX-License-Identifier: Apache-2.0
// Golden transcripts: sessions typed at the prompt, with "?" and TAB inline, and the
// exact screen text they give, run against a generated device and compared byte for
// byte (tests/golden/*.txt; the first line that differs is shown with a diff).
//
// A transcript line that starts with the prompt "kivsh# " is typed: "?" asks for help
// there, as the line editor decides (not inside quotes nor in a pattern that has begun,
// where it is typed), and "<TAB>" presses TAB (which completes in place, or lists the
// choices). A line that ends with a "?" that asks is only asked about; any other is
// entered. A line that starts with "$ kivsh -c " gives the rest of it, as it stands, to
// -c. Every other line is screen text that the line above printed.
// KIV_GOLDEN_WRITE=1 writes the screen into the transcripts instead: read the diff
// before it is committed.
#include "frame/unique_fd.h"
#include "kivsh/grammar.h"
#include "kivsh/library.h"
#include "kivsh/line_reader.h"
#include "kivsh/shell.h"
#include "kivsh_run.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string prompt = "kivsh# ";
const std::string tab = "<TAB>";
const std::string single = "$ kivsh -c ";

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `fn` with standard output and standard error in one file, in the order written.
template <typename Fn> std::string screen_of(Fn fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE *file = std::tmpfile();
    kiv::frame::unique_fd out(dup(STDOUT_FILENO));
    kiv::frame::unique_fd err(dup(STDERR_FILENO));
    dup2(fileno(file), STDOUT_FILENO);
    dup2(fileno(file), STDERR_FILENO);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out.get(), STDOUT_FILENO);
    dup2(err.get(), STDERR_FILENO);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

// Types one transcript line into `sh` as the line editor would take the keys.
std::string typed(kivsh::shell &sh, const std::string &keys) {
    std::string screen;
    std::string line;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys.compare(i, tab.size(), tab) == 0) {
            i += tab.size() - 1;
            kivsh::tab_outcome pressed = kivsh::press_tab(sh, line);
            line += pressed.insert;
            screen += pressed.listing;
        } else if (keys[i] == '?' && !kivsh::question_mark_is_text(line)) {
            if (i + 1 == keys.size()) {
                return screen + sh.help(line + "?", prompt.size());
            }
            screen += sh.help(line + "?", prompt.size()); // the line stays as it was
        } else {
            line += keys[i];
        }
    }
    sh.keep_in_history(line);
    return screen +
           screen_of([&] { sh.run_line(line, kivsh::line_mode::interactive, 0, prompt.size()); });
}

// The screen that the typed lines of `transcript` give, the typed lines themselves
// included as written.
std::string replay(kivsh::shell &sh, const std::string &transcript) {
    std::istringstream lines(transcript);
    std::string out;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prompt, 0) == 0) {
            out += line + "\n";
            out += typed(sh, line.substr(prompt.size()));
        } else if (line.rfind(single, 0) == 0) {
            out += line + "\n";
            out += screen_of(
                [&] { sh.run_line(line.substr(single.size()), kivsh::line_mode::single, 0, 0); });
        }
    }
    return out;
}

// The first line where two texts part, with a few lines of each around it.
std::string difference(const std::string &want, const std::string &got) {
    std::istringstream a(want);
    std::istringstream b(got);
    std::string la;
    std::string lb;
    for (int number = 1;; ++number) {
        bool more_a = static_cast<bool>(std::getline(a, la));
        bool more_b = static_cast<bool>(std::getline(b, lb));
        if (!more_a && !more_b) {
            return "texts differ only at their ends (a newline)";
        }
        if (!more_a || !more_b || la != lb) {
            return "line " + std::to_string(number) + ":\n- " + (more_a ? la : "<end>") + "\n+ " +
                   (more_b ? lb : "<end>");
        }
    }
}

class GoldenTranscripts : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTranscripts, TheScreenIsTheTranscriptByteForByte) {
    kiv_test::temp_root base;
    const std::string device = base.dir() + "/device";
    kiv_test::kivsh_result made = kiv_test::run_kivsh({"--root", device, "-c", "help"});
    ASSERT_EQ(made.status, 0) << kiv_test::describe(made);
    ::setenv("KIV_SYSROOT", device.c_str(), 1);
    std::string error;
    std::unique_ptr<kivsh::handler_library> library =
        kivsh::handler_library::open(KIV_LIBRARY_PATH, error);
    ASSERT_TRUE(library) << error;
    kivsh::shell_settings settings;
    settings.clock = [] { return std::time_t{1767225600}; }; // 2026-01-01 00:00:00 UTC
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    kivsh::shell sh(kivsh::command_grammar(), library.get(), settings);
    std::unique_ptr<kivsh::line_reader> history = kivsh::make_plain_reader(stdin, false);
    sh.attach(*history);
    const std::string path = std::string(KIV_GOLDEN_DIR) + "/" + GetParam();
    const std::string want = file_text(path);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(base.dir()); // files that a transcript writes stay here
    const std::string got = replay(sh, want);
    std::filesystem::current_path(before);
    if (std::getenv("KIV_GOLDEN_WRITE") != nullptr) { // after a change meant to show
        std::ofstream(path) << got;
    }
    EXPECT_TRUE(got == want) << GetParam() << ": " << difference(want, got)
                             << "\n--- whole screen ---\n"
                             << got;
    ::unsetenv("KIV_SYSROOT");
}

std::vector<std::string> transcripts() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(KIV_GOLDEN_DIR)) {
        if (entry.path().extension() == ".txt") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string test_name(const ::testing::TestParamInfo<std::string> &transcript) {
    std::string name = transcript.param.substr(0, transcript.param.find('.'));
    for (char &c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Sessions, GoldenTranscripts, ::testing::ValuesIn(transcripts()),
                         test_name);

} // namespace
