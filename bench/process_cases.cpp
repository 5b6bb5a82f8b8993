// SPDX-License-Identifier: Apache-2.0
// Cases that start processes: the runner's program starts against system() and a bare
// spawn, and kivsh against the least host that runs the same handlers.
#include "support/bench_case.h"
#include "support/process.h"

#include "platform/runner.h"
#include "support/temp_root.h"

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char **environ;

namespace kiv_bench {
namespace {

using kiv_test::temp_root;

// ---- program starts

constexpr char started_program[] = "/orvo/bin/kshow";

struct start_fixture {
    temp_root root;
    std::string program; // its host path
};

std::shared_ptr<start_fixture> start_root() {
    auto f = keep<start_fixture>();
    f->root.symlink(KIV_BENCH_NOOP, started_program);
    f->program = f->root.host(started_program);
    return f;
}

void direct_start() {
    const char *args[] = {"-N", "1"};
    kiv::platform::run_direct(started_program, args, 2);
}

void bare_spawn(const std::string &program) {
    const char *argv[] = {program.c_str(), "-N", "1", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

void add_start_cases() {
    add_case(
        "program start: direct, against a bare spawn and wait",
        [] {
            auto f = start_root();
            return prepared_case{direct_start, [f] { bare_spawn(f->program); }, f};
        },
        1.2);
    add_case(
        "program start: direct, against system()",
        [] {
            auto f = start_root();
            std::string line = f->program + " -N 1";
            return prepared_case{direct_start, [f, line] { std::system(line.c_str()); }, f};
        },
        1.0);
}

// ---- library load

std::vector<std::string> export_names() {
    std::vector<std::string> names;
    std::ifstream list(KIV_BENCH_EXPORT_LIST);
    for (std::string name; std::getline(list, name);) {
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    return names;
}

// dlopen, every export looked up, dlclose: what a host does to reach the handlers.
void load_library(const char *path, const std::vector<std::string> &names) {
    void *library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        throw std::runtime_error(::dlerror());
    }
    for (const std::string &name : names) {
        if (::dlsym(library, name.c_str()) == nullptr) {
            throw std::runtime_error("no export " + name);
        }
    }
    ::dlclose(library);
}

void add_library_load_case() {
    add_case("library load: dlopen and the 41 exports", [] {
        auto names = keep<std::vector<std::string>>(export_names());
        return prepared_case{[names] { load_library(KIV_BENCH_LIBRARY, *names); },
                             [names] { load_library(KIV_BENCH_EMPTY_EXPORTS, *names); }, names};
    });
}

// ---- the host

struct host_fixture {
    temp_root root;
    std::string device; // the simulated device's root
    std::string script; // 1,000 command lines for kivsh
    std::string calls;  // the same commands as handler calls for the least host
};

// Commands that print from the statistics tree and start no program, with the
// handler and tokens that kivsh calls for each.
struct host_command {
    const char *line;
    const char *call;
};

const host_command script_commands[] = {
    {"show system internal kiv state current", "kiv_cli_show_state 8"},
    {"show system internal kiv memory", "kiv_cli_show_memory"},
    {"show system internal kiv buffers", "kiv_cli_show_buffers"},
    {"show system internal kiv trace", "kiv_cli_show_trace"},
    {"show system internal kiv debug", "kiv_cli_show_debug"},
};
constexpr int script_lines = 1000;

// The least host finds the device by KIV_SYSROOT, which the program-start cases' roots
// set and take away again: it is named afresh before each run (outside the time taken).
void name_device(const host_fixture &f) {
    ::setenv("KIV_SYSROOT", f.device.c_str(), 1);
    ::setenv("XDG_STATE_HOME", f.root.dir().c_str(), 1);
}

std::vector<std::string> kivsh_args(const host_fixture &f) {
    return {KIV_BENCH_KIVSH, "--lib", KIV_BENCH_LIBRARY, "--root", f.device};
}

// One device for every run of the host cases, made once and then only read. It is
// measured as a device in service, not one made a moment ago: its device process has
// found the state usable and the shell's tunables files have stood for a while (both
// are trusted by their files' marks only then), so it is left to settle first.
std::shared_ptr<host_fixture> host_root() {
    static std::shared_ptr<host_fixture> made;
    if (made != nullptr) {
        return made;
    }
    auto f = keep<host_fixture>();
    f->device = f->root.dir() + "/device";
    name_device(*f);
    std::vector<std::string> make = kivsh_args(*f);
    // Makes the device on first use, its clock frozen: both hosts then see one moment.
    make.insert(make.end(), {"-c", "simulate clock freeze"});
    run_process(make);
    std::ofstream script(f->root.dir() + "/script");
    std::ofstream calls(f->root.dir() + "/calls");
    for (int i = 0; i < script_lines; ++i) {
        const host_command &c = script_commands[i % std::size(script_commands)];
        script << c.line << "\n";
        calls << c.call << "\n";
    }
    f->script = f->root.dir() + "/script";
    f->calls = f->root.dir() + "/calls";
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    made = f;
    return f;
}

// Both hosts must print the same; a case that compares different work is worthless. The
// device is a running one (its process may be taking in a file just written), so two
// runs that part are looked at again a few times before the case is given up.
void check_same_output(const std::vector<std::string> &a, const std::vector<std::string> &b,
                       const std::string &input_a = {}) {
    std::string out_a;
    std::string out_b;
    for (int tries = 0; tries < 5; ++tries) {
        out_a = output_of_process(a, input_a);
        out_b = output_of_process(b);
        if (out_a == out_b && !out_a.empty()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    throw std::runtime_error("kivsh and the least host print different text for " + a.back() +
                             "\n--- kivsh ---\n" + out_a.substr(0, 2000) +
                             "\n--- the least host ---\n" + out_b.substr(0, 2000));
}

void add_host_cases() {
    add_timed_case(
        "kivsh -c: start to first output byte, against the least host",
        [] {
            auto f = host_root();
            std::vector<std::string> kivsh = kivsh_args(*f);
            kivsh.insert(kivsh.end(), {"-c", script_commands[0].line});
            std::vector<std::string> least = {KIV_BENCH_MIN_HOST, KIV_BENCH_LIBRARY,
                                              "kiv_cli_show_state", "8"};
            name_device(*f);
            check_same_output(kivsh, least);
            return prepared_timed_case{[kivsh] { return run_process(kivsh).first_byte; },
                                       [least, f] {
                                           name_device(*f);
                                           return run_process(least).first_byte;
                                       },
                                       f};
        },
        1.2);
    add_timed_case(
        "kivsh script of 1,000 commands, against the least host's calls",
        [] {
            auto f = host_root();
            std::vector<std::string> kivsh = kivsh_args(*f);
            std::vector<std::string> least = {KIV_BENCH_MIN_HOST, KIV_BENCH_LIBRARY, "-f",
                                              f->calls};
            name_device(*f);
            check_same_output(kivsh, least, f->script);
            return prepared_timed_case{[kivsh, f] { return run_process(kivsh, f->script).total; },
                                       [least, f] {
                                           name_device(*f);
                                           return run_process(least).total;
                                       },
                                       f};
        },
        1.5);
}

} // namespace
} // namespace kiv_bench

int main(int argc, char **argv) {
    kiv_bench::add_start_cases();
    kiv_bench::add_library_load_case();
    kiv_bench::add_host_cases();
    return kiv_bench::bench_main(argc, argv);
}
