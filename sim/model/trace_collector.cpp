// SPDX-License-Identifier: Apache-2.0
#include "model/trace_collector.h"

#include "model/clock.h"
#include "model/paths.h"
#include "model/settings.h"
#include "model/text_format.h"
#include "model/topology.h"
#include "model/traffic.h"
#include "model/tree_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace kiv_sim {
namespace {

// Made by the first run of the collector on a device; a device that never ran one has
// none, and reads nothing from them.
constexpr const char *run_tables_sql =
    "CREATE TABLE IF NOT EXISTS trace_spans(seq INTEGER PRIMARY KEY, since INTEGER NOT NULL, "
    "until INTEGER NOT NULL, mask INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS trace_procs(seq INTEGER PRIMARY KEY, pid INTEGER NOT NULL, "
    "since INTEGER NOT NULL, until INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS trace_marks(file INTEGER PRIMARY KEY, mark INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS trace_events(seq INTEGER PRIMARY KEY, when_ms INTEGER NOT NULL, "
    "view INTEGER NOT NULL, sap INTEGER NOT NULL, event INTEGER NOT NULL, node TEXT NOT NULL, "
    "text TEXT NOT NULL);";

constexpr const char *mask_files[] = {"/proc/orvo/sw/kiv/sup/conf/trace",
                                      "/proc/orvo/sw/kiv/lc/conf/trace"};
constexpr const char *add_proc_path = "/proc/orvo/sw/kiv/trace/add_proc";
constexpr const char *del_proc_path = "/proc/orvo/sw/kiv/trace/del_proc";

// The control files whose writes the run has taken in, by the mark of the last one.
enum control_id : int64_t { add_control = 1, del_control = 2 };

// A control file as it is now: its text and when it was written.
struct control_file {
    bool present = false;
    std::string text;
    int64_t mark = 0;     // modification time, nanoseconds
    int64_t real_sec = 0; // the same, in seconds
};

control_file read_control(const std::string &root, const char *device_path) {
    control_file file;
    const std::string path = host_path(root, device_path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return file;
    }
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    file.present = static_cast<bool>(in) || in.eof();
    file.text = text.str();
    file.mark = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    file.real_sec = st.st_mtim.tv_sec;
    return file;
}

// The mask in the trace setting file: "0x" and hex digits; nullopt when no node has a
// file that reads so.
bool read_mask(const std::string &root, uint32_t &mask, control_file &file) {
    for (const char *device_path : mask_files) {
        file = read_control(root, device_path);
        unsigned int value = 0;
        if (file.present) {
            if (std::sscanf(file.text.c_str(), "0x%x", &value) == 1) {
                mask = value;
                return true;
            }
            return false;
        }
    }
    return false;
}

bool read_pid(const control_file &file, int32_t &pid) {
    char *end = nullptr;
    const long value = std::strtol(file.text.c_str(), &end, 10);
    if (!file.present || end == file.text.c_str() || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    pid = static_cast<int32_t>(value);
    return true;
}

// The run as the state keeps it, with the marks of the control files taken in.
struct kept_run {
    trace_run run;
    std::map<int64_t, int64_t> marks;
    bool operator==(const kept_run &) const = default;
};

bool read_kept_run(store &db, kept_run &kept) {
    kept.run.number = read_setting(db, setting_key::collector_runs);
    kept.run.started = read_setting(db, setting_key::collector_since);
    kept.run.now = device_now(db);
    query spans = db.sql("SELECT since, until, mask FROM trace_spans ORDER BY seq");
    while (spans.row()) {
        kept.run.spans.push_back(
            {spans.integer(0), spans.integer(1), static_cast<uint32_t>(spans.integer(2))});
    }
    query procs = db.sql("SELECT pid, since, until FROM trace_procs ORDER BY seq");
    while (procs.row()) {
        kept.run.processes.push_back(
            {static_cast<int32_t>(procs.integer(0)), procs.integer(1), procs.integer(2)});
    }
    query marks = db.sql("SELECT file, mark FROM trace_marks");
    while (marks.row()) {
        kept.marks[marks.integer(0)] = marks.integer(1);
    }
    query events =
        db.sql("SELECT when_ms, view, sap, event, node, text FROM trace_events ORDER BY seq");
    while (events.row()) {
        kept.run.events.push_back(
            {events.integer(0), events.integer(1), static_cast<uint32_t>(events.integer(2)),
             static_cast<trace_event>(events.integer(3)), events.text(4), events.text(5)});
    }
    return !spans.failed() && !procs.failed() && !marks.failed() && !events.failed();
}

bool write_kept_run(store &db, const kept_run &kept) {
    if (!db.sql("DELETE FROM trace_spans").run() || !db.sql("DELETE FROM trace_procs").run() ||
        !db.sql("DELETE FROM trace_marks").run()) {
        return false;
    }
    for (const trace_span &span : kept.run.spans) {
        query q = db.sql("INSERT INTO trace_spans(since, until, mask) VALUES(?1, ?2, ?3)");
        if (!q.bind(1, span.since).bind(2, span.until).bind(3, span.mask).run()) {
            return false;
        }
    }
    for (const traced_process &p : kept.run.processes) {
        query q = db.sql("INSERT INTO trace_procs(pid, since, until) VALUES(?1, ?2, ?3)");
        if (!q.bind(1, p.pid).bind(2, p.since).bind(3, p.until).run()) {
            return false;
        }
    }
    for (const auto &[file, mark] : kept.marks) {
        query q = db.sql("INSERT INTO trace_marks(file, mark) VALUES(?1, ?2)");
        if (!q.bind(1, file).bind(2, mark).run()) {
            return false;
        }
    }
    return true;
}

// The device second at which a file was written: what the clock showed then, never
// before the run's last change nor after now.
int64_t written_at(const device_clock &clock, const control_file &file, int64_t floor,
                   int64_t now) {
    // Every change of the clock takes in the files first, so a file not yet taken in
    // was written under the clock as it is: its second counts back from the anchor too.
    const int64_t shown =
        clock.frozen ? clock.at_anchor : clock.at_anchor + (file.real_sec - clock.anchor);
    return std::clamp(shown, std::min(floor, now), now);
}

int64_t last_change(const trace_run &run) {
    return run.spans.empty() ? run.started : run.spans.back().since;
}

void take_in_mask(trace_run &run, uint32_t mask, int64_t when) {
    if (!run.spans.empty() && run.spans.back().until == 0) {
        if (run.spans.back().mask == mask) {
            return;
        }
        run.spans.back().until = when;
    }
    run.spans.push_back({when, 0, mask});
}

void take_in_removal(trace_run &run, int32_t pid, int64_t when) {
    for (traced_process &p : run.processes) {
        if (p.until == 0 && (pid == 0 || p.pid == pid)) {
            p.until = std::max(when, p.since);
        }
    }
}

void take_in_addition(trace_run &run, int32_t pid, int64_t when) {
    const bool traced =
        std::any_of(run.processes.begin(), run.processes.end(),
                    [&](const traced_process &p) { return p.pid == pid && p.until == 0; });
    if (!traced) {
        run.processes.push_back({pid, when, 0});
    }
}

template <typename T> void keep_newest(std::vector<T> &items, size_t most) {
    if (items.size() > most) {
        items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(most));
    }
}

// A control file written since the run took in the last write of it.
bool unseen(const kept_run &kept, int64_t id, const control_file &file) {
    const auto found = kept.marks.find(id);
    return file.present && (found == kept.marks.end() || found->second != file.mark);
}

// The run with what the control files say since its last look.
kept_run with_controls(store &db, const std::string &root, kept_run kept) {
    trace_run &run = kept.run;
    const device_clock clock = read_clock(db);
    const control_file added = read_control(root, add_proc_path);
    const control_file removed = read_control(root, del_proc_path);
    // In the order they were written: a removal, then an addition, or the other way.
    const control_file *in_order[] = {&removed, &added};
    if (added.mark < removed.mark) {
        std::swap(in_order[0], in_order[1]);
    }
    for (const control_file *file : in_order) {
        const int64_t id = file == &added ? add_control : del_control;
        int32_t pid = 0;
        if (!unseen(kept, id, *file)) {
            continue;
        }
        kept.marks[id] = file->mark;
        if (read_pid(*file, pid)) {
            const int64_t when = written_at(clock, *file, run.started, run.now);
            if (id == add_control) {
                take_in_addition(run, pid, when);
            } else {
                take_in_removal(run, pid, when);
            }
        }
    }
    keep_newest(run.processes, trace_processes_kept);
    uint32_t mask = 0;
    control_file mask_file;
    if (read_mask(root, mask, mask_file)) {
        take_in_mask(run, mask, written_at(clock, mask_file, last_change(run), run.now));
    }
    keep_newest(run.spans, trace_spans_kept);
    return kept;
}

bool collector_running(store &db) {
    return read_setting(db, setting_key::collector_running) != 0;
}

// The loads of every view as the collector sees them at `now`.
std::vector<traced_load> traced_loads(store &db, int64_t now) {
    std::vector<traced_load> out;
    const traffic_moment moment = moment_of(db);
    for (const tree_view &view : tree_views()) {
        view_loads loads;
        if (!read_view_loads(db, view, loads)) {
            continue;
        }
        for (const auto &[sap, load] : loads) {
            sap_record record;
            if (read_sap(db, view, sap, record) != 0) {
                continue;
            }
            traced_load traced;
            traced.node = view.dir;
            traced.view = view_number(view);
            traced.load = load;
            const queue_bound bound = bound_of(record, load.size, moment);
            traced.limit = bound.limit;
            traced.resume = bound.resume;
            traced.pid = record.pid;
            traced.peaks = load_peaks(load, record, bound, now, trace_records_kept);
            traced.peaks.insert(traced.peaks.end(), record.peaks.begin(), record.peaks.end());
            out.push_back(std::move(traced));
        }
    }
    return out;
}

std::string log_header(const trace_run &run, bool running) {
    std::string pids;
    for (const traced_process &p : run.processes) {
        if (p.until == 0) {
            pids += " " + std::to_string(p.pid);
        }
    }
    const uint32_t mask = run.spans.empty() ? 0 : run.spans.back().mask;
    const int64_t until = running || run.spans.empty() ? run.now : run.spans.back().until;
    return format("kiv-trace run %lld: started %s, %s %s, mask 0x%08X, system calls of:%s\n",
                  static_cast<long long>(run.number), clock_text(run.started).c_str(),
                  running ? "running at" : "stopped", clock_text(until).c_str(), mask,
                  pids.empty() ? " none" : pids.c_str());
}

std::string render_log(store &db, const trace_run &run, bool running) {
    std::string text = log_header(run, running);
    text += format("the newest records, at most %zu:\n", trace_records_kept);
    for (const trace_record &record :
         trace_records(run, traced_loads(db, run.now), trace_records_kept)) {
        text += trace_line(record) + "\n";
    }
    return text;
}

// Replaces the log whole: written aside, then renamed over it.
bool write_log(const std::string &root, const std::string &text) {
    const std::string path = host_path(root, trace_log_device_path);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string aside = path + ".new." + std::to_string(::getpid());
    {
        std::ofstream out(aside, std::ios::trunc);
        out << text;
        if (!out.flush()) {
            ::unlink(aside.c_str());
            return false;
        }
    }
    if (std::rename(aside.c_str(), path.c_str()) != 0) {
        ::unlink(aside.c_str());
        return false;
    }
    return true;
}

// The log this process wrote last, by root: a use at the same moment writes nothing.
std::map<std::string, std::string> &written_logs() {
    static auto *logs = new std::map<std::string, std::string>(); // lives as long as the process
    return *logs;
}

std::mutex &written_lock() {
    static std::mutex lock;
    return lock;
}

bool write_log_once(const std::string &root, const std::string &text) {
    std::lock_guard<std::mutex> guard(written_lock());
    std::string &last = written_logs()[root];
    if (last == text) {
        return true;
    }
    if (!write_log(root, text)) {
        return false;
    }
    last = text;
    return true;
}

// The run with what the control files say while it goes on, as a reader sees it.
bool present_run(store &db, const std::string &root, kept_run &kept) {
    kept_run stored;
    if (!read_kept_run(db, stored)) {
        return false;
    }
    kept = collector_running(db) ? with_controls(db, root, stored) : stored;
    return true;
}

// What the log of a running collector was last rendered from, by root.
struct rendered_from {
    int64_t generation = -1;
    kept_run kept;
    bool operator==(const rendered_from &) const = default;
};

std::map<std::string, rendered_from> &rendered() {
    static auto *last = new std::map<std::string, rendered_from>(); // lives as long as the process
    return *last;
}

} // namespace

