// SPDX-License-Identifier: Apache-2.0
// The simulated client library libkiv. Handles and messages belong to the process;
// everything that the service itself keeps (SAPs, watermarks, timers, buffer switches,
// the kping servers' tables, the shared pool) lives in the device state of the root
// that KIV_SYSROOT names, shared by every process that uses that root.
//
// Nothing here runs when the library is loaded; every exported function catches what
// the state layer may throw and reports it through errno.
#include "model/app_rows.h"
#include "model/clock.h"
#include "model/kping_server.h"
#include "model/pool.h"
#include "model/sap_rows.h"
#include "model/settings.h"
#include "model/store.h"
#include "model/traffic.h"
#include "model/tree_files.h"
#include "platform/kiv_client.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Gives a process its handles, carries its messages and answers its questions about the device.
// kiv_send has a request answered on the spot and queues the replies in the sender's slot;
// kiv_recv moves one from the inbox to the held payloads, kiv_payload_get lends out its bytes, and
// kiv_drop or kiv_unbind frees them. Slots and counters share one lock, and the pool mapping has
// its own. Calls about the device check their arguments and then work on its state in a
// transaction, mostly through on_state, which turns an error into errno and -1.
#define KIV_SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int handle_slots = 64;
// Handles start at 1, so slot 0 is handle 1 and slot 63 is handle 64; 0 is never a handle.
constexpr int first_handle = 1;
constexpr uint32_t msg_sent_magic = 0x4B53454E;     // "KSEN"
constexpr uint32_t msg_received_magic = 0x4B524356; // "KRCV"
constexpr size_t bind_name_size = 32;

// What a kiv_msg holds for this library.
struct msg_record {
    // Tells a sent message, a received one and anything else apart. A message that kiv_drop has
    // zeroed has magic 0, which matches neither constant, so later calls treat it as no message.
    uint32_t magic;
    int32_t handle;
    uint32_t id;
    uint32_t rr_token;
    uint32_t len;
};
// write_record copies a whole record over the start of the caller's kiv_msg, so a record that
// outgrew it would write past its end.
static_assert(sizeof(msg_record) <= sizeof(kiv_msg));

// A reply that kiv_send has produced and kiv_recv has not yet fetched. The token is that of the
// request it answers.
struct queued_reply {
    uint32_t rr_token;
    std::vector<uint8_t> payload;
};

struct handle_slot {
    bool used = false;
    int kind = 0;
    int sap = -1;
    char name[bind_name_size] = {};
    kiv_sap_opt opt{};
    std::vector<queued_reply> inbox;
    // Keyed by message id. The nodes of a map stay put when others are added or erased, so a
    // pointer from kiv_payload_get stays good while other messages come and go.
    std::map<uint32_t, std::vector<uint8_t>> held; // received, not yet dropped
};

struct client_state {
    std::mutex lock;
    handle_slot slots[handle_slots];
    // One counter serves all handles, so two requests on different handles get different tokens
    // too. It starts at 1 because kiv_rr_token_get answers 0 for something that is not a message.
    uint32_t next_rr_token = 1;
    uint32_t next_msg_id = 1;
};

// Built at the first call instead of at load time. The language makes that first construction
// happen once even when several threads arrive together.
client_state &client() {
    static client_state state;
    return state;
}

// The caller must hold state.lock and may use the pointer only while it does, since kiv_unbind can
// empty the slot as soon as the lock is free. Handle 0 gives index -1 and handle 65 gives index
// 64; both are refused.
handle_slot *slot_of(client_state &state, int handle) {
    int index = handle - first_handle;
    if (index < 0 || index >= handle_slots || !state.slots[index].used) {
        return nullptr;
    }
    return &state.slots[index];
}

int fail(int error) {
    errno = error;
    return -1;
}

// Takes the client lock itself, so it must not be called with that lock held: the mutex is not
// recursive. The answer can be out of date once it returns, which is why kiv_send looks the slot
// up again later.
bool valid_handle(int handle) {
    client_state &state = client();
    std::lock_guard<std::mutex> guard(state.lock);
    return slot_of(state, handle) != nullptr;
}

// A null message gives an all-zero record, so callers need just the magic test to turn it down.
// The copy avoids reading the caller's opaque bytes through a foreign type.
msg_record read_record(const kiv_msg *msg) {
    msg_record record{};
    if (msg != nullptr) {
        std::memcpy(&record, msg, sizeof record);
    }
    return record;
}

// Clears the whole message first, so bytes after the record do not keep what the caller's memory
// held before.
void write_record(kiv_msg *msg, const msg_record &record) {
    std::memset(msg, 0, sizeof *msg);
    std::memcpy(msg, &record, sizeof record);
}

// Runs fn in one transaction on the device state of the current root; fn returns 0 or
// an errno value. -1 with errno set on failure, else 0.
int on_state(kiv_sim::access mode, const std::function<int(kiv_sim::store &)> &fn) {
    // fn reports with an errno value as its result, not by setting errno; the translation to errno
    // and -1 happens here, after the transaction is over.
    const int error = kiv_sim::with_store(kiv_sim::device_root(), mode, fn);
    return error == 0 ? 0 : fail(error);
}

