// SPDX-License-Identifier: Apache-2.0
// kiv-devroot: makes a simulated device root of a chosen size, the way kivsh makes one.
#include "devroot/devroot.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns the command line into a folder and a device_size, then hands both to make_device_root.
// Options not given keep the defaults of device_size, and the values are checked before anything
// touches the disk. The exit code tells the outcome: 0 for success or help, 1 when the device
// could not be made, 2 for a wrong command line.
constexpr const char *usage_text =
    "usage: kiv-devroot DIR [--saps N] [--apps N] [--seed N] [--time SECONDS] [--frozen]\n"
    "  DIR       the folder to fill with a fresh device (made when missing)\n"
    "  --saps N  SAPs bound on every view, 1 to 65534 (default: each view's own)\n"
    "  --apps N  applications registered, 1 to 4000 (default 60)\n"
    "  --seed N  the seed of the traffic mix, 0 to 4294967295 (default 1)\n"
    "  --time SECONDS  the device's time when it is made, in seconds since 1970\n"
    "            (default: now)\n"
    "  --frozen  the device's clock stands still until \"simulate clock run\"\n";

// A decimal number from `low` to 4294967295.
bool parse_number(const std::string &text, uint32_t low, uint32_t &value) {
    // Ten digits at most, so stoull cannot throw; what is too large is left to the range test.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long n = std::stoull(text);
    // 4294967296 has ten digits and gets this far, but does not fit in 32 bits; without the test
    // the cast would wrap it to 0.
    if (n < low || n > 0xffffffffull) {
        return false;
    }
    value = static_cast<uint32_t>(n);
    return true;
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "kiv-devroot: %s\n%s", message.c_str(), usage_text);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    // Help counts only as the first argument; later on, -h is an error.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    std::string dir;
    kiv_sim::device_size size;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--saps" || arg == "--apps") {
            const bool saps = arg == "--saps";
            // The test for a next argument comes first, so ++i never passes the end of argv. The
            // chosen field is passed by reference and set in place.
            if (i + 1 >= argc ||
                !kiv_sim::parse_size_count(
                    argv[++i], saps ? kiv_sim::max_saps_per_view : kiv_sim::max_applications,
                    saps ? size.saps_per_view : size.applications)) {
                return usage_error(
                    arg + " takes a count from 1 to " +
                    std::to_string(saps ? kiv_sim::max_saps_per_view : kiv_sim::max_applications));
            }
        } else if (arg == "--seed" || arg == "--time") {
            const bool seed = arg == "--seed";
            uint32_t value = 0;
            if (i + 1 >= argc || !parse_number(argv[++i], seed ? 0 : 1, value)) {
                return usage_error(arg + (seed ? " takes a number from 0 to 4294967295"
                                               : " takes seconds since 1970, 1 to 4294967295"));
            }
            if (seed) {
                size.seed = value;
            } else {
                size.start = value;
            }
        } else if (arg == "--frozen") {
            size.frozen = true;
        } else if (dir.empty() && !arg.empty() && arg[0] != '-') {
            // One folder is taken, before or after the options; a second one falls through to the
            // error below.
            dir = arg;
        } else {
            return usage_error("unexpected argument '" + arg + "'");
        }
    }
    if (dir.empty()) {
        return usage_error("no folder given");
    }
    std::string error;
    if (!kiv_sim::make_device_root(dir, size, error)) {
        std::fprintf(stderr, "kiv-devroot: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
