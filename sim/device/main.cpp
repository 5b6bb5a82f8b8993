// SPDX-License-Identifier: Apache-2.0
// kiv-device ROOT: the device process of a simulated root (see device/device_process.h).
// The simulator starts it; run by hand, it stays in the foreground.
#include "device/device_loop.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] != '/') {
        std::fputs("usage: kiv-device ROOT (an absolute folder)\n", stderr);
        return 2;
    }
    return kiv_sim::run_device_process(argv[1]);
}
