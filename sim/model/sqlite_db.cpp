// SPDX-License-Identifier: Apache-2.0
#include "model/sqlite_db.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <sqlite3.h>

namespace kiv_sim {
namespace {

constexpr int busy_timeout_ms = 10000;

// The low byte of an extended result code is its primary code: SQLITE_CORRUPT_INDEX, 779, masks to
// 11, which is SQLITE_CORRUPT.
bool is_damage(int code) {
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// sqlite3_errmsg tells of the connection's latest failure, so this must run before another call on
// it.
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

std::atomic<bool> reports_quiet{false};

} // namespace

void keep_unusable_reports_quiet(bool quiet) {
    reports_quiet = quiet;
}

void report_unusable(const std::string &path, const std::string &why) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(lock);
    // The path is recorded even while reports are quiet, so a later report of it stays silent
    // after they are turned on again.
    if (reported.insert(path).second && !reports_quiet) {
        // The remedy names the root, so that it works for a named root as well.
        const std::size_t state = path.rfind("/var/kiv-sim/");
        // "/tmp/a/var/kiv-sim/x" gives the root "/tmp/a"; "/var/kiv-sim/x" gives an empty one,
        // printed as "/".
        const std::string root = state == std::string::npos ? "/" : path.substr(0, state);
        std::fprintf(stderr,
                     "kiv-sim: %s: %s; the state is left as it is (kivsh --reset --root %s makes "
                     "a fresh device)\n",
                     path.c_str(), why.c_str(), root.empty() ? "/" : root.c_str());
    }
}

std::unique_ptr<store> open_database(const std::string &path, int &error) {
    sqlite3 *db = nullptr;
    // With NOMUTEX SQLite does not serialise threads on the connection; with_store does so by
    // holding its lock throughout.
    int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        error = errno_of(rc);
        // A failed open can still leave a handle to release; closing a null one does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busy_timeout_ms);
    sqlite3_extended_result_codes(db, 1);
    return std::make_unique<store>(db, path);
}

// A reset keeps the bound values, so they are cleared separately; otherwise the next use of this
// kept statement could inherit them.
query::~query() {
    if (statement_ != nullptr) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
}

// A failed bind is remembered and makes row() refuse to step, so a chain of binds needs no check
// of its own.
query &query::bind(int index, int64_t value) {
    if (statement_ != nullptr && sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) {
        failed_ = true;
    }
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the step.
query &query::bind(int index, std::string_view text) {
    if (statement_ != nullptr &&
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        failed_ = true;
    }
    return *this;
}

// False means either the end of the rows or a failure; failed() tells which. A null statement from
// store::sql becomes a failure here.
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

// Statements go first, because sqlite3_close refuses to close a connection that still has
// unfinalized ones.
store::~store() {
    for (auto &[sql, statement] : statements_) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
}

// The map compares the pointer, not the text, hence the need for a literal. Queries from the same
// literal share one statement, so one must end before the next begins.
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
        // Nothing is kept after a failure, so the next call prepares the text again.
        return query(nullptr);
    }
    statements_.emplace(sql, statement);
    return query(statement);
}

int store::changes() const {
    return sqlite3_changes(db_);
}

// Stops at the first statement that fails; what ran before it stays unless the caller's
// transaction is rolled back.
bool store::exec(const char *sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (is_damage(rc)) {
        report_damage_of(db_);
    }
    return rc == SQLITE_OK;
}

} // namespace kiv_sim