// Reads the record of the SAP that node, vnode and sap name; EINVAL when the SAP is not
// bound there.
int read_sap_of(uint32_t node, uint32_t vnode, uint32_t sap, kiv_sim::sap_record &record) {
    const kiv_sim::tree_view *view = kiv_sim::find_view(node, vnode);
    if (view == nullptr) {
        return fail(EINVAL);
    }
    return on_state(kiv_sim::access::read, [&](kiv_sim::store &db) {
        // ENOENT from the state becomes EINVAL, so an unbound SAP and an unknown node look the
        // same to the client. Other errors pass through unchanged.
        const int error = kiv_sim::read_live_sap(db, *view, sap, record);
        return error == ENOENT ? EINVAL : error;
    });
}

// Cuts a 64-bit state value to the width of the client's field, with no range check. For an
// unsigned type it is taken modulo the range: 4294967297 becomes 1 as uint32_t.
template <typename T> T narrow(int64_t value) {
    return static_cast<T>(value);
}

void fill_sap_info(kiv_sap_info *info, const kiv_sim::sap_record &r) {
    // The struct is both question and answer: the node, vnode and SAP asked about are saved before
    // the memset wipes them, then put back.
    const uint32_t sap = info->sap, node = info->node;
    const uint8_t vnode = info->vnode;
    std::memset(info, 0, sizeof *info);
    info->sap = sap;
    info->node = node;
    info->vnode = vnode;
    info->kind_flags = r.kind;
    info->pid = r.pid;
    std::snprintf(info->description, sizeof info->description, "%s", r.desc.c_str());
    info->uuid = r.uuid;
    for (size_t i = 0; i < KIV_QUEUE_COUNT; ++i) {
        info->q_len[i] = narrow<int32_t>(r.q_len[i]);
        info->q_bytes[i] = narrow<int32_t>(r.q_bytes[i]);
        info->peak_len[i] = narrow<int32_t>(r.peak_len[i]);
        info->peak_bytes[i] = narrow<int32_t>(r.peak_bytes[i]);
    }
    // Must come after the copy loop, which would otherwise overwrite the mark. -1 in the first
    // entry tells the client that there are no peaks, as opposed to peaks of zero.
    if (!r.has_peaks) {
        info->peak_len[0] = -1;
    }
    info->soft_limit_bytes_pct = r.soft_pct;
    info->soft_limit_len = r.soft_len;
    info->hard_limit_fast = r.hard_fast;
    info->opc_sent_to_self = r.opc_self;
    info->response_awaited = r.response;
    info->bytes_tx = r.bytes_tx;
    info->msgs_tx = r.msgs_tx;
    info->max_q_size = narrow<uint32_t>(r.max_q);
    info->rebind_count = r.rebind;
    info->msgs_rx = r.msgs_rx;
    info->bytes_rx = r.bytes_rx;
    info->bufs_in_transit = narrow<uint32_t>(r.in_transit);
    info->bytes_in_transit = narrow<uint32_t>(r.bytes_in_transit);
}

// The watermark parameters part of a record.
void fill_wm_parameters(kiv_sap_wm_info *wm, int32_t pct, int32_t capacity, int32_t interval,
                        int32_t max_peaks) {
    wm->threshold_pct = pct;
    // Multiplies in 64 bits, because the product can pass the 32-bit range before the division
    // brings it back: a capacity of 100000000 at 80 percent gives 8000000000, then 80000000. The
    // division drops any fraction.
    wm->threshold_bytes = static_cast<int32_t>(int64_t{capacity} * pct / 100);
    wm->interval_s = interval;
    wm->max_peak_count = max_peaks;
}

void fill_wm_info(kiv_sap_wm_info *wm, const kiv_sim::sap_record &r) {
    wm->recv_q_time.sec = r.recv_sec;
    wm->recv_q_time.usec = r.recv_usec;
    wm->sync_q_time.sec = r.sync_sec;
    wm->sync_q_time.usec = r.sync_usec;
    fill_wm_parameters(wm, r.wm_pct, r.wm_capacity, r.wm_interval, r.wm_max_peaks);
    // Takes the smallest of the peaks stored, the slots in the client's struct and the configured
    // maximum. With 7 stored and a maximum of 5, at most 5 are copied. A negative maximum is
    // raised to 0 before the cast, as it would otherwise become a huge unsigned number and lift
    // the limit.
    const size_t count = std::min<size_t>(
        {r.peaks.size(), KIV_WM_PEAK_SLOTS, static_cast<size_t>(std::max(0, r.wm_max_peaks))});
    for (size_t i = 0; i < count; ++i) {
        kiv_wm_peak peak{};
        peak.time.sec = r.peaks[i].sec;
        peak.time.usec = r.peaks[i].usec;
        peak.total_bytes = narrow<uint32_t>(r.peaks[i].total_bytes);
        peak.queue = r.peaks[i].queue;
        std::memcpy(&wm->peaks[i], &peak, sizeof peak);
    }
}

