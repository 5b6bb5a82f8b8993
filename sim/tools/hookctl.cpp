// SPDX-License-Identifier: Apache-2.0
// hookctl: the instrumentation filter tool. Checks filter scripts and keeps what is
// loaded at the service's hook points: one filter session (start .. stop) and any
// number of scripts loaded without relay (norelay), until flush removes them all.
#include "model/clock.h"
#include "model/hook_effects.h"
#include "model/sap_rows.h"
#include "model/settings.h"
#include "model/store.h"
#include "tools/filter_script.h"
#include "tools/tool_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kiv_sim;

namespace {

// Loads, lists and removes filter scripts in the device state, where each load is one row of the
// hook_filters table. A command passes from main through run to its handler; start and norelay
// parse the script first and open the state only when it has no faults, so a bad script leaves the
// loaded filters as they were. Inside on_state they remove the row being replaced, insert the new
// one and then apply the script's queue limits. The show command reads the rows back and adds
// effects computed from the device's traffic.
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
        // Tested after each chunk, so a huge file is given up early and the text grows at most one
        // chunk past the limit. A script of exactly 65536 bytes passes; one of 65537 is refused.
        if (text.size() > max_script_bytes) {
            ::close(fd);
            error = device_path + ": script larger than 64 KiB";
            return false;
        }
    }
    // The loop ends with n at 0 for the end of the file or below 0 for a failed read. errno is
    // saved first because close may overwrite it before the message is built.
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

// Cuts the text at each separator. Empty parts in the middle are kept, so field positions hold,
// but a separator at the very end adds no part: two lines that each end in a line feed give two
// parts. Empty text gives none.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        end = end == std::string::npos ? text.size() : end;
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A script loaded at the hook points: the session's (with its settings) or one loaded
// without relay. Its sections are kept as lines of tab-separated fields: the hook, the
// number of statements, then the actions.
struct loaded_filter {
    // cmd_show fills this struct by position, so the order of the members must match its
    // initializer. For a load without relay, the relay, mem_size and keep members stay at their
    // defaults.
    bool session = false;
    std::string script;
    int64_t loaded = 0;
    std::string relay;
    int64_t mem_size = 0, keep = 0;
    std::string sections;
    int64_t id = 0;
    std::string effects; // what it failed and recorded, as show prints it
};

// Builds the row for a parsed script, one line per section. A section with two statements becomes,
// for example, before_kiv_send, 2, set_qlimit, return(EBUSY), with a tab between the fields. The
// load time and the session's settings are left to the caller.
loaded_filter describe(const std::string &root, const std::string &path,
                       const filter_script &script) {
    loaded_filter entry;
    entry.script = device_form(root, path);
    for (const filter_section &section : script.sections) {
        entry.sections += section.hook + "\t" + std::to_string(section.statements);
        for (const std::string &action : section.actions) {
            entry.sections += "\t" + action;
        }
        // The fields added from here on are for the device to act on. They follow the actions in
        // the same line, and print_filters leaves out those that start with a tilde.
        for (const send_fault &fault : section.faults) {
            entry.sections += "\t" + send_fault_word(fault);
        }
        // An opcode of 0 counts as tested and is written; only the default of -1 means that there
        // is none.
        if (section.trx_opcode >= 0) {
            entry.sections += "\t" + trx_opcode_word(section.trx_opcode);
        }
        entry.sections += "\n";
    }
    return entry;
}

