// kiv-devroot: makes a simulated device root of a chosen size, the way kivsh makes one.
#include "devroot/devroot.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *usage_text =
    "usage: kiv-devroot DIR [--saps N] [--apps N]\n"
    "  DIR       the folder to fill with a fresh device (made when missing)\n"
    "  --saps N  SAPs bound on every view, 1 to 65534 (default: each view's own)\n"
    "  --apps N  applications registered, 1 to 4000 (default 60)\n";

int usage_error(const std::string &message) {
    std::fprintf(stderr, "kiv-devroot: %s\n%s", message.c_str(), usage_text);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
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
            if (i + 1 >= argc ||
                !kiv_sim::parse_size_count(
                    argv[++i], saps ? kiv_sim::max_saps_per_view : kiv_sim::max_applications,
                    saps ? size.saps_per_view : size.applications)) {
                return usage_error(
                    arg + " takes a count from 1 to " +
                    std::to_string(saps ? kiv_sim::max_saps_per_view : kiv_sim::max_applications));
            }
        } else if (dir.empty() && !arg.empty() && arg[0] != '-') {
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