// The device's watermark defaults, the answer for SAP -1 (no SAP given).
int fill_wm_defaults(kiv_sap_wm_info *wm) {
    return on_state(kiv_sim::access::read, [&](kiv_sim::store &db) {
        using kiv_sim::setting_key;
        fill_wm_parameters(wm, narrow<int32_t>(kiv_sim::read_setting(db, setting_key::wm_pct)),
                           narrow<int32_t>(kiv_sim::read_setting(db, setting_key::wm_capacity)),
                           narrow<int32_t>(kiv_sim::read_setting(db, setting_key::wm_interval)),
                           narrow<int32_t>(kiv_sim::read_setting(db, setting_key::wm_max_peaks)));
        return 0;
    });
}

// A watermark parameter as given: -1 keeps the current value.
bool wm_parameter_ok(int32_t value, int32_t low, int32_t high) {
    // The ranges passed in start at 0 or 1, so -1 cannot be mistaken for a real value. With limits
    // 1 to 100, the values -1, 1 and 100 pass, while 0 and 101 fail. The timer call uses the same
    // test.
    return value == -1 || (value >= low && value <= high);
}

// One line of the registry text as "%-7u %-8s %-4u %-5u %-17s %s\n" prints it into
// `size` bytes: fields padded on the right, the whole cut to size - 1 bytes and ended by
// a NUL. Written field by field: the registry is listed a line at a time, and a format
// parsed at every line was most of the cost of a chunk.
class registry_line {
  public:
    // Holds back one byte for the NUL that finish() writes. size must be at least 1, or room_
    // would wrap around to a huge value.
    registry_line(char *out, size_t size) : out_(out), room_(size - 1) {}

    // Pads but does not cut: "abc" in a width of 4 gets one space, while a text longer than the
    // width is written whole and pushes the later columns to the right.
    registry_line &field(std::string_view text, size_t width) {
        put(text);
        for (size_t n = text.size(); n < width; ++n) {
            put(" ");
        }
        return *this;
    }
    registry_line &field(uint32_t value, size_t width) {
        // A uint32_t has at most 10 decimal digits, so the conversion cannot run out of space and
        // its error code needs no look.
        char digits[16];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
        return field(std::string_view(digits, static_cast<size_t>(end - digits)), width);
    }
    registry_line &put(std::string_view text) {
        // length_ never exceeds room_, so the subtraction cannot wrap. Once the line is full n is
        // 0, and further text is dropped without harm to what stands there.
        const size_t n = std::min(text.size(), room_ - length_);
        std::memcpy(out_ + length_, text.data(), n);
        length_ += n;
        return *this;
    }
    // The line, NUL-ended; its length.
    size_t finish() {
        // At most index room_, the byte kept back by the constructor. The NUL is not counted in
        // the length, so lines can be joined by copying just that many bytes.
        out_[length_] = '\0';
        return length_;
    }

  private:
    char *out_;
    size_t room_;
    size_t length_ = 0;
};

// The registry text of a logical node and kind, one line per opcode, from the line at
// registry place `cursor` on (0: the start, with the header), as many whole lines as fit
// in `room` bytes. `next` becomes the place of the first line left out, or 0.
int registry_lines(kiv_sim::store &db, const kiv_sim::tree_view &view, uint32_t kind,
                   int64_t cursor, char *buf, size_t room, int64_t &next) {
    size_t used = 0;
    // The header belongs to the first chunk alone, so a client that joins the chunks gets it once.
    // It is copied without a look at room, which relies on the 256-byte minimum in
    // kiv_get_app_registry; the header takes 58 bytes.
    if (cursor == 0) {
        char head[128];
        used = static_cast<size_t>(
            std::max(0, std::snprintf(head, sizeof head, "%-7s %-8s %-4s %-5s %-17s %s\n", "opcode",
                                      "class", "app", "sap", "application", "opcode name")));
        std::memcpy(buf, head, used);
    }
    // Ordering by seq is what makes the cursor work: a chunk resumes at the first row not yet
    // given. Kind 0 switches the class filter off, and the CASE picks the applications that exist
    // on this type of node.
    kiv_sim::query q =
        db.sql("SELECT o.seq, o.opcode, o.cls, a.id, a.sap, a.name, o.name FROM opcodes o "
               "JOIN apps a ON a.id = o.app WHERE o.seq >= ?1 AND (?2 = 0 OR o.cls = ?2) AND "
               "(CASE WHEN ?3 THEN a.on_lc ELSE a.on_sup END) ORDER BY o.seq");
    q.bind(1, cursor).bind(2, kind).bind(3, view.kind == kiv_sim::node_lc ? 1 : 0);
    next = 0;
    while (q.row()) {
        char line[160];
        const size_t length =
            registry_line(line, sizeof line)
                .field(narrow<uint32_t>(q.integer(1)), 7)
                .put(" ")
                .field(kiv_sim::opcode_class_name(narrow<uint32_t>(q.integer(2))), 8)
                .put(" ")
                .field(narrow<uint32_t>(q.integer(3)), 4)
                .put(" ")
                .field(narrow<uint32_t>(q.integer(4)), 5)
                .put(" ")
                .field(q.text_view(5), 17)
                .put(" ")
                .put(q.text_view(6))
                .put("\n")
                .finish();
        // The extra 1 is for the closing NUL. A line is at most 159 bytes, so header, line and NUL
        // need no more than 58 + 159 + 1 = 218 bytes; with the 256-byte minimum at least one row
        // fits in a chunk and the listing moves on. If the row with seq 41 does not fit, next
        // becomes 41 and the following call starts there, without a header.
        if (used + length + 1 > room) {
            next = q.integer(0);
            break;
        }
        std::memcpy(buf + used, line, length);
        used += length;
    }
    buf[used] = '\0';
    // Asked after the loop, so a query that breaks off midway is reported as EIO and not taken for
    // a short but complete list.
    return q.failed() ? EIO : 0;
}

