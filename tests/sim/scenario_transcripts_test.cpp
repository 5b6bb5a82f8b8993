// SPDX-License-Identifier: Apache-2.0
// Scenario transcripts: on a device made with a fixed seed, a fixed start and a frozen
// clock, each transcript sets a setting, puts a load on, moves the clock and shows the
// display where the setting takes effect; the screen of every command is compared byte
// for byte with the file (tests/sim/scenarios/*.txt). Every command is its own kivsh, so
// a transcript also shows that separate hosts see one device.
//
// A line "kivsh# COMMAND" is run; the lines after it are what it printed (standard
// output, then standard error). Lines starting with "#" describe the scenario.
// KIV_GOLDEN_WRITE=1 writes the screens into the files instead: read the diff before it
// is committed. A command that kivsh refuses fails the transcript unless the comment just
// before it starts with "# Refused: ".
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string prompt = "kivsh# ";
// 2026-01-01 00:00:00 UTC: the device's first second in every transcript.
const std::string start = "1767225600";

// A device of `seed` at the fixed start, its clock frozen.
std::string make_device(const kiv_test::scratch_root &root, const std::string &seed) {
    const std::string dir = root.dir() + "/device";
    kiv_test::tool_run made = kiv_test::run_program(
        KIV_DEVROOT_PROGRAM, {dir, "--seed", seed, "--time", start, "--frozen"});
    EXPECT_EQ(0, made.status) << made.err;
    return dir;
}

// Whether kivsh refused the line before running anything: a scenario's command always runs.
bool refused_by_grammar(const std::string &err) {
    for (const char *refusal :
         {"% Invalid input detected", "% Incomplete command", "% Ambiguous command"}) {
        if (err.find(refusal) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The screen of the transcript's commands, run one kivsh each, with the lines that are
// not screen text kept as they are; the commands kivsh refused go to `refused`, unless
// the comment just before says "# Refused: ..." (a refusal the transcript shows).
std::string replay(const std::string &device, const std::string &transcript,
                   std::vector<std::string> *refused = nullptr) {
    std::istringstream lines(transcript);
    std::string screen;
    std::string line;
    bool refusal_expected = false;
    while (std::getline(lines, line)) {
        if (line.rfind(prompt, 0) == 0) {
            screen += line + "\n";
            const kiv_test::tool_run r =
                kiv_test::run_program(KIVSH_PROGRAM, {"--root", device, "-c", line.substr(7)});
            screen += r.out + r.err;
            if (refused != nullptr && !refusal_expected && refused_by_grammar(r.out + r.err)) {
                refused->push_back(line);
            }
            refusal_expected = false;
        } else if (line.rfind('#', 0) == 0) {
            screen += line + "\n";
            refusal_expected = line.rfind("# Refused: ", 0) == 0;
        }
    }
    return screen;
}

// The first line where two screens part.
std::string first_difference(const std::string &want, const std::string &got) {
    std::istringstream a(want);
    std::istringstream b(got);
    std::string la;
    std::string lb;
    for (int number = 1;; ++number) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_b = static_cast<bool>(std::getline(b, lb));
        if (!more_a && !more_b) {
            return "the same lines";
        }
        if (!more_a || !more_b || la != lb) {
            return "line " + std::to_string(number) + ":\n- " + (more_a ? la : "<end>") + "\n+ " +
                   (more_b ? lb : "<end>");
        }
    }
}

std::vector<std::string> transcripts() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(KIV_SCENARIO_DIR)) {
        if (entry.path().extension() == ".txt") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Under a frozen clock a device process has nothing to do; without one, `simulate
// status` says so in the same words on every device.
void without_device_process() {
    ::setenv("KIV_SIM_DEVICE_PROCESS", "0", 1);
}

class ScenarioTranscripts : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        without_device_process();
    }
};

TEST_P(ScenarioTranscripts, TheDeviceShowsTheSettingTakingEffectByteForByte) {
    kiv_test::scratch_root root;
    const std::string path = std::string(KIV_SCENARIO_DIR) + "/" + GetParam();
    const std::string want = kiv_test::file_text(path);
    std::vector<std::string> refused;
    const std::string got = replay(make_device(root, "1"), want, &refused);
    if (std::getenv("KIV_GOLDEN_WRITE") != nullptr) {
        std::ofstream(path) << got;
    }
    EXPECT_TRUE(got == want) << GetParam() << ": " << first_difference(want, got)
                             << "\n--- whole screen ---\n"
                             << got;
    EXPECT_TRUE(refused.empty()) << GetParam() << ": kivsh refused " << refused.front();
}

std::string test_name(const ::testing::TestParamInfo<std::string> &transcript) {
    std::string name = transcript.param.substr(0, transcript.param.find('.'));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Families, ScenarioTranscripts, ::testing::ValuesIn(transcripts()),
                         test_name);

// The traffic comes from the seed alone: one seed, one screen; another seed, another.
TEST(ScenarioSeeds, OneSeedGivesOneScreenAndAnotherSeedAnother) {
    ::setenv("TZ", "UTC", 1);
    without_device_process();
    const std::string session = "kivsh# simulate clock advance 3600\n"
                                "kivsh# show system internal kiv sup state current\n"
                                "kivsh# show system internal kiv lc state current\n"
                                "kivsh# show system internal kiv memory\n"
                                "kivsh# simulate status\n";
    kiv_test::scratch_root a;
    kiv_test::scratch_root b;
    kiv_test::scratch_root c;
    const std::string first = replay(make_device(a, "11"), session);
    const std::string again = replay(make_device(b, "11"), session);
    const std::string other = replay(make_device(c, "12"), session);
    EXPECT_EQ(first, again) << first_difference(first, again);
    EXPECT_NE(first, other) << "seeds 11 and 12 gave the same screen:\n" << first;
}

} // namespace
