// SPDX-License-Identifier: Apache-2.0
// The settings view round-trips: random sequences of setting commands on a fresh device
// A, A's view run as a script on a fresh device B, and then every display of the show
// family, on every node and vnode, reads the same on both; so do the tunable files of
// the statistics tree and the settings that the device keeps behind the client library.
//
// A and B are copies of one device whose clock stands still, so that what moves with
// time shows the same moment on both; the filter tool's load times, which follow the
// real time, are masked.
#include "device.h"
#include "model/clock.h"
#include "model/store.h"
#include "support/sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using e2e::describe;
using e2e::device;

const char *const nodes[] = {"sup", "lc", "sup-1", "sup-2", "sup-3"};
const char *const categories[] = {"error", "init",   "registry", "procfs", "send",
                                  "recv",  "basket", "sync",     "all"};
const char *const buffer_switches[] = {"buffer-leak", "buffer-limit", "buffer-policy"};

// A few SAPs bound on each node, as the node's listing names them.
struct node_saps {
    std::string node;
    std::vector<int> saps;
};

std::vector<node_saps> bound_saps(const device &dev) {
    std::vector<node_saps> all;
    for (const char *node : nodes) {
        const std::string kind = std::string(node) == "lc" ? "lc" : "sup";
        const e2e::kivsh_result listing =
            dev.run("show system internal kiv " + kind + " saps node " + node);
        node_saps n{node, {}};
        for (const std::string &sap : e2e::captures(listing.out, "\n\t(\\d+)\t")) {
            if (n.saps.size() < 6) {
                n.saps.push_back(std::stoi(sap));
            }
        }
        all.push_back(n);
    }
    return all;
}

