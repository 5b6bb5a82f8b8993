// SPDX-License-Identifier: Apache-2.0
// What the filters loaded at the service's hook points do to the device's traffic.
//
// The messages of a load (see traffic.h) go to the load's SAP from the same SAP of the
// peer node (source SAP = destination SAP) and carry the first opcode of the
// application that the SAP serves: 4096 + 64 x (SAP - 1) for SAPs 1 to the number of
// applications, no opcode (0) for the others. kping's requests carry kping_request_opcode.
//
// A send-failure filter counts every send that it names (the loads' and kping's), in one
// counter of its own for as long as it is loaded, and fails every Nth. The loads' sends
// come from the clock in closed form: those made since the filter was loaded. kping's are
// stored with the filter, counted by each run. So the failures at a device second are the
// counter divided by N, whatever the order in which the loads and kping made their sends.
// The failures of filters since removed are kept in a setting, so that the count, which
// the pool's statistics file shows, never goes down.
//
// A transaction filter (a start_trx section that tests send.opcode) records every send
// of its opcode made since it was loaded, with its device second: the loads' from the
// clock, kping's as stored by each run.
#pragma once

#include "model/sqlite_db.h"
#include "model/traffic.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiv_sim {

inline constexpr int64_t kping_request_opcode = 1811;

// A section that makes sends fail: every `every`-th send whose fields equal the tested
// values (-1: not tested) returns `error`. `kping_sends` counts the sends of kping runs
// that it named so far.
struct send_fault {
    int64_t every = 1, ssap = -1, dsap = -1, opcode = -1;
    std::string error;
    int64_t kping_sends = 0;
};

// A send fault as one word ("~fail:EVERY:SSAP:DSAP:OPCODE:ERROR:KPING_SENDS"), kept with
// the loaded section, and back (a word without its last field counts no kping send);
// false when `word` is not one.
std::string send_fault_word(const send_fault &fault);
bool read_send_fault_word(const std::string &word, send_fault &fault);
// Whether a send from `ssap` to `dsap` with `opcode` is one that the fault names.
bool fault_names(const send_fault &fault, int64_t ssap, int64_t dsap, int64_t opcode);

// kping's requests that a transaction filter recorded: `count` requests of `size` bytes
// from `ssap` to `dsap` at device second `second`.
struct kping_transactions {
    int64_t second = 0, ssap = 0, dsap = 0, size = 0, count = 0;
};
// A transaction filter's words: "~trx:OPCODE" and "~kping:SECOND:SSAP:DSAP:SIZE:COUNT".
std::string trx_opcode_word(int64_t opcode);
bool read_trx_opcode_word(const std::string &word, int64_t &opcode);
std::string kping_transactions_word(const kping_transactions &t);
bool read_kping_transactions_word(const std::string &word, kping_transactions &t);

// The identity of a load's messages.
struct message_fields {
    int64_t ssap = 0, dsap = 0, opcode = 0;
};
message_fields load_message(const sap_load &load, int64_t applications);

// A loaded filter script as the device acts on it: a row of hook_filters.
struct loaded_hook {
    int64_t id = 0;
    int64_t loaded = 0; // device second
    std::string sections;
    std::vector<send_fault> faults;
    std::vector<int64_t> trx_opcodes;
    std::vector<kping_transactions> kping_records;
};

// The loaded filters, in the order they were loaded; false on a failure.
bool read_loaded_hooks(store &db, std::vector<loaded_hook> &hooks);
// The hook's sections with its send faults and kping records as they are in `hook`.
std::string sections_of(const loaded_hook &hook);

// A load of one view, for the sums below.
struct view_load {
    int64_t view = 0;
    sap_load load;
};
bool read_all_loads(store &db, std::vector<view_load> &loads);

// What the loaded filters act on at one device second: the filters, every view's loads,
// the applications (which give a load's messages their opcode) and the second.
struct hook_traffic {
    std::vector<loaded_hook> hooks;
    std::vector<view_load> loads;
    int64_t applications = 0;
    int64_t now = 0;
};
// The filters and the traffic at the device's second now; false on a failure.
bool read_hook_traffic(store &db, hook_traffic &traffic);

// Sends of the loads that `fault` names, made between device seconds `from` and `to`.
int64_t load_sends_named(const std::vector<view_load> &loads, int64_t applications,
                         const send_fault &fault, int64_t from, int64_t to);
// The fault's counter at device second `now`: the loads' sends since `loaded` and kping's.
int64_t fault_counter(const std::vector<view_load> &loads, int64_t applications,
                      const send_fault &fault, int64_t loaded, int64_t now);

// The sends that the device's send-failure filters have failed by device second `now`,
// those of removed filters included. -1 on a failure.
int64_t send_failures(store &db, int64_t now);
// Keeps the failures of the filters about to be removed (the rows `ids`, or every row
// when `ids` is empty and `all`), so that send_failures does not go down. false on a
// failure.
bool retire_hooks(store &db, const std::vector<int64_t> &ids, bool all);

// What kping's run meets: for each of its sends, numbered from 1, which fault fails it.
struct kping_run {
    int64_t ssap = 0, dsap = 0, opcode = kping_request_opcode, size = 0;
};
class kping_send_plan {
  public:
    // Reads the loaded filters and their counters at the device second now.
    bool read(store &db);
    // The fault that fails the run's `send`-th send (from 1), or null.
    const send_fault *failing(const kping_run &run, int64_t send) const;
    int64_t now() const { return now_; }
    // Whether any filter was loaded: without one, the run has nothing to record.
    bool hooks_loaded() const { return hooks_loaded_; }

  private:
    struct counted {
        send_fault fault;
        int64_t before = 0; // the counter when the run began
    };
    std::vector<counted> faults_;
    int64_t now_ = 0;
    bool hooks_loaded_ = false;
};

// For kping's run: the filters that name its sends count `sends` more of them (fewer
// when negative: the sends that a run took at its start and did not make), and the
// transaction filters of their opcode record `went`, the sends that no filter failed,
// at device second `second`. `changed` tells whether a filter took them; false on a
// failure.
bool record_kping_run(store &db, const kping_run &run, int64_t sends, int64_t went, int64_t second,
                      bool &changed);

// One second of a transaction filter's record.
struct transaction_second {
    int64_t second = 0, ssap = 0, dsap = 0, size = 0, count = 0;
    bool kping = false;
};
struct transaction_record {
    int64_t total = 0;                      // sends recorded since the filter was loaded
    std::vector<transaction_second> newest; // newest first, at most `lines`
};
// The record of the transaction filter of `opcode` loaded at `loaded`, at device second
// `now`. Looks back at most `lines` seconds of each load's sends.
transaction_record transactions_of(const std::vector<view_load> &loads, int64_t applications,
                                   const loaded_hook &hook, int64_t opcode, int64_t now,
                                   size_t lines);

} // namespace kiv_sim
