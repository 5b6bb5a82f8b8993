// hookctl: the instrumentation filter tool. Checks filter scripts and keeps what is
// loaded at the service's hook points: one filter session (start .. stop) and any
// number of scripts loaded without relay (norelay), until flush removes them all.
#include "model/store.h"
#include "tools/filter_script.h"
#include "tools/tool_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace kiv_sim;

namespace {

constexpr const char *program = "hookctl";
constexpr size_t max_script_bytes = 65536;

constexpr const char *usage_text =
    "usage: hookctl start SCRIPT Y|N MEMSIZE 0|1   start a filter session with a script\n"
    "       hookctl norelay SCRIPT                 load a script without relay\n"
    "       hookctl stop                           end the filter session\n"
    "       hookctl flush                          remove every loaded filter\n"
    "       hookctl show                           show what is loaded\n"
    "       hookctl check SCRIPT                   only check a script\n"
    "\n"
    "  SCRIPT   device path of the filter script (/bootflash/..., /tmp/...)\n"
    "  Y|N      relay the session's trace records to the standby supervisor\n"
    "  MEMSIZE  trace memory: 0 64 KiB, 1 256 KiB, 2 1 MiB, 3 4 MiB\n"
    "  0|1      1: keep the session across a switchover\n"
    "  --help   this text\n";

// Reads a script by its device path; false with a message.
bool read_script(const std::string &root, const std::string &device_path, std::string &text,
                 std::string &error) {
    const std::string path = file_of_device(root, device_path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = device_path + ": " + std::strerror(errno);
        return false;
    }
    text.clear();
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > max_script_bytes) {
            ::close(fd);
            error = device_path + ": script larger than 64 KiB";
            return false;
        }
    }
    int saved = errno;
    ::close(fd);
    if (n < 0) {
        error = device_path + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

// Checks a script; prints the fault with its line and column when it has one.
bool check_script(const std::string &root, const std::string &path, filter_script &script) {
    const std::string device_path = device_form(root, path);
    std::string text, error;
    if (!read_script(root, device_path, text, error)) {
        tool_error(program, error);
        return false;
    }
    filter_error fault;
    if (!parse_filter_script(text, script, fault)) {
        std::fprintf(stderr, "%s: %s:%d:%d: %s\n", program, device_path.c_str(), fault.line,
                     fault.column, fault.message.c_str());
        return false;
    }
    return true;
}

json describe(const std::string &root, const std::string &path, const filter_script &script) {
    const std::string device_path = device_form(root, path);
    json sections = json::array();
    for (const filter_section &section : script.sections) {
        sections.push_back({{"hook", section.hook},
                            {"statements", section.statements},
                            {"actions", section.actions}});
    }
    return {{"script", device_path},
            {"loaded", static_cast<int64_t>(std::time(nullptr))},
            {"sections", sections}};
}

bool update(const std::string &root, const std::function<change(json &)> &fn) {
    return with_device_section(root, "hookctl", program, fn);
}

void print_filters(const json &entry) {
    for (const json &section : entry.at("sections")) {
        std::string actions;
        for (const json &action : section.at("actions")) {
            actions += (actions.empty() ? "" : ", ") + action.get<std::string>();
        }
        std::printf("    [%s] %d statements%s%s\n", section.at("hook").get<std::string>().c_str(),
                    section.at("statements").get<int>(), actions.empty() ? "" : ": ",
                    actions.c_str());
    }
}

int cmd_start(const std::string &root, int argc, char **argv) {
    if (argc != 6) {
        return tool_error(program, "start takes SCRIPT Y|N MEMSIZE 0|1", 2);
    }
    const std::string relay = argv[3];
    int32_t mem = -1, keep = -1;
    if ((relay != "Y" && relay != "N") || !parse_i32(argv[4], mem) || mem < 0 || mem > 3 ||
        !parse_i32(argv[5], keep) || (keep != 0 && keep != 1)) {
        return tool_error(program, "start: expected Y or N, a memory size 0 to 3, and 0 or 1", 2);
    }
    filter_script script;
    if (!check_script(root, argv[2], script)) {
        return 1;
    }
    bool replaced = false;
    json entry = describe(root, argv[2], script);
    entry["relay"] = relay;
    entry["mem_size"] = mem;
    entry["keep"] = keep;
    if (!update(root, [&](json &state) {
            replaced = state.contains("session") && !state["session"].is_null();
            state["session"] = entry;
            return change::write;
        })) {
        return 1;
    }
    std::printf("hookctl: %s filter session with %s (%zu sections, relay %s, memory size %d)\n",
                replaced ? "restarted the" : "started a", device_form(root, argv[2]).c_str(),
                script.sections.size(), relay.c_str(), mem);
    return 0;
}

int cmd_norelay(const std::string &root, int argc, char **argv) {
    if (argc != 3) {
        return tool_error(program, "norelay takes one SCRIPT", 2);
    }
    filter_script script;
    if (!check_script(root, argv[2], script)) {
        return 1;
    }
    json entry = describe(root, argv[2], script);
    if (!update(root, [&](json &state) {
            json kept = json::array();
            for (const json &old : state.value("norelay", json::array())) {
                if (old.at("script") != entry.at("script")) {
                    kept.push_back(old); // a script loaded again replaces its earlier load
                }
            }
            kept.push_back(entry);
            state["norelay"] = kept;
            return change::write;
        })) {
        return 1;
    }
    std::printf("hookctl: loaded %s without relay (%zu sections)\n",
                device_form(root, argv[2]).c_str(), script.sections.size());
    return 0;
}

int cmd_stop(const std::string &root) {
    bool running = false;
    if (!update(root, [&](json &state) {
            running = state.contains("session") && !state["session"].is_null();
            state["session"] = nullptr;
            return running ? change::write : change::keep;
        })) {
        return 1;
    }
    std::puts(running ? "hookctl: filter session stopped"
                      : "hookctl: no filter session is running");
    return 0;
}

int cmd_flush(const std::string &root) {
    size_t removed = 0;
    if (!update(root, [&](json &state) {
            removed = state.value("norelay", json::array()).size();
            if (state.contains("session") && !state["session"].is_null()) {
                ++removed;
            }
            state["session"] = nullptr;
            state["norelay"] = json::array();
            state["flushes"] = state.value("flushes", 0) + 1;
            return change::write;
        })) {
        return 1;
    }
    std::printf("hookctl: flushed %zu loaded filter script%s\n", removed, removed == 1 ? "" : "s");
    return 0;
}

int cmd_show(const std::string &root) {
    json state;
    if (!update(root, [&](json &s) {
            state = s;
            return change::keep;
        })) {
        return 1;
    }
    const json session = state.value("session", json());
    const json norelay = state.value("norelay", json::array());
    if (session.is_null()) {
        std::puts("filter session: none");
    } else {
        std::printf("filter session: %s since %s, relay %s, memory size %d, keep %d\n",
                    session.at("script").get<std::string>().c_str(),
                    clock_text(session.at("loaded").get<int64_t>()).c_str(),
                    session.at("relay").get<std::string>().c_str(),
                    session.at("mem_size").get<int>(), session.at("keep").get<int>());
        print_filters(session);
    }
    std::printf("filters loaded without relay: %zu\n", norelay.size());
    for (const json &entry : norelay) {
        std::printf("  %s since %s\n", entry.at("script").get<std::string>().c_str(),
                    clock_text(entry.at("loaded").get<int64_t>()).c_str());
        print_filters(entry);
    }
    return 0;
}

int run(const std::string &root, int argc, char **argv) {
    const std::string command = argv[1];
    if (command == "start") {
        return cmd_start(root, argc, argv);
    }
    if (command == "norelay") {
        return cmd_norelay(root, argc, argv);
    }
    if (command == "check") {
        filter_script script;
        if (argc != 3) {
            return tool_error(program, "check takes one SCRIPT", 2);
        }
        if (!check_script(root, argv[2], script)) {
            return 1;
        }
        std::printf("hookctl: %s: %zu sections, no faults\n", device_form(root, argv[2]).c_str(),
                    script.sections.size());
        return 0;
    }
    if (argc != 2) {
        return tool_error(program, command + " takes no arguments", 2);
    }
    if (command == "stop") {
        return cmd_stop(root);
    }
    if (command == "flush") {
        return cmd_flush(root);
    }
    if (command == "show") {
        return cmd_show(root);
    }
    std::fprintf(stderr, "%s: unknown command '%s'\n%s", program, command.c_str(), usage_text);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    if (asks_for_help(argc, argv)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    try {
        return run(tool_root(argv[0]), argc, argv);
    } catch (const std::exception &e) {
        return tool_error(program, std::string("device state unreadable: ") + e.what());
    }
}
