// SPDX-License-Identifier: Apache-2.0
#include "model/trace_records.h"

#include "model/clock.h"
#include "model/text_format.h"
#include "platform/kiv_settings.h"

#include <algorithm>
#include <array>
#include <climits>
#include <tuple>

namespace kiv_sim {
namespace {

// Turns a collector run and the loads beside it into a sorted list of records, computed anew on
// each call. trace_records walks the mask spans from newest to oldest; for each load, scan_seconds
// asks effect_between what changed in single seconds and peak_records picks out the watermark
// peaks. Both append to one vector through span_scan, and after each load drop_past_the_ring thins
// it and yields a floor time below which later scans stop. The run's program events are added
// last, before the final sort and cut. A second s stands for the interval (s - 1, s] in the scans.
constexpr int64_t milli = 1000;

// A category that finds no event for this long, scanning back, has none further back:
// the traffic repeats every period. Bounded, so that a sparse load costs little.
constexpr int64_t quiet_most = 4096;
// The most seconds that one span of one load is scanned.
constexpr int64_t scan_most = 65536;

// Gives 0 for a value outside the enumeration, so a mask test with it fails and such an event is
// left out. With no default case, a compiler can warn when a new category is added without its
// bit.
uint32_t bit_of(trace_event event) {
    switch (event) {
    case trace_event::init:
        return kiv::platform::trace_init_bit;
    case trace_event::send:
        return kiv::platform::trace_send_bit;
    case trace_event::recv:
        return kiv::platform::trace_recv_bit;
    case trace_event::error:
        return kiv::platform::trace_error_bit;
    case trace_event::procfs:
        return kiv::platform::trace_procfs_bit;
    case trace_event::syscall:
        return kiv::platform::trace_syscall_bit;
    }
    return 0;
}

int64_t span_end(const trace_span &span, const trace_run &run) {
    return span.until != 0 ? span.until : run.now;
}

// The interval is open at its start: a process added at second 10 is first traced in second 11,
// which covers the time from 10 to 11. The same pid may have several intervals, and one match is
// enough.
bool traced_at(const trace_run &run, int32_t pid, int64_t second) {
    return std::any_of(run.processes.begin(), run.processes.end(), [&](const traced_process &p) {
        const int64_t until = p.until != 0 ? p.until : run.now;
        return p.pid == pid && p.since < second && second <= until;
    });
}

// Rounds up for a >= 0, so ceil_div(7, 3) is 3. A divisor of 0 or less gives 0 instead of a
// division fault.
int64_t ceil_div(int64_t a, int64_t b) {
    return b > 0 ? (a + b - 1) / b : 0;
}

// How a load's seconds fall: the seconds of each period after `active` are quiet (its
// bursts and the draining after them are over), and none after `last`.
struct load_shape {
    // Every second is active with these defaults, which is what a load that outruns its receiver
    // needs, since it has no quiet part to skip.
    int64_t period = 1;
    int64_t active = 1;
    int64_t last = 0; // 0: the load goes on
    // Seconds without an event after which a category is given up.
    int64_t quiet = 1;
};

queue_bound bound_of_traced(const traced_load &traced) {
    return {traced.limit, traced.resume < 0 ? traced.limit : traced.resume};
}

// Rounds each bound up, since a second wrongly called quiet would lose records while one wrongly
// called active costs only a look. With rate 132150, drain 200000, period 20, burst 4 and a limit
// of 2048, the gain is 460750, the top 1843 messages, and the active part 4 + 10 + 1 = 15 of 20
// seconds.
load_shape shape_of(const traced_load &traced) {
    const sap_load &load = traced.load;
    load_shape shape;
    const int64_t drain = load.drain_milli;
    if (load.rate_milli < drain) { // bursts that the receiver clears before the next
        shape.period = std::max<int64_t>(1, load.period);
        const int64_t burst = std::clamp<int64_t>(load.burst, 1, shape.period);
        const int64_t gain = load.rate_milli * shape.period / burst - drain;
        // The queue cannot rise over its limit, and with no gain it does not build up, so then
        // only the burst and one spare second count as active.
        const int64_t top = std::min(traced.limit, gain > 0 ? gain * burst / milli : 0);
        shape.active = std::min(shape.period, burst + ceil_div(top * milli, drain) + 1);
    } else {
        shape.active = 1;
    }
    if (load.until != 0) {
        // An empty interval makes the counters 0, but `queued` is the level at the end and not a
        // difference, so this reads what was waiting when the load stopped.
        const int64_t waiting =
            effect_between(load, bound_of_traced(traced), load.until, load.until).queued;
        // Deliveries go on after the stop until the queue is empty. A receiver that takes nothing
        // delivers nothing later, so the stop itself is then the last second.
        shape.last = load.until + (drain > 0 ? ceil_div(waiting * milli, drain) + 1 : 0);
    }
    // The slower of the two rates decides how far apart single messages can lie. The floor of 1
    // keeps the division below valid for a rate or drain of 0.
    const int64_t slowest =
        std::max<int64_t>(1, std::min(load.rate_milli, std::max<int64_t>(1, drain)));
    shape.quiet = std::min(quiet_most, 2 * shape.period + 2 + 2 * ceil_div(milli * milli, slowest));
    return shape;
}

// The second at or before `s` that may show activity.
int64_t active_at_or_before(const load_shape &shape, int64_t since, int64_t s) {
    if (shape.last != 0) {
        s = std::min(s, shape.last);
    }
    // Phase of the second's start, not its end, because s covers (s - 1, s]. With since 0, period
    // 20 and active 15, s = 20 has phase 19 and moves back by 5 to 15, the last active second of
    // that period.
    const int64_t start_phase = (s - 1 - since) % shape.period;
    if (s > since && start_phase >= shape.active) {
        s -= start_phase - (shape.active - 1);
    }
    return s;
}

constexpr std::array<trace_event, 4> per_second_events = {trace_event::send, trace_event::recv,
                                                          trace_event::error, trace_event::syscall};

// Refers to the caller's run, load and output vector, so it must not outlive them. `floor_ms` is a
// copy, fixed for the scan of one load.
struct span_scan {
    const trace_run &run;
    const traced_load &traced;
    uint32_t mask;
    size_t keep;
    int64_t floor_ms; // older records than this are past the ring already
    std::vector<trace_record> &out;
};

std::string event_text(trace_event event, const traced_load &traced, const load_effect &e) {
    switch (event) {
    // `arrived` includes messages that the limit refused, so one second can show both a send and
    // an error for the same messages.
    case trace_event::send:
        return format("sent %lld messages of %lld bytes", static_cast<long long>(e.arrived),
                      static_cast<long long>(traced.load.size));
    case trace_event::recv:
        return format("delivered %lld messages", static_cast<long long>(e.delivered));
    case trace_event::error:
        return format("refused %lld messages over the queue limit",
                      static_cast<long long>(e.refused));
    case trace_event::syscall:
        return format("pid %d: kiv_recv() %lld calls", traced.pid,
                      static_cast<long long>(e.delivered));
    default:
        return {};
    }
}

bool happened(trace_event event, const span_scan &scan, const load_effect &e, int64_t second) {
    switch (event) {
    case trace_event::send:
        return e.arrived > 0;
    case trace_event::recv:
        return e.delivered > 0;
    case trace_event::error:
        return e.refused > 0;
    // The call count is the number of delivered messages, so a second without deliveries has no
    // syscall record even for a traced process.
    case trace_event::syscall:
        return e.delivered > 0 && traced_at(scan.run, scan.traced.pid, second);
    default:
        return false;
    }
}

// The per-second records of one load over (from, to], newest first, at most `keep` of
// each category.
void scan_seconds(const span_scan &scan, int64_t from, int64_t to) {
    const sap_load &load = scan.traced.load;
    const load_shape shape = shape_of(scan.traced);
    // Nothing happened before the load began, and active_at_or_before does not align seconds at or
    // before `since`.
    from = std::max(from, load.since);
    // A category still searched for. It leaves the list once done, so the scan can end well before
    // `from`.
    struct wanted {
        trace_event event;
        size_t found = 0;
        int64_t last_seen = 0;
        bool done = false;
    };
    std::vector<wanted> wants;
    for (trace_event event : per_second_events) {
        if ((scan.mask & bit_of(event)) != 0) {
            wants.push_back({event, 0, to, false});
        }
    }
    int64_t scanned = 0;
    // Seconds equal to the floor are still scanned, since records of the ring's oldest moment
    // compete for the last places. `scanned` counts the seconds looked at, not those jumped over.
    for (int64_t s = active_at_or_before(shape, load.since, to);
         s > from && s * milli >= scan.floor_ms && scanned < scan_most && !wants.empty();
         s = active_at_or_before(shape, load.since, s - 1), ++scanned) {
        const load_effect e = effect_between(load, bound_of_traced(scan.traced), s - 1, s);
        for (wanted &w : wants) {
            if (happened(w.event, scan, e, s)) {
                scan.out.push_back({s * milli, scan.traced.view, load.sap, w.event,
                                    scan.traced.node, event_text(w.event, scan.traced, e)});
                w.last_seen = s;
                w.done = ++w.found >= scan.keep;
            } else if (w.last_seen - s > shape.quiet) {
                w.done = true;
            }
        }
        std::erase_if(wants, [](const wanted &w) { return w.done; });
    }
}

// A peak exactly on a span's start belongs to the span before it, as with the scanned seconds, so
// adjoining spans do not report it twice.
void peak_records(const span_scan &scan, int64_t from, int64_t to) {
    if ((scan.mask & kiv::platform::trace_procfs_bit) == 0) {
        return;
    }
    for (const wm_peak &peak : scan.traced.peaks) {
        const int64_t when_ms = peak.sec * milli + peak.usec / 1000;
        if (when_ms > from * milli && when_ms <= to * milli) {
            scan.out.push_back({when_ms, scan.traced.view, scan.traced.load.sap,
                                trace_event::procfs, scan.traced.node,
                                format("watermark peak of %lld queued bytes",
                                       static_cast<long long>(peak.total_bytes))});
        }
    }
}

// Whether an event falls in a span whose mask enables its category. An event at the
// moment the mask changed counts in the new span; one at the run's end, in the last.
bool recorded_in_a_span(const trace_run &run, const trace_record &event) {
    return std::any_of(run.spans.begin(), run.spans.end(), [&](const trace_span &span) {
        const int64_t end_ms = span_end(span, run) * milli;
        // Compares addresses, which works because the lambda takes the span by reference; a copy
        // would never match.
        const bool last = &span == &run.spans.back();
        return (span.mask & bit_of(event.event)) != 0 && event.when_ms >= span.since * milli &&
               (event.when_ms < end_ms || (last && event.when_ms == end_ms));
    });
}

// Drops the records older than the ring's `keep` newest (those of its oldest moment
// stay); the time of its oldest record once it is full, else the lowest time.
int64_t drop_past_the_ring(std::vector<trace_record> &out, size_t keep) {
    // Waiting for twice `keep` spreads the cost of the selection: with 1024 kept, nothing is
    // dropped below 2048 records. The test for 0 also guards the index keep - 1 below.
    if (out.size() < 2 * keep || keep == 0) {
        return INT64_MIN;
    }
    auto newer = [](const trace_record &a, const trace_record &b) { return a.when_ms > b.when_ms; };
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep - 1), out.end(),
                     newer);
    const int64_t oldest_kept = out[keep - 1].when_ms;
    // Ties with the oldest kept moment stay because their order by view, SAP and event is settled
    // only in the final sort.
    std::erase_if(out, [&](const trace_record &r) { return r.when_ms < oldest_kept; });
    return oldest_kept;
}