// Adds one row. The id is not bound, so the database assigns it, and effects is not stored because
// show works it out afresh on each call.
bool insert_filter(store &db, const loaded_filter &f) {
    return db
        .sql("INSERT INTO hook_filters(session, script, loaded, relay, mem_size, keep, "
             "sections) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind(1, f.session ? 1 : 0)
        .bind(2, f.script)
        .bind(3, f.loaded)
        .bind(4, f.relay)
        .bind(5, f.mem_size)
        .bind(6, f.keep)
        .bind(7, f.sections)
        .run();
}

// The rows of the session (when `session`) or of the loads of one script without relay.
std::vector<int64_t> rows_of(store &db, bool session, const std::string &script) {
    query q = session ? db.sql("SELECT id FROM hook_filters WHERE session = 1")
                      : db.sql("SELECT id FROM hook_filters WHERE session = 0 AND script = ?1");
    if (!session) {
        q.bind(1, script);
    }
    std::vector<int64_t> ids;
    while (q.row()) {
        ids.push_back(q.integer(0));
    }
    return ids;
}

// Removes the session (when `session`) or the loads of one script without relay, their
// send failures kept in the device's count; the number of rows removed, or -1.
int remove_filters(store &db, bool session, const std::string &script) {
    const std::vector<int64_t> ids = rows_of(db, session, script);
    // Finding no row is a normal result and leaves the state untouched.
    if (ids.empty()) {
        return 0;
    }
    // The hooks are retired by id while their rows still exist; after the delete below, what these
    // filters failed could no longer be worked out from the rows.
    if (!retire_hooks(db, ids, false)) {
        return -1;
    }
    query q = session ? db.sql("DELETE FROM hook_filters WHERE session = 1")
                      : db.sql("DELETE FROM hook_filters WHERE session = 0 AND script = ?1");
    if (!session) {
        q.bind(1, script);
    }
    return q.run() ? db.changes() : -1;
}

// Turns the stored section lines back into text for show: the fields before_kiv_send, 2,
// set_qlimit, return(EBUSY) come out as "[before_kiv_send] 2 statements: set_qlimit,
// return(EBUSY)".
void print_filters(const std::string &sections) {
    for (const std::string &line : split(sections, '\n')) {
        std::vector<std::string> fields = split(line, '\t');
        // The hook and the statement count are read below without a further test, so a shorter
        // line is passed over.
        if (fields.size() < 2) {
            continue;
        }
        std::string actions;
        for (size_t i = 2; i < fields.size(); ++i) {
            if (fields[i].rfind('~', 0) == 0) {
                continue; // what the device acts on, not an action of the script
            }
            actions += (actions.empty() ? "" : ", ") + fields[i];
        }
        std::printf("    [%s] %s statements%s%s\n", fields[0].c_str(), fields[1].c_str(),
                    actions.empty() ? "" : ": ", actions.c_str());
    }
}

// The device runs a script's set_qlimit calls on the first send that reaches them, which
// a device in service makes at once: the SAPs they name keep that soft queue length limit
// after the script is gone. A call that names no bound SAP changes nothing, as on the
// device, where it runs long after the load. 0 or EIO.
int apply_qlimits(store &db, const filter_script &script) {
    for (const filter_section &section : script.sections) {
        for (const qlimit_call &call : section.qlimits) {
            // Node 0 is the node the script runs on: the supervisor.
            const tree_view *view = call.node == 0 ? find_view(node_sup, 0)
                                    : call.node > 0 && call.node <= UINT32_MAX
                                        ? view_of_logical_node(static_cast<uint32_t>(call.node))
                                        : nullptr;
            // Keeps the casts below from changing a value: a SAP of 4294967296 would become 0 and
            // the limit would land on the wrong SAP. Such a call is skipped and the ones after it
            // still run.
            const bool fits = call.sap >= 0 && call.sap <= UINT32_MAX && call.limit >= 0 &&
                              call.limit <= INT32_MAX;
            // Only EIO ends the load. Other results pass as calls without effect, and the view is
            // tested first because it is dereferenced in the call.
            if (view != nullptr && fits &&
                write_sap_soft_len(db, *view, static_cast<uint32_t>(call.sap),
                                   static_cast<int32_t>(call.limit)) == EIO) {
                return EIO;
            }
        }
    }
    return 0;
}

// Replaces the filter session, if there is one. Wrong arguments end with status 2 before the
// script is read; a faulty script or a failed state access gives 1.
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
    loaded_filter entry = describe(root, argv[2], script);
    entry.session = true;
    entry.relay = relay;
    entry.mem_size = mem;
    entry.keep = keep;
    if (!on_state(root, access::write, program, [&](store &db) {
            entry.loaded = device_now(db);
            // The old session goes first, which keeps the table to one session row. The script
            // argument is not used for a session, hence the empty text.
            const int removed = remove_filters(db, true, "");
            replaced = removed > 0;
            // The limits are applied only once the row is in. A failed removal, reported as -1, or
            // a failed insertion becomes EIO.
            return removed >= 0 && insert_filter(db, entry) ? apply_qlimits(db, script) : EIO;
        })) {
        return 1;
    }
    std::printf("hookctl: %s filter session with %s (%zu sections, relay %s, memory size %d)\n",
                replaced ? "restarted the" : "started a", device_form(root, argv[2]).c_str(),
                script.sections.size(), relay.c_str(), mem);
    return 0;
}

