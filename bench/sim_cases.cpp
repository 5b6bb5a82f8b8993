// SPDX-License-Identifier: Apache-2.0
// The simulated device at scale: each call of the simulated client library, the kping
// server and kshow's SAP listing on devices of 4,000 and 65,535 SAPs per view, each beside
// the same work on the default 300; the kping server with 1,000 and 4,000 bound SAPs beside
// an empty table; and kivsh batches: SAP reports against tree displays, 4,000 kping server
// binds against one. A call that touches one SAP or entry is held to 1.5 times its cost
// on the smallest device; a listing to the ratio of the rows it returns.
#include "support/bench_case.h"
#include "support/process.h"

#include "device/device_process.h"
#include "devroot/devroot.h"
#include "model/server_saps.h"
#include "model/settings.h"
#include "model/store.h"
#include "model/topology.h"
#include "model/traffic.h"
#include "platform/kiv_client.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace kiv_bench {
namespace {

constexpr double one_entry_goal = 1.5;
constexpr uint32_t smallest_device = 0; // the default size: 300 SAPs on the supervisor
constexpr uint32_t default_sup_saps = 300;
// The kping server that the benchmarks fill and ask: sup-2's, whose SAPs no view holds,
// so that it does the same work on a device of any size (on the largest one every SAP
// of a view is an application's).
constexpr uint32_t server_node = 0x201;

// ---- device roots, made once per run and kept until it ends

class scratch_folder {
  public:
    scratch_folder() {
        std::string pattern = (fs::temp_directory_path() / "kiv-bench-sim-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch folder");
        }
        path_ = pattern;
    }
    ~scratch_folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

scratch_folder &scratch() {
    static scratch_folder folder;
    return folder;
}

// Puts SAPs 1..count into the server's table; false on failure.
bool fill_kping_table(const std::string &root, uint32_t count) {
    return kiv_sim::with_store(root, kiv_sim::access::write, [&](kiv_sim::store &db) {
               bool ok = db.sql("INSERT OR REPLACE INTO kping_servers(node, next_q_hdl, gsyncs, "
                                "last_gsync, entries) VALUES(?1, ?2, 0, 0, ?3)")
                             .bind(1, server_node)
                             .bind(2, 8193 + count)
                             .bind(3, count)
                             .run();
               for (uint32_t sap = 1; ok && sap <= count; ++sap) {
                   ok = db.sql("INSERT INTO kping_saps(node, sap, vers, opt_flags, qlen, uuid, "
                               "opt_node, buff_sum, flags, q_hdl) VALUES(?1, ?2, 1, 0, 1024, 0, "
                               "0, 15, 0, ?3)")
                            .bind(1, server_node)
                            .bind(2, sap)
                            .bind(3, 8192 + sap)
                            .run();
               }
               return ok ? 0 : EIO;
           }) == 0;
}

// Empties the local kping server's table, and gives back the SAPs that it held.
void empty_kping_table(const std::string &root) {
    kiv_sim::with_store(root, kiv_sim::access::write, [&](kiv_sim::store &db) {
        const bool ok = kiv_sim::unbind_all_server_saps(db) &&
                        db.sql("DELETE FROM kping_saps").run() &&
                        db.sql("DELETE FROM kping_servers").run();
        return ok ? 0 : EIO;
    });
}

// A device of `saps` per view (0: the default) whose kping server holds `bound` SAPs;
// `owner` names a case that changes its device and so gets one of its own.
const std::string &device_root(uint32_t saps, uint32_t bound = 0, const std::string &owner = "") {
    static std::map<std::string, std::string> roots;
    const std::string name =
        "saps-" + std::to_string(saps) + "-bound-" + std::to_string(bound) + owner;
    auto found = roots.find(name);
    if (found != roots.end()) {
        return found->second;
    }
    const std::string root = scratch().path() + "/" + name;
    std::string error;
    if (!kiv_sim::make_device_root(root, {saps, 0}, error) ||
        (bound > 0 && !fill_kping_table(root, bound))) {
        throw std::runtime_error("cannot make " + root + ": " + error);
    }
    return roots.emplace(name, root).first->second;
}

// Points the simulated client library at `root`, when it is not there already.
void enter(const std::string &root) {
    const char *now = std::getenv("KIV_SYSROOT");
    if (now == nullptr || root != now) {
        ::setenv("KIV_SYSROOT", root.c_str(), 1);
    }
}

// ---- the calls

// A SAP that every device has, in the middle of its range.
uint32_t middle_sap(uint32_t saps) {
    return (saps == smallest_device ? default_sup_saps : saps) / 2;
}

struct client_handle {
    int handle = kiv_bind(2, -1, nullptr, "kiv-bench");
    client_handle() = default;
    ~client_handle() { kiv_unbind(handle, 0); }
    client_handle(const client_handle &) = delete;
    client_handle &operator=(const client_handle &) = delete;
};

void sap_info(int handle, uint32_t sap) {
    kiv_sap_info info{};
    info.sap = sap;
    info.node = 1;
    if (kiv_sap_info_get_for_sap(handle, &info) != 0) {
        throw std::runtime_error("kiv_sap_info_get_for_sap failed");
    }
}

void wm_get(int handle, uint32_t sap) {
    kiv_sap_wm_info wm{};
    wm.sap = sap;
    wm.node = 1;
    if (kiv_sap_info_get_wm(handle, &wm) != 0) {
        throw std::runtime_error("kiv_sap_info_get_wm failed");
    }
}

void wm_set(uint32_t sap, int32_t &pct) {
    pct = pct == 70 ? 71 : 70; // a change every time
    if (kiv_sap_info_set_wm(1, 0, sap, pct, -1, -1) != 0) {
        throw std::runtime_error("kiv_sap_info_set_wm failed");
    }
}

void timer_get() {
    kiv_timer_rec rec{0, -1, -1};
    if (kiv_timer_info(0, &rec) != 0) {
        throw std::runtime_error("kiv_timer_info failed");
    }
}

void registry_chunk(std::vector<char> &text) {
    kiv_app_registry_req req{};
    req.lnode = kiv_ext_lnode_vnode_to_lnode(1, 0);
    req.buf = text.data();
    req.buf_len = static_cast<uint32_t>(text.size());
    if (kiv_get_app_registry(&req) != 0) {
        throw std::runtime_error("kiv_get_app_registry failed");
    }
}

// One request to the local kping server and its replies, as the CLI exchanges them.
void kping_server_request(int handle, uint32_t action, uint32_t sap,
                          uint32_t node = KPING_SERVER_NODE_DEFAULT) {
    kping_server_req req{};
    req.action = action;
    if (action == KPING_ACTION_BIND) {
        req.body.bind.sap = sap;
        req.body.bind.opt = kiv_sap_opt_default;
    } else {
        req.body.unbind.sap = sap;
    }
    const kiv_addr server{node, KPING_SERVER_SAP};
    kiv_send_opt send_opt{};
    send_opt.mode = 1;
    send_opt.rr_request = 1;
    kiv_msg sent{};
    if (kiv_send(handle, &server, KPING_SERVER_OPCODE, &req, sizeof req, &sent, 0, &send_opt) !=
        0) {
        throw std::runtime_error("kiv_send to the kping server failed");
    }
    kiv_recv_opt recv_opt{};
    recv_opt.mode = 1;
    recv_opt.rr_token = kiv_rr_token_get(&sent);
    kiv_msg reply{};
    while (kiv_recv(handle, &reply, &recv_opt) == 0) {
        kiv_drop(handle, &reply);
    }
    kiv_drop(handle, &sent);
}

// A free SAP taken and given back: the table is the same after every step.
void bind_unbind(int handle) {
    constexpr uint32_t spare_sap = 60000;
    kping_server_request(handle, KPING_ACTION_BIND, spare_sap, server_node);
    kping_server_request(handle, KPING_ACTION_UNBIND, spare_sap, server_node);
}

// ---- the cases

struct call_fixture {
    std::string root;
    client_handle handle;
    uint32_t sap = 0;
    int32_t pct = 70;
    std::vector<char> text = std::vector<char>(65536);
};

// The fixture of one device, entered before its handle is bound.
std::shared_ptr<call_fixture> on_device(uint32_t saps, uint32_t bound = 0) {
    const std::string &root = device_root(saps, bound);
    enter(root);
    auto f = keep<call_fixture>();
    f->root = root;
    f->sap = middle_sap(saps);
    return f;
}

using call = void (*)(call_fixture &);

struct call_case {
    const char *name;
    call run;
};

constexpr call_case one_entry_calls[] = {
    {"SAP information query", [](call_fixture &f) { sap_info(f.handle.handle, f.sap); }},
    {"watermark get", [](call_fixture &f) { wm_get(f.handle.handle, f.sap); }},
    {"watermark set", [](call_fixture &f) { wm_set(f.sap, f.pct); }},
    {"timer get", [](call_fixture &) { timer_get(); }},
    {"registry chunk", [](call_fixture &f) { registry_chunk(f.text); }},
    {"kping server bind and unbind", [](call_fixture &f) { bind_unbind(f.handle.handle); }},
    {"kping server show (empty table)",
     [](call_fixture &f) { kping_server_request(f.handle.handle, KPING_ACTION_SHOW_SAPS, 0); }},
};

// Both steps enter their own root first: Google Benchmark runs a case and its floor
// one after the other, in either order. Each step keeps its own device's fixture.
step on(const std::shared_ptr<call_fixture> &f, call run) {
    return [f, run] {
        enter(f->root);
        run(*f);
    };
}

prepared_case beside(const std::shared_ptr<call_fixture> &measured,
                     const std::shared_ptr<call_fixture> &floor, call run) {
    prepared_case steps;
    steps.measured = on(measured, run);
    steps.floor = on(floor, run);
    return steps;
}

void add_call_cases() {
    for (const call_case &c : one_entry_calls) {
        for (uint32_t saps : {4000u, kiv_sim::max_saps_per_view}) {
            add_case(
                std::string("simulator: ") + c.name + " at " + std::to_string(saps) +
                    " SAPs, against 300",
                [c, saps] {
                    auto large = on_device(saps);
                    return beside(large, on_device(smallest_device), c.run);
                },
                one_entry_goal);
        }
    }
}

void add_kping_table_cases() {
    for (uint32_t bound : {1000u, 4000u}) {
        add_case(
            "simulator: kping server bind and unbind with " + std::to_string(bound) +
                " bound, against none",
            [bound] {
                auto full = on_device(smallest_device, bound);
                return beside(full, on_device(smallest_device),
                              [](call_fixture &f) { bind_unbind(f.handle.handle); });
            },
            one_entry_goal);
    }
    // A listing: at most as much more as the rows it returns.
    add_case(
        "simulator: kping server show of 4000 bound, against 1000",
        [] {
            auto more = on_device(smallest_device, 4000);
            return beside(more, on_device(smallest_device, 1000), [](call_fixture &f) {
                kping_server_request(f.handle.handle, KPING_ACTION_SHOW_SAPS, 0, server_node);
            });
        },
        4.0);
}

// ---- programs

std::string program_path(const char *name) {
    return std::string(KIV_BENCH_SIM_TOOLS) + "/" + name;
}

std::vector<std::string> with_root(const std::string &root, std::vector<std::string> argv) {
    // The programs find their root in KIV_SYSROOT; run_process passes the environment on.
    enter(root);
    return argv;
}

void add_listing_cases() {
    for (uint32_t saps : {4000u, kiv_sim::max_saps_per_view}) {
        add_case(
            "simulator: kshow SAP listing at " + std::to_string(saps) + " SAPs, against 300",
            [saps] {
                const std::string large = device_root(saps);
                const std::string small = device_root(smallest_device);
                const std::vector<std::string> argv = {
                    program_path("kshow"), "-N", "1", "-V", "0", "-p"};
                return prepared_case{[large, argv] { run_process(with_root(large, argv)); },
                                     [small, argv] { run_process(with_root(small, argv)); },
                                     nullptr};
            },
            static_cast<double>(saps) / default_sup_saps);
    }
}

// A script of `count` copies of `line`, written once.
std::string script_of(const std::string &name, const std::string &line, int count) {
    std::string path = scratch().path() + "/" + name;
    if (!fs::exists(path)) {
        std::ofstream out(path);
        for (int i = 0; i < count; ++i) {
            out << line << '\n';
        }
    }
    return path;
}

std::vector<std::string> kivsh_on(const std::string &root) {
    return {KIV_BENCH_KIVSH, "--root", root, "--lib", KIV_BENCH_LIBRARY};
}

void add_kivsh_cases() {
    add_case(
        "kivsh batch: 1000 SAP detail reports, against 1000 tree displays",
        [] {
            const std::string root = device_root(smallest_device);
            const std::string reports =
                script_of("reports", "show system internal kiv sap 5 queues", 1000);
            const std::string displays =
                script_of("displays", "show system internal kiv memory", 1000);
            return prepared_case{[root, reports] { run_process(kivsh_on(root), reports); },
                                 [root, displays] { run_process(kivsh_on(root), displays); },
                                 nullptr};
        },
        20.0);

    // 4,000 binds in 16 commands of 250 against one bind; each run starts on an empty
    // table, emptied outside the time that counts. The server is sup-2's: a SAP bound on
    // a view rewrites the tree's moving files, which the displays' cases measure.
    std::string binds;
    for (int command = 0; command < 16; ++command) {
        binds += "kping server bind ";
        for (int i = 0; i < 250; ++i) {
            binds += (i == 0 ? "" : ",") + std::to_string(1000 + command * 250 + i);
        }
        binds += " address " + std::to_string(server_node) + '\n';
    }
    add_timed_case(
        "kivsh: kping server binds 4000 SAPs in 16 commands, against one bind",
        [binds] {
            const std::string root = device_root(smallest_device, 0, "-binds");
            const std::string many = script_of("binds", binds, 1);
            const std::string one = script_of(
                "bind", "kping server bind 6000 address " + std::to_string(server_node), 1);
            auto timed = [root](const std::string &script) {
                return [root, script] {
                    empty_kping_table(root);
                    return run_process(kivsh_on(root), script).total;
                };
            };
            return prepared_timed_case{timed(many), timed(one), nullptr};
        },
        40.0);
}

// ---- the device over time

// One simulated day passes on a running clock, as if nobody had asked anything: the
// clock's anchor moves a day back, outside the time that counts.
void idle_day(const std::string &root) {
    kiv_sim::with_store(root, kiv_sim::access::write, [](kiv_sim::store &db) {
        const int64_t anchor = kiv_sim::read_setting(db, kiv_sim::setting_key::clock_anchor);
        return kiv_sim::write_setting(db, kiv_sim::setting_key::clock_anchor, anchor - 86400) ? 0
                                                                                              : EIO;
    });
}

// A SAP of the supervisor that the device's traffic loads, so that its figures move.
uint32_t loaded_sap(const std::string &root) {
    uint32_t sap = 0;
    kiv_sim::with_store(root, kiv_sim::access::read, [&](kiv_sim::store &db) {
        kiv_sim::view_loads loads;
        kiv_sim::read_view_loads(db, *kiv_sim::find_view(1, 0), loads);
        for (const auto &[number, load] : loads) {
            sap = sap == 0 ? number : std::min(sap, number);
        }
        return 0;
    });
    if (sap == 0) {
        throw std::runtime_error("no loaded SAP on " + root);
    }
    return sap;
}

double seconds_of(const std::function<void()> &fn) {
    const auto began = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Waits (up to a few seconds) until the device process of `root`, which the first use
// started, keeps its tree: the cases below measure the device as it runs.
void await_device_process(const std::string &root) {
    for (int wait = 0; wait < 300 && !kiv_sim::device_process_runs(root); ++wait) {
        if (wait % 50 == 0) {
            kiv_sim::start_device_process(root);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!kiv_sim::device_process_runs(root)) {
        throw std::runtime_error("no device process on " + root);
    }
}

// A display after a simulated day without any query, against the same display right
// after another. The device process keeps the tree at the present second, so neither
// call rewrites it: the display costs the same however long the device sat idle (no
// catch-up), and however large it is.
void add_idle_day_cases() {
    for (uint32_t saps : {smallest_device, kiv_sim::max_saps_per_view}) {
        const std::string size = saps == smallest_device ? "300" : std::to_string(saps);
        add_timed_case(
            "simulator: SAP display after an idle simulated day at " + size +
                " SAPs, against right after another",
            [saps] {
                auto f = on_device(saps);
                f->sap = loaded_sap(f->root);
                auto display = [f] { sap_info(f->handle.handle, f->sap); };
                display();
                await_device_process(f->root);
                return prepared_timed_case{[f, display] {
                                               enter(f->root);
                                               idle_day(f->root);
                                               return seconds_of(display);
                                           },
                                           [f, display] {
                                               enter(f->root);
                                               display();
                                               return seconds_of(display);
                                           },
                                           f};
            },
            2.0);
        add_timed_case(
            "kivsh: state display after an idle simulated day at " + size +
                " SAPs, against right after another",
            [saps] {
                const std::string root = device_root(saps);
                enter(root);
                kiv_sim::start_device_process(root);
                await_device_process(root);
                std::vector<std::string> argv = kivsh_on(root);
                argv.insert(argv.end(), {"-c", "show system internal kiv sup state current"});
                auto timed = [root, argv](bool idle) {
                    return [root, argv, idle] {
                        run_process(argv); // the tree as fresh as it gets
                        if (idle) {
                            idle_day(root);
                        }
                        return run_process(argv).total;
                    };
                };
                return prepared_timed_case{timed(true), timed(false), nullptr};
            },
            2.0);
    }
}

// The processor time (user and system) that a process took so far, from the scheduler's
// count of nanoseconds; -1 when it cannot be read.
double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long on_cpu_ns = 0;
    if (!(in >> on_cpu_ns)) {
        return -1;
    }
    return static_cast<double>(on_cpu_ns) / 1e9;
}

// A running device that nothing queries: the processor time that its device process
// takes over a few seconds of the running clock, against those seconds of wall time.
constexpr double watched_seconds = 2.0;

void add_device_process_cost_case() {
    struct watch {
        std::string root;
        double wall = watched_seconds; // of the last watch
    };
    add_timed_case(
        "simulator: device process's processor time on a running clock at " +
            std::to_string(kiv_sim::max_saps_per_view) + " SAPs, against the wall time",
        [] {
            auto w = keep<watch>();
            w->root = device_root(kiv_sim::max_saps_per_view);
            enter(w->root);
            {
                client_handle use; // a use starts the process when none runs
                sap_info(use.handle, 1);
            }
            await_device_process(w->root);
            auto measured = [w] {
                const pid_t pid = kiv_sim::device_process_pid(w->root);
                const double before = cpu_seconds_of(pid);
                const auto began = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(std::chrono::duration<double>(watched_seconds));
                const double after = cpu_seconds_of(pid);
                w->wall =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                if (pid <= 0 || before < 0 || after < 0 ||
                    kiv_sim::device_process_pid(w->root) != pid) {
                    throw std::runtime_error("the device process of " + w->root +
                                             " could not be watched");
                }
                return after - before;
            };
            return prepared_timed_case{measured, [w] { return w->wall; }, w};
        },
        0.02);
}

// Round trips through the simulated service: kping's requests to a SAP of the device
// cross it and wait behind its queue; the floor sends as many to the kping server,
// which no queue holds up.
void add_kping_rate_case() {
    add_timed_case(
        "kping: 10000 round trips through a SAP of the service, against to the kping server",
        [] {
            const std::string root = device_root(smallest_device);
            const std::string sap = std::to_string(loaded_sap(root));
            auto run = [root](const std::string &dest) {
                return [root, dest] {
                    return run_process(with_root(root, {program_path("kping"), "-N", "sup", "-z",
                                                        dest, "-c", "10000", "-f"}))
                        .total;
                };
            };
            return prepared_timed_case{run(sap), run("63"), nullptr};
        },
        // The goal is a rate, 10,000 round trips a second: with the floor's 10,000 sends
        // taking about 20 ms, 40 times that is under a second.
        40.0);
}

} // namespace
} // namespace kiv_bench

int main(int argc, char **argv) {
    kiv_bench::add_call_cases();
    kiv_bench::add_kping_table_cases();
    kiv_bench::add_listing_cases();
    kiv_bench::add_kivsh_cases();
    kiv_bench::add_idle_day_cases();
    kiv_bench::add_device_process_cost_case();
    kiv_bench::add_kping_rate_case();
    return kiv_bench::bench_main(argc, argv);
}