bool begin_trace_run(store &db, const std::string &root, int64_t number) {
    if (!db.exec(run_tables_sql)) {
        return false;
    }
    kept_run kept;
    kept.run.number = number;
    kept.run.started = device_now(db);
    kept.run.now = kept.run.started;
    uint32_t mask = 0;
    control_file mask_file;
    read_mask(root, mask, mask_file);
    kept.run.spans.push_back({kept.run.started, 0, mask});
    return db.sql("DELETE FROM trace_events").run() && write_kept_run(db, kept) && touch_tree(db);
}

bool record_trace_events(store &db, const std::vector<trace_record> &events) {
    if (events.empty() || !collector_running(db)) {
        return true;
    }
    for (const trace_record &e : events) {
        query q = db.sql("INSERT INTO trace_events(when_ms, view, sap, event, node, text) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        q.bind(1, e.when_ms).bind(2, e.view).bind(3, e.sap).bind(4, static_cast<int64_t>(e.event));
        if (!q.bind(5, e.node).bind(6, e.text).run()) {
            return false;
        }
    }
    query trim = db.sql("DELETE FROM trace_events WHERE seq <= (SELECT MAX(seq) FROM "
                        "trace_events) - ?1");
    return trim.bind(1, static_cast<int64_t>(trace_records_kept)).run() && touch_tree(db);
}

bool end_trace_run(store &db, const std::string &root) {
    kept_run kept;
    if (!present_run(db, root, kept)) {
        return false;
    }
    trace_run &run = kept.run;
    for (trace_span &span : run.spans) {
        span.until = span.until == 0 ? run.now : span.until;
    }
    take_in_removal(run, 0, run.now);
    if (!write_kept_run(db, kept) || !touch_tree(db)) {
        return false;
    }
    (void)write_log_once(root,
                         render_log(db, run, false)); // a log that cannot be written stops no run
    return true;
}

bool notice_trace_controls(store &db, const std::string &root) {
    if (!collector_running(db)) {
        return true;
    }
    kept_run stored;
    if (!read_kept_run(db, stored)) {
        return false;
    }
    const kept_run present = with_controls(db, root, stored);
    if (present == stored) {
        return true;
    }
    // All or nothing: in a reader's transaction the first write may find the state
    // moved on, and the next look takes the change in instead.
    if (!db.exec("SAVEPOINT trace_controls")) {
        return false;
    }
    if (!write_kept_run(db, present)) {
        db.exec("ROLLBACK TO trace_controls; RELEASE trace_controls");
        return false;
    }
    return db.exec("RELEASE trace_controls");
}

bool keep_trace_log_current(store &db, const std::string &root) {
    if (!collector_running(db)) {
        return true;
    }
    rendered_from now;
    now.generation = read_setting(db, setting_key::tree_generation);
    if (!present_run(db, root, now.kept)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(written_lock());
        const auto found = rendered().find(root);
        if (found != rendered().end() && found->second == now) {
            return true;
        }
    }
    if (!write_log_once(root, render_log(db, now.kept.run, true))) {
        return false;
    }
    std::lock_guard<std::mutex> guard(written_lock());
    rendered()[root] = std::move(now);
    return true;
}

std::string trace_log_text(store &db, const std::string &root) {
    kept_run kept;
    if (read_setting(db, setting_key::collector_runs) == 0 || !present_run(db, root, kept)) {
        return "kiv-trace: the collector has not run\n";
    }
    return render_log(db, kept.run, collector_running(db));
}

} // namespace kiv_sim
