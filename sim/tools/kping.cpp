// SPDX-License-Identifier: Apache-2.0
// kping: the KIV connectivity test. Sends echo requests to a node's kping server and
// reports every reply and a summary, the way ping does. Stops cleanly on SIGINT.
#include "model/hook_effects.h"
#include "model/sap_rows.h"
#include "model/store.h"
#include "model/text_format.h"
#include "model/topology.h"
#include "model/trace_collector.h"
#include "model/tree_files.h"
#include "tools/tool_common.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using namespace kiv_sim;

namespace {

constexpr const char *program = "kping";
constexpr uint32_t broadcast = 0xffffffffu;

constexpr const char *usage_text =
    "usage: kping [options]\n"
    "  -n ADDR   node address to ping, 0x<slot><kind> (0x101 sup-1, 0x302 lc-3);\n"
    "            0xffffffff: every node (default: this node)\n"
    "  -N NAME   node to ping by name: sup-1, sup-2, lc-3 .. lc-6, sup or lc\n"
    "  -B SAP    source SAP to send from (default: any free SAP)\n"
    "  -s BYTES  payload size, 0 to 65000 (default 56)\n"
    "  -S LIST   payload sizes to cycle through, for instance 64,512,1500\n"
    "  -z SAP    destination SAP (default 63, the kping server)\n"
    "  -p PRIO   priority 0 to 7 (default 0)\n"
    "  -c COUNT  requests to send, 0 until interrupted (default 5)\n"
    "  -i MS     interval between requests in milliseconds (default 1000)\n"
    "  -m TEXT   text carried at the start of every payload\n"
    "  -M FILL   payload fill: zero, inc or random (default inc)\n"
    "  -o MS     reply timeout in milliseconds, at most the service's max timer\n"
    "            (default: the service's default timeout)\n"
    "  -Q MASK   quality-of-service class mask, hexadecimal\n"
    "  -O BITS   send option bits, hexadecimal\n"
    "  -F TAG    a tag printed on every reply line\n"
    "  -u        unreliable: requests are not retransmitted\n"
    "  -D        debug: print every request as it is sent\n"
    "  -f        flood: no pause between requests, one dot per request\n"
    "  --help    this text\n";

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) {
    interrupted = 1;
}

struct options {
    uint32_t address = local_address;
    bool named = false;
    std::string name;
    int32_t source_sap = -1;
    std::vector<uint32_t> sizes{56};
    uint32_t dest_sap = 63;
    uint32_t priority = 0;
    uint32_t count = 5;
    uint32_t interval_ms = 1000;
    std::string text;
    std::string fill = "inc";
    bool timeout_given = false;
    uint32_t timeout_ms = 0;
    uint32_t qos = 0, send_bits = 0;
    std::string tag;
    bool unreliable = false, debug = false, flood = false;
};

bool parse_sizes(const std::string &list, std::vector<uint32_t> &sizes) {
    sizes.clear();
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint32_t size = 0;
        if (!parse_u32(item.c_str(), size) || size > 65000) {
            return false;
        }
        sizes.push_back(size);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return !sizes.empty();
}