// Loads a script beside the session and the other scripts. The memory size stays 0, so show
// reckons its transaction records with 64 KiB of trace memory.
int cmd_norelay(const std::string &root, int argc, char **argv) {
    if (argc != 3) {
        return tool_error(program, "norelay takes one SCRIPT", 2);
    }
    filter_script script;
    if (!check_script(root, argv[2], script)) {
        return 1;
    }
    loaded_filter entry = describe(root, argv[2], script);
    if (!on_state(root, access::write, program, [&](store &db) {
            entry.loaded = device_now(db);
            // A script loaded again replaces its earlier load.
            return remove_filters(db, false, entry.script) >= 0 && insert_filter(db, entry)
                       ? apply_qlimits(db, script)
                       : EIO;
        })) {
        return 1;
    }
    std::printf("hookctl: loaded %s without relay (%zu sections)\n",
                device_form(root, argv[2]).c_str(), script.sections.size());
    return 0;
}

// Ends the session alone; loads without relay stay. Having no session to stop is not a failure:
// the command says so and returns 0.
int cmd_stop(const std::string &root) {
    int removed = 0;
    if (!on_state(root, access::write, program, [&](store &db) {
            removed = remove_filters(db, true, "");
            return removed >= 0 ? 0 : EIO;
        })) {
        return 1;
    }
    std::puts(removed > 0 ? "hookctl: filter session stopped"
                          : "hookctl: no filter session is running");
    return 0;
}

int cmd_flush(const std::string &root) {
    int removed = 0;
    if (!on_state(root, access::write, program, [&](store &db) {
            // As in remove_filters, the hooks are retired before their rows go. The delete has no
            // condition, so it takes the session and the loads without relay alike.
            if (!retire_hooks(db, {}, true) || !db.sql("DELETE FROM hook_filters").run()) {
                return EIO;
            }
            // Read straight after the delete, because writing the setting below may run a
            // statement of its own that replaces the count.
            removed = db.changes();
            return write_setting(db, setting_key::hook_flushes,
                                 read_setting(db, setting_key::hook_flushes) + 1)
                       ? 0
                       : EIO;
        })) {
        return 1;
    }
    std::printf("hookctl: flushed %d loaded filter script%s\n", removed, removed == 1 ? "" : "s");
    return 0;
}

// The newest seconds of a transaction record that show prints.
constexpr size_t transaction_lines = 8;
// The trace memory keeps records of this many bytes; memory size 0 is 64 KiB, each size
// up four times as much.
constexpr int64_t transaction_record_bytes = 64;

std::string transactions_text(const transaction_record &record, int64_t opcode,
                              const loaded_filter &filter) {
    // Shifting by twice the size multiplies by four per step: size 0 gives 65536 bytes, size 1
    // gives 262144 and size 3 gives 4194304. The clamp bounds the shift whatever number the row
    // holds.
    const int64_t memory = int64_t{65536} << (2 * std::clamp<int64_t>(filter.mem_size, 0, 3));
    // At 64 bytes a record, size 1 has room for 4096. With 5000 transactions the text tells of
    // 5000 recorded and 4096 kept; with 300 it gives 300 for both.
    const int64_t kept = std::min(record.total, memory / transaction_record_bytes);
    std::string text = "    transactions of opcode " + std::to_string(opcode) + ": " +
                       std::to_string(record.total) + " recorded since " +
                       clock_text(filter.loaded) + ", " + std::to_string(kept) +
                       " kept in the trace memory\n";
    for (const transaction_second &s : record.newest) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "      %s  %lld sends of %lld bytes, sap %lld to sap %lld%s\n",
                      clock_text(s.second).c_str(), static_cast<long long>(s.count),
                      static_cast<long long>(s.size), static_cast<long long>(s.ssap),
                      static_cast<long long>(s.dsap), s.kping ? " (kping)" : "");
        text += line;
    }
    return text;
}

