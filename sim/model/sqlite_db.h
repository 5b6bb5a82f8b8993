// SPDX-License-Identifier: Apache-2.0
// The SQLite wrapper of the device state: a connection with the statements that this
// process prepared on it, and one use of such a statement at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace kiv_sim {

// One use of a prepared statement: bind, step, read columns. Reset when it ends, so
// that the statement is ready for its next use.
class query {
  public:
    explicit query(sqlite3_stmt *statement) : statement_(statement) {}
    ~query();
    query(const query &) = delete;
    query &operator=(const query &) = delete;

    query &bind(int index, int64_t value);
    query &bind(int index, std::string_view text);
    // The next row: true while there is one. A failure ends the rows and sets failed().
    bool row();
    // Runs a statement that returns no rows; false on failure.
    bool run();
    int64_t integer(int column) const;
    std::string text(int column) const;
    // The same text without a copy, valid until the next row or the end of the query.
    std::string_view text_view(int column) const;
    bool failed() const { return failed_; }

  private:
    sqlite3_stmt *statement_;
    bool failed_ = false;
};

// The open database of one root, with the statements that this process prepared on it.
class store {
  public:
    store(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
    ~store();
    store(const store &) = delete;
    store &operator=(const store &) = delete;

    // The statement of `sql` (a string literal), prepared on its first use and kept.
    // A statement that cannot be prepared gives a query whose steps fail.
    query sql(const char *sql);
    // Rows changed by the last statement.
    int changes() const;
    // Runs statements without results (schema, transaction control).
    bool exec(const char *sql);
    const std::string &path() const { return path_; }

  private:
    sqlite3 *db_;
    std::string path_;
    std::unordered_map<const char *, sqlite3_stmt *> statements_;
};

// Opens the database at `path` (made when missing) with a busy timeout; null with the
// errno value in `error`.
std::unique_ptr<store> open_database(const std::string &path, int &error);

// Names a state file that cannot be used, once per file and process.
void report_unusable(const std::string &path, const std::string &why);

// While set, report_unusable only remembers the file as named: its caller (kivsh) says
// in a line of its own that the state cannot be used, with the same remedy.
void keep_unusable_reports_quiet(bool quiet);

} // namespace kiv_sim