// A fresh device made by copying a device that nothing has changed yet: the same device
// as a generated one, made in a fraction of the time.
class device_copy {
  public:
    explicit device_copy(const device &fresh) {
        std::string name = (std::filesystem::temp_directory_path() / "kiv-copy-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch directory");
        }
        base_ = name;
        root_ = base_ + "/root";
        std::filesystem::create_directories(base_ + "/state");
        std::filesystem::copy(fresh.root(), root_,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
    }
    ~device_copy() {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    device_copy(const device_copy &) = delete;
    device_copy &operator=(const device_copy &) = delete;

    const std::string &root() const { return root_; }
    e2e::kivsh_result run(const std::string &line) const { return kivsh({"-c", line}, ""); }
    e2e::kivsh_result script(const std::string &lines) const { return kivsh({}, lines); }
    std::string read(const std::string &device_path) const {
        std::ifstream in(root_ + device_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The settings of the device state, by their keys.
    std::string settings(const std::vector<const char *> &keys) const {
        std::string text;
        kiv_sim::with_store(root_, kiv_sim::access::read, [&](kiv_sim::store &db) {
            for (const char *key : keys) {
                kiv_sim::query q = db.sql("SELECT value FROM settings WHERE key = ?1");
                q.bind(1, key);
                text += std::string(key) + " = " + (q.row() ? std::to_string(q.integer(0)) : "-") +
                        "\n";
            }
            return 0;
        });
        return text;
    }

  private:
    e2e::kivsh_result kivsh(std::vector<std::string> args, const std::string &input) const {
        args.insert(args.begin(), {"--root", root_});
        return kiv_test::run_kivsh(std::move(args), input,
                                   {{"XDG_STATE_HOME", base_ + "/state"}, {"KIV_SYSROOT", ""}});
    }
    std::string base_, root_;
};

// One random setting command of one of the families that the view writes.
class command_maker {
  public:
    command_maker(unsigned seed, const std::vector<node_saps> &saps) : rnd_(seed), saps_(saps) {}

    std::string next() {
        switch (below(12)) {
        case 0:
            return "kiv low-watermark " + std::to_string(1 + below(99));
        case 1:
            return below(2) != 0 ? "kiv qlimit" : "no kiv qlimit";
        case 2:
            return collect();
        case 3:
            return std::string("kiv ") + (below(2) != 0 ? "sup" : "lc") + " watermark " +
                   (below(2) != 0 ? "enable" : "disable");
        case 4:
        case 5:
            return watermark();
        case 6:
            return timer();
        case 7:
            return "kiv buffer leak-age " + std::to_string(1 + below(86400)) + " " +
                   (below(3) == 0 ? "-1" : std::to_string(100 + below(3600000 - 99)));
        case 8:
            return debug();
        case 9:
            return std::string(below(2) != 0 ? "" : "no ") + "debug kiv " +
                   buffer_switches[below(3)];
        case 10:
            return filter();
        default:
            return send_failure();
        }
    }

  private:
    unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rnd_); }
    bool maybe() { return below(2) != 0; }

    std::string collect() {
        if (below(6) == 0) {
            return "no kiv collect";
        }
        std::string line = "kiv collect";
        const std::pair<const char *, unsigned> numbers[] = {{"threshold-sys", 100},
                                                             {"threshold-sap", 100},
                                                             {"interval", 86400},
                                                             {"top-sap-count", 1000}};
        for (const auto &[word, most] : numbers) {
            if (maybe()) {
                line += std::string(" ") + word + " " + std::to_string(below(most + 1));
            }
        }
        const char *switches[] = {"", " enable", " disable", " default"};
        line += switches[below(4)];
        return line == "kiv collect" ? line + " enable" : line;
    }

    std::string watermark() {
        const node_saps &n = saps_[below(static_cast<unsigned>(saps_.size()))];
        const std::string head =
            "kiv watermark sap " +
            std::to_string(n.saps[below(static_cast<unsigned>(n.saps.size()))]) + " node " + n.node;
        if (below(8) == 0) {
            return "no " + head;
        }
        if (below(8) == 0) {
            return head + " default";
        }
        std::string line = head;
        if (maybe()) {
            line += " threshold " + std::to_string(1 + below(100));
        }
        if (maybe()) {
            line += " interval " + std::to_string(1 + below(86400));
        }
        if (line == head || maybe()) {
            line += " max-peaks " + std::to_string(below(51));
        }
        return line;
    }

    std::string timer() {
        if (below(5) == 0) {
            return "no kiv timer";
        }
        std::string line = "kiv timer";
        if (below(5) == 0) {
            line += " flag";
        }
        if (maybe()) {
            line += " timeout " + std::to_string(1 + below(3600));
        }
        if (line == "kiv timer" || maybe()) {
            line += " max-timer " + std::to_string(1 + below(86400));
        }
        return line;
    }

    std::string debug() {
        if (below(5) == 0) {
            const std::string process = below(3) == 0 ? "0" : std::to_string(100 + below(9000));
            return std::string(maybe() ? "" : "no ") + "debug kiv syscall " + process;
        }
        std::string line = std::string(maybe() ? "" : "no ") + "debug kiv";
        for (unsigned i = 0, n = 1 + below(3); i < n; ++i) {
            line += std::string(" ") + categories[below(9)];
        }
        return line;
    }

    std::string filter() {
        if (below(4) == 0) {
            return maybe() ? "no kiv filter file" : "no kiv filter transaction";
        }
        std::string options = (maybe() ? " memory " + std::to_string(below(4)) : "") +
                              std::string(maybe() ? " verbose" : "");
        if (maybe()) {
            return "kiv filter transaction" +
                   (maybe() ? " opcode " + std::to_string(below(5000)) : "") + options;
        }
        const char *scripts[] = {"trx_sap5.fil", "kiv_send_fail.fil"};
        return std::string("kiv filter file ") + scripts[below(2)] + (maybe() ? " relay" : "") +
               options;
    }

    std::string send_failure() {
        if (below(4) == 0) {
            return "no kiv fault send-failure";
        }
        std::string line = "kiv fault send-failure";
        if (maybe()) {
            line += " remote-post";
        }
        const char *errors[] = {"", " error ebusy", " error epipe", " error enomem"};
        line += errors[below(4)];
        const std::pair<const char *, unsigned> numbers[] = {{"every", 100},
                                                             {"source-sap", 300},
                                                             {"dest-sap", 300},
                                                             {"opcode", 5000},
                                                             {"kernel-variable", 20}};
        for (const auto &[word, most] : numbers) {
            if (below(3) == 0) {
                line += std::string(" ") + word + " " + std::to_string(below(most + 1));
            }
        }
        return line;
    }

    std::mt19937 rnd_;
    const std::vector<node_saps> &saps_;
};

// The displays that settings decide, on every node and vnode, as one script.
std::string settings_displays(const std::vector<node_saps> &saps) {
    const std::string show = "show system internal kiv ";
    std::string script;
    for (const char *display :
         {"collect", "timer", "trace", "debug", "filters", "sup watermark", "lc watermark"}) {
        script += show + display + "\n";
    }
    for (const node_saps &n : saps) {
        const std::string node = " node " + n.node + "\n";
        script += show + "watermark parameters" + node;
        for (int sap : n.saps) {
            script += show + "watermark sap " + std::to_string(sap) + node;
        }
    }
    return script;
}

// Every other display of the show family, on every node and vnode (the settings view
// itself left out: what it reads is all shown).
std::string other_displays(const std::vector<node_saps> &saps) {
    const std::string show = "show system internal kiv ";
    std::string script;
    for (const char *display :
         {"memory", "memory buddy", "buffers", "buffers summary", "buffers details",
          "buffers details owner", "buffers details detail", "registry", "application 1"}) {
        script += show + display + "\n";
    }
    for (const char *kind : {"sup", "lc"}) {
        for (const char *display :
             {"basket content", "basket stats", "history", "sync gsync-state", "sync standby",
              "sync active", "sync mode", "sync sequence-numbers"}) {
            script += show + kind + " " + display + "\n";
        }
    }
    for (const node_saps &n : saps) {
        const std::string kind = n.node == "lc" ? "lc " : "sup ";
        for (const char *display : {"state current", "state history", "saps", "opcodes"}) {
            script += show + kind + display + " node " + n.node + "\n";
        }
        script += show + kind + "sap " + std::to_string(n.saps.front()) + " node " + n.node +
                  " kind counters queues rebind-count pid description uuid raw\n";
    }
    return script;
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The load times of the filter tool's listing, which differ by when each device loaded.
std::string without_times(const std::string &text) {
    static const std::regex time(" since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
    return std::regex_replace(text, time, " since <time>");
}

// What the device keeps outside the displays: every tunable file, and the settings of
// the client library (the collector's run count is a counter and stays out).
std::string device_settings(const device_copy &dev) {
    std::string text;
    for (const char *node : {"sup", "lc"}) {
        const std::string conf = dev.root() + "/proc/orvo/sw/kiv/" + node + "/conf";
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(conf)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            // The text as the tunable reads it: a line end or none is the same value.
            std::string value = file_text(conf + "/" + name);
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
                value.pop_back();
            }
            text += std::string(node) + "/" + name + ": " + value + "\n";
        }
    }
    text += dev.settings({"leak_detection", "limit_detection", "policy", "leak_age_s",
                          "leak_scan_ms", "default_timeout", "max_timer", "collector_running"});
    text += "trace add_proc: " + dev.read("/proc/orvo/sw/kiv/trace/add_proc") + "\n";
    return text;
}

// The first line where two texts differ, with its neighbours, for a failure message.
std::string first_difference(const std::string &a, const std::string &b) {
    std::istringstream in_a(a);
    std::istringstream in_b(b);
    std::string line_a;
    std::string line_b;
    for (int number = 1;; ++number) {
        const bool more_a = static_cast<bool>(std::getline(in_a, line_a));
        const bool more_b = static_cast<bool>(std::getline(in_b, line_b));
        if (!more_a && !more_b) {
            return "no difference";
        }
        if (!more_a || !more_b || line_a != line_b) {
            return "line " + std::to_string(number) + ":\n  A: " + (more_a ? line_a : "(end)") +
                   "\n  B: " + (more_b ? line_b : "(end)");
        }
    }
}

// One sequence: its commands on a fresh A, A's view replayed on a fresh B, and then what
// both show and keep. Empty when they agree, else what differs.
std::string round_trip(const device &fresh, const std::string &commands,
                       const std::string &displays) {
    const device_copy a(fresh);
    const device_copy b(fresh);
    a.script(commands);
    const e2e::kivsh_result view = a.run("show system internal kiv settings");
    const e2e::kivsh_result replay = b.script(view.out);
    std::string fault;
    if (view.status != 0) {
        fault += "the view failed\n" + describe(view);
    }
    if (replay.status != 0 || !replay.err.empty()) {
        fault += "the replay failed\n" + describe(replay);
    }
    const std::string shown_a = without_times(a.script(displays).out);
    const std::string shown_b = without_times(b.script(displays).out);
    if (shown_a != shown_b) {
        fault += "the displays differ at " + first_difference(shown_a, shown_b) + "\n";
    }
    const std::string kept_a = device_settings(a);
    const std::string kept_b = device_settings(b);
    if (kept_a != kept_b) {
        fault += "the device settings differ at " + first_difference(kept_a, kept_b) + "\n";
    }
    return fault.empty() ? fault : commands + "view:\n" + view.out + fault;
}

// A device whose clock stands still: its copies show the same moment, so that what
// moves with time (counters, queue depths, buffer ages) is the same on both.
void freeze(const device &dev) {
    ASSERT_EQ(
        kiv_sim::with_store(dev.root(), kiv_sim::access::write,
                            [](kiv_sim::store &db) { return kiv_sim::freeze_clock(db) ? 0 : EIO; }),
        0);
}

// The devices live in memory where the machine has it: each setting is a committed
// transaction, and a disk's flushes would make the test wait for nothing it checks.
void devices_in_memory() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) {
        setenv("TMPDIR", "/dev/shm", 1);
    }
}

