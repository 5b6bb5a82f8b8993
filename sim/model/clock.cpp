// SPDX-License-Identifier: Apache-2.0
#include "model/clock.h"

#include "model/settings.h"

#include <ctime>

namespace kiv_sim {

int64_t real_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

device_clock read_clock(store &db) {
    return {read_setting(db, setting_key::clock_frozen) != 0,
            read_setting(db, setting_key::clock_device),
            read_setting(db, setting_key::clock_anchor)};
}

int64_t device_seconds(const device_clock &clock, int64_t real) {
    // A real clock set back never turns the device's time back.
    const int64_t since = real > clock.anchor ? real - clock.anchor : 0;
    return clock.frozen ? clock.at_anchor : clock.at_anchor + since;
}

int64_t device_now(store &db) {
    return device_seconds(read_clock(db), real_seconds());
}

namespace {

// The chain stops at the first failed write and may leave the settings half changed, so the
// caller's transaction has to cover all three.
bool write_clock(store &db, const device_clock &clock) {
    return write_setting(db, setting_key::clock_frozen, clock.frozen ? 1 : 0) &&
           write_setting(db, setting_key::clock_device, clock.at_anchor) &&
           write_setting(db, setting_key::clock_anchor, clock.anchor);
}

// The clock re-anchored at the real second now, showing the same device second.
device_clock anchored_now(store &db) {
    const device_clock clock = read_clock(db);
    // One reading of the real clock gives both the new anchor and the device second; two readings
    // could straddle a second and lose it.
    const int64_t real = real_seconds();
    return {clock.frozen, device_seconds(clock, real), real};
}

} // namespace

bool freeze_clock(store &db) {
    device_clock clock = anchored_now(db);
    // Set only after the re-anchoring, which needs the old flag to count the time run so far.
    clock.frozen = true;
    return write_clock(db, clock);
}

bool run_clock(store &db) {
    // Re-anchoring drops the time spent frozen: frozen at device second 1000 with anchor 5000 and
    // run at real 5600, the clock shows 1010 at real 5610, not 1610.
    device_clock clock = anchored_now(db);
    clock.frozen = false;
    return write_clock(db, clock);
}

bool advance_clock(store &db, int64_t seconds) {
    if (seconds < 0 || seconds > max_clock_step) {
        return false;
    }
    device_clock clock = anchored_now(db);
    clock.at_anchor += seconds;
    return write_clock(db, clock);
}

std::string clock_text(int64_t when) {
    char text[32] = "?";
    time_t t = static_cast<time_t>(when);
    struct tm local {};
    if (localtime_r(&t, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    }
    return text;
}

} // namespace kiv_sim