// True when a regular SAP of the device is bound at address/sap.
bool service_listens(uint32_t address, uint32_t sap) {
    const kiv_sim::tree_view *view = kiv_sim::view_of_logical_node(address);
    if (view == nullptr) {
        return false;
    }
    // Stays false when the state cannot be read, so that case counts as nobody listening.
    bool found = false;
    on_state(kiv_sim::access::read, [&](kiv_sim::store &db) {
        found = kiv_sim::sap_is_bound(db, *view, sap);
        return 0;
    });
    return found;
}

// The shared pool as mapped into this process.
struct pool_mapping {
    std::mutex lock;
    // Path, device, inode and size together say which file is mapped. They describe base and mean
    // nothing while base is null. The lock guards all of them.
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    void *base = nullptr;
    size_t size = 0;
};

pool_mapping &mapping() {
    static pool_mapping pool;
    return pool;
}

// Maps the pool of the current root (made when missing); remaps when the root or the
// file changed. False with errno set.
bool map_pool(pool_mapping &pool) {
    const std::string root = kiv_sim::device_root();
    if (on_state(kiv_sim::access::read, [](kiv_sim::store &) { return 0; }) != 0) {
        return false; // the pool is made with the device state
    }
    const std::string path = kiv_sim::pool_path(root);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        int saved = errno;
        ::close(fd);
        errno = st.st_size <= 0 ? EIO : saved;
        return false;
    }
    // The path alone would not do: a file replaced under the same name has another inode, and one
    // that grew has another size. If all of them match, the present mapping is kept and the
    // addresses handed out stay valid.
    if (pool.base != nullptr && pool.path == path && pool.dev == st.st_dev &&
        pool.ino == st.st_ino && pool.size == static_cast<size_t>(st.st_size)) {
        ::close(fd);
        return true;
    }
    // Shared and read-only: the client sees what other processes write to the pool, but a write
    // through the pointer faults. The mapping outlives the descriptor, which can be closed at
    // once.
    void *base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) {
        return false;
    }
    // The old mapping goes only after the new one has succeeded, so a failed mmap leaves the pool
    // fields and the old mapping intact. From here on, addresses that kiv_shared_pool_get gave out
    // for the old mapping are invalid.
    if (pool.base != nullptr) {
        ::munmap(pool.base, pool.size);
    }
    pool.path = path;
    pool.dev = st.st_dev;
    pool.ino = st.st_ino;
    pool.base = base;
    pool.size = static_cast<size_t>(st.st_size);
    return true;
}

// Runs fn and turns anything thrown into errno EIO and the failure value.
template <typename R, typename Fn> R guarded(R failure, Fn fn) {
    // The exported functions have C linkage and may be called from C, where an exception must not
    // arrive. Unwinding also releases any lock that fn holds. R is named by the caller where the
    // failure value alone would give the wrong type, as with nullptr.
    try {
        return fn();
    } catch (...) {
        errno = EIO;
        return failure;
    }
}

} // namespace

KIV_SIM_EXPORT int kiv_bind(int kind, int sap, const kiv_sap_opt *opt, const char *name) {
    return guarded(-1, [&] {
        if ((kind != KIV_BIND_KIND_PRINT && kind != KIV_BIND_KIND_QUERY &&
             kind != KIV_BIND_KIND_CONTROL) ||
            name == nullptr || sap < -1) {
            return fail(EINVAL);
        }
        client_state &state = client();
        std::lock_guard<std::mutex> guard(state.lock);
        // The lowest free slot wins, so numbers are reused at once: after binding 1 and 2 and
        // unbinding 1, the next bind gives 1 again. With all 64 slots taken the call fails with
        // EMFILE.
        for (int i = 0; i < handle_slots; ++i) {
            handle_slot &slot = state.slots[i];
            if (slot.used) {
                continue;
            }
            slot.used = true;
            slot.kind = kind;
            slot.sap = sap;
            // Names longer than 31 bytes are cut to leave room for the NUL.
            std::snprintf(slot.name, sizeof slot.name, "%s", name);
            slot.opt = opt != nullptr ? *opt : kiv_sap_opt_default;
            slot.inbox.clear();
            slot.held.clear();
            return first_handle + i;
        }
        return fail(EMFILE);
    });
}

// Resetting the slot frees its queued replies and its held payloads, so pointers from
// kiv_payload_get die here. Messages left over from this handle do no harm to its next owner: ids
// come from one process-wide counter, so the old id is not found among the new payloads.
KIV_SIM_EXPORT int kiv_unbind(int handle, int flags) {
    return guarded(-1, [&] {
        if (flags != 0) {
            return fail(EINVAL);
        }
        client_state &state = client();
        std::lock_guard<std::mutex> guard(state.lock);
        handle_slot *slot = slot_of(state, handle);
        if (slot == nullptr) {
            return fail(EBADF);
        }
        *slot = handle_slot{};
        return 0;
    });
}