using kiv_test::sanitized;

TEST(SettingsRoundTrip, RandomSettingsReplayedFromTheViewGiveTheSameDisplays) {
    const unsigned seed = 20261225;
    // Under the sanitizers every process runs several times slower: the first sequences
    // of the same seed, which still reach every family of settings.
    const int sequences = sanitized ? 60 : 200;
    devices_in_memory();
    const device fresh;
    freeze(fresh);
    const std::vector<node_saps> saps = bound_saps(fresh);
    for (const node_saps &n : saps) {
        ASSERT_FALSE(n.saps.empty()) << "no SAP bound on " << n.node;
    }
    // The sequences are made first, from the one seed: which worker runs one does not
    // change it. Their lengths go from 1 to 12 commands.
    command_maker maker(seed, saps);
    std::vector<std::string> all(sequences);
    for (int sequence = 0; sequence < sequences; ++sequence) {
        for (int i = 0, n = 1 + sequence % 12; i < n; ++i) {
            all[sequence] += maker.next() + "\n";
        }
    }
    // The displays that settings decide after every sequence; every other display of the
    // show family as well after every fifth, which is what costs most of the time.
    const std::string displays = settings_displays(saps);
    const std::string all_displays = displays + other_displays(saps);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex report_lock;
    std::string report;
    auto worker = [&] {
        for (int sequence; !failed && (sequence = next++) < sequences;) {
            const std::string fault =
                round_trip(fresh, all[sequence], sequence % 5 == 0 ? all_displays : displays);
            if (!fault.empty()) {
                std::lock_guard<std::mutex> hold(report_lock);
                failed = true;
                report += "sequence " + std::to_string(sequence) + ":\n" + fault;
            }
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back(worker);
    }
    for (std::thread &w : workers) {
        w.join();
    }
    EXPECT_FALSE(failed) << report;
}

} // namespace