bool parse_options(int argc, char **argv, options &opt, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-u" || arg == "-D" || arg == "-f") {
            (arg == "-u" ? opt.unreliable : arg == "-D" ? opt.debug : opt.flood) = true;
            continue;
        }
        if (i + 1 >= argc) {
            error = arg.size() == 2 && arg[0] == '-' ? "option " + arg + " needs a value"
                                                     : "unknown option '" + arg + "'";
            return false;
        }
        const char *value = argv[++i];
        uint32_t number = 0;
        bool ok = true;
        if (arg == "-n") {
            ok = parse_u32(value, opt.address);
        } else if (arg == "-N") {
            opt.named = true;
            opt.name = value;
        } else if (arg == "-B") {
            ok = parse_u32(value, number) && number <= 65535;
            opt.source_sap = static_cast<int32_t>(number);
        } else if (arg == "-s") {
            ok = parse_u32(value, number) && number <= 65000;
            opt.sizes = {number};
        } else if (arg == "-S") {
            ok = parse_sizes(value, opt.sizes);
        } else if (arg == "-z") {
            ok = parse_u32(value, opt.dest_sap) && opt.dest_sap <= 65535;
        } else if (arg == "-p") {
            ok = parse_u32(value, opt.priority) && opt.priority <= 7;
        } else if (arg == "-c") {
            ok = parse_u32(value, opt.count);
        } else if (arg == "-i") {
            ok = parse_u32(value, opt.interval_ms) && opt.interval_ms <= 3600000;
        } else if (arg == "-m") {
            opt.text = value;
        } else if (arg == "-M") {
            opt.fill = value;
            ok = opt.fill == "zero" || opt.fill == "inc" || opt.fill == "random";
        } else if (arg == "-o") {
            ok = parse_u32(value, opt.timeout_ms);
            opt.timeout_given = true;
        } else if (arg == "-Q") {
            ok = parse_u32(value, opt.qos);
        } else if (arg == "-O") {
            ok = parse_u32(value, opt.send_bits);
        } else if (arg == "-F") {
            opt.tag = value;
        } else {
            error = "unknown option '" + arg + "'";
            return false;
        }
        if (!ok) {
            error = "option " + arg + ": bad value '" + std::string(value) + "'";
            return false;
        }
    }
    return true;
}

// The address that a node name gives: chassis names, or sup and lc for the active
// supervisor and the first line card.
bool address_of_name(const std::string &name, uint32_t &address) {
    if (name == "sup" || name == "lc") {
        address = name == "sup" ? local_address : node_address(3, node_lc);
        return true;
    }
    for (const chassis_node &node : chassis()) {
        if (name == node.name) {
            address = node_address(node.slot, node.kind);
            return true;
        }
    }
    return false;
}

// Whether something answers at address/sap: the kping server on every node, and the
// SAPs bound on the nodes whose tables this device keeps.
bool listens(const std::string &root, uint32_t address, uint32_t sap) {
    if (sap == 63) {
        return true;
    }
    const tree_view *view = view_of_logical_node(address);
    if (view == nullptr) {
        return false;
    }
    bool found = false;
    with_store(root, access::read, [&](store &db) {
        found = sap_is_bound(db, *view, sap);
        return 0;
    });
    return found;
}

// Round-trip time of one request: the local node answers in tens of microseconds, a
// node across the backplane in a few hundred, plus the time on the wire.
double simulated_rtt_ms(uint32_t address, uint32_t size, std::mt19937 &rnd) {
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    double base = address == local_address ? 0.030 : (address & 0xff) == node_sup ? 0.150 : 0.220;
    return base + 0.04 * jitter(rnd) + size / 125000.0;
}

// What one request met at its destination SAP, in the device now: the messages that
// wait before it, how fast its receiver takes them, and whether its queue has room.
struct crossing {
    bool kept = false; // the SAP is one whose counters this device keeps
    bool refused = false;
    bool draining = false;    // refused by a queue that has room but drains to its low watermark
    bool never_taken = false; // a receiver that takes nothing: no reply ever comes
    double waited_ms = 0;
};

// A request crosses the service to `sap` of the node at `address`: it waits behind the
// SAP's queue (its receiver's pace: the load's, else a message each 10 microseconds),
// and a queue at its limit (or, after it was, not yet drained to its low watermark)
// refuses it; behind a load whose receiver takes nothing it
// waits for ever. A node whose SAPs this device does not keep, and
// the kping server itself, have no queue to wait in.
crossing cross_service(const std::string &root, uint32_t address, uint32_t sap, uint32_t size) {
    crossing c;
    const tree_view *view = view_of_logical_node(address);
    if (view == nullptr || sap == 63) {
        return c;
    }
    with_store(root, access::read, [&](store &db) {
        sap_record live;
        traffic_moment moment;
        if (read_live_sap(db, *view, sap, live, &moment) != 0) {
            return 0;
        }
        c.kept = true;
        sap_load load;
        const bool loaded = read_load(db, *view, sap, load) == 0;
        const bool limits = moment.limits_enforced;
        const int64_t queued = live.q_len[0];
        const bool full = queue_limit(live, std::max<uint32_t>(1, size), limits) == 0;
        c.refused = full || live.refusing;
        c.draining = !full && live.refusing;
        c.never_taken = loaded && load.drain_milli <= 0;
        const double per_message_ms = loaded && load.drain_milli > 0
                                          ? 1000.0 * 1000.0 / static_cast<double>(load.drain_milli)
                                          : 0.010;
        c.waited_ms = static_cast<double>(queued) * per_message_ms;
        return 0;
    });
    return c;
}

