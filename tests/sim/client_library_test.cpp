// SPDX-License-Identifier: Apache-2.0
// The simulated client library: handles, SAP records, watermark parameters, timers,
// the registry in chunks, logical node numbers and the buffer switches, all served
// from the device state of the root.
#include "devroot/devroot.h"
#include "model/kping_server.h"
#include "model/sap_rows.h"
#include "model/settings.h"
#include "model/store.h"
#include "model/topology.h"
#include "platform/kiv_client.h"
#include "sim_test_support.h"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace kiv_test;

namespace {

// Queries one SAP; the errno on failure.
int query(uint32_t node, uint8_t vnode, uint32_t sap, std::vector<uint8_t> &record) {
    // A handle is bound for this one query and released before returning, so the loops over
    // hundreds of SAPs stay clear of the limit on open handles.
    int handle = kiv_bind(2, -1, nullptr, "sim-test-client");
    // The caller fills in SAP, node and vnode at offsets 0, 4 and 10 of a zeroed record of 228
    // bytes; the call writes its answer into the same record.
    record.assign(228, 0);
    put<uint32_t>(record, 0, sap);
    put<uint32_t>(record, 4, node);
    put<uint8_t>(record, 10, vnode);
    int rc = kiv_sap_info_get_for_sap(handle, reinterpret_cast<kiv_sap_info *>(record.data()));
    // errno is saved before kiv_unbind, which may overwrite it.
    int error = rc < 0 ? errno : 0;
    kiv_unbind(handle, 0);
    return error;
}

// Works as query does, but the watermark record has another layout: the vnode is at offset 8, and
// the 1157 bytes are a 57-byte head followed by 50 peak entries of 22 bytes (57 + 50 * 22).
int query_wm(uint32_t node, uint8_t vnode, uint32_t sap, std::vector<uint8_t> &record) {
    int handle = kiv_bind(2, -1, nullptr, "sim-test-client");
    record.assign(1157, 0);
    put<uint32_t>(record, 0, sap);
    put<uint32_t>(record, 4, node);
    put<uint8_t>(record, 8, vnode);
    int rc = kiv_sap_info_get_wm(handle, reinterpret_cast<kiv_sap_wm_info *>(record.data()));
    int error = rc < 0 ? errno : 0;
    kiv_unbind(handle, 0);
    return error;
}

// The defaulted comparison lets a test check the four parameters at once, so a setting that
// disturbs its neighbours shows up too.
struct wm_params {
    int32_t pct, bytes, interval, max_peaks;
    bool operator==(const wm_params &) const = default;
};

// The four values lie side by side from offset 41 and end at 57, where the peak entries begin. The
// offsets are not multiples of four, so they are read through get and not through an int pointer.
wm_params params_of(const std::vector<uint8_t> &wm) {
    return {get<int32_t>(wm.data(), 41), get<int32_t>(wm.data(), 45), get<int32_t>(wm.data(), 49),
            get<int32_t>(wm.data(), 53)};
}

} // namespace

// Separates the two kinds of refusal: EBADF for a handle that is not bound, EINVAL for a bind with
// a wrong kind or a null name. Null options are accepted.
TEST(ClientLibrary, HandlesAreGivenAndTakenBack) {
    scratch_root root;
    int first = kiv_bind(2, -1, nullptr, "a");
    int second = kiv_bind(4, -1, &kiv_sap_opt_default, "b");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(0, kiv_unbind(first, 0));
    EXPECT_EQ(-1, kiv_unbind(first, 0));
    EXPECT_EQ(EBADF, errno) << "a handle is taken back once";
    EXPECT_EQ(-1, kiv_unbind(-1, 0));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, kiv_bind(3, -1, nullptr, "kind 3"));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, kiv_bind(1, -1, nullptr, nullptr));
    EXPECT_EQ(EINVAL, errno);
    std::vector<uint8_t> record(228, 0);
    // The record asks for SAP 0, which a bound handle refuses with EINVAL. Getting EBADF therefore
    // shows that the handle is checked before the request.
    EXPECT_EQ(-1, kiv_sap_info_get_for_sap(first, reinterpret_cast<kiv_sap_info *>(record.data())));
    EXPECT_EQ(EBADF, errno) << "a released handle answers nothing";
    EXPECT_EQ(0, kiv_unbind(second, 0));
}

