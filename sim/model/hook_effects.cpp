// SPDX-License-Identifier: Apache-2.0
#include "model/hook_effects.h"

#include "model/clock.h"
#include "model/settings.h"
#include "model/topology.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace kiv_sim {
namespace {

// The kping records a filter keeps one by one; older ones are folded into one count.
constexpr size_t kping_records_kept = 256;
// How far back a transaction record looks for a load's sends.
constexpr int64_t record_look_back = 3600;

// Tabs and newlines separate alike, so the line structure is lost; sections_of cuts the lines
// itself first. Neighbouring separators give an empty word and a trailing one gives none:
// "a\t\tb\n" becomes "a", "" and "b".
std::vector<std::string> words_of(const std::string &sections) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < sections.size()) {
        size_t end = sections.find_first_of("\t\n", start);
        end = end == std::string::npos ? sections.size() : end;
        words.push_back(sections.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

bool is_kping_word(const std::string &word) {
    return word.rfind("~kping:", 0) == 0;
}

// Messages a load sent between device seconds `from` and `to` (from <= to).
int64_t sent_between(const sap_load &load, int64_t from, int64_t to) {
    // An empty or reversed span counts nothing. Callers depend on this when a load starts after
    // the end of the span they ask about.
    return from >= to ? 0 : effect_between(load, queue_bound{}, from, to).arrived;
}

bool tests_match(int64_t tested, int64_t value) {
    return tested < 0 || tested == value;
}

// Every kping record of a hook folded into one count for a removed record.
void fold_oldest(std::vector<kping_transactions> &records) {
    // Entry 0 becomes the running total of the old records. With 257 records whose first two count
    // 3 and 5, entry 0 ends with 8 and 256 remain. The sum of the counts never changes, so
    // transaction totals survive the folding.
    while (records.size() > kping_records_kept) {
        kping_transactions &folded = records[0];
        folded.count += records[1].count;
        folded.second = 0; // counted, no longer listed
        records.erase(records.begin() + 1);
    }
}

bool write_sections(store &db, const loaded_hook &hook) {
    return db.sql("UPDATE hook_filters SET sections = ?2 WHERE id = ?1")
        .bind(1, hook.id)
        .bind(2, sections_of(hook))
        .run();
}

// Each fault has its own counter and is rounded down by itself: 10 named sends with `every` 4 are
// 2 failures. Dividing is possible because read_send_fault_word refuses an `every` below 1.
int64_t failures_of(const std::vector<view_load> &loads, int64_t applications,
                    const loaded_hook &hook, int64_t now) {
    int64_t failed = 0;
    for (const send_fault &fault : hook.faults) {
        failed += fault_counter(loads, applications, fault, hook.loaded, now) / fault.every;
    }
    return failed;
}

} // namespace

// The error must be 1 to 15 characters long and hold no colon, or read_send_fault_word cannot
// restore the same fault from the word.
std::string send_fault_word(const send_fault &fault) {
    char word[160];
    std::snprintf(word, sizeof word,
                  "~fail:%" PRId64 ":%" PRId64 ":%" PRId64 ":%" PRId64 ":%s:%" PRId64, fault.every,
                  fault.ssap, fault.dsap, fault.opcode, fault.error.c_str(), fault.kping_sends);
    return word;
}

bool read_send_fault_word(const std::string &word, send_fault &fault) {
    char error[16] = {};
    long long every = 0, ssap = 0, dsap = 0, opcode = 0, kping = 0;
    const int read = std::sscanf(word.c_str(), "~fail:%lld:%lld:%lld:%lld:%15[^:]:%lld", &every,
                                 &ssap, &dsap, &opcode, error, &kping);
    // Five fields are enough, as the sixth is optional. An `every` of 0 or less is refused because
    // it later serves as a divisor, in failures_of and in kping_send_plan::failing.
    if (read < 5 || every <= 0 || kping < 0) {
        return false;
    }
    fault = {every, ssap, dsap, opcode, error, read == 6 ? kping : 0};
    return true;
}

bool fault_names(const send_fault &fault, int64_t ssap, int64_t dsap, int64_t opcode) {
    return tests_match(fault.ssap, ssap) && tests_match(fault.dsap, dsap) &&
           tests_match(fault.opcode, opcode);
}

std::string trx_opcode_word(int64_t opcode) {
    return "~trx:" + std::to_string(opcode);
}

bool read_trx_opcode_word(const std::string &word, int64_t &opcode) {
    long long value = 0;
    char end = 0;
    // The extra %c catches trailing text: "~trx:1811" converts one item and is accepted,
    // "~trx:1811x" converts two and is refused.
    if (std::sscanf(word.c_str(), "~trx:%lld%c", &value, &end) != 1) {
        return false;
    }
    opcode = value;
    return true;
}

std::string kping_transactions_word(const kping_transactions &t) {
    char word[160];
    std::snprintf(word, sizeof word,
                  "~kping:%" PRId64 ":%" PRId64 ":%" PRId64 ":%" PRId64 ":%" PRId64, t.second,
                  t.ssap, t.dsap, t.size, t.count);
    return word;
}

bool read_kping_transactions_word(const std::string &word, kping_transactions &t) {
    long long second = 0, ssap = 0, dsap = 0, size = 0, count = 0;
    if (std::sscanf(word.c_str(), "~kping:%lld:%lld:%lld:%lld:%lld", &second, &ssap, &dsap, &size,
                    &count) != 5 ||
        count < 0) {
        return false;
    }
    t = {second, ssap, dsap, size, count};
    return true;
}

// With 60 applications, SAP 3 gives opcode 4096 + 64 * 2 = 4224, while SAP 61 gives 0.
message_fields load_message(const sap_load &load, int64_t applications) {
    const int64_t sap = load.sap;
    const int64_t opcode = sap >= 1 && sap <= applications ? 4096 + 64 * (sap - 1) : 0;
    return {sap, sap, opcode};
}

// Rows are appended to `hooks`, and on a failure those read so far stay in it. Words that none of
// the three readers accepts are kept only in the `sections` text, from which sections_of writes
// them back.
bool read_loaded_hooks(store &db, std::vector<loaded_hook> &hooks) {
    query q = db.sql("SELECT id, loaded, sections FROM hook_filters ORDER BY id");
    while (q.row()) {
        loaded_hook hook;
        hook.id = q.integer(0);
        hook.loaded = q.integer(1);
        for (const std::string &word : words_of(q.text(2))) {
            send_fault fault;
            int64_t opcode = 0;
            kping_transactions record;
            if (read_send_fault_word(word, fault)) {
                hook.faults.push_back(fault);
            } else if (read_trx_opcode_word(word, opcode)) {
                hook.trx_opcodes.push_back(opcode);
            } else if (read_kping_transactions_word(word, record)) {
                hook.kping_records.push_back(record);
            }
        }
        hook.sections = q.text(2);
        hooks.push_back(std::move(hook));
    }
    return !q.failed();
}

// Rebuilds the text from the stored one, replacing only what runs change. The nth fault word takes
// hook.faults[n], which holds because read_loaded_hooks filled that list from the same text with
// the same reader; do not reorder or remove entries in between.
std::string sections_of(const loaded_hook &hook) {
    // Each line is one section: its fields, with the send faults as they are now and the
    // kping records after the transaction filter's word.
    std::string text;
    size_t fault = 0;
    bool records_written = false;
    size_t start = 0;
    const std::string &s = hook.sections;
    while (start < s.size()) {
        size_t end = s.find('\n', start);
        end = end == std::string::npos ? s.size() : end;
        std::string line;
        for (const std::string &word : words_of(s.substr(start, end - start))) {
            send_fault parsed;
            int64_t opcode = 0;
            // Old kping words are dropped here, since the current records are written out again
            // below; keeping both would double them at each write.
            if (is_kping_word(word)) {
                continue;
            }
            const bool is_fault = read_send_fault_word(word, parsed) && fault < hook.faults.size();
            line += (line.empty() ? "" : "\t") +
                    (is_fault ? send_fault_word(hook.faults[fault++]) : word);
            // The records belong to the hook as a whole, so they follow the first transaction word
            // only, even when several sections have one.
            if (read_trx_opcode_word(word, opcode) && !records_written) {
                records_written = true;
                for (const kping_transactions &record : hook.kping_records) {
                    line += "\t" + kping_transactions_word(record);
                }
            }
        }
        text += line + "\n";
        start = end + 1;
    }
    return text;
}

// Appends the loads ordered by view and then by SAP. Sorting makes the result independent of the
// order in which the view's container yields them, and transactions_of shows ties in this order.
bool read_all_loads(store &db, std::vector<view_load> &loads) {
    for (const tree_view &view : tree_views()) {
        view_loads by_sap;
        if (!read_view_loads(db, view, by_sap)) {
            return false;
        }
        std::vector<view_load> of_view;
        for (const auto &[sap, load] : by_sap) {
            of_view.push_back({view_number(view), load});
        }
        std::sort(of_view.begin(), of_view.end(),
                  [](const view_load &a, const view_load &b) { return a.load.sap < b.load.sap; });
        loads.insert(loads.end(), of_view.begin(), of_view.end());
    }
    return true;
}

int64_t load_sends_named(const std::vector<view_load> &loads, int64_t applications,
                         const send_fault &fault, int64_t from, int64_t to) {
    int64_t sends = 0;
    for (const view_load &entry : loads) {
        const message_fields m = load_message(entry.load, applications);
        if (fault_names(fault, m.ssap, m.dsap, m.opcode)) {
            // Sends before the load began do not count, even when the filter was loaded earlier.
            sends += sent_between(entry.load, std::max(from, entry.load.since), to);
        }
    }
    return sends;
}

int64_t fault_counter(const std::vector<view_load> &loads, int64_t applications,
                      const send_fault &fault, int64_t loaded, int64_t now) {
    return load_sends_named(loads, applications, fault, loaded, now) + fault.kping_sends;
}

int64_t send_failures(store &db, int64_t now) {
    std::vector<loaded_hook> hooks;
    std::vector<view_load> loads;
    if (!read_loaded_hooks(db, hooks)) {
        return -1;
    }
    // Without filters the retired count is the whole answer, which saves reading the loads of
    // every view.
    if (hooks.empty()) { // most of the time: nothing fails sends
        return read_setting(db, setting_key::send_failures_retired);
    }
    if (!read_all_loads(db, loads)) {
        return -1;
    }
    const int64_t applications = read_setting(db, setting_key::applications);
    int64_t failed = read_setting(db, setting_key::send_failures_retired);
    for (const loaded_hook &hook : hooks) {
        failed += failures_of(loads, applications, hook, now);
    }
    return failed;
}

bool read_hook_traffic(store &db, hook_traffic &traffic) {
    if (!read_loaded_hooks(db, traffic.hooks) || !read_all_loads(db, traffic.loads)) {
        return false;
    }
    traffic.applications = read_setting(db, setting_key::applications);
    traffic.now = device_now(db);
    return true;
}

// Call this before the rows are deleted, since it computes their failures from them. Until they
// are gone, send_failures counts them twice, once as retired and once as loaded, so both steps
// belong in one transaction. A second call for the same rows would add their failures again.
bool retire_hooks(store &db, const std::vector<int64_t> &ids, bool all) {
    hook_traffic t;
    if (!read_hook_traffic(db, t)) {
        return false;
    }
    int64_t retired = 0;
    for (const loaded_hook &hook : t.hooks) {
        if (all || std::find(ids.begin(), ids.end(), hook.id) != ids.end()) {
            retired += failures_of(t.loads, t.applications, hook, t.now);
        }
    }
    return retired == 0 ||
           write_setting(db, setting_key::send_failures_retired,
                         read_setting(db, setting_key::send_failures_retired) + retired);
}

// Flattens the faults of all filters into one list, in the order of loading, each with its counter
// at that second. The list is not cleared first, so read a plan once.
bool kping_send_plan::read(store &db) {
    hook_traffic t;
    if (!read_hook_traffic(db, t)) {
        return false;
    }
    now_ = t.now;
    hooks_loaded_ = !t.hooks.empty();
    for (const loaded_hook &hook : t.hooks) {
        for (const send_fault &fault : hook.faults) {
            faults_.push_back(
                {fault, fault_counter(t.loads, t.applications, fault, hook.loaded, now_)});
        }
    }
    return true;
}

// The first matching fault in loading order wins. With a counter of 7 before the run and `every`
// 5, sends 3, 8 and 13 fail, as they bring the counter to 10, 15 and 20. The pointer refers into
// the plan and lasts no longer than it.
const send_fault *kping_send_plan::failing(const kping_run &run, int64_t send) const {
    for (const counted &c : faults_) {
        if (fault_names(c.fault, run.ssap, run.dsap, run.opcode) &&
            (c.before + send) % c.fault.every == 0) {
            return &c.fault;
        }
    }
    return nullptr;
}

// The filters are read afresh, so the counts are added to what is stored now, not to what a plan
// saw earlier. A failure can come after some filters were already written; undoing that is left to
// the caller.
bool record_kping_run(store &db, const kping_run &run, int64_t sends, int64_t went, int64_t second,
                      bool &changed) {
    changed = false;
    // A negative `sends` must pass, as it gives back sends that were counted in advance.
    if (sends == 0 && went <= 0) {
        return true;
    }
    std::vector<loaded_hook> hooks;
    if (!read_loaded_hooks(db, hooks)) {
        return false;
    }
    for (loaded_hook &hook : hooks) {
        bool named = false;
        for (send_fault &fault : hook.faults) {
            if (sends != 0 && fault_names(fault, run.ssap, run.dsap, run.opcode)) {
                // Giving back 4 of 22 leaves 18. The floor of 0 matters because
                // read_send_fault_word refuses a negative count, and the fault would then no
                // longer be recognised.
                fault.kping_sends = std::max<int64_t>(0, fault.kping_sends + sends);
                named = true;
            }
        }
        const bool traced = went > 0 && std::find(hook.trx_opcodes.begin(), hook.trx_opcodes.end(),
                                                  run.opcode) != hook.trx_opcodes.end();
        // One record per filter and call, even if several of its sections test this opcode.
        if (traced) {
            hook.kping_records.push_back({second, run.ssap, run.dsap, run.size, went});
            fold_oldest(hook.kping_records);
        }
        if ((named || traced) && !write_sections(db, hook)) {
            return false;
        }
        changed = changed || named || traced;
    }
    return true;
}

// The total comes from the whole span in closed form, while the list is built by walking back
// second by second. Sends older than the look-back are therefore in the total but not in the list.
transaction_record transactions_of(const std::vector<view_load> &loads, int64_t applications,
                                   const loaded_hook &hook, int64_t opcode, int64_t now,
                                   size_t lines) {
    transaction_record record;
    std::vector<transaction_second> seconds;
    for (const view_load &entry : loads) {
        const sap_load &load = entry.load;
        const message_fields m = load_message(load, applications);
        if (m.opcode != opcode) {
            continue;
        }
        const int64_t from = std::max(hook.loaded, load.since);
        // An `until` of 0 means that the load has no end yet.
        const int64_t to = load.until != 0 ? std::min(now, load.until) : now;
        record.total += sent_between(load, from, to);
        size_t found = 0;
        // Each step covers the one second that ends at s. Stopping after `lines` seconds with
        // sends loses nothing, because the final list holds at most `lines` entries and no load
        // can supply more of them.
        for (int64_t s = to; s > from && s > to - record_look_back && found < lines; --s) {
            const int64_t sent = sent_between(load, s - 1, s);
            if (sent > 0) {
                seconds.push_back({s, m.ssap, m.dsap, load.size, sent, false});
                ++found;
            }
        }
    }
    // The stored records carry no opcode, so they are counted under the opcode of kping's
    // requests.
    if (opcode == kping_request_opcode) {
        for (const kping_transactions &k : hook.kping_records) {
            record.total += k.count;
            // A folded record has second 0: it adds to the total but has no moment to be listed
            // under.
            if (k.second > 0) {
                seconds.push_back({k.second, k.ssap, k.dsap, k.size, k.count, true});
            }
        }
    }
    // The stable sort keeps entries of the same second in the order they were added: loads by view
    // and SAP, then kping's.
    std::stable_sort(seconds.begin(), seconds.end(),
                     [](const transaction_second &a, const transaction_second &b) {
                         return a.second > b.second;
                     });
    seconds.resize(std::min(seconds.size(), lines));
    record.newest = std::move(seconds);
    return record;
}

} // namespace kiv_sim
