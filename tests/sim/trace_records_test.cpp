// SPDX-License-Identifier: Apache-2.0
// The trace collector's records in closed form: which events a run records, from its
// spans of masks, its traced processes and the loads, and which of them the ring keeps.
#include "model/trace_records.h"

#include "platform/kiv_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace kiv_sim;
using kiv::platform::trace_error_bit;
using kiv::platform::trace_init_bit;
using kiv::platform::trace_recv_bit;
using kiv::platform::trace_send_bit;
using kiv::platform::trace_syscall_bit;

// 10 messages a second to SAP 27, whose receiver takes 5 and whose queue holds 12: from
// the third second the limit refuses what does not fit.
traced_load steady_load() {
    traced_load t;
    t.node = "sup";
    t.load.sap = 27;
    t.load.rate_milli = 10000;
    t.load.drain_milli = 5000;
    t.load.size = 100;
    t.limit = 12;
    t.pid = 77;
    return t;
}

// A SAP that nothing is sent to.
traced_load quiet_load() {
    traced_load t = steady_load();
    t.load.rate_milli = 0;
    return t;
}

// What a program did at `when_ms` on SAP 27.
trace_record event_at(int64_t when_ms, trace_event event) {
    return {when_ms, 0, 27, event, "sup", "kping"};
}

// Bursts of one second in every five, cleared long before the next.
traced_load bursty_load() {
    traced_load t = steady_load();
    t.load.rate_milli = 2000;
    t.load.drain_milli = 100000;
    t.load.period = 5;
    t.load.burst = 1;
    return t;
}

struct records_case {
    const char *name;
    trace_run run;
    traced_load load;
    size_t keep;
    std::vector<std::string> want; // "SECOND CATEGORY" of each record, oldest first
};

std::vector<std::string> seen(const trace_run &run, const traced_load &load, size_t keep) {
    std::vector<std::string> out;
    for (const trace_record &r : trace_records(run, {load}, keep)) {
        out.push_back(std::to_string(r.when_ms / 1000) + " " + trace_event_name(r.event));
    }
    return out;
}

TEST(TraceRecords, ARunRecordsTheEventsOfTheCategoriesItsMaskEnablesWhileItRuns) {
    const uint32_t send_recv = trace_send_bit | trace_recv_bit;
    const records_case cases[] = {
        {"a category turned off records nothing from then on",
         {1, 0, 4, {{0, 2, send_recv}, {2, 0, trace_send_bit}}, {}, {}},
         steady_load(),
         100,
         {"1 send", "1 recv", "2 send", "2 recv", "3 send", "4 send"}},
        {"a stopped run records nothing after its stop",
         {1, 0, 10, {{0, 2, trace_send_bit}}, {}, {}},
         steady_load(),
         100,
         {"1 send", "2 send"}},
        {"error records the refusals over the queue limit",
         {1, 0, 4, {{0, 0, trace_error_bit}}, {}, {}},
         steady_load(),
         100,
         {"3 error", "4 error"}},
        {"the start is an init record when init is on",
         {2, 0, 1, {{0, 0, trace_init_bit | trace_send_bit}}, {}, {}},
         steady_load(),
         100,
         {"0 init", "1 send"}},
        {"the ring keeps the newest records of a long run",
         {1, 0, 86400, {{0, 0, trace_send_bit}}, {}, {}},
         steady_load(),
         3,
         {"86398 send", "86399 send", "86400 send"}},
        {"bursts record only the seconds they send in",
         {1, 0, 12, {{0, 0, trace_send_bit}}, {}, {}},
         bursty_load(),
         100,
         {"1 send", "6 send", "11 send"}},
        {"system calls only of a process while it is traced",
         {1, 0, 5, {{0, 0, trace_syscall_bit}}, {{12, 0, 0}, {77, 1, 3}}, {}},
         steady_load(),
         100,
         {"2 syscall", "3 syscall"}},
        {"a program's event counts in the span that enables its category, the new one at a change",
         {1,
          0,
          4,
          {{0, 2, trace_send_bit}, {2, 0, trace_recv_bit}},
          {},
          {event_at(1000, trace_event::send), event_at(1500, trace_event::recv),
           event_at(2000, trace_event::recv), event_at(2000, trace_event::send),
           event_at(3000, trace_event::send)}},
         quiet_load(),
         100,
         {"1 send", "2 recv"}},
        {"a program's event at a stopped run's end counts, none after it",
         {1,
          0,
          5,
          {{0, 2, trace_send_bit}},
          {},
          {event_at(2000, trace_event::send), event_at(3000, trace_event::send)}},
         quiet_load(),
         100,
         {"2 send"}},
        {"no system calls of a process that is not traced",
         {1, 0, 5, {{0, 0, trace_syscall_bit}}, {{12, 0, 0}}, {}},
         steady_load(),
         100,
         {}},
    };
    for (const records_case &c : cases) {
        EXPECT_EQ(c.want, seen(c.run, c.load, c.keep)) << c.name;
    }
}

TEST(TraceRecords, RecordsOfOneMomentAreOrderedAndNamedByTheirSap) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    traced_load other = steady_load();
    other.load.sap = 5;
    const trace_run run{1, 0, 1, {{0, 0, trace_send_bit}}, {}, {}};
    const std::vector<trace_record> records = trace_records(run, {steady_load(), other}, 10);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(5u, records[0].sap);
    EXPECT_EQ("1970-01-01 00:00:01.000  send     sup sap 27      sent 10 messages of 100 bytes",
              trace_line(records[1]));
}

} // namespace

namespace {

// The ring holds exactly the newest records, however the loads' scans fell.
TEST(TraceRecords, TheRingHoldsTheNewestOfEveryLoadsRecords) {
    traced_load other = steady_load();
    other.load.sap = 5;
    other.load.rate_milli = 3000; // slower than its receiver: a record every second
    const std::vector<traced_load> loads = {bursty_load(), steady_load(), other};
    const trace_run run{
        1,   0,
        600, {{0, 300, trace_send_bit | trace_error_bit}, {300, 0, kiv::platform::trace_mask_all}},
        {},  {}};
    const std::vector<trace_record> all = trace_records(run, loads, 100000);
    for (size_t keep : {1u, 7u, 100u, 1500u}) {
        const std::vector<trace_record> ring = trace_records(run, loads, keep);
        const size_t n = std::min(keep, all.size());
        EXPECT_EQ(std::vector<trace_record>(all.end() - static_cast<std::ptrdiff_t>(n), all.end()),
                  ring)
            << "a ring of " << keep;
    }
}

} // namespace