// The count is exact, so a handle that an earlier test in the same process left bound would make
// this one fail.
TEST(ClientLibrary, HandlesRunOutWithEmfile) {
    std::vector<int> handles;
    int handle;
    // The bound of 1000 ends the loop if binding never fails; handle is then not -1 and the next
    // check reports it.
    while ((handle = kiv_bind(1, -1, nullptr, "many")) >= 0 && handles.size() < 1000) {
        handles.push_back(handle);
    }
    EXPECT_EQ(-1, handle);
    EXPECT_EQ(EMFILE, errno);
    EXPECT_EQ(64u, handles.size());
    // The handles belong to the process, not to a root, so they must be given back or later tests
    // could not bind.
    for (int h : handles) {
        EXPECT_EQ(0, kiv_unbind(h, 0));
    }
}

TEST(ClientLibrary, SapQueriesNameNodeVnodeAndSap) {
    scratch_root root;
    // Both record types are asked the same question and must give the same error. On node 1, SAPs
    // 1 and 300 exist while 0 and 301 do not, and vnode 3 exists while 4 does not. Node 2 has SAP
    // 5 but not SAP 2, so a SAP number that is valid on one node may be refused on another.
    struct lookup {
        uint32_t node;
        uint8_t vnode;
        uint32_t sap;
        int error;
    } cases[] = {
        {1, 0, 27, 0},     {4, 0, 300, 0},      {0, 0, 1, 0},        {2, 0, 5, 0},
        {1, 3, 120, 0},    {1, 0, 301, EINVAL}, {1, 0, 0, EINVAL},   {2, 0, 2, EINVAL},
        {2, 1, 5, EINVAL}, {1, 4, 1, EINVAL},   {1, 255, 1, EINVAL}, {3, 0, 1, EINVAL},
    };
    for (const lookup &c : cases) {
        std::vector<uint8_t> record;
        EXPECT_EQ(c.error, query(c.node, c.vnode, c.sap, record))
            << "node " << c.node << " vnode " << int(c.vnode) << " sap " << c.sap;
        std::vector<uint8_t> wm;
        EXPECT_EQ(c.error, query_wm(c.node, c.vnode, c.sap, wm))
            << "wm: node " << c.node << " vnode " << int(c.vnode) << " sap " << c.sap;
    }
}