KIV_SIM_EXPORT int kiv_send(int handle, const kiv_addr *dst, uint32_t opcode, const void *payload,
                            uint32_t len, kiv_msg *sent, int flags, const kiv_send_opt *opt) {
    return guarded(-1, [&] {
        // An early test, so that a bad handle fails before anything is delivered.
        if (!valid_handle(handle)) {
            return fail(EBADF);
        }
        if (dst == nullptr || sent == nullptr || (payload == nullptr && len != 0)) {
            return fail(EFAULT);
        }
        if (flags != 0) {
            return fail(EINVAL);
        }
        (void)opt; // every message gets a request-reply token
        kiv_addr to{};
        std::memcpy(&to, dst, sizeof to);
        std::vector<kiv_sim::reply_bytes> replies;
        // The order of the tests decides the route. The kping SAP goes to the kping server even if
        // the state shows something bound there; another SAP with a bound service swallows the
        // message and leaves replies empty. What remains is also given to the kping server's code,
        // whose refusal becomes the -1 of this call.
        if (to.sap != KPING_SERVER_SAP && service_listens(to.node, to.sap)) {
            // A service of the device takes the message; it sends no reply.
        } else if (!kiv_sim::kping_server_deliver(kiv_sim::device_root(), to.node, to.sap, opcode,
                                                  payload, len, replies)) {
            return -1;
        }
        client_state &state = client();
        // Taken only now, so that other threads are not held up while the request is worked on.
        // Another thread may have unbound the handle meanwhile, hence the second lookup; in that
        // case the replies are discarded, though the request has been delivered.
        std::lock_guard<std::mutex> guard(state.lock);
        handle_slot *slot = slot_of(state, handle);
        if (slot == nullptr) {
            return fail(EBADF);
        }
        const uint32_t token = state.next_rr_token++;
        // All replies to one request carry its token: a request with three replies puts three
        // entries in the inbox, and three calls of kiv_recv with that token fetch them in order.
        for (kiv_sim::reply_bytes &reply : replies) {
            slot->inbox.push_back({token, std::move(reply)});
        }
        // The id of a sent message is never entered in held, so such a message has no payload to
        // ask for or to free.
        write_record(sent, {msg_sent_magic, handle, state.next_msg_id++, token, len});
        return 0;
    });
}

KIV_SIM_EXPORT int kiv_recv(int handle, kiv_msg *msg, const kiv_recv_opt *opt) {
    return guarded(-1, [&] {
        client_state &state = client();
        std::lock_guard<std::mutex> guard(state.lock);
        handle_slot *slot = slot_of(state, handle);
        if (slot == nullptr) {
            return fail(EBADF);
        }
        if (msg == nullptr) {
            return fail(EFAULT);
        }
        // Without options the zeroed struct has mode 0, which accepts any reply. Mode 1 asks for
        // the token given.
        kiv_recv_opt wanted{};
        if (opt != nullptr) {
            std::memcpy(&wanted, opt, sizeof wanted);
        }
        // Searches from the front, so the oldest match is delivered first. Replies to other
        // requests are passed over and keep their place.
        auto reply =
            std::find_if(slot->inbox.begin(), slot->inbox.end(), [&](const queued_reply &r) {
                return wanted.mode != 1 || r.rr_token == wanted.rr_token;
            });
        if (reply == slot->inbox.end()) {
            // Replies are made when the request is sent: none now means none ever.
            return fail(ENOMSG);
        }
        const uint32_t id = state.next_msg_id++;
        // Must be read before the payload is moved into held below; afterwards the vector in the
        // inbox no longer has its content.
        const uint32_t len = static_cast<uint32_t>(reply->payload.size());
        write_record(msg, {msg_received_magic, handle, id, reply->rr_token, len});
        slot->held[id] = std::move(reply->payload);
        // Comes last because erasing invalidates reply, which the lines above still use.
        slot->inbox.erase(reply);
        return 0;
    });
}

KIV_SIM_EXPORT void kiv_drop(int handle, kiv_msg *msg) {
    guarded(0, [&] {
        msg_record record = read_record(msg);
        // Anything that is not a message of this library is left untouched. That includes a
        // message dropped before, so a second drop does nothing.
        if (msg == nullptr ||
            (record.magic != msg_sent_magic && record.magic != msg_received_magic)) {
            return 0;
        }
        client_state &state = client();
        std::lock_guard<std::mutex> guard(state.lock);
        handle_slot *slot = slot_of(state, handle);
        if (slot != nullptr && record.handle == handle) {
            // For a sent message this finds nothing, as only received ids are in held, and erasing
            // an absent key is harmless.
            slot->held.erase(record.id);
        }
        std::memset(msg, 0, sizeof *msg);
        return 0;
    });
}