// Holds references into the record, so use it only within a comparison. Events of one moment and
// SAP follow the order in which the enumeration declares them.
auto order_key(const trace_record &r) {
    return std::tie(r.when_ms, r.view, r.sap, r.event);
}

} // namespace

const char *trace_event_name(trace_event event) {
    switch (event) {
    case trace_event::init:
        return "init";
    case trace_event::send:
        return "send";
    case trace_event::recv:
        return "recv";
    case trace_event::error:
        return "error";
    case trace_event::procfs:
        return "procfs";
    case trace_event::syscall:
        return "syscall";
    }
    return "?";
}

std::vector<trace_record> trace_records(const trace_run &run, const std::vector<traced_load> &loads,
                                        size_t keep) {
    std::vector<trace_record> out;
    // Only the mask that held at the start decides about this record; enabling init later in the
    // run does not bring it back.
    if (!run.spans.empty() && (run.spans.front().mask & kiv::platform::trace_init_bit) != 0) {
        out.push_back({run.started * milli, -1, 0, trace_event::init, "",
                       format("collector run %lld started", static_cast<long long>(run.number))});
    }
    // Newest spans first: once the ring is full, what is older than its oldest record
    // need not be scanned.
    int64_t floor_ms = INT64_MIN;
    for (auto span = run.spans.rbegin(); span != run.spans.rend(); ++span) {
        const int64_t to = span_end(*span, run);
        if (to <= span->since || span->mask == 0) {
            continue;
        }
        for (const traced_load &traced : loads) {
            const span_scan scan{run, traced, span->mask, keep, floor_ms, out};
            scan_seconds(scan, span->since, to);
            peak_records(scan, span->since, to);
            // The floor only rises. While the ring is not full the call returns the lowest time,
            // and max keeps the floor found earlier.
            floor_ms = std::max(floor_ms, drop_past_the_ring(out, keep));
        }
    }
    for (const trace_record &event : run.events) {
        if (recorded_in_a_span(run, event)) {
            out.push_back(event);
        }
    }
    std::sort(out.begin(), out.end(), [](const trace_record &a, const trace_record &b) {
        return order_key(a) < order_key(b);
    });
    // Cuts from the front, as the sort put the oldest there. This exact cut is needed because the
    // thinning above leaves ties and may leave up to nearly twice `keep`.
    if (out.size() > keep) {
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
    }
    return out;
}

// Milliseconds are padded to three digits: when_ms 12345007 prints second 12345 followed by .007.
std::string trace_line(const trace_record &record) {
    const std::string where = record.view < 0 ? std::string("collector")
                                              : record.node + " sap " + std::to_string(record.sap);
    return format("%s.%03lld  %-7s  %-14s  %s", clock_text(record.when_ms / milli).c_str(),
                  static_cast<long long>(record.when_ms % milli), trace_event_name(record.event),
                  where.c_str(), record.text.c_str());
}

} // namespace kiv_sim
