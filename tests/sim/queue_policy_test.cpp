// SPDX-License-Identifier: Apache-2.0
// The queue limits in closed form: a queue that was full refuses every message until its
// receiver drained it to the low watermark, then fills again; what the receiver takes is
// what it can take whatever the spells; the watermark sees every refill that rises
// through its threshold; and the service's tunables come from the supervisor's files.
#include "model/queue_policy.h"
#include "model/traffic.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kiv_sim::fill_curve;
using kiv_sim::fill_state;

// 300 messages a second into a queue of 460 whose receiver takes 100: full after 2.3 s;
// a spell down to 276 takes 1.84 s, the refill 0.92 s.
constexpr fill_curve congested{300000, 100000, 460, 276};

TEST(QueueFill, AFullQueueRefusesEverythingUntilItDrainedToTheLowWatermark) {
    struct fill_case {
        const char *name;
        fill_curve curve;
        int64_t ms;
        fill_state want;
    } cases[] = {
        {"a receiver that keeps up", {100000, 100000, 460, 276}, 60000, {0, 0, 0, false}},
        {"filling, not yet full", congested, 1000, {0, 200, 200, false}},
        {"just full: the spell begins", congested, 2300, {0, 460, 460, true}},
        {"in the spell: draining, all refused", congested, 3300, {300, 360, 460, true}},
        {"refilling after the spell", congested, 2300 + 1840 + 500, {552, 376, 460, false}},
        {"the next spell", congested, 2300 + 2760 + 1000, {852, 360, 460, true}},
        {"no spell at 100%: only the excess refused",
         {300000, 100000, 460, 460},
         10000,
         {1540, 460, 460, false}},
        {"low watermark 0: a spell down to empty",
         {300000, 100000, 200, 0},
         2500,
         {450, 50, 200, true}},
        {"a receiver that takes nothing stays full",
         {10000, 0, 100, 60},
         20000,
         {100, 100, 100, false}},
        {"no room at all: the excess refused", {300000, 100000, 0, 0}, 1000, {200, 0, 0, false}},
    };
    for (const fill_case &c : cases) {
        const fill_state got = kiv_sim::fill_after(c.curve, c.ms);
        EXPECT_EQ(c.want.refused, got.refused) << c.name;
        EXPECT_EQ(c.want.queued, got.queued) << c.name;
        EXPECT_EQ(c.want.highest, got.highest) << c.name;
        EXPECT_EQ(c.want.refusing, got.refusing) << c.name;
    }
}

// Over a long run of spells: refusals only grow, by no more than what came, only while
// the queue refuses, and the queue stays between the low watermark and the limit.
TEST(QueueFill, RefusalsGrowOnlyInSpellsAndTheQueueStaysBetweenItsLevels) {
    const fill_curve curves[] = {congested,
                                 {300000, 100000, 460, 460},
                                 {1000000, 100000, 4096, 2457},
                                 {250000, 100000, 1024, 102},
                                 {5500, 500, 40, 24}};
    for (const fill_curve &curve : curves) {
        const int64_t gain = curve.arrive_milli - curve.drain_milli;
        const int64_t full_at = (curve.limit * 1000000 + gain - 1) / gain;
        fill_state before = kiv_sim::fill_after(curve, full_at);
        for (int64_t ms = full_at + 1; ms <= full_at + 600000; ms += 13) {
            const fill_state s = kiv_sim::fill_after(curve, ms);
            const int64_t came =
                curve.arrive_milli * ms / 1000000 - curve.arrive_milli * (ms - 13) / 1000000;
            ASSERT_GE(s.refused, before.refused) << "limit " << curve.limit << " at " << ms;
            ASSERT_LE(s.refused - before.refused, came) << "limit " << curve.limit << " at " << ms;
            if (curve.resume < curve.limit && !before.refusing && !s.refusing) {
                ASSERT_LE(s.refused - before.refused, 1) << "limit " << curve.limit << " at " << ms;
            }
            ASSERT_GE(s.queued, curve.resume) << "limit " << curve.limit << " at " << ms;
            ASSERT_LE(s.queued, curve.limit) << "limit " << curve.limit << " at " << ms;
            before = s;
        }
    }
}

TEST(QueueFill, TheQueueRisesThroughALevelAboveTheLowWatermarkInEveryRefill) {
    struct rise_case {
        const char *name;
        fill_curve curve;
        int64_t level;
        kiv_sim::rising_times want;
    } cases[] = {
        // 410 after 2.05 s; each refill from 276 gets there 0.67 s after its spell ended.
        {"above the low watermark", congested, 410, {2050, 2300 + 1840 + 670, 2760}},
        {"at the limit itself", congested, 460, {2300, 2300 + 1840 + 920, 2760}},
        {"below the low watermark: once", congested, 200, {1000, 0, 0}},
        {"no spell at 100%: once", {300000, 100000, 460, 460}, 410, {2050, 0, 0}},
        {"over the limit: never", congested, 461, {-1, 0, 0}},
        {"a receiver that keeps up: never", {100000, 100000, 460, 276}, 10, {-1, 0, 0}},
    };
    for (const rise_case &c : cases) {
        const kiv_sim::rising_times got = kiv_sim::rises_through(c.curve, c.level);
        EXPECT_EQ(c.want.first_ms, got.first_ms) << c.name;
        EXPECT_EQ(c.want.then_ms, got.then_ms) << c.name;
        EXPECT_EQ(c.want.every_ms, got.every_ms) << c.name;
    }
}