// Checks how the fields of a record relate to each other, not fixed traffic figures, for the 300
// SAPs that node 1 has by default.
TEST(ClientLibrary, SapRecordsAreConsistent) {
    scratch_root root;
    // These count the SAPs of each sort. The checks at the end need them to be nonzero, since
    // otherwise the conditional checks in the loop could pass without having run.
    int with_peaks = 0, without_peaks = 0, uncounted = 0;
    for (uint32_t sap = 1; sap <= 300; ++sap) {
        std::vector<uint8_t> r;
        ASSERT_EQ(0, query(1, 0, sap, r)) << sap;
        const std::string at = "sap " + std::to_string(sap);
        EXPECT_EQ(sap, get<uint32_t>(r.data(), 0)) << at;
        EXPECT_EQ(1u, get<uint32_t>(r.data(), 4)) << at << ": the caller's fields stay";
        const char *text = reinterpret_cast<const char *>(r.data() + 15);
        // The text starts at offset 15, and a length below 41 means that its closing NUL lies
        // within 41 bytes.
        EXPECT_LT(std::strlen(text), 41u) << at;
        EXPECT_GT(std::strlen(text), 0u) << at;
        const uint16_t kind = get<uint16_t>(r.data(), 8);
        const int64_t bytes_tx = get<int64_t>(r.data(), 168);
        // Checked in both directions: a SAP with bit 0x1000 must report -1, and a SAP without it
        // must report a real count.
        EXPECT_EQ((kind & 0x1000) != 0, bytes_tx == -1) << at << ": fast SAPs keep no byte counts";
        uncounted += bytes_tx == -1;
        // A -1 in the first queue's peak stands for the whole SAP: none of its queues has peak
        // data.
        const bool peaks = get<int32_t>(r.data(), 104) != -1;
        (peaks ? with_peaks : without_peaks)++;
        // The record holds four arrays of five 32-bit values: lengths from 60, sizes from 80, peak
        // lengths from 104 and peak sizes from 124. For q = 2 the offsets are 68, 88, 112 and 132.
        for (int q = 0; q < 5; ++q) {
            const int32_t len = get<int32_t>(r.data(), 60 + 4 * q);
            const int32_t size = get<int32_t>(r.data(), 80 + 4 * q);
            EXPECT_GE(len, 0) << at;
            EXPECT_EQ(len == 0, size == 0) << at << " queue " << q;
            if (peaks) {
                EXPECT_GE(get<int32_t>(r.data(), 104 + 4 * q), len) << at << " queue " << q;
                EXPECT_GE(get<int32_t>(r.data(), 124 + 4 * q), size) << at << " queue " << q;
                // Compared as unsigned values. This has to stay inside the peaks branch, because
                // the marker -1 would turn into the largest unsigned number and fail the check.
                EXPECT_GE(get<uint32_t>(r.data(), 184),
                          static_cast<uint32_t>(get<int32_t>(r.data(), 104 + 4 * q)))
                    << at << ": the largest queue size ever reached";
            }
        }
        std::vector<uint8_t> wm;
        ASSERT_EQ(0, query_wm(1, 0, sap, wm));
        const wm_params p = params_of(wm);
        EXPECT_EQ((wm_params{80, 838860, 60, 5}), p) << at;
        int recorded = 0;
        for (int i = 0; i < 50; ++i) {
            // Entry 0 starts at 57, entry 1 at 79 and entry 49 at 1135, which ends exactly at the
            // record's 1157 bytes.
            const size_t entry = 57 + 22 * static_cast<size_t>(i);
            // A zero in the first eight bytes marks an unused entry. The loop goes on after one,
            // so it does not rely on the used entries coming first.
            if (get<int64_t>(wm.data(), entry) == 0) {
                continue;
            }
            ++recorded;
            EXPECT_GT(get<uint32_t>(wm.data(), entry + 16), static_cast<uint32_t>(p.bytes))
                << at << ": a peak lies above the threshold";
            // Queues are numbered from 1 to 5 in a peak entry, while the arrays in the SAP record
            // are indexed from 0.
            const uint16_t queue = get<uint16_t>(wm.data(), entry + 20);
            EXPECT_TRUE(queue >= 1 && queue <= 5) << at;
        }
        // The record has room for 50 entries, but a SAP keeps no more than its own maximum, 5 by
        // default.
        EXPECT_LE(recorded, p.max_peaks) << at;
        if (!peaks) {
            EXPECT_EQ(0, recorded) << at;
        }
    }
    EXPECT_GT(with_peaks, 200) << "most SAPs carry peak data";
    EXPECT_GT(without_peaks, 0) << "some carry none";
    EXPECT_GT(uncounted, 0) << "some keep no byte counters";
}

