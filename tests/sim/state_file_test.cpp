// SPDX-License-Identifier: Apache-2.0
// The device state file: what the client library and the device's programs do with a
// state database that they cannot use, and that a fresh root gets one of the size asked.
#include "devroot/devroot.h"
#include "model/store.h"
#include "platform/kiv_client.h"
#include "sim_test_support.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace kiv_test;

namespace {

// Checks how the client library and the device's programs treat the state database: unusable ones
// are refused and left as they are, and new ones get the size asked for. Small functions each
// spoil a root in one way, and a table pairs them with the file that the error must name. The
// tests then go through the library in this process and through kshow or the generator as separate
// programs, so both sides are seen on the same files. The store can stay open in this process
// between calls, so it is closed before its files are edited directly and in a forked child before
// first use.
void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs SQL on a database file of its own, outside the store.
void run_sql(const std::string &path, const char *sql) {
    kiv_sim::close_store(); // the change reaches the file itself, not a log of this process
    sqlite3 *db = nullptr;
    // sqlite3_open creates a missing file but not a missing folder, so the state folder must
    // already be there.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Ways in which a state file can be unusable, each made on a root.
struct broken_state {
    const char *what;
    // Called on a root where /var/kiv-sim exists but is still empty, so a function may write there
    // directly or make a whole device first.
    void (*make)(const std::string &root);
    const char *named; // the file that the line names, in the state folder
};

void not_a_database(const std::string &root) {
    write_bytes(kiv_sim::database_path(root), "these are the operator's notes, not a database\n");
}

void damaged_pages(const std::string &root) {
    std::string error;
    ASSERT_TRUE(kiv_sim::make_device_root(root, error)) << error;
    kiv_sim::close_store(); // every page is in the file, none in a log
    const std::string path = kiv_sim::database_path(root);
    std::string bytes = file_text(path);
    // SQLite's file header is the first 100 bytes. It is kept so that the file still looks like a
    // database and the damage is met only when its pages are read.
    ASSERT_GT(bytes.size(), 4096u);
    // The header stays; every page after it, the schema's included, is overwritten.
    for (size_t i = 100; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(0xA5);
    }
    write_bytes(path, bytes);
}

// The tables stay intact and readable; only the version number in `settings` differs, so the
// refusal has to come from checking that value.
void other_schema_version(const std::string &root) {
    std::string error;
    ASSERT_TRUE(kiv_sim::make_device_root(root, error)) << error;
    run_sql(kiv_sim::database_path(root),
            "UPDATE settings SET value = 99 WHERE key = 'schema_version'");
}

// A sound SQLite file without the simulator's tables. No device is made first, so the file is
// created by run_sql.
void other_program_database(const std::string &root) {
    run_sql(kiv_sim::database_path(root), "CREATE TABLE recipes(name TEXT, steps TEXT);"
                                          "INSERT INTO recipes VALUES('bread', 'knead');");
}

// Writes only the JSON documents and no device.db, so the test can also see that no database is
// created beside them.
void older_simulator_documents(const std::string &root) {
    write_bytes(root + "/var/kiv-sim/device.json", "{\"created\": 1}\n");
    write_bytes(root + "/var/kiv-sim/saps-sup-0.json", "{\"saps\": []}\n");
}

// A made device whose database was emptied, its log gone with it.
void emptied_database(const std::string &root) {
    std::string error;
    ASSERT_TRUE(kiv_sim::make_device_root(root, error)) << error;
    kiv_sim::close_store();
    const std::string path = kiv_sim::database_path(root);
    write_bytes(path, "");
    // Closing the store may already have deleted the log files, so the results of these removals
    // are ignored.
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
}

// A made device whose database files were removed, the rest of its state kept.
void removed_database(const std::string &root) {
    // Reuses the emptied case to get rid of the log files too, then takes away the database file
    // itself.
    emptied_database(root);
    std::remove(kiv_sim::database_path(root).c_str());
}

constexpr broken_state broken_states[] = {
    {"an emptied database", emptied_database, "device.db"},
    {"a removed database", removed_database, "device.db"},
    {"a text file", not_a_database, "device.db"},
    {"a database with damaged pages", damaged_pages, "device.db"},
    {"a database of another schema version", other_schema_version, "device.db"},
    {"a database of another program", other_program_database, "device.db"},
    {"the documents of an older simulator", older_simulator_documents, "device.json"},
};

// Asks for one SAP through a client of its own and returns 0 or the errno of the failure. Because
// 0 means success, the result also serves as a child's exit status.
int query_sap(uint32_t sap) {
    int handle = kiv_bind(2, -1, nullptr, "sim-test-client");
    std::vector<uint8_t> record(sizeof(kiv_sap_info), 0);
    put<uint32_t>(record, 0, sap);
    put<uint32_t>(record, 4, 1);
    const int rc =
        kiv_sap_info_get_for_sap(handle, reinterpret_cast<kiv_sap_info *>(record.data()));
    // Saved before kiv_unbind, which could change errno.
    const int error = rc < 0 ? errno : 0;
    kiv_unbind(handle, 0);
    return error;
}

} // namespace

TEST(StateFile, AnUnusableStateFailsCallsNamesTheFileOnceAndStaysAsItIs) {
    for (const broken_state &c : broken_states) {
        scratch_root root;
        ::mkdir(root.path("/var").c_str(), 0755);
        ::mkdir(root.path("/var/kiv-sim").c_str(), 0755);
        c.make(root.dir());
        // `named` differs from device.db for the older documents, so the path is built for each
        // case.
        const std::string path = kiv_sim::state_dir(root.dir()) + "/" + c.named;
        const std::string before = file_text(path);
        // file_text gives an empty text for a missing file as well as for an empty one, so
        // comparing contents cannot show that a removed database came back. Whether the file
        // existed is therefore kept separately.
        const bool had_database = root.exists("/var/kiv-sim/device.db");

        int first = 0, second = 0;
        // Both failing calls run inside one capture, so a count of one line shows that the second
        // call did not repeat the message. The next case has another root and must print its own
        // line in this same process.
        const std::string said = captured_stderr([&] {
            first = query_sap(5);
            second = kiv_sap_info_set_wm(1, 0, 5, 90, -1, -1) == 0 ? 0 : errno;
        });
        EXPECT_NE(0, first) << c.what << ": a query fails";
        EXPECT_NE(0, second) << c.what << ": a change fails";
        EXPECT_EQ(1u, lines_of(said).size()) << c.what << ": one line, once\n" << said;
        EXPECT_NE(std::string::npos, said.find(path)) << c.what << ": names the file\n" << said;
        EXPECT_NE(std::string::npos, said.find("kivsh --reset")) << c.what << "\n" << said;
        EXPECT_TRUE(before == file_text(path)) << c.what << ": nothing overwritten";

        // kshow is a new process that has not reported the file yet, so it must name the file
        // itself and exit with 1.
        tool_run listing = run_tool("kshow", {"-N", "1", "-V", "0", "-p"});
        EXPECT_EQ(1, listing.status) << c.what << ": kshow fails\n" << listing.err;
        EXPECT_EQ("", listing.out) << c.what;
        EXPECT_NE(std::string::npos, listing.err.find(path)) << c.what << "\n" << listing.err;
        EXPECT_TRUE(before == file_text(path)) << c.what << ": kshow overwrote nothing";
        EXPECT_EQ(had_database, root.exists("/var/kiv-sim/device.db"))
            << c.what << ": no new state";
    }
}

TEST(StateFile, TheDeviceSizeDecidesTheSapsOfEveryViewAndTheApplications) {
    // A zero asks for the default. {0, 0} gives 300, 160 and 120 SAPs in the three views and 60
    // applications; {10, 0} gives 10 SAPs in each of them and still 60 applications; {500, 200}
    // sets both.
    struct size_case {
        kiv_sim::device_size size;
        uint32_t sup_saps, lc_saps, vnode_saps, apps;
    } cases[] = {
        {{0, 0}, 300, 160, 120, 60},           {{4000, 0}, 4000, 4000, 4000, 60},
        {{65534, 0}, 65534, 65534, 65534, 60}, {{10, 0}, 10, 10, 10, 60},
        {{500, 200}, 500, 500, 500, 200},
    };
    for (const size_case &c : cases) {
        scratch_root root;
        std::string error;
        ASSERT_TRUE(kiv_sim::make_device_root(root.dir(), c.size, error)) << error;
        struct counted {
            const char *sql;
            uint32_t expected;
        } counts[] = {
            {"SELECT count(*) FROM saps WHERE view = 0", c.sup_saps},
            {"SELECT count(*) FROM saps WHERE view = 1", c.lc_saps},
            {"SELECT count(*) FROM saps WHERE view = 4", c.vnode_saps},
            {"SELECT count(*) FROM apps", c.apps},
            {"SELECT count(*) FROM saps WHERE sap < 1 OR sap > 65534", 0},
        };
        ASSERT_EQ(0,
                  kiv_sim::with_store(root.dir(), kiv_sim::access::read, [&](kiv_sim::store &db) {
                      for (const counted &n : counts) {
                          kiv_sim::query q = db.sql(n.sql);
                          // EXPECT rather than ASSERT, because a fatal assertion returns without a
                          // value and this lambda returns an int.
                          EXPECT_TRUE(q.row());
                          EXPECT_EQ(n.expected, q.integer(0))
                              << n.sql << " on a device of " << c.size.saps_per_view << " SAPs";
                      }
                      return 0;
                  }));
        tool_run listing = run_tool("kshow", {"-N", "1", "-V", "0", "-p"});
        EXPECT_EQ(0, listing.status) << listing.err;
        const std::vector<std::string> lines = lines_of(listing.out);
        ASSERT_EQ(c.sup_saps, lines.size()) << "kshow lists every SAP";
        // Drops the one character before the number; stoul then stops at the first character that
        // is not a digit. The line count asserted above guarantees that there is a last line.
        const uint32_t last = static_cast<uint32_t>(std::stoul(lines.back().substr(1)));
        EXPECT_EQ(0, query_sap(last)) << "the last SAP listed, " << last << ", answers";
    }
}

TEST(StateFile, TheGeneratorTakesTheSizeOnItsCommandLine) {
    scratch_root scratch;
    const std::string dir = scratch.dir() + "/made";
    // Status 2 stands for a command line that is wrong, 1 for a folder that is refused, and 0 for
    // a device made. The counts 65535 and 4001 lie just one above their limits of 65534 and 4000.
    struct run_case {
        std::vector<std::string> args;
        int status;
        const char *err; // what standard error holds
    } cases[] = {
        {{}, 2, "no folder given"},
        {{dir, "--saps"}, 2, "--saps takes a count from 1 to 65534"},
        {{dir, "--saps", "0"}, 2, "--saps takes a count from 1 to 65534"},
        {{dir, "--saps", "65535"}, 2, "--saps takes a count"},
        {{dir, "--apps", "4001"}, 2, "--apps takes a count from 1 to 4000"},
        {{dir, "--saps", "-5"}, 2, "--saps takes a count"},
        {{dir, dir}, 2, "unexpected argument"},
        {{"/", "--saps", "10"}, 1, "refusing"},
        {{dir, "--saps", "25", "--apps", "7"}, 0, ""},
    };
    for (const run_case &c : cases) {
        tool_run r = run_program(KIV_DEVROOT_PROGRAM, c.args);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
    // Reads the device left by the last case, the only one that succeeds, so its 25 SAPs and 7
    // applications are expected here.
    ASSERT_EQ(0, kiv_sim::with_store(dir, kiv_sim::access::read, [&](kiv_sim::store &db) {
                  kiv_sim::query saps = db.sql("SELECT count(*) FROM saps WHERE view = 0");
                  kiv_sim::query apps = db.sql("SELECT count(*) FROM apps");
                  // Each query has to be stepped to its row before integer() can read the count.
                  EXPECT_TRUE(saps.row() && apps.row());
                  EXPECT_EQ(25, saps.integer(0));
                  EXPECT_EQ(7, apps.integer(0));
                  return 0;
              }));
}

TEST(StateFile, ProcessesMeetingANewRootAtOnceAllGetTheOneFreshDevice) {
    // Nothing makes the device beforehand, so four processes race to create it on first use. The
    // race is repeated on three new roots because one round may not make them collide.
    for (int round = 0; round < 3; ++round) {
        scratch_root root;
        EXPECT_TRUE(in_processes(4,
                                 [](int) {
                                     // The parent may hold a store left open by an earlier round
                                     // or test, and an SQLite connection must not be carried
                                     // across a fork.
                                     kiv_sim::close_store(); // each child opens the root for itself
                                     return query_sap(5);
                                 }))
            << "round " << round << ": a process found the new root damaged";
        // The parent asks last, to see that the device the children left behind is usable by a
        // process that took no part in the race.
        EXPECT_EQ(0, query_sap(5));
    }
}
