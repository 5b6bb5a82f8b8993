// SPDX-License-Identifier: Apache-2.0
#include "model/sap_rows.h"

#include <cerrno>
#include <cstdio>

namespace kiv_sim {
namespace {

// Turns SAP records into rows of the `saps` table and back, with each statement picking its rows
// by view number. Whole rows pass through a cursor that counts parameters or columns, so the
// binding order, the column list and the reading order must stay in step. The peaks of a SAP share
// one text column, written and parsed by a pair of helpers that must agree on its format. The
// narrower updates touch just their own columns, and those that report an unbound SAP find it out
// from the number of changed rows.
std::string peaks_text(const std::vector<wm_peak> &peaks) {
    std::string text;
    for (const wm_peak &p : peaks) {
        text += std::to_string(p.sec) + ' ' + std::to_string(p.usec) + ' ' +
                std::to_string(p.total_bytes) + ' ' + std::to_string(p.queue) + ';';
    }
    return text;
}

// Parses the "sec usec bytes queue;" entries in stored order, so a list that was newest first
// stays so. Parsing stops at the first entry that does not fit and keeps the peaks before it;
// empty text gives an empty list.
std::vector<wm_peak> peaks_of(const std::string &text) {
    std::vector<wm_peak> peaks;
    const char *at = text.c_str();
    long long sec = 0, usec = 0, total = 0;
    unsigned queue = 0;
    int used = 0;
    // %n is not counted in the result of sscanf and is stored only once the semicolon has matched.
    // An entry cut off before its semicolon therefore still returns 4 but leaves `used` at 0,
    // which ends the loop. For "100 5 2048 1;" `used` becomes 13, the step to the next entry.
    while (std::sscanf(at, "%lld %lld %lld %u;%n", &sec, &usec, &total, &queue, &used) == 4 &&
           used > 0) {
        peaks.push_back({sec, usec, total, static_cast<uint16_t>(queue)});
        at += used;
        // Without this reset, a last entry lacking its semicolon would pass the test with the
        // length of the entry before it.
        used = 0;
    }
    return peaks;
}

// The columns of a SAP row, in the order that insert_sap binds and read_sap reads them.
#define KIV_SAP_COLUMNS                                                                            \
    "sap, descr, pid, uuid, kind, msg_size, q_len0, q_len1, q_len2, q_len3, q_len4, q_bytes0, "    \
    "q_bytes1, q_bytes2, q_bytes3, q_bytes4, has_peaks, peak_len0, peak_len1, peak_len2, "         \
    "peak_len3, peak_len4, peak_bytes0, peak_bytes1, peak_bytes2, peak_bytes3, peak_bytes4, "      \
    "soft_pct, soft_len, hard_fast, opc_self, response, msgs_tx, bytes_tx, msgs_rx, bytes_rx, "    \
    "max_q, rebind, in_transit, bytes_in_transit, wm_pct, wm_interval, wm_max_peaks, "             \
    "wm_capacity, recv_sec, recv_usec, sync_sec, sync_usec, peaks, wm_since"

// Binds or reads the columns of a SAP row one after the other.
class sap_columns {
  public:
    // `first` counts from 1 for both directions: the first parameter to bind, or 1 for the first
    // column of a result.
    sap_columns(query &q, int first) : q_(q), next_(first) {}
    void put(int64_t value) { q_.bind(next_++, value); }
    void put(const std::string &text) { q_.bind(next_++, text); }
    // Parameters are numbered from 1 but result columns from 0, hence the 1 taken off: a cursor
    // started at 1 reads column 0 first.
    int64_t take() { return q_.integer(next_++ - 1); }
    std::string take_text() { return q_.text(next_++ - 1); }