// The bytes are lent, not copied: the pointer outlasts the lock and stays valid until the message
// is dropped or its handle unbound. For an empty payload the pointer may be null with errno
// unchanged, so the length has to be asked for separately.
KIV_SIM_EXPORT void *kiv_payload_get(const kiv_msg *msg) {
    return guarded<void *>(nullptr, [&]() -> void * {
        msg_record record = read_record(msg);
        if (record.magic != msg_received_magic) {
            errno = EINVAL;
            return nullptr;
        }
        client_state &state = client();
        std::lock_guard<std::mutex> guard(state.lock);
        handle_slot *slot = slot_of(state, record.handle);
        if (slot == nullptr) {
            errno = EINVAL;
            return nullptr;
        }
        auto held = slot->held.find(record.id);
        if (held == slot->held.end()) {
            errno = EINVAL;
            return nullptr;
        }
        return held->second.data();
    });
}

// Reads nothing but the caller's own message, so it needs neither lock nor slot. A sent message
// gives 0 even though its record holds the length that was sent.
KIV_SIM_EXPORT uint32_t kiv_payload_len_get(const kiv_msg *msg) {
    msg_record record = read_record(msg);
    return record.magic == msg_received_magic ? record.len : 0;
}

// Works for both kinds: the token of a sent message is what the client puts in the options of
// kiv_recv to wait for its replies.
KIV_SIM_EXPORT uint32_t kiv_rr_token_get(const kiv_msg *msg) {
    msg_record record = read_record(msg);
    return record.magic == msg_sent_magic || record.magic == msg_received_magic ? record.rr_token
                                                                                : 0;
}

KIV_SIM_EXPORT uint32_t kiv_my_addr_get(int handle) {
    return guarded<uint32_t>(0, [&]() -> uint32_t {
        if (!valid_handle(handle)) {
            errno = EBADF;
            return 0;
        }
        // Overwritten inside the transaction. If that fails, the caller gets 0 and errno, not this
        // starting value.
        uint32_t address = kiv_sim::local_address;
        if (on_state(kiv_sim::access::read, [&](kiv_sim::store &db) {
                address =
                    narrow<uint32_t>(kiv_sim::read_setting(db, kiv_sim::setting_key::self_address));
                return 0;
            }) != 0) {
            return 0;
        }
        return address;
    });
}

KIV_SIM_EXPORT int kiv_get_q_vdc(int handle) {
    return guarded(-1, [&] {
        if (!valid_handle(handle)) {
            return fail(EBADF);
        }
        int vdc = 1;
        if (on_state(kiv_sim::access::read, [&](kiv_sim::store &db) {
                vdc = narrow<int>(kiv_sim::read_setting(db, kiv_sim::setting_key::self_vdc));
                return 0;
            }) != 0) {
            return -1;
        }
        return vdc;
    });
}

KIV_SIM_EXPORT int kiv_sap_info_get_for_sap(int handle, kiv_sap_info *info) {
    return guarded(-1, [&] {
        if (!valid_handle(handle)) {
            return fail(EBADF);
        }
        if (info == nullptr) {
            return fail(EFAULT);
        }
        // Filled apart from info, so the caller's struct is untouched when the lookup fails.
        kiv_sim::sap_record record;
        if (read_sap_of(info->node, info->vnode, info->sap, record) != 0) {
            return -1;
        }
        fill_sap_info(info, record);
        return 0;
    });
}

// The SAP number that asks for the parameters without a SAP: -1.
constexpr uint32_t no_sap = 0xffffffffu;

KIV_SIM_EXPORT int kiv_sap_info_get_wm(int handle, kiv_sap_wm_info *wm) {
    return guarded(-1, [&] {
        if (!valid_handle(handle)) {
            return fail(EBADF);
        }
        if (wm == nullptr) {
            return fail(EFAULT);
        }
        if (wm->sap == no_sap) {
            // Even without a SAP the node and vnode must name an existing view; the defaults
            // themselves do not depend on which one. The peaks and queue times are not written in
            // this case.
            return kiv_sim::find_view(wm->node, wm->vnode) != nullptr ? fill_wm_defaults(wm)
                                                                      : fail(EINVAL);
        }
        kiv_sim::sap_record record;
        if (read_sap_of(wm->node, wm->vnode, wm->sap, record) != 0) {
            return -1;
        }
        fill_wm_info(wm, record);
        return 0;
    });
}

KIV_SIM_EXPORT int kiv_sap_info_set_wm(uint32_t node, uint8_t vnode, uint32_t sap,
                                       int32_t threshold_pct, int32_t interval_s,
                                       int32_t max_peaks) {
    return guarded(-1, [&] {
        const kiv_sim::tree_view *view = kiv_sim::find_view(node, vnode);
        // All three parameters are checked before the transaction opens, so one bad value keeps
        // the other two from being stored as well.
        if (view == nullptr || !wm_parameter_ok(threshold_pct, 1, 100) ||
            !wm_parameter_ok(interval_s, 1, 86400) ||
            !wm_parameter_ok(max_peaks, 0, kiv_sim::wm_peaks_kept_most)) {
            return fail(EINVAL);
        }
        return on_state(kiv_sim::access::write, [&](kiv_sim::store &db) {
            return kiv_sim::set_watermark(db, *view, sap, threshold_pct, interval_s, max_peaks);
        });
    });
}

