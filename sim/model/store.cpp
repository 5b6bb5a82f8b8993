#include "model/store.h"

#include "model/device.h"
#include "model/pool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kiv_sim {
namespace {

constexpr int busy_timeout_ms = 10000;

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
  sync_usec INTEGER, peaks TEXT NOT NULL,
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
)";

bool is_damage(int code) {
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Names a state file that cannot be used, once per file and process.
void report_unusable(const std::string &path, const std::string &why) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(lock);
    if (reported.insert(path).second) {
        std::fprintf(stderr,
                     "kiv-sim: %s: %s; the state is left as it is (kivsh --reset makes a fresh "
                     "device)\n",
                     path.c_str(), why.c_str());
    }
}

void report_damage_of(sqlite3 *db) {
    const char *file = sqlite3_db_filename(db, "main");
    report_unusable(file != nullptr ? file : "device state",
                    std::string("not a usable device state database (") + sqlite3_errmsg(db) + ")");
}

int errno_of(int code) {
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return EBUSY;
    case SQLITE_NOMEM:
        return ENOMEM;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return EACCES;
    case SQLITE_FULL:
        return ENOSPC;
    case SQLITE_CANTOPEN:
        return ENOENT;
    default:
        return EIO;
    }
}

struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id &) const = default;
};

bool identify(const std::string &path, file_id &id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    id = {st.st_dev, st.st_ino};
    return true;
}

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

// Opens the database at `path` with the busy timeout; null with the errno value.
std::unique_ptr<store> open_database(const std::string &path, int &error) {
    sqlite3 *db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        error = errno_of(rc);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busy_timeout_ms);
    sqlite3_extended_result_codes(db, 1);
    return std::make_unique<store>(db, path);
}

// WAL, so that readers never wait for a writer; set only on a database known to be ours.
// A commit is not synced to the disk: a process that dies loses nothing that it
// committed, and only a crash of the machine could, which a simulated device may.
int use_wal(store &db) {
    return db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;") ? 0 : EIO;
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
    return db.setting("schema_version", -1);
}

// Gives an empty database the tables and a device of `size`; checks the schema of one
// that has tables, before anything is written to it. 0 or an errno value.
int make_or_check(store &db, const std::string &root, const device_size &size) {
    bool empty = false;
    if (!is_empty(db, empty)) {
        return EIO;
    }
    if (!empty) {
        const int64_t version = version_of(db);
        if (version != schema_version) {
            report_unusable(db.path(), version < 0 ? "not a device state of this simulator"
                                                   : "a device state of schema version " +
                                                         std::to_string(version) + ", not " +
                                                         std::to_string(schema_version));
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
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    errno = 0;
    const bool made = db.exec(schema_sql) && db.set_setting("schema_version", schema_version) &&
                      populate_device(db, size, now) && make_pool(db, root, now);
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

// Opens (and, when it has none, makes) the state of `root`; 0 or an errno value.
int open_root(connection &conn, const std::string &root, const device_size &size) {
    const std::string path = database_path(root);
    std::error_code ec;
    fs::create_directories(state_dir(root), ec);
    open_lock lock(root);
    if (!lock.held()) {
        return errno;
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
    error = make_or_check(*db, root, size);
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
    return open_root(conn, root, device_size{});
}

} // namespace

query::~query() {
    if (statement_ != nullptr) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
}

query &query::bind(int index, int64_t value) {
    if (statement_ != nullptr && sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) {
        failed_ = true;
    }
    return *this;
}

query &query::bind(int index, std::string_view text) {
    if (statement_ != nullptr &&
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        failed_ = true;
    }
    return *this;
}

bool query::row() {
    if (statement_ == nullptr || failed_) {
        failed_ = true;
        return false;
    }
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc != SQLITE_DONE) {
        failed_ = true;
        if (is_damage(rc)) {
            report_damage_of(sqlite3_db_handle(statement_));
        }
    }
    return false;
}

bool query::run() {
    while (row()) {
    }
    return !failed_;
}

int64_t query::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string query::text(int column) const {
    return std::string(text_view(column));
}

std::string_view query::text_view(int column) const {
    const unsigned char *text = sqlite3_column_text(statement_, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : ""; // up to a NUL, as C text
}

store::~store() {
    for (auto &[sql, statement] : statements_) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
}

query store::sql(const char *sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) {
        return query(found->second);
    }
    sqlite3_stmt *statement = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
        if (is_damage(rc)) {
            report_damage_of(db_);
        }
        sqlite3_finalize(statement);
        return query(nullptr);
    }
    statements_.emplace(sql, statement);
    return query(statement);
}

int64_t store::setting(const char *key, int64_t fallback) {
    query q = sql("SELECT value FROM settings WHERE key = ?1");
    q.bind(1, key);
    return q.row() ? q.integer(0) : fallback;
}

bool store::set_setting(const char *key, int64_t value) {
    return sql("INSERT INTO settings(key, value) VALUES(?1, ?2) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind(1, key)
        .bind(2, value)
        .run();
}

int store::changes() const {
    return sqlite3_changes(db_);
}

bool store::exec(const char *sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (is_damage(rc)) {
        report_damage_of(db_);
    }
    return rc == SQLITE_OK;
}

std::string device_root() {
    const char *env = std::getenv("KIV_SYSROOT");
    if (env == nullptr || *env == '\0') {
        return "/";
    }
    return env;
}

std::string host_path(const std::string &root, const std::string &device_path) {
    std::vector<std::string_view> parts;
    std::string_view rest = device_path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string path = root;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path == "/") {
        path.clear();
    }
    for (std::string_view part : parts) {
        path += '/';
        path += part;
    }
    return path.empty() ? "/" : path;
}

std::string state_dir(const std::string &root) {
    return host_path(root, "/var/kiv-sim");
}

std::string database_path(const std::string &root) {
    return state_dir(root) + "/device.db";
}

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
        errno = 0;
        int result = fn(db);
        if (result != 0) {
            db.sql("ROLLBACK").run();
            return result;
        }
        if (!db.sql("COMMIT").run()) {
            db.sql("ROLLBACK").run();
            return EIO;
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
    const std::string path = database_path(root);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        fs::remove(path + suffix, ec);
    }
    std::error_code ec;
    fs::remove(pool_path(root), ec);
    connection fresh;
    if (int code = open_root(fresh, root, size); code != 0) {
        error = "cannot make the device state " + path + ": " + std::strerror(code);
        return false;
    }
    return true;
}

} // namespace kiv_sim
