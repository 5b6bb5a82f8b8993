// SPDX-License-Identifier: Apache-2.0
// kiv-trace: the trace collector of the KIV service. While it runs, the service's
// trace directory /proc/orvo/sw/kiv/trace exists, with the control files add_proc and
// del_proc and the collector's status, and the collector's log in the bootflash holds
// the newest records of the categories that the mask enables (trace_collector.h).
#include "model/store.h"
#include "model/trace_collector.h"
#include "tools/tool_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

using namespace kiv_sim;
namespace fs = std::filesystem;

namespace {

// Starts, stops and reports on a trace collector that is recorded as three settings in the device
// state, so it counts as running between calls of the tool. Each command goes through on_state
// first and prints its result after that access has ended. The start and stop commands change the
// settings and then create or remove the trace directory, while status and show only read.
constexpr const char *program = "kiv-trace";
constexpr const char *trace_dir = "/proc/orvo/sw/kiv/trace";

constexpr const char *usage_text = "usage: kiv-trace start    start the trace collector\n"
                                   "       kiv-trace stop     stop it\n"
                                   "       kiv-trace status   tell whether it runs\n"
                                   "       kiv-trace show     print the collector's log now\n"
                                   "       kiv-trace --help   this text\n";

bool write_text(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// The collector's record in the device state.
struct collector {
    bool running = false;
    int64_t since = 0, runs = 0;
};

// The braces fill the members in their declared order, so running, since and runs must stay in
// step with the three reads.
collector read_collector(store &db) {
    return {read_setting(db, setting_key::collector_running) != 0,
            read_setting(db, setting_key::collector_since),
            read_setting(db, setting_key::collector_runs)};
}

bool write_collector(store &db, const collector &c) {
    return write_setting(db, setting_key::collector_running, c.running ? 1 : 0) &&
           write_setting(db, setting_key::collector_since, c.since) &&
           write_setting(db, setting_key::collector_runs, c.runs);
}

// Starting a running collector is not a failure: the state and the directory are left alone and
// the result is 0.
int start(const std::string &root) {
    const fs::path dir = host_path(root, trace_dir);
    int64_t now = 0;
    collector c;
    if (!on_state(root, access::write, program, [&](store &db) {
            now = device_now(db);
            c = read_collector(db);
            // c keeps the state from before the start, so c.running tells after the access whether
            // the collector was already running.
            if (c.running) {
                return 0;
            }
            // The run number goes up by one with each start: after two earlier runs, the settings
            // and begin_trace_run both get 3.
            return write_collector(db, {true, now, c.runs + 1}) &&
                           begin_trace_run(db, root, c.runs + 1)
                       ? 0
                       : EIO;
        })) {
        return 1;
    }
    if (c.running) {
        std::puts("kiv-trace: the collector is already running");
        return 0;
    }
    const int64_t runs = c.runs + 1;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A failure at one step skips the files after it, and all of them end in the same message.
    if (ec || !write_text(dir / "add_proc", "") || !write_text(dir / "del_proc", "") ||
        !write_text(dir / "collector", "collector: running since " + clock_text(now) + ", run " +
                                           std::to_string(runs) + "\n")) {
        return tool_error(program, std::string("cannot set up ") + trace_dir);
    }
    std::printf("kiv-trace: collector started (run %lld)\n", static_cast<long long>(runs));
    return 0;
}

int stop(const std::string &root) {
    collector c;
    int64_t now = 0;
    if (!on_state(root, access::write, program, [&](store &db) {
            c = read_collector(db);
            now = device_now(db);
            // A stopped collector succeeds without a write. Otherwise the run is ended while the
            // settings still show it as running, and then only that flag is cleared; runs stays,
            // so the next start counts on from it.
            return !c.running || (end_trace_run(db, root) &&
                                  write_setting(db, setting_key::collector_running, 0))
                       ? 0
                       : EIO;
        })) {
        return 1;
    }
    std::error_code ec;
    // Done even when the collector was not running, which clears a directory left behind. The
    // error code keeps a failed removal from throwing.
    fs::remove_all(host_path(root, trace_dir), ec);
    if (!c.running) {
        std::puts("kiv-trace: the collector is not running");
        return 0;
    }
    // A device clock that went back would give a negative time: started at 500 and stopped at 480,
    // it shows 0 s, not -20.
    const int64_t seconds = std::max<int64_t>(0, now - c.since);
    std::printf("kiv-trace: collector stopped after %lld s\n", static_cast<long long>(seconds));
    return 0;
}

int status(const std::string &root) {
    collector c;
    if (!on_state(root, access::read, program, [&](store &db) {
            c = read_collector(db);
            return 0;
        })) {
        return 1;
    }
    if (c.running) {
        std::printf("kiv-trace: collector running since %s\n", clock_text(c.since).c_str());
    } else {
        std::puts("kiv-trace: collector stopped");
    }
    // The exit status tells the cases apart: 0 running, 3 stopped, 1 when the state could not be
    // read.
    return c.running ? 0 : 3;
}

int show(const std::string &root) {
    std::string text;
    if (!on_state(root, access::read, program, [&](store &db) {
            // The text is built inside the access because it needs the store. The command does not
            // ask whether the collector is running.
            text = trace_log_text(db, root);
            return 0;
        })) {
        return 1;
    }
    // Flushing here brings out a write error that the buffer of stdout could otherwise hide until
    // after the command had reported success.
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
        return tool_error(program, std::string("cannot write the log: ") + std::strerror(errno));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (asks_for_help(argc, argv)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    try {
        const std::string root = tool_root(argv[0]);
        if (command == "start") {
            return start(root);
        }
        if (command == "stop") {
            return stop(root);
        }
        if (command == "status") {
            return status(root);
        }
        if (command == "show") {
            return show(root);
        }
    } catch (const std::exception &e) {
        return tool_error(program, std::string("device state unreadable: ") + e.what());
    }
    // Reached only when no command matched, since every branch above returns.
    std::fprintf(stderr, "kiv-trace: unknown command '%s'\n%s", command.c_str(), usage_text);
    return 2;
}