// What a send-failure filter has counted and failed by device second `now`.
std::string send_failures_text(const std::vector<view_load> &loads, int64_t applications,
                               const loaded_hook &hook, int64_t now) {
    std::string text;
    for (const send_fault &fault : hook.faults) {
        // The failures are the named sends divided by every, rounded down: with every at 3, 10
        // sends counted give 3 failures. It must not be 0.
        const int64_t counted = fault_counter(loads, applications, fault, hook.loaded, now);
        text += "    send failures: " + std::to_string(counted / fault.every) + " of " +
                std::to_string(counted) + " sends named (every " + std::to_string(fault.every) +
                ")\n";
    }
    return text;
}

// What the filters among `filters` did by the device second now: the sends that each
// send-failure filter failed, the transactions that each transaction filter recorded.
bool read_effects(store &db, std::vector<loaded_filter> &filters) {
    // The traffic is read once, so the filters are all reckoned up to the same device second.
    hook_traffic t;
    if (!read_hook_traffic(db, t)) {
        return false;
    }
    for (loaded_filter &filter : filters) {
        for (const loaded_hook &hook : t.hooks) {
            // Rows and hooks are paired by id. A filter without a matching hook, or whose hook has
            // neither faults nor opcodes, keeps an empty effects text.
            if (hook.id != filter.id) {
                continue;
            }
            filter.effects += send_failures_text(t.loads, t.applications, hook, t.now);
            for (int64_t opcode : hook.trx_opcodes) {
                filter.effects +=
                    transactions_text(transactions_of(t.loads, t.applications, hook, opcode, t.now,
                                                      transaction_lines),
                                      opcode, filter);
            }
        }
    }
    return true;
}

int cmd_show(const std::string &root) {
    std::vector<loaded_filter> filters;
    if (!on_state(root, access::read, program, [&](store &db) {
            // Sorting by session in descending order puts the session row, if any, first; the code
            // after the read relies on this and looks only at the front. The loads without relay
            // follow in id order. The columns are listed as the initializer below reads them.
            query q = db.sql("SELECT session, script, loaded, relay, mem_size, keep, sections, "
                             "id FROM hook_filters ORDER BY session DESC, id");
            while (q.row()) {
                filters.push_back({q.integer(0) != 0, q.text(1), q.integer(2), q.text(3),
                                   q.integer(4), q.integer(5), q.text(6), q.integer(7), ""});
            }
            // The row loop also ends on a failure, so failed() tells a broken read from the end of
            // the table before the effects are worked out.
            return q.failed() || !read_effects(db, filters) ? EIO : 0;
        })) {
        return 1;
    }
    const bool has_session = !filters.empty() && filters.front().session;
    if (!has_session) {
        std::puts("filter session: none");
    } else {
        const loaded_filter &session = filters.front();
        std::printf("filter session: %s since %s, relay %s, memory size %lld, keep %lld\n",
                    session.script.c_str(), clock_text(session.loaded).c_str(),
                    session.relay.c_str(), static_cast<long long>(session.mem_size),
                    static_cast<long long>(session.keep));
        print_filters(session.sections);
        std::fputs(session.effects.c_str(), stdout);
    }
    // The subtraction cannot go below 0, since has_session is true only when there is a row.
    std::printf("filters loaded without relay: %zu\n", filters.size() - (has_session ? 1 : 0));
    for (const loaded_filter &entry : filters) {
        if (entry.session) {
            continue;
        }
        std::printf("  %s since %s\n", entry.script.c_str(), clock_text(entry.loaded).c_str());
        print_filters(entry.sections);
        std::fputs(entry.effects.c_str(), stdout);
    }
    return 0;
}

// Picks the handler and returns its exit status; argv[1] must exist, which main has tested. The
// commands start, norelay and check count their own arguments, while the rest share one test for
// having none.
int run(const std::string &root, int argc, char **argv) {
    const std::string command = argv[1];
    if (command == "start") {
        return cmd_start(root, argc, argv);
    }
    if (command == "norelay") {
        return cmd_norelay(root, argc, argv);
    }
    // Reads and parses the script without opening the device state, so nothing is loaded and no
    // limit is changed.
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

// A call without arguments is a usage error, with the text on stderr and status 2; a request for
// help prints the same text on stdout and succeeds.
int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    if (asks_for_help(argc, argv)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    // A standard exception thrown while a command runs ends here as a message and an exit status
    // instead of terminating the program.
    try {
        return run(tool_root(argv[0]), argc, argv);
    } catch (const std::exception &e) {
        return tool_error(program, std::string("device state unreadable: ") + e.what());
    }
}