KIV_SIM_EXPORT int kiv_timer_info(int op, kiv_timer_rec *rec) {
    return guarded(-1, [&] {
        if (rec == nullptr) {
            return fail(EFAULT);
        }
        if (op == KIV_TIMER_READ) {
            return on_state(kiv_sim::access::read, [&](kiv_sim::store &db) {
                rec->default_timeout_s = narrow<int32_t>(
                    kiv_sim::read_setting(db, kiv_sim::setting_key::default_timeout));
                rec->max_timer =
                    narrow<int32_t>(kiv_sim::read_setting(db, kiv_sim::setting_key::max_timer));
                return 0;
            });
        }
        if (op != KIV_TIMER_SET || (rec->flag != 0 && rec->flag != 1) ||
            !wm_parameter_ok(rec->default_timeout_s, 1, 3600) ||
            !wm_parameter_ok(rec->max_timer, 1, 86400)) {
            return fail(EINVAL);
        }
        // Works from a copy of the request; the caller's record is not written when setting.
        const kiv_timer_rec wanted = *rec;
        return on_state(kiv_sim::access::write, [&](kiv_sim::store &db) {
            // Flag 1 goes back to the service's defaults first.
            const bool reset = wanted.flag == 1;
            // Takes the first that applies: the value given, the built-in default on a reset, the
            // value stored now. A reset can thus be combined with one new value, and the other
            // falls back to its default.
            const int64_t timeout =
                wanted.default_timeout_s != -1 ? wanted.default_timeout_s
                : reset                        ? kiv_sim::timer_default_timeout
                        : kiv_sim::read_setting(db, kiv_sim::setting_key::default_timeout);
            const int64_t max = wanted.max_timer != -1 ? wanted.max_timer
                                : reset
                                    ? kiv_sim::timer_default_max
                                    : kiv_sim::read_setting(db, kiv_sim::setting_key::max_timer);
            // Compares the pair as it would end up, not just what was given. With 60 and 100
            // stored, a call that sets the timeout to 120 and keeps the maximum fails, and nothing
            // is written.
            if (timeout > max) {
                return EINVAL;
            }
            return kiv_sim::write_setting(db, kiv_sim::setting_key::default_timeout, timeout) &&
                           kiv_sim::write_setting(db, kiv_sim::setting_key::max_timer, max)
                       ? 0
                       : EIO;
        });
    });
}

KIV_SIM_EXPORT int kiv_get_app_registry(kiv_app_registry_req *req) {
    return guarded(-1, [&] {
        if (req == nullptr) {
            return fail(EFAULT);
        }
        kiv_app_registry_req r;
        std::memcpy(&r, req, sizeof r);
        const int32_t cursor = r.more;
        int32_t more = 0;
        // Clears the cursor in the caller's struct before the remaining checks, so that a client
        // looping until more is 0 also stops after a failure. The old value has been saved in
        // cursor.
        std::memcpy(reinterpret_cast<char *>(req) + offsetof(kiv_app_registry_req, more), &more,
                    sizeof more);
        const kiv_sim::tree_view *view = kiv_sim::view_of_logical_node(r.lnode);
        if (r.buf == nullptr) {
            return fail(EFAULT);
        }
        if (view == nullptr || r.buf_len < 256 ||
            (r.kind != 0 && r.kind != kiv_sim::opcode_unicast &&
             r.kind != kiv_sim::opcode_multicast && r.kind != kiv_sim::opcode_notify)) {
            return fail(EINVAL);
        }
        int64_t next = 0;
        // A negative cursor counts as 0 and starts from the top. The buffer may hold part of a
        // listing when this fails; more is then still 0.
        if (on_state(kiv_sim::access::read, [&](kiv_sim::store &db) {
                return registry_lines(db, *view, r.kind, cursor > 0 ? cursor : 0, r.buf, r.buf_len,
                                      next);
            }) != 0) {
            return -1;
        }
        more = narrow<int32_t>(next);
        std::memcpy(reinterpret_cast<char *>(req) + offsetof(kiv_app_registry_req, more), &more,
                    sizeof more);
        return 0;
    });
}

KIV_SIM_EXPORT uint32_t kiv_ext_lnode_vnode_to_lnode(uint32_t node_sel, uint32_t vnode) {
    return kiv_sim::logical_node(node_sel, vnode);
}

namespace {
// Sets one buffer-debugging switch of the device.
int set_buffer_switch(kiv_sim::setting_key key, int value) {
    // Guarded here, so the exported setters below can simply pass their result on. The value must
    // be exactly 0 or 1; other nonzero numbers are not taken as on.
    return guarded(-1, [&] {
        if (value != 0 && value != 1) {
            return fail(EINVAL);
        }
        return on_state(kiv_sim::access::write, [&](kiv_sim::store &db) {
            return kiv_sim::write_setting(db, key, value) ? 0 : EIO;
        });
    });
}
} // namespace

KIV_SIM_EXPORT int kiv_buffer_leak_detection_enable(int on) {
    return set_buffer_switch(kiv_sim::setting_key::leak_detection, on);
}

KIV_SIM_EXPORT int kiv_buffer_limit_detection_enable(int on) {
    return set_buffer_switch(kiv_sim::setting_key::limit_detection, on);
}

// The policy is held to the same two values, 0 and 1, as the switches.
KIV_SIM_EXPORT int kiv_buffer_policy_set(int policy) {
    return set_buffer_switch(kiv_sim::setting_key::policy, policy);
}