TEST(ClientLibrary, WatermarkParametersChangeWhatIsGivenAndRefuseTheRest) {
    scratch_root root;
    // The steps run in order on one SAP, so each expected result includes what earlier steps left.
    // A -1 leaves a value as it is, and a refused step changes nothing. The byte threshold follows
    // the percentage as 1048576 * pct / 100 rounded down: 80 gives 838860 and 90 gives 943718.
    // Fifty peaks are accepted and 51 refused, in line with the 50 entries of the record.
    struct setting {
        int32_t pct, interval, peaks;
        int error;
        wm_params after;
    } steps[] = {
        {90, -1, -1, 0, {90, 943718, 60, 5}},     {-1, 30, 7, 0, {90, 943718, 30, 7}},
        {0, -1, -1, EINVAL, {90, 943718, 30, 7}}, {101, -1, -1, EINVAL, {90, 943718, 30, 7}},
        {-1, 0, -1, EINVAL, {90, 943718, 30, 7}}, {-1, -1, 51, EINVAL, {90, 943718, 30, 7}},
        {-1, -1, 50, 0, {90, 943718, 30, 50}},    {80, 60, 5, 0, {80, 838860, 60, 5}},
    };
    for (const setting &s : steps) {
        // Cleared so that an EINVAL left by the previous refused step cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(s.error == 0 ? 0 : -1, kiv_sap_info_set_wm(1, 0, 27, s.pct, s.interval, s.peaks));
        EXPECT_EQ(s.error, s.error == 0 ? 0 : errno);
        std::vector<uint8_t> wm;
        ASSERT_EQ(0, query_wm(1, 0, 27, wm));
        EXPECT_EQ(s.after, params_of(wm)) << s.pct << " " << s.interval << " " << s.peaks;
    }
    EXPECT_EQ(-1, kiv_sap_info_set_wm(1, 0, 301, 90, -1, -1));
    EXPECT_EQ(EINVAL, errno) << "a SAP that is not bound";
    EXPECT_EQ(-1, kiv_sap_info_set_wm(1, 9, 1, 90, -1, -1));
    EXPECT_EQ(EINVAL, errno) << "a vnode that does not exist";
    // Written through node 0 and read back through node 1, which shows that both name the same
    // table.
    EXPECT_EQ(0, kiv_sap_info_set_wm(0, 0, 28, 70, -1, -1)) << "node 0 is this node";
    std::vector<uint8_t> wm;
    ASSERT_EQ(0, query_wm(1, 0, 28, wm));
    EXPECT_EQ(70, params_of(wm).pct);
}

TEST(ClientLibrary, WatermarkParametersWithoutASapAreTheDevicesDefaults) {
    scratch_root root;
    // SAP 0xffffffff asks for the defaults. The SAP is then not looked up, but node and vnode are
    // still checked: vnode 9 and node 3 are refused.
    struct ask {
        uint32_t node;
        uint8_t vnode;
        int error;
    } cases[] = {
        {1, 0, 0}, {0, 0, 0}, {4, 0, 0}, {2, 0, 0}, {1, 3, 0}, {1, 9, EINVAL}, {3, 0, EINVAL},
    };
    // Done before the queries so that an answer taken from a SAP's own settings would differ from
    // the defaults.
    ASSERT_EQ(0, kiv_sap_info_set_wm(1, 0, 27, 90, 30, 7)) << "a SAP's own change";
    for (const ask &c : cases) {
        std::vector<uint8_t> wm;
        EXPECT_EQ(c.error, query_wm(c.node, c.vnode, 0xffffffffu, wm))
            << "node " << c.node << " vnode " << int(c.vnode);
        if (c.error == 0) {
            EXPECT_EQ((wm_params{80, 838860, 60, 5}), params_of(wm))
                << "node " << c.node << " vnode " << int(c.vnode) << ": not SAP 27's";
            // Offset 57 is the start of the first peak entry, and zero there means that it is
            // unused.
            EXPECT_EQ(0, get<int64_t>(wm.data(), 57)) << "no peaks without a SAP";
        }
    }
}

