// The device state of a simulated root: one SQLite database, <root>/var/kiv-sim/device.db,
// in WAL mode, shared by every process that uses the root. Each call of the client
// library and each step of a device program is one short transaction that reads or
// changes only the rows it needs, through statements prepared once per process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace kiv_sim {

// The root that KIV_SYSROOT names, or "/" when it is unset or empty.
std::string device_root();

// `device_path` ("/tmp/x") under `root`, with "." and ".." resolved inside the device so
// that the result never leaves the root.
std::string host_path(const std::string &root, const std::string &device_path);

// "<root>/var/kiv-sim".
std::string state_dir(const std::string &root);
// "<root>/var/kiv-sim/device.db".
std::string database_path(const std::string &root);

// The layout of the tables; a database with another number is not read.
inline constexpr int64_t schema_version = 1;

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
    // The value of a named setting of the device, or `fallback` when it has none.
    int64_t setting(const char *key, int64_t fallback);
    bool set_setting(const char *key, int64_t value);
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

enum class access { read, write };

// Runs fn in one transaction on the state of `root`: fn returns 0 to commit, or an errno
// value to roll back. The state is opened on first use (a root without one gets the
// default device) and kept open for the process. Returns 0, or the errno value of what
// failed; a damaged file or one of another schema is named on standard error, once.
int with_store(const std::string &root, access mode, const std::function<int(store &)> &fn);

// Closes this process's connections to the state; the next call opens it afresh.
void close_store();

// The size of a device: SAPs bound on every view (0: each view's own default) and
// applications registered (0: the default).
struct device_size {
    uint32_t saps_per_view = 0;
    uint32_t applications = 0;
};
// SAP 65535 is no SAP to the commands that select buffers by SAP, so none is bound there.
inline constexpr uint32_t max_saps_per_view = 65534;
inline constexpr uint32_t max_applications = 4000;

// Makes the state of `root` afresh with a device of `size`, replacing what was there.
// False with a one-line reason in `error`.
bool create_store(const std::string &root, const device_size &size, std::string &error);

} // namespace kiv_sim
