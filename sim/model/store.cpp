// SPDX-License-Identifier: Apache-2.0
#include "model/store.h"

#include "device/device_process.h"
#include "model/generator.h"
#include "model/pool.h"
#include "model/settings.h"
#include "model/trace_collector.h"
#include "model/tree_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kiv_sim {
namespace {

// The traffic that SAPs receive, one row for each SAP with a load (see traffic.h); the
// sums that the statistics tree shows (see tree_files.h).
#define KIV_LOADS_TABLE                                                                            \
    "CREATE TABLE loads(view INTEGER NOT NULL, sap INTEGER NOT NULL, rate_milli INTEGER NOT "      \
    "NULL, size INTEGER NOT NULL, drain_milli INTEGER NOT NULL, period INTEGER NOT NULL, burst "   \
    "INTEGER NOT NULL, since INTEGER NOT NULL, until INTEGER NOT NULL, PRIMARY KEY(view, sap)) "   \
    "WITHOUT ROWID;"                                                                               \
    "CREATE TABLE view_totals(view INTEGER PRIMARY KEY, saps INTEGER NOT NULL, queued INTEGER "    \
    "NOT NULL, queued_bytes INTEGER NOT NULL, in_transit INTEGER NOT NULL, persistent INTEGER "    \
    "NOT NULL, msgs_tx INTEGER NOT NULL, msgs_rx INTEGER NOT NULL);"                               \
    "CREATE TABLE pool_totals(id INTEGER PRIMARY KEY, used_blocks INTEGER NOT NULL, used_bytes "   \
    "INTEGER NOT NULL, payload_bytes INTEGER NOT NULL, free_blocks INTEGER NOT NULL, free_bytes "  \
    "INTEGER NOT NULL, largest_free INTEGER NOT NULL, freed INTEGER NOT NULL);"

// Every table of the device state. The primary keys are what the calls look up: a SAP
// by view and number, a kping server entry by node and SAP, an opcode line by its place
// in the registry, a pool buffer by its offset (and by view and SAP through an index).
constexpr const char *schema_sql = R"(
CREATE TABLE settings(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE saps(
  view INTEGER NOT NULL, sap INTEGER NOT NULL, descr TEXT NOT NULL, pid INTEGER NOT NULL,
  uuid INTEGER NOT NULL, kind INTEGER NOT NULL, msg_size INTEGER NOT NULL,
  q_len0 INTEGER, q_len1 INTEGER, q_len2 INTEGER, q_len3 INTEGER, q_len4 INTEGER,
  q_bytes0 INTEGER, q_bytes1 INTEGER, q_bytes2 INTEGER, q_bytes3 INTEGER, q_bytes4 INTEGER,
  has_peaks INTEGER NOT NULL,
  peak_len0 INTEGER, peak_len1 INTEGER, peak_len2 INTEGER, peak_len3 INTEGER, peak_len4 INTEGER,
  peak_bytes0 INTEGER, peak_bytes1 INTEGER, peak_bytes2 INTEGER, peak_bytes3 INTEGER,
  peak_bytes4 INTEGER,
  soft_pct INTEGER, soft_len INTEGER, hard_fast INTEGER, opc_self INTEGER, response INTEGER,
  msgs_tx INTEGER, bytes_tx INTEGER, msgs_rx INTEGER, bytes_rx INTEGER, max_q INTEGER,
  rebind INTEGER, in_transit INTEGER, bytes_in_transit INTEGER,
  wm_pct INTEGER NOT NULL, wm_interval INTEGER NOT NULL, wm_max_peaks INTEGER NOT NULL,
  wm_capacity INTEGER NOT NULL, recv_sec INTEGER, recv_usec INTEGER, sync_sec INTEGER,
  sync_usec INTEGER, peaks TEXT NOT NULL, wm_since INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(view, sap)) WITHOUT ROWID;
CREATE TABLE apps(id INTEGER PRIMARY KEY, name TEXT NOT NULL, sap INTEGER NOT NULL,
  on_sup INTEGER NOT NULL, on_lc INTEGER NOT NULL, opcodes INTEGER NOT NULL);
CREATE TABLE opcodes(seq INTEGER PRIMARY KEY, app INTEGER NOT NULL, opcode INTEGER NOT NULL,
  cls INTEGER NOT NULL, name TEXT NOT NULL);
CREATE INDEX opcodes_by_app ON opcodes(app, seq);
CREATE TABLE kping_servers(node INTEGER PRIMARY KEY, next_q_hdl INTEGER NOT NULL,
  gsyncs INTEGER NOT NULL, last_gsync INTEGER NOT NULL, entries INTEGER NOT NULL);
CREATE TABLE kping_saps(node INTEGER NOT NULL, sap INTEGER NOT NULL, vers INTEGER NOT NULL,
  opt_flags INTEGER NOT NULL, qlen INTEGER NOT NULL, uuid INTEGER NOT NULL,
  opt_node INTEGER NOT NULL, buff_sum INTEGER NOT NULL, flags INTEGER NOT NULL,
  q_hdl INTEGER NOT NULL, PRIMARY KEY(node, sap)) WITHOUT ROWID;
CREATE TABLE hook_filters(id INTEGER PRIMARY KEY, session INTEGER NOT NULL, script TEXT NOT NULL,
  loaded INTEGER NOT NULL, relay TEXT NOT NULL, mem_size INTEGER NOT NULL, keep INTEGER NOT NULL,
  sections TEXT NOT NULL);
CREATE TABLE pool_buffers(offset INTEGER PRIMARY KEY, vnode INTEGER NOT NULL, sap INTEGER NOT NULL,
  queue INTEGER NOT NULL, flags INTEGER NOT NULL, alloc_sec INTEGER NOT NULL,
  payload_len INTEGER NOT NULL, in_use INTEGER NOT NULL);
CREATE INDEX pool_buffers_by_sap ON pool_buffers(vnode, sap);
)" KIV_LOADS_TABLE;

// What the second schema added to the first: the moment a SAP's watermark was set, the
// traffic of the SAPs and the sums of the tree.
constexpr const char *migration_1_to_2 =
    "ALTER TABLE saps ADD COLUMN wm_since INTEGER NOT NULL DEFAULT 0;" KIV_LOADS_TABLE;

// A connection of this process to the state of one root: reopened when its database
// file is replaced (a reset), dropped unclosed in a forked child.
struct connection {
    std::unique_ptr<store> db;
    std::string root;
    file_id file;
    pid_t owner = 0;
    uint64_t last_use = 0;
};

// A process uses one root, seldom a few (a test, a benchmark beside its floor): the
// connections of the last few roots stay open, so that going back to one costs nothing.
constexpr size_t kept_connections = 8;

std::mutex &connection_lock() {
    static std::mutex lock;
    return lock;
}

std::vector<connection> &connections() {
    static auto *kept =
        new std::vector<connection>(kept_connections); // lives as long as the process
    return *kept;
}

// The connection kept for `root`, else the one used longest ago.
connection &connection_for(const std::string &root) {
    static uint64_t uses = 0;
    connection *chosen = nullptr;
    for (connection &conn : connections()) {
        if (conn.db != nullptr && conn.root == root) {
            chosen = &conn;
            break;
        }
        if (chosen == nullptr || conn.last_use < chosen->last_use) {
            chosen = &conn;
        }
    }
    chosen->last_use = ++uses;
    return *chosen;
}

// Closes a connection; one that a forked child inherited is only forgotten, since
// closing it could end the parent's log of the database.
void drop(connection &conn) {
    if (conn.db != nullptr && conn.owner != ::getpid()) {
        (void)conn.db.release();
    }
    conn.db.reset();
}

// Drops the connections to `root`, or every one for an empty root.
void drop_connections(const std::string &root) {
    for (connection &conn : connections()) {
        if (root.empty() || conn.root == root) {
            drop(conn);
        }
    }
}

// WAL, so that readers never wait for a writer; set only on a database known to be ours.
// With synchronous=NORMAL a commit is durable once the log is synced at a checkpoint:
// a process that dies loses nothing that it committed, and a crash of the machine at
// most the last commits, never the database's consistency.
int use_wal(store &db) {
    return db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") ? 0 : EIO;
}

// True when the database has no tables yet.
bool is_empty(store &db, bool &empty) {
    query q = db.sql("SELECT count(*) FROM sqlite_master");
    if (!q.row()) {
        return false;
    }
    empty = q.integer(0) == 0;
    return true;
}

// The schema version of a database with tables: -1 when it is not a device state.
int64_t version_of(store &db) {
    query q =
        db.sql("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
    if (!q.row() || q.integer(0) == 0) {
        return -1;
    }
    return read_setting(db, setting_key::schema_version);
}

// Brings a state of an older schema up to this one, inside a write transaction.
bool migrate(store &db, const std::string &root, int64_t from) {
    if (from == 1) {
        const int64_t created = read_setting(db, setting_key::created);
        if (!db.exec(migration_1_to_2)) {
            return false;
        }
        for (setting_key key : {setting_key::clock_device, setting_key::clock_anchor}) {
            if (!write_setting(db, key, created)) {
                return false;
            }
        }
        // A state of the first schema is a photograph: its clock stands at its making.
        if (!write_setting(db, setting_key::clock_frozen, 1) || !record_totals(db, root)) {
            return false;
        }
        from = 2;
    }
    return from == state_schema && write_setting(db, setting_key::schema_version, from);
}

// Migrates a state of an older schema in one transaction; 0 or an errno value.
int migrate_state(store &db, const std::string &root, int64_t from) {
    if (!db.exec("BEGIN IMMEDIATE")) {
        return EBUSY;
    }
    if (read_setting(db, setting_key::schema_version) != from) { // another process did it
        return db.exec("COMMIT") ? 0 : EIO;
    }
    const bool ok = migrate(db, root, from);
    return db.exec(ok ? "COMMIT" : "ROLLBACK") && ok ? 0 : EIO;
}

// Whether the state of `root` was made once: making it leaves the shared pool beside
// the database, so a root with a pool but no database lost its state, and is not new.
bool state_was_made(const std::string &root) {
    std::error_code ec;
    return fs::exists(pool_path(root), ec) || ec;
}

// Gives an empty database the tables and a device of `size` when `may_make`; checks the
// schema of one that has tables, before anything is written to it. 0 or an errno value.
int make_or_check(store &db, const std::string &root, const device_size &size, bool may_make) {
    bool empty = false;
    if (!is_empty(db, empty)) {
        return EIO;
    }
    if (empty && !may_make) {
        report_unusable(db.path(), "an empty database in place of the device's state");
        return EPROTO;
    }
    if (!empty) {
        const int64_t version = version_of(db);
        if (version >= first_migrated_version && version < state_schema) {
            if (int error = use_wal(db); error != 0) {
                return error;
            }
            return migrate_state(db, root, version);
        }
        if (version != state_schema) {
            report_unusable(db.path(), version < 0 ? "not a device state of this simulator"
                                                   : "a device state of schema version " +
                                                         std::to_string(version) + ", not " +
                                                         std::to_string(state_schema));
            return EPROTO;
        }
        return use_wal(db);
    }
    if (int error = use_wal(db); error != 0) {
        return error;
    }
    if (!db.exec("BEGIN IMMEDIATE")) {
        return EBUSY;
    }
    const int64_t now = size.start > 0 ? size.start : static_cast<int64_t>(std::time(nullptr));
    errno = 0;
    const bool made =
        db.exec(schema_sql) && write_setting(db, setting_key::schema_version, state_schema) &&
        populate_device(db, size, now) && make_pool(db, root, now) && record_totals(db, root);
    const int error = made ? 0 : errno != 0 ? errno : EIO;
    if (!db.exec(made ? "COMMIT" : "ROLLBACK") && made) {
        return EIO;
    }
    return error;
}

// Holds an exclusive lock on <state_dir>/open.lock while a process opens the state:
// processes that meet a root without one make it one at a time, and none switches the
// journal of a database that another is still making.
class open_lock {
  public:
    explicit open_lock(const std::string &root)
        : fd_(::open((state_dir(root) + "/open.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0644)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~open_lock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    open_lock(const open_lock &) = delete;
    open_lock &operator=(const open_lock &) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_;
};

enum class opening { existing, afresh };

// Removes the state of `root`: its database with its log, and its pool.
void remove_state(const std::string &root) {
    const std::string path = database_path(root);
    std::error_code ec;
    for (const char *suffix : {"", "-wal", "-shm"}) {
        fs::remove(path + suffix, ec);
    }
    fs::remove(pool_path(root), ec);
}

// Opens the state of `root`, making it when the root never had one or when `how` asks
// for a fresh one; a state that was made and lost its database is not made again, so
// that a damaged device is not silently a new one. 0 or an errno value.
int open_root(connection &conn, const std::string &root, const device_size &size, opening how) {
    const std::string path = database_path(root);
    std::error_code ec;
    fs::create_directories(state_dir(root), ec);
    open_lock lock(root);
    if (!lock.held()) {
        return errno;
    }
    // Under the lock: a process opening the root meanwhile sees the old state or the new.
    if (how == opening::afresh) {
        remove_state(root);
    }
    const bool may_make = how == opening::afresh || !state_was_made(root);
    if (!may_make && !fs::exists(path, ec)) {
        report_unusable(path, "the device's state has no database");
        return EPROTO;
    }
    // A root of the simulator that kept its state in JSON documents: its tree and its
    // state belong together, so it is renewed as a whole, not given a new state here.
    const std::string documents = state_dir(root) + "/device.json";
    if (!fs::exists(path, ec) && fs::exists(documents, ec)) {
        report_unusable(documents, "a device state of an older simulator");
        return EPROTO;
    }
    int error = 0;
    std::unique_ptr<store> db = open_database(path, error);
    if (db == nullptr) {
        return error;
    }
    error = make_or_check(*db, root, size, may_make);
    if (error != 0) {
        return error;
    }
    conn.file = {};
    identify(path, conn.file);
    conn.db = std::move(db);
    conn.root = root;
    conn.owner = ::getpid();
    return 0;
}

// The open store of `root`, reopened when needed; 0 or an errno value.
int use_root(connection &conn, const std::string &root) {
    if (conn.owner != ::getpid()) {
        drop(conn); // the parent's connection; a child must not touch it
    }
    file_id now{};
    const bool exists = identify(database_path(root), now);
    if (conn.db != nullptr && conn.root == root && exists && now == conn.file) {
        return 0;
    }
    drop(conn);
    return open_root(conn, root, device_size{}, opening::existing);
}

} // namespace

int with_store(const std::string &root, access mode, const std::function<int(store &)> &fn) {
    std::lock_guard<std::mutex> guard(connection_lock());
    try {
        connection &conn = connection_for(root);
        if (int error = use_root(conn, root); error != 0) {
            return error;
        }
        store &db = *conn.db;
        // Transaction control through kept statements too: no SQL text parsed per call.
        if (!db.sql(mode == access::write ? "BEGIN IMMEDIATE" : "BEGIN").run()) {
            return EBUSY;
        }
        // The tree follows the device second: the device process keeps it so, else the
        // call brings it there itself (also when the queue tunables changed, which the
        // device process sees only at its next look); a tree that cannot be written
        // leaves the call as it is.
        const bool device_keeps_tree = device_process_runs(root);
        if (!device_keeps_tree || !tree_shows_tunables(root)) {
            (void)keep_tree_current(db, root);
        }
        const int64_t generation = read_setting(db, setting_key::tree_generation);
        // What was written into the trace collector's files counts from when it was
        // written, whatever this call then does; its log shows the present too.
        (void)notice_trace_controls(db, root);
        (void)keep_trace_log_current(db, root);
        errno = 0;
        int result = fn(db);
        if (result != 0) {
            db.sql("ROLLBACK").run();
            return result;
        }
        const bool changed =
            mode == access::write && read_setting(db, setting_key::tree_generation) != generation;
        if (!db.sql("COMMIT").run()) {
            db.sql("ROLLBACK").run();
            return EIO;
        }
        if (changed && db.sql("BEGIN").run()) { // what the change shows, shown at once
            (void)keep_tree_current(db, root);
            (void)keep_trace_log_current(db, root);
            db.sql("COMMIT").run();
        }
        if (!device_keeps_tree) {
            start_device_process(root);
        }
        return 0;
    } catch (const std::exception &) {
        drop_connections(root); // a transaction may be open: start again on the next call
        return EIO;
    }
}

void close_store() {
    std::lock_guard<std::mutex> guard(connection_lock());
    drop_connections("");
}

bool create_store(const std::string &root, const device_size &size, std::string &error) {
    std::lock_guard<std::mutex> guard(connection_lock());
    drop_connections(root);
    connection fresh;
    if (int code = open_root(fresh, root, size, opening::afresh); code != 0) {
        error = "cannot make the device state " + database_path(root) + ": " + std::strerror(code);
        return false;
    }
    return true;
}

} // namespace kiv_sim