namespace {

constexpr int writer_processes = 8;
// Must stay even. With 1001, process 0 would end on SAP 501, which is also the first SAP of
// process 1, and two processes would then change the same one.
constexpr uint32_t changes_per_process = 1000;
// The kping server of sup-2, a node whose SAPs this device keeps no table of: its
// entries are the server's alone (a SAP bound on a view also rewrites the tree).
constexpr uint32_t server_node = 0x201;

// What change `i` of process `child` sets: half of them a SAP's watermark parameters,
// half of them a kping server entry, each SAP changed by one process only.
uint32_t changed_sap(int child, uint32_t i) {
    return static_cast<uint32_t>(child) * (changes_per_process / 2) + i / 2 + 1;
}
// Stays within the accepted 1 to 100: SAP 99 gives 100 and SAP 100 gives 1.
int32_t threshold_of(uint32_t sap) {
    return static_cast<int32_t>(1 + sap % 100);
}
// Is never 0, which would be refused. Thresholds repeat after 100 SAPs, but for SAPs 1 to 4000 the
// intervals differ, so settings stored under the wrong SAP are noticed.
int32_t interval_of(uint32_t sap) {
    return static_cast<int32_t>(1 + sap % 86400);
}

// Even changes go through the client library and odd ones straight to the kping server, so both
// ways of writing to the store compete within each process as well as between processes.
int one_change(int child, uint32_t i) {
    const uint32_t sap = changed_sap(child, i);
    if (i % 2 == 0) {
        return kiv_sap_info_set_wm(1, 0, sap, threshold_of(sap), interval_of(sap), -1);
    }
    kping_server_req req{};
    req.action = KPING_ACTION_BIND;
    req.body.bind.sap = sap;
    req.body.bind.opt = kiv_sap_opt_default;
    req.body.bind.opt.uuid = sap * 7; // marks the entry as this change's
    std::vector<kiv_sim::reply_bytes> replies;
    // Success takes a delivered request, exactly one reply and a first reply byte of 0. The order
    // matters: the number of replies is checked before the first one is read.
    if (!kiv_sim::kping_server_deliver(kiv_sim::device_root(), server_node, 63, 1810, &req,
                                       sizeof req, replies) ||
        replies.size() != 1 || replies[0][0] != 0) {
        return -1;
    }
    return 0;
}

} // namespace

TEST(ClientLibrary, ProcessesChangingOneRootAtOnceLoseNothing) {
    scratch_root root;
    std::string error;
    // The root is made with 4000, as many SAPs as the writers change; a default root refuses SAP
    // 301. It has to exist before the processes start, as they would otherwise make a default one.
    ASSERT_TRUE(kiv_sim::make_device_root(root.dir(), {4000, 0}, error)) << error;
    const bool ok = in_processes(writer_processes, [](int child) {
        for (uint32_t i = 0; i < changes_per_process; ++i) {
            if (one_change(child, i) != 0) {
                // Reported through stderr and the exit value, because a test failure recorded in a
                // child process does not reach the parent.
                std::fprintf(stderr, "process %d, change %u: errno %d\n", child, i, errno);
                return 1;
            }
        }
        return 0;
    });
    ASSERT_TRUE(ok);

    const uint32_t saps = writer_processes * changes_per_process / 2;
    int lost = 0;
    for (uint32_t sap = 1; sap <= saps; ++sap) {
        std::vector<uint8_t> wm;
        ASSERT_EQ(0, query_wm(1, 0, sap, wm)) << sap;
        const wm_params p = params_of(wm);
        // Each SAP was set once, so both values must be there; a write that undid another
        // process's change would leave old values behind.
        if (p.pct != threshold_of(sap) || p.interval != interval_of(sap)) {
            ++lost;
            ADD_FAILURE() << "sap " << sap << ": pct " << p.pct << " interval " << p.interval;
        }
    }
    std::set<int64_t> handles;
    ASSERT_EQ(0, kiv_sim::with_store(root.dir(), kiv_sim::access::read, [&](kiv_sim::store &db) {
                  kiv_sim::query q =
                      db.sql("SELECT sap, uuid, q_hdl FROM kping_saps WHERE node = ?1");
                  q.bind(1, server_node);
                  // Counts SAPs and not rows, so a second row for one SAP cannot hide the loss of
                  // another.
                  std::set<int64_t> bound;
                  while (q.row()) {
                      EXPECT_EQ(q.integer(0) * 7, q.integer(1)) << "entry of sap " << q.integer(0);
                      bound.insert(q.integer(0));
                      handles.insert(q.integer(2));
                  }
                  lost += static_cast<int>(saps - bound.size());
                  return 0;
              }));
    // A queue handle given out twice would appear once in the set and bring its size below 4000.
    EXPECT_EQ(saps, handles.size()) << "every bind got a queue handle of its own";
    EXPECT_EQ(0, lost);
}

