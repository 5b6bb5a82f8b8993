// SPDX-License-Identifier: Apache-2.0
// The trace collector's run in the device state, and its log. A run begins with
// `kiv-trace start` and ends with `kiv-trace stop`. While it runs, the service takes
// in what is written into its control files: the mask in conf/trace (the supervisor's
// file, else the line card's) and a process id in trace/add_proc or trace/del_proc
// (del_proc with 0 ends the tracing of every process). A change is dated by the time
// its file was written, as the device's clock showed it then, and kept in the run: a
// span of seconds for each mask, an interval for each traced process (the newest
// `trace_spans_kept` and `trace_processes_kept`). Every use of the state takes in what
// was written since (the device process looks each second).
//
// The log, bootflash:kiv-trace.log, holds the run's newest records (trace_records.h)
// at the device's present second; it is rewritten, whole, when the state is used and
// the second or the state moved. After a stop it keeps the records of the run as it
// ended, until the next run starts.
#pragma once

#include "model/sqlite_db.h"
#include "model/trace_records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiv_sim {

inline constexpr size_t trace_spans_kept = 64;
inline constexpr size_t trace_processes_kept = 256;
inline constexpr char trace_log_device_path[] = "/bootflash/kiv-trace.log";

// Begins run `number` at the device's present second with the mask that conf/trace
// holds. In the caller's write transaction; false on failure.
bool begin_trace_run(store &db, const std::string &root, int64_t number);
// Ends the running run at the present second and writes its final log. In the caller's
// write transaction; false on failure.
bool end_trace_run(store &db, const std::string &root);

// Keeps what a program did at one moment as events of the running run (the newest
// `trace_records_kept`); nothing while no run goes on. In the caller's write
// transaction; false on failure.
bool record_trace_events(store &db, const std::vector<trace_record> &events);

// Takes in what the control files say since the last look, while a run goes on, so
// that a mask that held for a while is kept even when the file was written again before
// any change of the state. In the caller's transaction, a reader's too (where it may find
// the state moved on and leave the change to the next look); false on failure.
bool notice_trace_controls(store &db, const std::string &root);

// Rewrites the log when the run goes on and it does not show this second and state yet.
// In the caller's transaction (reads only); false when the log could not be written.
bool keep_trace_log_current(store &db, const std::string &root);

// The log's text at the present second, as it would be written.
std::string trace_log_text(store &db, const std::string &root);

} // namespace kiv_sim
