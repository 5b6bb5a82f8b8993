// SPDX-License-Identifier: Apache-2.0
// The trace collector's records, in closed form. While the collector runs, the service
// traces the events of the categories that the mask enables: each second in which a
// load sent to its SAP (send), its receiver took messages (recv), the queue limit
// refused some (error), a watermark peak was recorded (procfs), the start of the run
// (init), and the receive calls of a process that system-call tracing names (syscall).
// A run is a list of spans, each with the mask that held over it; the records come from
// the loads and the spans alone, so that nothing is stored as time passes and every
// reader at one device second sees the same records. What a program does at one moment
// (a kping run's requests) is kept as events of the run beside them, and counts in the
// categories of the span it falls in. The collector keeps the newest
// `trace_records_kept` of them, a ring.
#pragma once

#include "model/sap_rows.h"
#include "model/traffic.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv_sim {

inline constexpr size_t trace_records_kept = 1024;

// Device seconds (since, until] of a run with one mask; until 0: still open.
struct trace_span {
    int64_t since = 0;
    int64_t until = 0;
    uint32_t mask = 0;
    bool operator==(const trace_span &) const = default;
};

// A process registered for system-call tracing over (since, until]; until 0: still.
struct traced_process {
    int32_t pid = 0;
    int64_t since = 0;
    int64_t until = 0;
    bool operator==(const traced_process &) const = default;
};

// In the order that records of one moment and one SAP are listed.
enum class trace_event : uint8_t { init, send, recv, error, procfs, syscall };

struct trace_record {
    int64_t when_ms = 0; // device time in milliseconds
    int64_t view = -1;   // -1: the collector itself
    uint32_t sap = 0;
    trace_event event = trace_event::init;
    std::string node;
    std::string text;
    bool operator==(const trace_record &) const = default;
};

// One run of the collector as far as device second `now`.
struct trace_run {
    int64_t number = 0;                    // the runs so far, this one included
    int64_t started = 0;                   // device second it started
    int64_t now = 0;                       // open spans and processes end here
    std::vector<trace_span> spans;         // oldest first
    std::vector<traced_process> processes; // in the order they were added
    std::vector<trace_record> events;      // what the programs did while it ran (kping)
    bool operator==(const trace_run &) const = default;
};

// A load as the collector sees it: where it runs and what bounds it.
struct traced_load {
    std::string node; // "sup", "lc", "sup-1"
    int64_t view = 0; // the view's number, which orders the records of one moment
    sap_load load;
    int64_t limit = 0;          // messages its SAP's receive queue takes
    int64_t resume = -1;        // the level a full queue drains to first; -1: the limit
    int32_t pid = 0;            // the process that bound the SAP
    std::vector<wm_peak> peaks; // the watermark peaks it has recorded, any order
};

// The newest `keep` records of the run, oldest first.
std::vector<trace_record> trace_records(const trace_run &run, const std::vector<traced_load> &loads,
                                        size_t keep);

// One record as the collector's log prints it, without the line end.
std::string trace_line(const trace_record &record);

// The category word of an event, as the debug command names it.
const char *trace_event_name(trace_event event);

} // namespace kiv_sim