TEST(ClientLibrary, ProcessesMeetingAFreshRootMakeOneDevice) {
    scratch_root root; // no device state yet: the first call makes it
    const bool ok = in_processes(writer_processes, [](int child) {
        const uint32_t sap = 1 + static_cast<uint32_t>(child);
        // The values 50 to 57 all differ from the default of 80. If a late process made the device
        // again, SAPs set before that would read 80 in the loop below.
        if (kiv_sap_info_set_wm(1, 0, sap, 50 + child, -1, -1) != 0) {
            std::fprintf(stderr, "process %d: errno %d\n", child, errno);
            return 1;
        }
        return 0;
    });
    ASSERT_TRUE(ok);
    for (int child = 0; child < writer_processes; ++child) {
        std::vector<uint8_t> wm;
        ASSERT_EQ(0, query_wm(1, 0, 1 + static_cast<uint32_t>(child), wm));
        EXPECT_EQ(50 + child, params_of(wm).pct) << "no process made the device over again";
    }
}

// A first argument of 0 reads the record and 1 sets it; other values such as 2 are refused.
TEST(ClientLibrary, TimerDefaultsAreReadSetAndRestored) {
    scratch_root root;
    // Starts at -1 so that the values checked next must have come from the call.
    kiv_timer_rec rec{0, -1, -1};
    ASSERT_EQ(0, kiv_timer_info(0, &rec));
    EXPECT_EQ(30, rec.default_timeout_s);
    EXPECT_EQ(600, rec.max_timer);
    // Steps build on each other. A -1 keeps a value, and a timeout must be above 0 and within the
    // maximum: 1000 is refused while the maximum is 900. A flag of 1 first restores 30 and 600 and
    // then applies what is given, so {1, 10, -1} ends at 10 and 600.
    struct step {
        kiv_timer_rec set;
        int rc;
        int32_t timeout, max;
    } steps[] = {
        {{0, 45, -1}, 0, 45, 600}, {{0, -1, 900}, 0, 45, 900}, {{0, 1000, -1}, -1, 45, 900},
        {{0, 0, -1}, -1, 45, 900}, {{0, -5, -1}, -1, 45, 900}, {{1, -1, -1}, 0, 30, 600},
        {{1, 10, -1}, 0, 10, 600},
    };
    for (const step &s : steps) {
        // A copy is passed because the call takes a pointer that it may write through, and the
        // messages below still need the original values.
        kiv_timer_rec set = s.set;
        EXPECT_EQ(s.rc, kiv_timer_info(1, &set)) << s.set.flag << " " << s.set.default_timeout_s;
        kiv_timer_rec now{0, -1, -1};
        ASSERT_EQ(0, kiv_timer_info(0, &now));
        EXPECT_EQ(s.timeout, now.default_timeout_s) << s.set.flag << " " << s.set.default_timeout_s;
        EXPECT_EQ(s.max, now.max_timer) << s.set.flag << " " << s.set.default_timeout_s;
    }
    EXPECT_EQ(-1, kiv_timer_info(2, &rec));
    EXPECT_EQ(EINVAL, errno);
}