// A SAP with 90% of its room as its soft limit gets 300 messages a second of 2,048
// bytes, its receiver takes 100: 460 fit, the threshold (80%) is 410 messages.
kiv_sim::sap_record congested_sap() {
    kiv_sim::sap_record sap;
    sap.sap = 7;
    sap.soft_pct = 90;
    return sap;
}

TEST(QueueLimits, SpellsRefillThroughTheThresholdAndRecordAPeakAtMostEachInterval) {
    const kiv_sim::sap_load load{7, 300000, 2048, 100000, 1, 1, 0, 0};
    struct peaks_case {
        const char *name;
        int64_t low_watermark_pct;
        std::vector<int64_t> want_ms; // newest first
    } cases[] = {
        {"no spells: the queue stays over the threshold", 100, {2050}},
        // Refills rise through 410 at 4.81 s and every 2.76 s after; a peak is kept
        // when 60 s passed since the last one.
        {"spells down to 60%", 60, {184210, 123490, 62770, 2050}},
        {"spells down to 95%: the queue stays over the threshold", 95, {2050}},
    };
    for (const peaks_case &c : cases) {
        kiv_sim::sap_record sap = congested_sap();
        const kiv_sim::traffic_moment moment{200, 0, true, c.low_watermark_pct};
        kiv_sim::apply_load(sap, &load, moment);
        std::vector<int64_t> got_ms;
        for (const kiv_sim::wm_peak &peak : sap.peaks) {
            got_ms.push_back(peak.sec * 1000 + peak.usec / 1000);
            EXPECT_EQ(460 * 2048, peak.total_bytes) << c.name;
        }
        EXPECT_EQ(c.want_ms, got_ms) << c.name;
    }
}

TEST(QueueLimits, TheSwitchOffLeavesOnlyTheRoomAndNoSpell) {
    const kiv_sim::sap_load load{7, 300000, 2048, 100000, 1, 1, 0, 0};
    struct switch_case {
        const char *name;
        bool limits_on;
        int64_t queued, refused; // at 60 s
        bool refusing;
    } cases[] = {
        // 460 fit under the soft limit; at 60 s the queue refills from 276 (to 408).
        {"limits on", true, 408, 11592, false},
        // The room, 512 messages, stays full, in no spell; only the excess is refused.
        {"limits off", false, 512, 200 * 60 - 512, false},
    };
    for (const switch_case &c : cases) {
        kiv_sim::sap_record sap = congested_sap();
        kiv_sim::apply_load(sap, &load, {60, 0, c.limits_on, 60});
        EXPECT_EQ(c.queued, sap.q_len[0]) << c.name;
        EXPECT_EQ(c.refused, sap.refused) << c.name;
        EXPECT_EQ(c.refusing, sap.refusing) << c.name;
    }
}

TEST(QueueTunables, ComeFromTheSupervisorsFilesAndDefaultWhenUnreadable) {
    struct tunable_case {
        const char *name;
        const char *qlimit;      // nullptr: no file
        const char *l_watermark; // nullptr: no file
        bool limits_on;
        int64_t low_watermark_pct;
    } cases[] = {
        {"no files: the service's defaults", nullptr, nullptr, true, 60},
        {"switched off, a low watermark set", "0\n", "25\n", false, 25},
        {"switched on", "1\n", "60\n", true, 60},
        {"a negative low watermark as 0", "1\n", "-5\n", true, 0},
        {"over 100 as 100", "1\n", "250\n", true, 100},
        {"words: the defaults", "on\n", "low\n", true, 60},
    };
    for (const tunable_case &c : cases) {
        kiv_test::scratch_root root;
        const std::string conf = root.dir() + "/proc/orvo/sw/kiv/sup/conf";
        std::filesystem::create_directories(conf);
        if (c.qlimit != nullptr) {
            std::ofstream(conf + "/qlimit") << c.qlimit;
        }
        if (c.l_watermark != nullptr) {
            std::ofstream(conf + "/l_watermark") << c.l_watermark;
        }
        const kiv_sim::queue_tunables got = kiv_sim::read_queue_tunables(root.dir());
        EXPECT_EQ(c.limits_on, got.limits_on) << c.name;
        EXPECT_EQ(c.low_watermark_pct, got.low_watermark_pct) << c.name;
    }
}

TEST(QueueTunables, TheLowWatermarkIsAShareOfTheLimit) {
    struct level_case {
        int64_t limit, pct, want;
    } cases[] = {{460, 60, 276}, {460, 100, 460}, {460, 0, 0}, {7, 50, 3}, {0, 60, 0}, {-1, 60, 0}};
    for (const level_case &c : cases) {
        EXPECT_EQ(c.want, kiv_sim::resume_level(c.limit, c.pct))
            << c.limit << " at " << c.pct << "%";
    }
}

} // namespace