// The requests that a destination SAP took and answered during the run.
struct echo_tally {
    uint32_t address = 0;
    int64_t messages = 0, bytes = 0;
    int64_t sent = 0, failed = 0, refused = 0; // for the trace collector
};

// The run's requests as the trace collector's events at its second: what was sent to
// each node, what its SAP took, and what failed or was refused.
std::vector<trace_record> request_events(const kping_run &fields, int64_t now,
                                         const std::vector<echo_tally> &tallies) {
    std::vector<trace_record> events;
    for (const echo_tally &t : tallies) {
        const tree_view *view = view_of_logical_node(t.address);
        if (view == nullptr || t.sent == 0) {
            continue;
        }
        const trace_record at{
            now * 1000,        view_number(*view), static_cast<uint32_t>(fields.dsap),
            trace_event::send, view->dir,          ""};
        auto add = [&](trace_event event, const std::string &text) {
            trace_record e = at;
            e.event = event;
            e.text = text;
            events.push_back(e);
        };
        add(trace_event::send,
            format("kping: %lld requests from sap %lld", static_cast<long long>(t.sent),
                   static_cast<long long>(fields.ssap)));
        if (t.messages > 0) {
            add(trace_event::recv,
                format("kping: %lld requests taken", static_cast<long long>(t.messages)));
        }
        if (t.failed + t.refused > 0) {
            add(trace_event::error,
                format("kping: %lld requests failed, %lld refused",
                       static_cast<long long>(t.failed), static_cast<long long>(t.refused)));
        }
    }
    return events;
}

// The destination SAP counts what it took and what it answered, and its view's sums
// follow: once for the whole run, so that a flood costs one write.
void count_echoes(const std::string &root, uint32_t sap, const std::vector<echo_tally> &tallies,
                  const std::vector<trace_record> &trace) {
    with_store(root, access::write, [&](store &db) {
        if (!record_trace_events(db, trace)) {
            return EIO;
        }
        bool changed = false;
        for (const echo_tally &t : tallies) {
            const tree_view *view = view_of_logical_node(t.address);
            if (view == nullptr || t.messages == 0) {
                continue;
            }
            const int64_t number = view_number(*view);
            if (!count_sap_messages(db, number, sap, t.messages, t.bytes, t.messages, t.bytes) ||
                !adjust_view_totals(db, number, {.msgs_tx = t.messages, .msgs_rx = t.messages})) {
                return EIO;
            }
            changed = true;
        }
        return !changed || touch_tree(db) ? 0 : EIO;
    });
}

// How long a request waits for its reply: the service's timer gives a request that names
// no timeout the default timeout, and cuts one longer than the max timer to it.
uint32_t reply_timeout_ms(const options &opt, int64_t default_timeout_s, int64_t max_timer_s) {
    const int64_t most_ms = std::max<int64_t>(1, max_timer_s) * 1000;
    const int64_t asked_ms = opt.timeout_given ? int64_t{opt.timeout_ms} : default_timeout_s * 1000;
    return static_cast<uint32_t>(std::clamp<int64_t>(asked_ms, 0, most_ms));
}

