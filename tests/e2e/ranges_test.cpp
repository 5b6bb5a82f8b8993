// SPDX-License-Identifier: Apache-2.0
// The grammar's number ranges are the device's: the first and the last number that the
// grammar takes are set without a word from the device, and the numbers beyond them are
// refused at the caret before anything is called.
#include "device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using e2e::describe;
using e2e::device;

struct range_case {
    const char *line; // "{}" stands for the number
    std::vector<const char *> taken;
    std::vector<const char *> refused;
};

std::string with_number(const char *line, const char *number) {
    std::string text = line;
    return text.replace(text.find("{}"), 2, number);
}

TEST(Ranges, TheGrammarTakesWhatTheDeviceTakesAndNoMore) {
    const range_case cases[] = {
        {"kiv buffer leak-age 600 {}", {"-1", "100", "3600000"}, {"-2", "0", "99", "3600001"}},
        {"kiv buffer leak-age {} -1", {"1", "86400"}, {"0", "86401"}},
        {"kiv watermark sap 5 threshold {}", {"1", "100"}, {"0", "101"}},
        {"kiv watermark sap 5 interval {}", {"1", "86400"}, {"0", "86401"}},
        {"kiv watermark sap 5 max-peaks {}", {"0", "50"}, {"51"}},
        {"kiv timer timeout {} max-timer 3600", {"1", "3600"}, {"0", "3601"}},
        {"kiv timer timeout 1 max-timer {}", {"1", "86400"}, {"0", "86401"}},
        {"kiv low-watermark {}", {"0", "100"}, {"-1", "101"}},
    };
    device dev;
    for (const range_case &c : cases) {
        for (const char *number : c.taken) {
            const std::string line = with_number(c.line, number);
            const e2e::kivsh_result r = dev.run(line);
            EXPECT_EQ(r.status, 0) << line << "\n" << describe(r);
            EXPECT_EQ(r.out + r.err, "") << line << "\n" << describe(r);
        }
        for (const char *number : c.refused) {
            const std::string line = with_number(c.line, number);
            const e2e::kivsh_result r = dev.run(line);
            EXPECT_EQ(r.status, 1) << line << "\n" << describe(r);
            EXPECT_NE(r.err.find("% Out of range: expected "), std::string::npos) << line << "\n"
                                                                                  << describe(r);
        }
    }
}

} // namespace
