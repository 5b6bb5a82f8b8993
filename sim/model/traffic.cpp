// SPDX-License-Identifier: Apache-2.0
#include "model/traffic.h"

#include "model/clock.h"
#include "model/paths.h"
#include "model/queue_policy.h"
#include "model/settings.h"

#include <algorithm>
#include <cerrno>

namespace kiv_sim {
namespace {

// Computes what a message load has done to a receive queue by a given device second, from formulas
// over the load's stored row. effect_at is the core; effect_between subtracts two of its results,
// and load_peaks works out when the queue crossed the watermark. apply_load lays both over a
// stored SAP record, and read_live_sap and for_each_live_sap fetch the rows and one traffic_moment
// for it, so the stored record stays the base and is not advanced as time passes. Rates are in
// thousandths of a message per second. The remaining functions store loads and make a starting set
// from a seed.
constexpr int64_t milli = 1000;

// The curve of a load's messages in the queue while they come at `rate_milli`.
fill_curve curve_of(const sap_load &load, int64_t rate_milli, const queue_bound &bound) {
    return {rate_milli, load.drain_milli, bound.limit, bound.resume};
}

// What a load has done from its start to device second t.
load_effect effect_at(const sap_load &load, const queue_bound &bound, int64_t t) {
    load_effect e;
    if (t <= load.since) {
        return e;
    }
    // Arrivals end at `until`; the time between it and t is handled at the bottom as pure
    // draining.
    const int64_t end = load.until != 0 ? std::min(t, load.until) : t;
    const int64_t elapsed = std::max<int64_t>(0, end - load.since);
    const int64_t period = std::max<int64_t>(1, load.period);
    // Keeps the burst within 1 to the period, so the divisions by burst and period are valid for a
    // row that holds 0.
    const int64_t burst = std::clamp<int64_t>(load.burst, 1, period);
    const int64_t drain = load.drain_milli;
    // Equal rates belong here too: the burst formulas rely on the queue emptying between bursts,
    // which needs a drain above the average rate.
    if (load.rate_milli >= drain) {
        // More comes than the receiver takes: the queue grows until the limit refuses.
        const fill_state now = fill_after(curve_of(load, load.rate_milli, bound), elapsed * milli);
        e.arrived = load.rate_milli * elapsed / milli;
        e.queued = now.queued;
        e.refused = now.refused;
        e.highest = now.highest;
        e.refusing = now.refusing;
    } else {
        // Bursts at a peak rate; the queue empties between them, since on average the
        // receiver takes more than comes.
        const int64_t peak_rate = load.rate_milli * period / burst;
        const fill_curve curve = curve_of(load, peak_rate, bound);
        const int64_t bursts = elapsed / period;
        const int64_t phase = elapsed % period;
        const fill_state whole = fill_after(curve, burst * milli); // at a burst's end
        // Whole periods are counted by the average rate and the present one by the peak rate,
        // which stops adding once the phase passes the burst.
        e.arrived =
            bursts * load.rate_milli * period / milli + std::min(phase, burst) * peak_rate / milli;
        // Refusals happen only during a burst, so after it the present period already has the full
        // burst's count; inside it the count so far replaces this.
        int64_t refused_now = whole.refused;
        if (phase <= burst) {
            const fill_state now = fill_after(curve, phase * milli);
            e.queued = now.queued;
            refused_now = now.refused;
            e.refusing = now.refusing && phase < burst;
        } else {
            e.queued = std::max<int64_t>(0, whole.queued - drain * (phase - burst) / milli);
        }
        e.refused = bursts * whole.refused + refused_now;
        // Until the first burst is over, the queue has only been rising, so its present level is
        // also its highest. After that a full burst's top stands, as the bursts are alike.
        e.highest = bursts > 0 || phase >= burst ? whole.highest : e.queued;
    }
    // Taken as the remainder so that arrived = delivered + refused + queued. The clamp at 0
    // catches a rounding difference between the separate divisions.
    e.delivered = std::max<int64_t>(0, e.arrived - e.refused - e.queued);
    if (t > end) { // the load has stopped: the receiver empties the queue
        // What leaves the queue after the stop moves to `delivered`, which keeps the balance.
        // `highest` and `refused` stay as they were when the load ended.
        const int64_t left = std::max<int64_t>(0, e.queued - drain * (t - end) / milli);
        e.delivered += e.queued - left;
        e.queued = left;
        e.refusing = false;
    }
    return e;
}

int64_t total_bytes(const sap_record &sap) {
    int64_t total = 0;
    for (int64_t bytes : sap.q_bytes) {
        total += bytes;
    }
    return total;
}

// A moment in thousandths of a second as a peak's time.
wm_peak peak_at(int64_t when_ms, int64_t total) {
    return {when_ms / milli, when_ms % milli * 1000, total,
            kiv_queue_number_of_slot[KIV_QUEUE_SLOT_RECV]};
}

// Which rises of a queue through a level the watermark records: from `from_ms` to
// `end_ms`, the first counted one and then none within `interval_ms` of the last
// recorded, newest first, at most `count`.
struct peak_window {
    int64_t from_ms = 0, end_ms = 0, interval_ms = 1;
    size_t count = 0;
};
// The rises are one at `first_ms`, then one at `then_ms` and every `every_ms` after it. The chosen
// ones are counted forward from the window's start, not back from its end, so peaks already
// reported keep their places as time goes on.
std::vector<int64_t> recorded_rises(const rising_times &r, int64_t start_ms, const peak_window &w) {
    std::vector<int64_t> times;
    const int64_t first = start_ms + r.first_ms;
    const int64_t then = start_ms + r.then_ms;
    const bool first_counted = first >= w.from_ms && first <= w.end_ms;
    // No regular rise lies in the window, so at most the first one remains. It is added without a
    // look at `count`, which load_peaks has already found to be above 0.
    if (r.every_ms <= 0 || w.end_ms < then) {
        if (first_counted) {
            times.push_back(first);
        }
        return times;
    }
    const int64_t every = r.every_ms;
    const auto index_from = [&](int64_t ms) { // the first regular rise at or after ms
        return ms <= then ? 0 : (ms - then + every - 1) / every;
    };
    // The interval rounded up to whole rises: with rises every 3000 ms and an interval of 10000 ms
    // the step is 4, so recorded peaks lie 12000 ms apart.
    const int64_t step = std::max<int64_t>(1, (w.interval_ms + every - 1) / every);
    // A counted first rise blocks the regular ones until its interval has passed; otherwise the
    // window's start sets the first index.
    const int64_t start = first_counted ? index_from(first + w.interval_ms) : index_from(w.from_ms);
    const int64_t last = (w.end_ms - then) / every;
    // Starts at the newest index that is a whole number of steps from `start`. With start 2, last
    // 13 and step 4 the indexes are 10, 6 and 2. The -1 ends the loop at once, since `start` is
    // never negative.
    for (int64_t k = last < start ? -1 : start + (last - start) / step * step;
         k >= start && times.size() < w.count; k -= step) {
        times.push_back(then + k * every);
    }
    // The first rise is older than every regular one, so it goes last, and only if the count
    // leaves room.
    if (first_counted && times.size() < w.count) {
        times.push_back(first);
    }
    return times;
}

// The peaks (their totals in the load's messages) of a load that comes faster than its
// receiver takes: the first fill, and with spells every refill that rises through `need`.
void steady_peaks(const sap_load &load, const queue_bound &bound, int64_t need,
                  const peak_window &window, int64_t now, std::vector<wm_peak> &peaks) {
    const rising_times rises = rises_through(curve_of(load, load.rate_milli, bound), need);
    // A negative time means that the curve does not reach `need`, so there is no peak.
    if (rises.first_ms < 0) {
        return;
    }
    const int64_t since_ms = load.since * milli;
    const load_effect at_now = effect_at(load, bound, now);
    // A refill still on its way up has reached what waits now; every other got to full.
    const bool refilling = load.until == 0 && !at_now.refusing && at_now.queued >= need;
    const std::vector<int64_t> times = recorded_rises(rises, since_ms, window);
    for (size_t i = 0; i < times.size(); ++i) {
        int64_t highest = bound.limit;
        // The first fill starts from an empty queue and may not have reached the limit yet, so it
        // takes the highest level seen so far.
        if (times[i] == since_ms + rises.first_ms) {
            highest = at_now.highest;
        } else if (i == 0 && refilling) {
            highest = std::max(need, at_now.queued);
        }
        peaks.push_back(peak_at(times[i], highest));
    }
}

} // namespace

// The room in messages for the load, as the smaller of a byte limit and a count limit. With a
// capacity of 1048576, soft_pct 50, 51200 bytes held and 512-byte messages, (524288 - 51200) / 512
// gives 924. If soft_len is 100, hard_fast 80 and 10 messages are held, the count limit of 70
// wins.
int64_t queue_limit(const sap_record &sap, int64_t size, bool limits_enforced) {
    // What the queue holds besides the load's messages takes its room first.
    const int64_t unit = std::max<int64_t>(1, size);
    const int64_t held_bytes = std::max<int64_t>(0, sap.q_bytes[0]);
    const int64_t held = std::max<int64_t>(0, sap.q_len[0]);
    int64_t room_bytes = std::max<int64_t>(0, sap.wm_capacity);
    int64_t room = -1; // messages; -1: no limit of its own
    // Without enforcement only the byte capacity bounds the queue. A limit of 0 or less in the
    // record means that this limit is not set.
    if (limits_enforced) {
        if (sap.soft_pct > 0) {
            room_bytes = std::min(room_bytes, int64_t{sap.wm_capacity} * sap.soft_pct / 100);
        }
        if (sap.soft_len > 0) {
            room = sap.soft_len;
        }
        if (sap.hard_fast > 0) {
            room = room < 0 ? sap.hard_fast : std::min<int64_t>(room, sap.hard_fast);
        }
    }
    // Clamped before dividing: a queue already holding more than its room leaves 0 for the load,
    // never a negative limit.
    int64_t limit = std::max<int64_t>(0, room_bytes - held_bytes) / unit;
    if (room >= 0) {
        limit = std::min(limit, std::max<int64_t>(0, room - held));
    }
    return limit;
}

// With limits off the resume level equals the limit, so a full queue takes messages again as soon
// as there is room, with no spell of draining first.
queue_bound bound_of(const sap_record &sap, int64_t size, const traffic_moment &moment) {
    const int64_t limit = queue_limit(sap, size, moment.limits_enforced);
    return {limit, moment.limits_enforced ? resume_level(limit, moment.low_watermark_pct) : limit};
}

// Only the three counters become differences; `queued`, `highest` and `refusing` describe the
// state at `to`. Subtracting running totals keeps fractions from getting lost: at rate 1500 the
// totals are 1 and 3, so the two seconds show 1 and 2 arrivals and not 1 and 1.
load_effect effect_between(const sap_load &load, const queue_bound &bound, int64_t from,
                           int64_t to) {
    const load_effect a = effect_at(load, bound, from);
    load_effect b = effect_at(load, bound, to);
    b.arrived -= a.arrived;
    b.refused -= a.refused;
    b.delivered -= a.delivered;
    return b;
}

// Returns the peaks newest first, which apply_load relies on when it puts them before the stored
// ones. They follow from the load and the watermark settings in `sap`, so a changed setting
// changes them all.
std::vector<wm_peak> load_peaks(const sap_load &load, const sap_record &sap,
                                const queue_bound &bound, int64_t now, size_t count) {
    std::vector<wm_peak> peaks;
    const int64_t base = total_bytes(sap);
    const int64_t size = std::max<int64_t>(1, load.size);
    const int64_t threshold = int64_t{sap.wm_capacity} * sap.wm_pct / 100;
    // Messages in recv_q from which the total is over the threshold.
    const int64_t need = threshold >= base ? (threshold - base) / size + 1 : 1;
    const int64_t end = load.until != 0 ? std::min(now, load.until) : now;
    // Crossings before the watermark was last set do not count under its present settings.
    const int64_t from_ms = std::max(load.since, sap.wm_since) * milli;
    const int64_t end_ms = end * milli;
    // A crossing above the limit cannot happen, as the queue refuses messages before it gets
    // there.
    if (count == 0 || need > bound.limit || end_ms <= from_ms) {
        return peaks;
    }
    const int64_t drain = load.drain_milli;
    const int64_t since_ms = load.since * milli;
    const int64_t interval = std::max<int64_t>(1, sap.wm_interval);
    if (load.rate_milli >= drain) {
        // steady_peaks works in messages, so the loop after it converts each total to bytes and
        // adds what the record holds besides the load.
        steady_peaks(load, bound, need, {from_ms, end_ms, interval * milli, count}, now, peaks);
        for (wm_peak &peak : peaks) {
            peak.total_bytes = base + peak.total_bytes * size;
        }
        return peaks;
    }
    const int64_t period = std::max<int64_t>(1, load.period);
    const int64_t burst = std::clamp<int64_t>(load.burst, 1, period);
    const int64_t gain = load.rate_milli * period / burst - drain;
    const int64_t top =
        fill_after(curve_of(load, load.rate_milli * period / burst, bound), burst * milli).highest;
    // Must come before the division by `gain` below; a burst that does not outrun the receiver
    // builds no queue.
    if (gain <= 0 || need > top) {
        return peaks;
    }
    // In every burst the queue crosses `offset` after the burst begins.
    const int64_t offset_ms = need * milli * milli / gain;
    const int64_t period_ms = period * milli;
    // Rounds up to the first burst whose crossing is not before from_ms. With from_ms 25000 after
    // the start, offset 3557 and period 20000 it is burst 2, as burst 1 crossed at 23557.
    const int64_t first = std::max<int64_t>(0, (from_ms - since_ms - offset_ms + period_ms - 1) /
                                                   period_ms); // first counted burst
    // Needed because integer division rounds toward zero: a crossing still ahead would give a
    // small negative quotient that becomes 0 and counts burst 0 too early.
    if (end_ms < since_ms + offset_ms) {
        return peaks;
    }
    const int64_t last_crossing = (end_ms - since_ms - offset_ms) / period_ms;
    if (last_crossing < first) {
        return peaks;
    }
    // An interval of 30 seconds with a period of 20 gives 2, so every second burst is recorded.
    const int64_t step = (interval + period - 1) / period; // at most one peak an interval
    const int64_t current = (now - load.since) / period;
    // Counts steps from `first`, so the set of recorded bursts does not shift as `now` advances;
    // only newer ones join it.
    for (int64_t j = first + (last_crossing - first) / step * step;
         j >= first && peaks.size() < count; j -= step) {
        int64_t highest = top;
        if (j == current && load.until == 0 && (now - load.since) % period < burst) {
            // the burst still going on: its highest so far
            highest = std::max(need, effect_at(load, bound, now).queued);
        }
        peaks.push_back(peak_at(since_ms + j * period_ms + offset_ms, base + highest * size));
    }
    return peaks;
}

// Changes the record in place and adds to what it holds, so it must be applied once to a freshly
// read record. A null load still gets the counter reset.
void apply_load(sap_record &sap, const sap_load *load, const traffic_moment &moment) {
    const bool reset = moment.counters_zero > 0;
    if (reset) {
        sap.msgs_tx = 0;
        sap.msgs_rx = 0;
        // A negative byte count stays at -1 through the reset, and the load's bytes are not added
        // to it further down.
        sap.bytes_tx = sap.bytes_tx < 0 ? -1 : 0;
        sap.bytes_rx = sap.bytes_rx < 0 ? -1 : 0;
    }
    if (load == nullptr) {
        return;
    }
    const queue_bound bound = bound_of(sap, load->size, moment);
    // After a reset the load counts only from that second, as its earlier messages belong to the
    // counters just cleared. `whole` still starts at the load's beginning, because the queue level
    // and its high mark do not depend on the reset.
    const int64_t counted_from = reset ? std::max(moment.counters_zero, load->since) : load->since;
    const load_effect e = effect_between(*load, bound, counted_from, moment.now);
    const load_effect whole = effect_at(*load, bound, moment.now);

    // Must run before the queue fields are changed below: load_peaks takes its base from the
    // stored q_bytes and would count the load's waiting messages twice.
    std::vector<wm_peak> peaks =
        load_peaks(*load, sap, bound, moment.now, static_cast<size_t>(wm_peaks_kept_most));
    if (!peaks.empty()) {
        sap.recv_sec = peaks.front().sec;
        sap.recv_usec = peaks.front().usec;
        sap.has_peaks = true;
    }
    // The load's peaks go in front, then the stored ones, and the cut drops from the end, so the
    // list stays newest first.
    peaks.insert(peaks.end(), sap.peaks.begin(), sap.peaks.end());
    peaks.resize(std::min(peaks.size(), static_cast<size_t>(wm_peaks_kept_most)));
    sap.peaks = std::move(peaks);

    sap.msgs_rx += e.delivered;
    if (sap.bytes_rx >= 0) {
        sap.bytes_rx += e.delivered * load->size;
    }
    sap.q_len[0] += whole.queued;
    sap.q_bytes[0] += whole.queued * load->size;
    // q_len already includes the load here, so its present share is taken out and its highest put
    // in. With 5 messages held, 100 queued and a highest of 300, the peak is 305.
    sap.peak_len[0] = std::max(sap.peak_len[0], sap.q_len[0] - whole.queued + whole.highest);
    sap.peak_bytes[0] =
        std::max(sap.peak_bytes[0], sap.q_bytes[0] + (whole.highest - whole.queued) * load->size);
    sap.max_q = std::max(sap.max_q, sap.peak_len[0]);
    sap.refused += e.refused;
    sap.refusing = whole.refusing;
}

namespace {

// The indexes follow the column order of the SELECTs in read_view_loads and read_load; a change to
// one must be made in all three.
void read_load_row(query &q, sap_load &load) {
    load.sap = static_cast<uint32_t>(q.integer(0));
    load.rate_milli = q.integer(1);
    load.size = q.integer(2);
    load.drain_milli = q.integer(3);
    load.period = q.integer(4);
    load.burst = q.integer(5);
    load.since = q.integer(6);
    load.until = q.integer(7);
}

} // namespace

// On false the map may already hold some of the rows, so the caller must not use it.
bool read_view_loads(store &db, const tree_view &view, view_loads &loads) {
    query q = db.sql("SELECT sap, rate_milli, size, drain_milli, period, burst, since, until "
                     "FROM loads WHERE view = ?1");
    q.bind(1, view_number(view));
    while (q.row()) {
        sap_load load;
        read_load_row(q, load);
        loads[load.sap] = load;
    }
    return !q.failed();
}

// Returns ENOENT when the SAP has no load, which read_live_sap treats as normal, and EIO when the
// query fails. In both cases `load` is left as it was.
int read_load(store &db, const tree_view &view, uint32_t sap, sap_load &load) {
    query q = db.sql("SELECT sap, rate_milli, size, drain_milli, period, burst, since, until "
                     "FROM loads WHERE view = ?1 AND sap = ?2");
    q.bind(1, view_number(view)).bind(2, sap);
    if (!q.row()) {
        return q.failed() ? EIO : ENOENT;
    }
    read_load_row(q, load);
    return 0;
}

bool write_load(store &db, const tree_view &view, const sap_load &load) {
    query q = db.sql("INSERT OR REPLACE INTO loads(view, sap, rate_milli, size, drain_milli, "
                     "period, burst, since, until) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    q.bind(1, view_number(view)).bind(2, load.sap).bind(3, load.rate_milli).bind(4, load.size);
    q.bind(5, load.drain_milli).bind(6, load.period).bind(7, load.burst).bind(8, load.since);
    q.bind(9, load.until);
    return q.run();
}

bool remove_loads(store &db) {
    return db.sql("DELETE FROM loads").run();
}

bool remove_load(store &db, const tree_view &view, uint32_t sap) {
    return db.sql("DELETE FROM loads WHERE view = ?1 AND sap = ?2")
        .bind(1, view_number(view))
        .bind(2, sap)
        .run();
}

// Limits count as enforced only when both the tunables and the setting turn them on. Take one
// moment for a whole pass, so that all SAPs are shown at the same second.
traffic_moment moment_of(store &db) {
    const queue_tunables tunables = read_queue_tunables(root_of_state(db.path()));
    return {device_now(db), read_setting(db, setting_key::counters_zero),
            tunables.limits_on && read_setting(db, setting_key::limit_detection) != 0,
            tunables.low_watermark_pct};
}

int read_live_sap(store &db, const tree_view &view, uint32_t sap, sap_record &record,
                  traffic_moment *moment) {
    if (int error = read_sap(db, view, sap, record); error != 0) {
        return error;
    }
    sap_load load;
    const int found = read_load(db, view, sap, load);
    if (found != 0 && found != ENOENT) {
        return found;
    }
    const traffic_moment now = moment_of(db);
    // Called without a load too, since a reset of the counters must also reach SAPs that have no
    // traffic.
    apply_load(record, found == 0 ? &load : nullptr, now);
    if (moment != nullptr) {
        *moment = now;
    }
    return 0;
}

// Reads the view's loads once up front rather than with a query for each SAP.
bool for_each_live_sap(store &db, const tree_view &view,
                       const std::function<void(const sap_record &)> &fn) {
    view_loads loads;
    if (!read_view_loads(db, view, loads)) {
        return false;
    }
    const traffic_moment moment = moment_of(db);
    return for_each_sap(db, view, [&](const sap_record &stored) {
        const auto load = loads.find(stored.sap);
        // The shortcut holds only while no counter reset is set; after one, even a SAP without a
        // load needs its stored counters cleared.
        if (load == loads.end() && moment.counters_zero == 0) {
            fn(stored); // a quiet SAP: as stored
            return;
        }
        sap_record live = stored;
        apply_load(live, load != loads.end() ? &load->second : nullptr, moment);
        fn(live);
    });
}

// Stores the peaks worked out under the old settings before writing the new ones. load_peaks
// derives them from the percentage and interval in the record, so in the other order they could no
// longer be found. An unknown SAP is reported as EINVAL.
int set_watermark(store &db, const tree_view &view, uint32_t sap, int32_t pct, int32_t interval,
                  int32_t max_peaks) {
    sap_record live;
    if (int error = read_live_sap(db, view, sap, live); error != 0) {
        return error == ENOENT ? EINVAL : error;
    }
    if (!write_sap_peaks(db, view, live)) {
        return EIO;
    }
    return write_sap_watermark(db, view, sap, pct, interval, max_peaks, device_now(db));
}

// The same seed, view and SAP list give the same loads. Each draw moves the sequence on, so
// adding, removing or reordering draws changes the loads that follow.
std::vector<sap_load> make_loads(const tree_view &view, const std::vector<uint32_t> &saps,
                                 uint64_t seed, int64_t now) {
    std::vector<sap_load> loads;
    if (saps.empty()) {
        return loads;
    }
    sequence rnd(seed * 0x100000001b3ull + static_cast<uint64_t>(view_number(view)));
    // One in twenty SAPs is busy, from 1 to 24, and one more is the congested one: 100 SAPs give 5
    // + 1 loads.
    const size_t busy = std::clamp<size_t>(saps.size() / 20, 1, 24);
    std::vector<uint32_t> chosen;
    // Repeated draws are skipped, so the number of tries is bounded; a list shorter than the
    // wanted number would otherwise loop forever. Fewer loads may come out.
    for (size_t tries = 0; chosen.size() < busy + 1 && tries < 4 * (busy + 1); ++tries) {
        const uint32_t sap = saps[rnd.below(static_cast<uint32_t>(saps.size()))];
        if (std::find(chosen.begin(), chosen.end(), sap) == chosen.end()) {
            chosen.push_back(sap);
        }
    }
    for (size_t i = 0; i < chosen.size(); ++i) {
        sap_load load;
        load.sap = chosen[i];
        load.since = now;
        if (i == 0) {
            // Near congestion: bursts that fill recv_q to about nine tenths of its room
            // for 512-byte messages (2,048), every 20 seconds.
            load.size = 512;
            load.drain_milli = 200 * milli;
            load.period = 20;
            load.burst = 4;
            // Works back from the wanted level: (460750 + 200000) * 4 / 20 = 132150 on average. In
            // the burst that is 660750, which is 460750 more than the drain and leaves 1843
            // messages after 4 seconds.
            load.rate_milli = (1843 * milli / 4 + load.drain_milli) * load.burst / load.period;
        } else {
            // Busy: a receiver that keeps up; a burst leaves at most 160 messages
            // waiting, which the queue's room takes.
            const int64_t waiting = 10 + rnd.below(150);
            const int64_t drain = 5 + rnd.below(300);
            load.size = 64 + 32 * rnd.below(60);
            load.burst = 1 + rnd.below(5);
            // Leaves about twice the time the queue needs to empty, and keeps the average rate
            // below the drain, so that effect_at uses its burst branch. With 100 waiting, drain
            // 50, burst 3 and no extra seconds, the period is 3 + 1 + 4 = 8 and the rate 31250,
            // under the drain of 50000.
            load.period = load.burst + 1 + (2 * waiting + drain - 1) / drain + rnd.below(10);
            load.drain_milli = drain * milli;
            load.rate_milli = (waiting * milli + load.drain_milli * load.burst) / load.period;
        }
        loads.push_back(load);
    }
    return loads;
}

} // namespace kiv_sim