// Sleeps; false when SIGINT came first.
bool pause_ms(uint32_t ms) {
    struct timespec left {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    while (!interrupted && nanosleep(&left, &left) != 0) {
        if (errno != EINTR) {
            break;
        }
    }
    return !interrupted;
}

const char *name_of(uint32_t address) {
    const chassis_node *node = find_chassis_node(address);
    return node != nullptr ? node->name : "unknown";
}

// The filters count a run's sends on the device (those it made beyond the ones it took
// at its start): the next run, and the loads, go on from there.
void count_sends_on_device(const std::string &root, const kping_run &run, int64_t sends,
                           int64_t went, int64_t now) {
    const int error = with_store(root, access::write, [&](store &db) {
        bool changed = false;
        if (!record_kping_run(db, run, sends, went, now, changed)) {
            return EIO;
        }
        return !changed || touch_tree(db) ? 0 : EIO;
    });
    if (error != 0) {
        tool_error(program, "cannot count the run's sends on the device");
    }
}

struct summary {
    uint32_t sent = 0, received = 0;
    double min = 0, max = 0, sum = 0, sum_sq = 0;

    void add(double rtt) {
        min = received == 0 ? rtt : std::min(min, rtt);
        max = std::max(max, rtt);
        sum += rtt;
        sum_sq += rtt * rtt;
        ++received;
    }
};

int run(const std::string &root, const options &opt) {
    uint32_t address = opt.address;
    if (opt.named && !address_of_name(opt.name, address)) {
        return tool_error(program, "unknown node name '" + opt.name + "'", 2);
    }
    std::vector<uint32_t> targets;
    if (address == broadcast) {
        for (const chassis_node &node : chassis()) {
            targets.push_back(node_address(node.slot, node.kind));
        }
    } else if (find_chassis_node(address) != nullptr) {
        targets.push_back(address);
    }
    if (!targets.empty() && !listens(root, targets.front(), opt.dest_sap)) {
        return tool_error(
            program,
            "nothing listens on sap " + std::to_string(opt.dest_sap) + " of node 0x" + [&] {
                char hex[16];
                std::snprintf(hex, sizeof hex, "%x", address);
                return std::string(hex);
            }());
    }
    const uint32_t payload = opt.sizes.front() + static_cast<uint32_t>(opt.text.size());
    std::printf("KPING 0x%x (%s) sap %u: %u data bytes\n", address,
                address == broadcast ? "every node" : name_of(address), opt.dest_sap, payload);
    std::fflush(stdout);

    // The jitter follows the device's clock: one device second, one run. The loaded
    // filters fail the requests they name; a run of a known count takes its sends'
    // numbers in their counters at once, so that runs at the same time share none.
    kping_send_plan plan;
    std::mt19937 rnd;
    kping_run run_fields;
    const int64_t planned = static_cast<int64_t>(opt.count) * static_cast<int64_t>(targets.size());
    int64_t reserved = 0;
    uint32_t timeout_ms = 0;
    with_store(root, planned > 0 ? access::write : access::read, [&](store &db) {
        timeout_ms = reply_timeout_ms(opt, read_setting(db, setting_key::default_timeout),
                                      read_setting(db, setting_key::max_timer));
        if (!plan.read(db)) {
            return EIO;
        }
        rnd.seed(static_cast<uint32_t>(plan.now()) ^ address);
        const uint32_t source_sap =
            opt.source_sap >= 0 ? static_cast<uint32_t>(opt.source_sap) : 1024 + rnd() % 1024;
        run_fields = {source_sap, opt.dest_sap, kping_request_opcode, payload};
        bool changed = false;
        if (planned > 0 && plan.hooks_loaded() &&
            (!record_kping_run(db, run_fields, planned, 0, plan.now(), changed) ||
             (changed && !touch_tree(db)))) {
            return EIO;
        }
        reserved = changed ? planned : 0;
        return 0;
    });
    const int64_t now = plan.now();
    const uint32_t source_sap = static_cast<uint32_t>(run_fields.ssap);
    int64_t sends = 0, went = 0;
    const std::string tag = opt.tag.empty() ? "" : " [" + opt.tag + "]";
    summary stats;
    std::vector<echo_tally> tallies;
    tallies.reserve(targets.size());
    for (uint32_t target : targets) {
        tallies.push_back({target, 0, 0});
    }
    // The round trips and timeouts of the simulated service take no time of their own:
    // the total time counts them beside the pauses that were really slept.
    double unslept_ms = 0;
    struct timespec began {};
    clock_gettime(CLOCK_MONOTONIC, &began);
    for (uint32_t seq = 1; !interrupted && (opt.count == 0 || seq <= opt.count); ++seq) {
        const uint32_t size =
            opt.sizes[(seq - 1) % opt.sizes.size()] + static_cast<uint32_t>(opt.text.size());
        ++stats.sent;
        if (opt.debug) {
            std::printf("-> seq=%u to 0x%x/%u from sap %u, %u bytes, prio %u, qos 0x%x, options "
                        "0x%x, fill %s\n",
                        seq, address, opt.dest_sap, source_sap, size, opt.priority, opt.qos,
                        opt.send_bits, opt.fill.c_str());
        }
        if (targets.empty()) {
            if (!pause_ms(std::min(timeout_ms, 2000u))) {
                break;
            }
            std::printf("Request timeout for seq=%u%s\n", seq, tag.c_str());
        }
        for (size_t t = 0; t < targets.size(); ++t) {
            const uint32_t target = targets[t];
            ++tallies[t].sent;
            if (const send_fault *failing = plan.failing(run_fields, ++sends)) {
                ++tallies[t].failed;
                std::printf("Request failed for seq=%u: send error %s%s\n", seq,
                            failing->error.c_str(), tag.c_str());
                continue;
            }
            ++went;
            const crossing c = cross_service(root, target, opt.dest_sap, size);
            if (c.refused) {
                ++tallies[t].refused;
                std::printf("Request refused for seq=%u: sap %u of 0x%x %s%s\n", seq, opt.dest_sap,
                            target, c.draining ? "drains to its low watermark" : "is full",
                            tag.c_str());
                continue;
            }
            if (c.kept && !c.never_taken) {
                ++tallies[t].messages; // taken, and answered even when the answer comes late
                tallies[t].bytes += size;
            }
            const double rtt = simulated_rtt_ms(target, size, rnd) + c.waited_ms;
            if (c.never_taken || rtt > timeout_ms) {
                // A reply later than the timeout is lost: the wait is the whole timeout.
                unslept_ms += static_cast<double>(timeout_ms);
                std::printf("Request timeout for seq=%u%s\n", seq, tag.c_str());
                continue;
            }
            unslept_ms += rtt;
            stats.add(rtt);
            if (opt.flood) {
                std::fputc('.', stdout);
            } else {
                std::printf("%u bytes from 0x%x (%s): seq=%u time=%.3f ms%s\n", size, target,
                            name_of(target), seq, rtt, tag.c_str());
            }
        }
        if (std::fflush(stdout) != 0) {
            break; // its reader has gone (as a "| head" that has its lines), or the disk is full
        }
        const bool last = opt.count != 0 && seq == opt.count;
        if (!last && !opt.flood && !pause_ms(opt.interval_ms)) {
            break;
        }
    }
    count_echoes(root, opt.dest_sap, tallies, request_events(run_fields, now, tallies));
    if (plan.hooks_loaded() && (sends != reserved || went > 0)) {
        count_sends_on_device(root, run_fields, sends - reserved, went, now);
    }
    struct timespec ended {};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    const long long elapsed_ms = (ended.tv_sec - began.tv_sec) * 1000LL +
                                 (ended.tv_nsec - began.tv_nsec) / 1000000LL +
                                 std::llround(unslept_ms);
    const uint32_t expected =
        stats.sent * static_cast<uint32_t>(std::max<size_t>(1, targets.size()));
    const double loss = expected == 0 ? 0.0 : 100.0 * (expected - stats.received) / expected;
    std::printf("\n--- 0x%x kping statistics ---\n%u requests sent, %u replies received, %.0f%% "
                "loss, time %lldms\n",
                address, stats.sent, stats.received, loss, elapsed_ms);
    if (stats.received > 0) {
        const double avg = stats.sum / stats.received;
        const double mdev = std::sqrt(std::max(0.0, stats.sum_sq / stats.received - avg * avg));
        std::printf("rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n", stats.min, avg, stats.max,
                    mdev);
    }
    return stats.received > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (asks_for_help(argc, argv)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    options opt;
    std::string error;
    if (!parse_options(argc, argv, opt, error)) {
        std::fprintf(stderr, "%s: %s\n%s", program, error.c_str(), usage_text);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    try {
        return run(tool_root(argv[0]), opt);
    } catch (const std::exception &e) {
        return tool_error(program, std::string("device state unreadable: ") + e.what());
    }
}