  private:
    query &q_;
    int next_;
};

} // namespace

// A new column needs a place in the column list, one more placeholder, a put here and a take in
// read_sap_row, all at the same position. The list has 50 columns, which with the view makes ?1 to
// ?51.
bool insert_sap(store &db, int64_t view, const sap_record &r) {
    query q = db.sql("INSERT INTO saps(view, " KIV_SAP_COLUMNS ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, "
                     "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
                     "?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, "
                     "?38, ?39, ?40, ?41, ?42, ?43, ?44, ?45, ?46, ?47, ?48, ?49, ?50, ?51)");
    q.bind(1, view);
    // The view took ?1, so the record's fields start at ?2.
    sap_columns c(q, 2);
    c.put(r.sap);
    c.put(r.desc);
    // The braced list needs a single element type, so the narrower fields are widened to int64_t
    // explicitly.
    for (int64_t v : {int64_t{r.pid}, int64_t{r.uuid}, int64_t{r.kind}, r.msg_size}) {
        c.put(v);
    }
    // Goes through pointers to avoid copying the arrays; all five lengths come before the five
    // byte figures, as in the column list.
    for (const auto *figures : {&r.q_len, &r.q_bytes}) {
        for (int64_t v : *figures) {
            c.put(v);
        }
    }
    c.put(r.has_peaks ? 1 : 0);
    for (const auto *figures : {&r.peak_len, &r.peak_bytes}) {
        for (int64_t v : *figures) {
            c.put(v);
        }
    }
    for (int64_t v : {int64_t{r.soft_pct},
                      int64_t{r.soft_len},
                      int64_t{r.hard_fast},
                      int64_t{r.opc_self},
                      int64_t{r.response},
                      r.msgs_tx,
                      r.bytes_tx,
                      r.msgs_rx,
                      r.bytes_rx,
                      r.max_q,
                      int64_t{r.rebind},
                      r.in_transit,
                      r.bytes_in_transit,
                      int64_t{r.wm_pct},
                      int64_t{r.wm_interval},
                      int64_t{r.wm_max_peaks},
                      int64_t{r.wm_capacity},
                      r.recv_sec,
                      r.recv_usec,
                      r.sync_sec,
                      r.sync_usec}) {
        c.put(v);
    }
    c.put(peaks_text(r.peaks));
    c.put(r.wm_since);
    return q.run();
}

namespace {

// Undoes the widening done when the value was bound. Nothing checks the range: a value that does
// not fit the field is cut to its width.
template <typename T> T narrow(int64_t value) {
    return static_cast<T>(value);
}

// Assigns every stored field in the order of the column list. `refused` and `refusing` have no
// column and keep what the record held before.
void read_sap_row(query &q, sap_record &r) {
    sap_columns c(q, 1);
    r.sap = narrow<uint32_t>(c.take());
    r.desc = c.take_text();
    r.pid = narrow<int32_t>(c.take());
    r.uuid = narrow<int32_t>(c.take());
    r.kind = narrow<uint16_t>(c.take());
    r.msg_size = c.take();
    for (auto *figures : {&r.q_len, &r.q_bytes}) {
        for (int64_t &v : *figures) {
            v = c.take();
        }
    }
    r.has_peaks = c.take() != 0;
    for (auto *figures : {&r.peak_len, &r.peak_bytes}) {
        for (int64_t &v : *figures) {
            v = c.take();
        }
    }
    r.soft_pct = narrow<int32_t>(c.take());
    r.soft_len = narrow<int32_t>(c.take());
    r.hard_fast = narrow<int32_t>(c.take());
    r.opc_self = narrow<int32_t>(c.take());
    r.response = narrow<uint32_t>(c.take());
    r.msgs_tx = c.take();
    r.bytes_tx = c.take();
    r.msgs_rx = c.take();
    r.bytes_rx = c.take();
    r.max_q = c.take();
    r.rebind = narrow<int32_t>(c.take());
    r.in_transit = c.take();
    r.bytes_in_transit = c.take();
    r.wm_pct = narrow<int32_t>(c.take());
    r.wm_interval = narrow<int32_t>(c.take());
    r.wm_max_peaks = narrow<int32_t>(c.take());
    r.wm_capacity = narrow<int32_t>(c.take());
    r.recv_sec = c.take();
    r.recv_usec = c.take();
    r.sync_sec = c.take();
    r.sync_usec = c.take();
    r.peaks = peaks_of(c.take_text());
    r.wm_since = c.take();
}

} // namespace

int read_sap(store &db, const tree_view &view, uint32_t sap, sap_record &record) {
    query q = db.sql("SELECT " KIV_SAP_COLUMNS " FROM saps WHERE view = ?1 AND sap = ?2");
    q.bind(1, view_number(view)).bind(2, sap);
    if (!q.row()) {
        // No row can mean an unbound SAP or a failed read, and only failed() tells them apart. In
        // both cases `record` is left untouched.
        return q.failed() ? EIO : ENOENT;
    }
    read_sap_row(q, record);
    return 0;
}

bool for_each_sap(store &db, const tree_view &view,
                  const std::function<void(const sap_record &)> &fn) {
    // Has its own shorter column list, in a different order from the full one (in_transit comes
    // before the counters), so the takes below must follow this statement.
    query q =
        db.sql("SELECT sap, descr, pid, kind, msg_size, q_len0, q_len1, q_len2, q_len3, "
               "q_len4, q_bytes0, q_bytes1, q_bytes2, q_bytes3, q_bytes4, in_transit, "
               "msgs_tx, msgs_rx, bytes_rx, soft_pct, soft_len, hard_fast, wm_capacity FROM saps "
               "WHERE view = ?1 ORDER BY sap");
    q.bind(1, view_number(view));
    // One record serves all rows: a callback that wants to keep it must copy it. Fields that are
    // not selected, such as uuid, the peaks or wm_pct, show their defaults and not the stored
    // values, so this record must not be written back as a whole.
    sap_record r;
    while (q.row()) {
        sap_columns c(q, 1);
        r.sap = narrow<uint32_t>(c.take());
        r.desc = c.take_text();
        r.pid = narrow<int32_t>(c.take());
        r.kind = narrow<uint16_t>(c.take());
        r.msg_size = c.take();
        for (auto *figures : {&r.q_len, &r.q_bytes}) {
            for (int64_t &v : *figures) {
                v = c.take();
            }
        }
        r.in_transit = c.take();
        r.msgs_tx = c.take();
        r.msgs_rx = c.take();
        // What the traffic needs to know the queue limit.
        r.bytes_rx = c.take();
        r.soft_pct = narrow<int32_t>(c.take());
        r.soft_len = narrow<int32_t>(c.take());
        r.hard_fast = narrow<int32_t>(c.take());
        r.wm_capacity = narrow<int32_t>(c.take());
        fn(r);
    }
    // The loop also ends on an error, so fn may already have seen some of the SAPs when this
    // returns false.
    return !q.failed();
}

bool write_sap_queues(store &db, const tree_view &view, const sap_record &r) {
    query q = db.sql("UPDATE saps SET q_len0 = ?3, q_len1 = ?4, q_len2 = ?5, q_len3 = ?6, "
                     "q_len4 = ?7, q_bytes0 = ?8, q_bytes1 = ?9, q_bytes2 = ?10, q_bytes3 = ?11, "
                     "q_bytes4 = ?12, in_transit = ?13, bytes_in_transit = ?14 "
                     "WHERE view = ?1 AND sap = ?2");
    q.bind(1, view_number(view)).bind(2, r.sap);
    // The view and the SAP hold ?1 and ?2; ten queue figures and two transit figures then fill ?3
    // to ?14.
    sap_columns c(q, 3);
    for (const auto *figures : {&r.q_len, &r.q_bytes}) {
        for (int64_t v : *figures) {
            c.put(v);
        }
    }
    c.put(r.in_transit);
    c.put(r.bytes_in_transit);
    return q.run();
}
bool delete_sap(store &db, int64_t view, uint32_t sap) {
    return db.sql("DELETE FROM saps WHERE view = ?1 AND sap = ?2").bind(1, view).bind(2, sap).run();
}

bool write_sap_kind(store &db, int64_t view, uint32_t sap, uint16_t kind) {
    return db.sql("UPDATE saps SET kind = ?3 WHERE view = ?1 AND sap = ?2")
        .bind(1, view)
        .bind(2, sap)
        .bind(3, kind)
        .run();
}

// Adds inside the statement, so no earlier read of the row is needed. With 100 bytes received, a
// bytes_rx of 500 becomes 600 while one of -1 stays -1; the message counters are always raised.
bool count_sap_messages(store &db, int64_t view, uint32_t sap, int64_t msgs_rx, int64_t bytes_rx,
                        int64_t msgs_tx, int64_t bytes_tx) {
    // A byte counter of -1 is one that the SAP does not keep.
    query q = db.sql("UPDATE saps SET msgs_rx = msgs_rx + ?3, msgs_tx = msgs_tx + ?5, "
                     "bytes_rx = CASE WHEN bytes_rx < 0 THEN bytes_rx ELSE bytes_rx + ?4 END, "
                     "bytes_tx = CASE WHEN bytes_tx < 0 THEN bytes_tx ELSE bytes_tx + ?6 END "
                     "WHERE view = ?1 AND sap = ?2");
    q.bind(1, view).bind(2, sap).bind(3, msgs_rx).bind(4, bytes_rx).bind(5, msgs_tx);
    q.bind(6, bytes_tx);
    return q.run();
}

bool sap_is_bound(store &db, const tree_view &view, uint32_t sap) {
    query q = db.sql("SELECT 1 FROM saps WHERE view = ?1 AND sap = ?2");
    q.bind(1, view_number(view)).bind(2, sap);
    return q.row();
}

// Replaces the whole stored list, so `r` must carry the older peaks that are to survive. The
// peak_len and peak_bytes columns are not written.
bool write_sap_peaks(store &db, const tree_view &view, const sap_record &r) {
    query q = db.sql("UPDATE saps SET peaks = ?3, has_peaks = ?4, recv_sec = ?5, recv_usec = ?6 "
                     "WHERE view = ?1 AND sap = ?2");
    q.bind(1, view_number(view)).bind(2, r.sap).bind(3, peaks_text(r.peaks));
    q.bind(4, r.has_peaks ? 1 : 0).bind(5, r.recv_sec).bind(6, r.recv_usec);
    return q.run();
}

int write_sap_watermark(store &db, const tree_view &view, uint32_t sap, int32_t pct,
                        int32_t interval, int32_t max_peaks, int64_t now) {
    // -1 keeps a parameter as it is.
    query q = db.sql("UPDATE saps SET wm_pct = CASE WHEN ?3 = -1 THEN wm_pct ELSE ?3 END, "
                     "wm_interval = CASE WHEN ?4 = -1 THEN wm_interval ELSE ?4 END, "
                     "wm_max_peaks = CASE WHEN ?5 = -1 THEN wm_max_peaks ELSE ?5 END, "
                     "wm_since = ?6 WHERE view = ?1 AND sap = ?2");
    q.bind(1, view_number(view)).bind(2, sap).bind(3, pct).bind(4, interval).bind(5, max_peaks);
    // The time is set even when all three parameters are -1.
    q.bind(6, now);
    if (!q.run()) {
        return EIO;
    }
    // SQLite counts a matched row as changed even if its values stay the same, so setting equal
    // values still gives 0, and EINVAL means that no such row exists.
    return db.changes() == 1 ? 0 : EINVAL;
}

int write_sap_soft_len(store &db, const tree_view &view, uint32_t sap, int32_t len) {
    query q = db.sql("UPDATE saps SET soft_len = ?3 WHERE view = ?1 AND sap = ?2");
    q.bind(1, view_number(view)).bind(2, sap).bind(3, len);
    if (!q.run()) {
        return EIO;
    }
    // Read straight after the update, since the count belongs to the latest statement that changed
    // rows.
    return db.changes() == 1 ? 0 : EINVAL;
}

} // namespace kiv_sim