namespace {

// Every chunk of the registry for a logical node and kind, as the CLI asks for them.
std::vector<std::string> registry_chunks(uint32_t lnode, uint32_t kind, int &rc, int &error) {
    std::vector<char> buf(65536, '\0');
    std::vector<uint8_t> req(sizeof(kiv_app_registry_req), 0);
    put<uint32_t>(req, 0, lnode);
    put<uint32_t>(req, 17, kind);
    char *pointer = buf.data();
    // Copied bytewise because offset 21 is not aligned for a pointer. The buffer size follows it
    // and then the count of what remains, so both offsets depend on the size of a pointer.
    std::memcpy(req.data() + 21, &pointer, sizeof pointer);
    put<uint32_t>(req, 21 + sizeof pointer, 65536);
    std::vector<std::string> chunks;
    // The same request goes back in for each chunk, with nothing reset in between. The loop ends
    // on an error, when nothing remains, or after 100 chunks, so a count that never reaches 0
    // cannot hang the test.
    do {
        rc = kiv_get_app_registry(reinterpret_cast<kiv_app_registry_req *>(req.data()));
        error = errno;
        if (rc < 0) {
            break;
        }
        // The text is copied out up to its NUL before the next call reuses the buffer.
        chunks.emplace_back(buf.data());
    } while (get<int32_t>(req.data(), 25 + sizeof pointer) > 0 && chunks.size() < 100);
    return chunks;
}

} // namespace

TEST(ClientLibrary, TheRegistryComesInChunksOfWholeLines) {
    scratch_root root;
    int rc = 0, error = 0;
    const uint32_t sup = kiv_ext_lnode_vnode_to_lnode(1, 0);
    std::vector<std::string> all = registry_chunks(sup, 0, rc, error);
    ASSERT_EQ(0, rc);
    ASSERT_GE(all.size(), 2u) << "more than one buffer's worth";
    std::set<std::string> opcodes;
    size_t lines = 0;
    for (const std::string &chunk : all) {
        // Staying below the buffer size leaves room for the closing NUL, which registry_chunks
        // relies on.
        EXPECT_LT(chunk.size(), 65536u);
        ASSERT_FALSE(chunk.empty());
        EXPECT_EQ('\n', chunk.back()) << "a chunk ends with a whole line";
        for (const std::string &line : lines_of(chunk)) {
            ++lines;
            // The key is the text before the first space, which for the header is "opcode".
            // Headers are counted as lines too, so a header repeated in a later chunk would make
            // the two totals differ.
            opcodes.insert(line.substr(0, line.find(' ')));
        }
    }
    EXPECT_EQ(lines, opcodes.size()) << "no line twice";
    EXPECT_TRUE(all.front().rfind("opcode ", 0) == 0) << "the first chunk starts with a header";
    // The columns as the device prints them: left-aligned, padded to their widths.
    const std::string start =
        "opcode  class    app  sap   application       opcode name\n"
        "4096    unicast  1    1     svc-supervisor    SVC_SUPERVISOR_GET_ENTRY\n"
        "4097    unicast  1    1     svc-supervisor    SVC_SUPERVISOR_SET_ENTRY\n";
    EXPECT_EQ(all.front().substr(0, start.size()), start);

    std::vector<std::string> notify = registry_chunks(sup, 16, rc, error);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(1u, notify.size());
    for (const std::string &line : lines_of(notify.front())) {
        // The header has to be skipped, since it does not contain the word that is looked for.
        if (line.rfind("opcode", 0) != 0) {
            EXPECT_NE(std::string::npos, line.find(" notify ")) << line;
        }
    }
    std::vector<std::string> lc = registry_chunks(kiv_ext_lnode_vnode_to_lnode(2, 0), 0, rc, error);
    ASSERT_EQ(0, rc);
    EXPECT_LT(lines_of(lc.front()).size(), lines) << "a line card runs fewer applications";

    for (uint32_t bad_lnode : {0u, kiv_ext_lnode_vnode_to_lnode(1, 9)}) {
        std::vector<std::string> none = registry_chunks(bad_lnode, 0, rc, error);
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(EINVAL, error);
        EXPECT_TRUE(none.empty()) << "and more stays 0, so the caller stops";
    }
    registry_chunks(sup, 3, rc, error);
    EXPECT_EQ(EINVAL, error) << "kind 3";
}