KIV_SIM_EXPORT int kiv_buffer_leak_age_threshold_change(int handle, int32_t first, int64_t second) {
    return guarded(-1, [&] {
        if (!valid_handle(handle)) {
            return fail(EBADF);
        }
        // first: the age in seconds from which a buffer counts as leaked; second: how
        // often the service looks, in milliseconds (-1 keeps it).
        if (first < 1 || first > 86400 || (second != -1 && (second < 100 || second > 3600000))) {
            return fail(EINVAL);
        }
        return on_state(kiv_sim::access::write, [&](kiv_sim::store &db) {
            using kiv_sim::setting_key;
            // A second of -1 ends the condition as true without a write: 300 and -1 store an age
            // of 300 seconds and leave the scan interval alone. Both writes share one transaction.
            const bool ok =
                kiv_sim::write_setting(db, setting_key::leak_age_s, first) &&
                (second == -1 || kiv_sim::write_setting(db, setting_key::leak_scan_ms, second));
            return ok ? 0 : EIO;
        });
    });
}

KIV_SIM_EXPORT int kiv_drop_all_special_by_sap(uint32_t node, uint8_t vnode, uint32_t sap,
                                               uint32_t select, int32_t first, int32_t second) {
    return guarded(-1, [&] {
        if (first < 0 || second < 0) {
            return fail(EINVAL);
        }
        const kiv_sim::tree_view *view = kiv_sim::find_view(node, vnode);
        if (view == nullptr) {
            return fail(EINVAL);
        }
        const std::string root = kiv_sim::device_root();
        // Declared outside the transaction because its count is the return value of the call.
        kiv_sim::drop_result dropped;
        if (on_state(kiv_sim::access::write, [&](kiv_sim::store &db) {
                // The time is read from the device's clock within the same transaction, so ages
                // are judged by simulated time, which can be frozen or advanced.
                const kiv_sim::drop_request request{select, first, second, kiv_sim::device_now(db)};
                // Leaves early on an error, and also when nothing matched: error is then 0, the
                // call succeeds with a count of 0, and the totals need no change.
                if (int error = kiv_sim::drop_special(db, root, *view, sap, request, dropped);
                    error != 0 || dropped.dropped == 0) {
                    return error;
                }
                // The tree's sums and the pool's files follow.
                return kiv_sim::adjust_view_totals(db, kiv_sim::view_number(*view),
                                                   {.queued = dropped.queued,
                                                    .queued_bytes = dropped.queued_bytes,
                                                    .in_transit = dropped.in_transit}) &&
                               kiv_sim::record_pool_totals(db, root)
                           ? 0
                           : EIO;
            }) != 0) {
            return -1;
        }
        return dropped.dropped;
    });
}

// Maps the pool if need be, so size and address can be asked for in either order.
KIV_SIM_EXPORT int kiv_shared_pool_size(void) {
    return guarded(-1, [&] {
        pool_mapping &pool = mapping();
        std::lock_guard<std::mutex> guard(pool.lock);
        if (!map_pool(pool)) {
            return -1;
        }
        return static_cast<int>(pool.size);
    });
}

// The mapping stays the library's: the client must not unmap it. A later call of this function or
// of kiv_shared_pool_size may replace it when the root or the file has changed.
KIV_SIM_EXPORT void *kiv_shared_pool_get(void) {
    return guarded<void *>(nullptr, [&]() -> void * {
        pool_mapping &pool = mapping();
        std::lock_guard<std::mutex> guard(pool.lock);
        return map_pool(pool) ? pool.base : nullptr;
    });
}

// Does not map the pool itself: until a size or address call has done so, any address gives 0. The
// lock is held through the printing, so the mapping cannot be replaced while it is read.
KIV_SIM_EXPORT int kiv_print_buffer(void *addr, uint32_t len) {
    return guarded(0, [&] {
        pool_mapping &pool = mapping();
        std::lock_guard<std::mutex> guard(pool.lock);
        const auto base = reinterpret_cast<uintptr_t>(pool.base);
        const auto at = reinterpret_cast<uintptr_t>(addr);
        // Only an address inside this process's mapping of the pool can be a buffer.
        if (pool.base == nullptr || at < base || at - base >= pool.size) {
            return 0;
        }
        // Real time is the fallback if the device's clock cannot be read; the failure is ignored
        // and printing goes on.
        int64_t now = kiv_sim::real_seconds();
        on_state(kiv_sim::access::read, [&](kiv_sim::store &db) {
            now = kiv_sim::device_now(db);
            return 0;
        });
        return kiv_sim::print_block(stdout, static_cast<const uint8_t *>(pool.base), pool.size,
                                    static_cast<size_t>(at - base), len, now, [](uint32_t id) {
                                        std::string name;
                                        // A transaction of its own for each name asked for, opened
                                        // after the one for the clock has ended. If it fails, the
                                        // name stays empty.
                                        kiv_sim::with_store(
                                            kiv_sim::device_root(), kiv_sim::access::read,
                                            [&](kiv_sim::store &db) {
                                                name = kiv_sim::application_name(db, id);
                                                return 0;
                                            });
                                        return name;
                                    });
    });
}
