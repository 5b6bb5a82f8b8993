// SPDX-License-Identifier: Apache-2.0
#include "model/queue_policy.h"

#include "model/paths.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <mutex>

namespace kiv_sim {
namespace {

// Thousandths of a message a second times milliseconds make millionths of a message.
constexpr int64_t per_million = 1000000;

// rate_milli * ms / 1e6, floored, without overflow for a year of milliseconds.
int64_t messages_in(int64_t rate_milli, int64_t ms) {
    return rate_milli / per_million * ms + rate_milli % per_million * ms / per_million;
}

// Milliseconds until `messages` have passed at `rate_milli` (> 0), rounded up.
int64_t ms_for(int64_t messages, int64_t rate_milli) {
    return (messages * per_million + rate_milli - 1) / rate_milli;
}

std::string conf_path(const std::string &root, const char *name) {
    return host_path(root, std::string("/proc/orvo/sw/kiv/sup/conf/") + name);
}

// What tells a file's versions apart: a file rewritten in place changes its time or size.
struct file_mark {
    int64_t ino = -1, size = -1, mtime_ns = -1;
    bool operator==(const file_mark &) const = default;
};

file_mark mark_of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return {};
    }
    return {static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Whether the files were written long enough ago that a rewrite would show in their
// times: one rewritten within the file system's time step may keep its mark.
bool settled(const std::array<file_mark, 2> &marks) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return std::all_of(marks.begin(), marks.end(), [&](const file_mark &m) {
        return now_ns - m.mtime_ns > 2000000000; // two seconds
    });
}

// The number that a conf/ file of the supervisor holds, as the shell's echo wrote it.
bool conf_number(const std::string &root, const char *name, int64_t &value) {
    std::ifstream in(conf_path(root, name));
    long long number = 0;
    if (!(in >> number)) {
        return false;
    }
    value = number;
    return true;
}

} // namespace

queue_tunables read_queue_tunables(const std::string &root) {
    // Asked at every look at a SAP: the files are read again only when one changed.
    struct known_tunables {
        std::array<file_mark, 2> marks;
        queue_tunables tunables;
    };
    static std::mutex lock;
    static std::map<std::string, known_tunables> known;
    const std::array<file_mark, 2> marks{mark_of(conf_path(root, "qlimit")),
                                         mark_of(conf_path(root, "l_watermark"))};
    std::lock_guard<std::mutex> guard(lock);
    const auto found = known.find(root);
    if (found != known.end() && found->second.marks == marks && settled(marks)) {
        return found->second.tunables;
    }
    queue_tunables t;
    int64_t value = 0;
    if (conf_number(root, "qlimit", value)) {
        t.limits_on = value != 0;
    }
    if (conf_number(root, "l_watermark", value)) {
        t.low_watermark_pct = std::clamp<int64_t>(value, 0, 100);
    }
    known[root] = {marks, t};
    return t;
}

int64_t tunables_code(const queue_tunables &tunables) {
    return (tunables.limits_on ? 1000 : 0) + tunables.low_watermark_pct;
}

int64_t resume_level(int64_t limit, int64_t low_watermark_pct) {
    return std::max<int64_t>(0, limit) * std::clamp<int64_t>(low_watermark_pct, 0, 100) / 100;
}

fill_state fill_after(const fill_curve &curve, int64_t ms) {
    fill_state s;
    const int64_t gain = curve.arrive_milli - curve.drain_milli;
    if (gain <= 0 || ms <= 0) {
        return s; // the receiver keeps up: nothing waits
    }
    const int64_t limit = std::max<int64_t>(0, curve.limit);
    const int64_t full_at = ms_for(limit, gain);
    if (ms < full_at) {
        s.queued = messages_in(gain, ms);
        s.highest = s.queued;
        return s;
    }
    s.highest = limit;
    const int64_t resume = std::clamp<int64_t>(curve.resume, 0, limit);
    if (resume >= limit || curve.drain_milli <= 0) {
        // No spell (or a receiver that never frees room): the queue stays full and
        // refuses what comes beyond what the receiver takes.
        s.queued = limit;
        s.refused = messages_in(gain, ms) - limit;
        return s; // full, but in no spell: what fits in the room left is taken
    }
    const int64_t spell = ms_for(limit - resume, curve.drain_milli); // full down to resume
    const int64_t refill = ms_for(limit - resume, gain);             // resume up to full
    const int64_t into = (ms - full_at) % (spell + refill);
    // Counted as whole messages that came and left since the phase began, so that
    // the refusals below change only with what comes while the queue refuses.
    const auto came_since = [&](int64_t start) {
        return messages_in(curve.arrive_milli, ms) - messages_in(curve.arrive_milli, start);
    };
    const auto taken_since = [&](int64_t start) {
        return messages_in(curve.drain_milli, ms) - messages_in(curve.drain_milli, start);
    };
    if (into < spell) {
        s.queued = std::max(resume, limit - taken_since(ms - into));
        s.refusing = true;
    } else {
        const int64_t began = ms - (into - spell);
        s.queued = std::min(limit, resume + came_since(began) - taken_since(began));
    }
    // The receiver has been busy since the first message came (a spell ends at the low
    // watermark, before the queue runs dry), so what it took is its pace times the time,
    // and what neither it took nor the queue holds was refused.
    s.refused = std::max<int64_t>(0, messages_in(curve.arrive_milli, ms) -
                                         messages_in(curve.drain_milli, ms) - s.queued);
    return s;
}

rising_times rises_through(const fill_curve &curve, int64_t level) {
    rising_times r;
    const int64_t gain = curve.arrive_milli - curve.drain_milli;
    const int64_t limit = std::max<int64_t>(0, curve.limit);
    if (gain <= 0 || level > limit) {
        return r;
    }
    const int64_t wanted = std::max<int64_t>(0, level);
    r.first_ms = wanted * per_million / gain;
    const int64_t resume = std::clamp<int64_t>(curve.resume, 0, limit);
    if (resume >= limit || curve.drain_milli <= 0 || wanted <= resume) {
        return r; // once over the level, the queue stays over it
    }
    const int64_t spell = ms_for(limit - resume, curve.drain_milli);
    r.every_ms = spell + ms_for(limit - resume, gain);
    r.then_ms = ms_for(limit, gain) + spell + (wanted - resume) * per_million / gain;
    return r;
}

} // namespace kiv_sim