TEST(ClientLibrary, LogicalNodesAndTheLocalNode) {
    scratch_root root;
    // The vnode goes into the bits from 16 up, so vnode 2 turns 0x101 into 0x20101. Nodes 1 and 4
    // give the same number, and 0 is the answer for what cannot be converted, such as node 0 or
    // vnode 16.
    EXPECT_EQ(0x101u, kiv_ext_lnode_vnode_to_lnode(1, 0));
    EXPECT_EQ(0x20101u, kiv_ext_lnode_vnode_to_lnode(1, 2));
    EXPECT_EQ(0x302u, kiv_ext_lnode_vnode_to_lnode(2, 0));
    EXPECT_EQ(0x101u, kiv_ext_lnode_vnode_to_lnode(4, 0));
    EXPECT_EQ(0u, kiv_ext_lnode_vnode_to_lnode(0, 0));
    EXPECT_EQ(0u, kiv_ext_lnode_vnode_to_lnode(1, 16));
    int handle = kiv_bind(2, -1, nullptr, "sim-test-client");
    // Compares the two low bits alone: they are 1 in the supervisor's 0x101 and 2 in the line
    // card's 0x302.
    EXPECT_EQ(1u, kiv_my_addr_get(handle) & 3) << "a supervisor";
    EXPECT_EQ(1, kiv_get_q_vdc(handle));
    kiv_unbind(handle, 0);
    EXPECT_EQ(-1, kiv_get_q_vdc(handle));
    EXPECT_EQ(EBADF, errno);
}

TEST(ClientLibrary, BufferSwitchesTakeOnlyTheirValues) {
    scratch_root root;
    EXPECT_EQ(0, kiv_buffer_leak_detection_enable(1));
    EXPECT_EQ(0, kiv_buffer_leak_detection_enable(0));
    EXPECT_EQ(-1, kiv_buffer_leak_detection_enable(2));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, kiv_buffer_limit_detection_enable(1));
    EXPECT_EQ(0, kiv_buffer_policy_set(1));
    EXPECT_EQ(-1, kiv_buffer_policy_set(-1));
    int handle = kiv_bind(4, -1, nullptr, "sim-test-client");
    EXPECT_EQ(0, kiv_buffer_leak_age_threshold_change(handle, 120, -1));
    EXPECT_EQ(0, kiv_buffer_leak_age_threshold_change(handle, 120, 5000));
    EXPECT_EQ(-1, kiv_buffer_leak_age_threshold_change(handle, 0, -1));
    EXPECT_EQ(EINVAL, errno);
    kiv_unbind(handle, 0);
    EXPECT_EQ(-1, kiv_buffer_leak_age_threshold_change(handle, 120, -1));
    EXPECT_EQ(EBADF, errno);
    // Read back from the store to show that the accepted values arrived there and that the refused
    // ones, policy -1 and age 0, did not replace them.
    int64_t leak_age = 0, policy = 0;
    ASSERT_EQ(0, kiv_sim::with_store(root.dir(), kiv_sim::access::read, [&](kiv_sim::store &db) {
                  leak_age = kiv_sim::read_setting(db, kiv_sim::setting_key::leak_age_s);
                  policy = kiv_sim::read_setting(db, kiv_sim::setting_key::policy);
                  return 0;
              }));
    EXPECT_EQ(120, leak_age);
    EXPECT_EQ(1, policy);
}
