// The simulated client library libkiv. Handles and messages belong to the process;
// everything that the service itself keeps (SAPs, watermarks, timers, buffer switches,
// the kping servers' tables, the shared pool) lives in the device state of the root
// that KIV_SYSROOT names, shared by every process that uses that root.
//
// Nothing here runs when the library is loaded; every exported function catches what
// the state layer may throw and reports it through errno.
#include "model/device.h"
#include "model/kping_server.h"
#include "model/pool.h"
#include "model/store.h"
#include "platform/kiv_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define KIV_SIM_EXPORT extern "C" __attribute__((visibility("default")))

using kiv_sim::json;

namespace {

constexpr int handle_slots = 64;
constexpr int first_handle = 1;
constexpr uint32_t msg_sent_magic = 0x4B53454E;     // "KSEN"
constexpr uint32_t msg_received_magic = 0x4B524356; // "KRCV"
constexpr size_t bind_name_size = 32;

// What a kiv_msg holds for this library.
struct msg_record {
    uint32_t magic;
    int32_t handle;
    uint32_t id;
    uint32_t rr_token;
    uint32_t len;
};
static_assert(sizeof(msg_record) <= sizeof(kiv_msg));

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
    std::map<uint32_t, std::vector<uint8_t>> held; // received, not yet dropped
};

struct client_state {
    std::mutex lock;
    handle_slot slots[handle_slots];
    uint32_t next_rr_token = 1;
    uint32_t next_msg_id = 1;
};

client_state &client() {
    static client_state state;
    return state;
}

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

bool valid_handle(int handle) {
    client_state &state = client();
    std::lock_guard<std::mutex> guard(state.lock);
    return slot_of(state, handle) != nullptr;
}

msg_record read_record(const kiv_msg *msg) {
    msg_record record{};
    if (msg != nullptr) {
        std::memcpy(&record, msg, sizeof record);
    }
    return record;
}

void write_record(kiv_msg *msg, const msg_record &record) {
    std::memset(msg, 0, sizeof *msg);
    std::memcpy(msg, &record, sizeof record);
}

// Runs a read of one state document; false with errno set.
template <typename Fn> bool read_document(const std::string &name, Fn fn) {
    kiv_sim::state_result result =
        kiv_sim::with_document(kiv_sim::device_root(), name, [&](json &doc) {
            fn(static_cast<const json &>(doc));
            return kiv_sim::change::keep;
        });
    if (!result.ok) {
        errno = result.error;
    }
    return result.ok;
}

// Runs a change of one state document; fn returns 0 to write it or an errno value to
// leave it as it was. -1 with errno set on failure, else 0.
template <typename Fn> int change_document(const std::string &name, Fn fn) {
    int refused = 0;
    kiv_sim::state_result result =
        kiv_sim::with_document(kiv_sim::device_root(), name, [&](json &doc) {
            refused = fn(doc);
            return refused == 0 ? kiv_sim::change::write : kiv_sim::change::keep;
        });
    if (!result.ok) {
        return fail(result.error);
    }
    return refused == 0 ? 0 : fail(refused);
}

// Runs fn on the SAP record that node, vnode and sap name; EINVAL when the SAP is not
// bound there.
template <typename Fn> int with_sap(uint32_t node, uint32_t vnode, uint32_t sap, Fn fn) {
    const kiv_sim::tree_view *view = kiv_sim::find_view(node, vnode);
    if (view == nullptr) {
        return fail(EINVAL);
    }
    bool found = false;
    if (!read_document(kiv_sim::saps_document(*view), [&](const json &doc) {
            const json *record = kiv_sim::find_sap(doc, sap);
            if (record != nullptr) {
                found = true;
                fn(*record);
            }
        })) {
        return -1;
    }
    return found ? 0 : fail(EINVAL);
}

template <typename T> T figure(const json &record, const char *key, size_t i) {
    return record.at(key).at(i).get<T>();
}

void fill_sap_info(kiv_sap_info *info, const json &r) {
    const uint32_t sap = info->sap, node = info->node;
    const uint8_t vnode = info->vnode;
    std::memset(info, 0, sizeof *info);
    info->sap = sap;
    info->node = node;
    info->vnode = vnode;
    info->kind_flags = r.at("kind").get<uint16_t>();
    info->pid = r.at("pid").get<int32_t>();
    std::snprintf(info->description, sizeof info->description, "%s",
                  r.at("desc").get<std::string>().c_str());
    info->uuid = r.at("uuid").get<int32_t>();
    const bool peaks = r.at("has_peaks").get<bool>();
    for (size_t i = 0; i < KIV_QUEUE_COUNT; ++i) {
        info->q_len[i] = figure<int32_t>(r, "q_len", i);
        info->q_bytes[i] = figure<int32_t>(r, "q_bytes", i);
        info->peak_len[i] = figure<int32_t>(r, "peak_len", i);
        info->peak_bytes[i] = figure<int32_t>(r, "peak_bytes", i);
    }
    if (!peaks) {
        info->peak_len[0] = -1;
    }
    info->soft_limit_bytes_pct = r.at("soft_pct").get<int32_t>();
    info->soft_limit_len = r.at("soft_len").get<int32_t>();
    info->hard_limit_fast = r.at("hard_fast").get<int32_t>();
    info->opc_sent_to_self = r.at("opc_self").get<int32_t>();
    info->response_awaited = r.at("response").get<uint32_t>();
    info->bytes_tx = r.at("bytes_tx").get<int64_t>();
    info->msgs_tx = r.at("msgs_tx").get<int64_t>();
    info->max_q_size = r.at("max_q").get<uint32_t>();
    info->rebind_count = r.at("rebind").get<int32_t>();
    info->msgs_rx = r.at("msgs_rx").get<int64_t>();
    info->bytes_rx = r.at("bytes_rx").get<int64_t>();
    info->bufs_in_transit = r.at("in_transit").get<uint32_t>();
    info->bytes_in_transit = r.at("bytes_in_transit").get<uint32_t>();
}

kiv_timestamp timestamp_of(const json &pair) {
    kiv_timestamp t{};
    t.sec = pair.at(0).get<int64_t>();
    t.usec = pair.at(1).get<int64_t>();
    return t;
}

void fill_wm_info(kiv_sap_wm_info *wm, const json &r) {
    const json &w = r.at("wm");
    wm->recv_q_time = timestamp_of(w.at("recv_time"));
    wm->sync_q_time = timestamp_of(w.at("sync_time"));
    const int32_t pct = w.at("pct").get<int32_t>();
    wm->threshold_pct = pct;
    wm->threshold_bytes = static_cast<int32_t>(w.at("capacity").get<int64_t>() * pct / 100);
    wm->interval_s = w.at("interval").get<int32_t>();
    const int32_t max_peaks = w.at("max_peaks").get<int32_t>();
    wm->max_peak_count = max_peaks;
    const json &peaks = w.at("peaks");
    const size_t count = std::min<size_t>(
        {peaks.size(), KIV_WM_PEAK_SLOTS, static_cast<size_t>(std::max(0, max_peaks))});
    for (size_t i = 0; i < count; ++i) {
        kiv_wm_peak peak{};
        peak.time.sec = peaks[i].at(0).get<int64_t>();
        peak.time.usec = peaks[i].at(1).get<int64_t>();
        peak.total_bytes = peaks[i].at(2).get<uint32_t>();
        peak.queue = peaks[i].at(3).get<uint16_t>();
        std::memcpy(&wm->peaks[i], &peak, sizeof peak);
    }
}

// A watermark parameter as given: -1 keeps the current value.
bool wm_parameter_ok(int32_t value, int32_t low, int32_t high) {
    return value == -1 || (value >= low && value <= high);
}

// The registry text of a logical node and kind, one line per opcode, from `cursor`
// on, as many whole lines as fit in `room` bytes. Returns the cursor after the last
// line written.
size_t registry_lines(const kiv_sim::tree_view &view, uint32_t kind, size_t cursor, char *buf,
                      size_t room) {
    std::string text;
    size_t index = 0;
    if (cursor == 0) {
        char head[128];
        std::snprintf(head, sizeof head, "%-7s %-8s %-4s %-5s %-17s %s\n", "opcode", "class", "app",
                      "sap", "application", "opcode name");
        text = head;
    }
    for (const kiv_sim::application &app : kiv_sim::applications()) {
        if (view.kind == kiv_sim::node_lc ? !app.on_lc : !app.on_sup) {
            continue;
        }
        for (const kiv_sim::app_opcode &opc : app.opcodes) {
            if (kind != 0 && opc.cls != kind) {
                continue;
            }
            if (index++ < cursor) {
                continue;
            }
            char line[160];
            std::snprintf(line, sizeof line, "%-7u %-8s %-4u %-5u %-17s %s\n", opc.opcode,
                          kiv_sim::opcode_class_name(opc.cls), app.id, app.sap, app.name.c_str(),
                          opc.name.c_str());
            if (text.size() + std::strlen(line) + 1 > room) {
                std::memcpy(buf, text.c_str(), text.size() + 1);
                return index - 1;
            }
            text += line;
        }
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

// True when a regular SAP of the device is bound at address/sap.
bool service_listens(uint32_t address, uint32_t sap) {
    const kiv_sim::tree_view *view = kiv_sim::view_of_logical_node(address);
    if (view == nullptr) {
        return false;
    }
    bool found = false;
    read_document(kiv_sim::saps_document(*view),
                  [&](const json &doc) { found = kiv_sim::find_sap(doc, sap) != nullptr; });
    return found;
}

// The shared pool as mapped into this process.
struct pool_mapping {
    std::mutex lock;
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
    if (!kiv_sim::ensure_pool(root)) {
        return false;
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
    if (pool.base != nullptr && pool.path == path && pool.dev == st.st_dev &&
        pool.ino == st.st_ino && pool.size == static_cast<size_t>(st.st_size)) {
        ::close(fd);
        return true;
    }
    void *base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) {
        return false;
    }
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
        if ((kind != 1 && kind != 2 && kind != 4) || name == nullptr || sap < -1) {
            return fail(EINVAL);
        }
        client_state &state = client();
        std::lock_guard<std::mutex> guard(state.lock);
        for (int i = 0; i < handle_slots; ++i) {
            handle_slot &slot = state.slots[i];
            if (slot.used) {
                continue;
            }
            slot.used = true;
            slot.kind = kind;
            slot.sap = sap;
            std::snprintf(slot.name, sizeof slot.name, "%s", name);
            slot.opt = opt != nullptr ? *opt : kiv_sap_opt_default;
            slot.inbox.clear();
            slot.held.clear();
            return first_handle + i;
        }
        return fail(EMFILE);
    });
}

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
        if (to.sap != KPING_SERVER_SAP && service_listens(to.node, to.sap)) {
            // A service of the device takes the message; it sends no reply.
        } else if (!kiv_sim::kping_server_deliver(kiv_sim::device_root(), to.node, to.sap, opcode,
                                                  payload, len, replies)) {
            return -1;
        }
        client_state &state = client();
        std::lock_guard<std::mutex> guard(state.lock);
        handle_slot *slot = slot_of(state, handle);
        if (slot == nullptr) {
            return fail(EBADF);
        }
        const uint32_t token = state.next_rr_token++;
        for (kiv_sim::reply_bytes &reply : replies) {
            slot->inbox.push_back({token, std::move(reply)});
        }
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
        kiv_recv_opt wanted{};
        if (opt != nullptr) {
            std::memcpy(&wanted, opt, sizeof wanted);
        }
        auto reply =
            std::find_if(slot->inbox.begin(), slot->inbox.end(), [&](const queued_reply &r) {
                return wanted.mode != 1 || r.rr_token == wanted.rr_token;
            });
        if (reply == slot->inbox.end()) {
            // Replies are made when the request is sent: none now means none ever.
            return fail(ENOMSG);
        }
        const uint32_t id = state.next_msg_id++;
        const uint32_t len = static_cast<uint32_t>(reply->payload.size());
        write_record(msg, {msg_received_magic, handle, id, reply->rr_token, len});
        slot->held[id] = std::move(reply->payload);
        slot->inbox.erase(reply);
        return 0;
    });
}

KIV_SIM_EXPORT void kiv_drop(int handle, kiv_msg *msg) {
    guarded(0, [&] {
        msg_record record = read_record(msg);
        if (msg == nullptr ||
            (record.magic != msg_sent_magic && record.magic != msg_received_magic)) {
            return 0;
        }
        client_state &state = client();
        std::lock_guard<std::mutex> guard(state.lock);
        handle_slot *slot = slot_of(state, handle);
        if (slot != nullptr && record.handle == handle) {
            slot->held.erase(record.id);
        }
        std::memset(msg, 0, sizeof *msg);
        return 0;
    });
}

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

KIV_SIM_EXPORT uint32_t kiv_payload_len_get(const kiv_msg *msg) {
    msg_record record = read_record(msg);
    return record.magic == msg_received_magic ? record.len : 0;
}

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
        uint32_t address = kiv_sim::local_address;
        if (!read_document("device", [&](const json &doc) {
                address = doc.at("self").value("address", kiv_sim::local_address);
            })) {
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
        if (!read_document("device",
                           [&](const json &doc) { vdc = doc.at("self").value("vdc", 1); })) {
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
        return with_sap(info->node, info->vnode, info->sap,
                        [&](const json &record) { fill_sap_info(info, record); });
    });
}

KIV_SIM_EXPORT int kiv_sap_info_get_wm(int handle, kiv_sap_wm_info *wm) {
    return guarded(-1, [&] {
        if (!valid_handle(handle)) {
            return fail(EBADF);
        }
        if (wm == nullptr) {
            return fail(EFAULT);
        }
        return with_sap(wm->node, wm->vnode, wm->sap,
                        [&](const json &record) { fill_wm_info(wm, record); });
    });
}

KIV_SIM_EXPORT int kiv_sap_info_set_wm(uint32_t node, uint8_t vnode, uint32_t sap,
                                       int32_t threshold_pct, int32_t interval_s,
                                       int32_t max_peaks) {
    return guarded(-1, [&] {
        const kiv_sim::tree_view *view = kiv_sim::find_view(node, vnode);
        if (view == nullptr || !wm_parameter_ok(threshold_pct, 1, 100) ||
            !wm_parameter_ok(interval_s, 1, 86400) ||
            !wm_parameter_ok(max_peaks, 0, kiv_sim::wm_max_peaks)) {
            return fail(EINVAL);
        }
        return change_document(kiv_sim::saps_document(*view), [&](json &doc) {
            json *record = kiv_sim::find_sap(doc, sap);
            if (record == nullptr) {
                return EINVAL;
            }
            json &wm = (*record)["wm"];
            if (threshold_pct != -1) {
                wm["pct"] = threshold_pct;
            }
            if (interval_s != -1) {
                wm["interval"] = interval_s;
            }
            if (max_peaks != -1) {
                wm["max_peaks"] = max_peaks;
            }
            return 0;
        });
    });
}

KIV_SIM_EXPORT int kiv_timer_info(int op, kiv_timer_rec *rec) {
    return guarded(-1, [&] {
        if (rec == nullptr) {
            return fail(EFAULT);
        }
        if (op == KIV_TIMER_READ) {
            int32_t timeout = kiv_sim::timer_default_timeout, max = kiv_sim::timer_default_max;
            if (!read_document("device", [&](const json &doc) {
                    timeout = doc.at("timers").at("default_timeout").get<int32_t>();
                    max = doc.at("timers").at("max_timer").get<int32_t>();
                })) {
                return -1;
            }
            rec->default_timeout_s = timeout;
            rec->max_timer = max;
            return 0;
        }
        if (op != KIV_TIMER_SET || (rec->flag != 0 && rec->flag != 1) ||
            !wm_parameter_ok(rec->default_timeout_s, 1, 3600) ||
            !wm_parameter_ok(rec->max_timer, 1, 86400)) {
            return fail(EINVAL);
        }
        const kiv_timer_rec wanted = *rec;
        return change_document("device", [&](json &doc) {
            json &timers = doc["timers"];
            if (wanted.flag == 1) { // back to the service's defaults first
                timers["default_timeout"] = kiv_sim::timer_default_timeout;
                timers["max_timer"] = kiv_sim::timer_default_max;
            }
            int32_t timeout = wanted.default_timeout_s != -1
                                  ? wanted.default_timeout_s
                                  : timers.at("default_timeout").get<int32_t>();
            int32_t max =
                wanted.max_timer != -1 ? wanted.max_timer : timers.at("max_timer").get<int32_t>();
            if (timeout > max) {
                return EINVAL;
            }
            timers["default_timeout"] = timeout;
            timers["max_timer"] = max;
            return 0;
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
        size_t next = registry_lines(*view, r.kind, cursor > 0 ? static_cast<size_t>(cursor) : 0,
                                     r.buf, r.buf_len);
        more = static_cast<int32_t>(next);
        std::memcpy(reinterpret_cast<char *>(req) + offsetof(kiv_app_registry_req, more), &more,
                    sizeof more);
        return 0;
    });
}

KIV_SIM_EXPORT uint32_t kiv_ext_lnode_vnode_to_lnode(uint32_t node_sel, uint32_t vnode) {
    return kiv_sim::logical_node(node_sel, vnode);
}

namespace {
// Sets one buffer-debugging switch of the device document.
int set_buffer_switch(const char *key, int value, bool as_bool) {
    return guarded(-1, [&] {
        if (value != 0 && value != 1) {
            return fail(EINVAL);
        }
        return change_document("device", [&](json &doc) {
            if (as_bool) {
                doc["buffers"][key] = value == 1;
            } else {
                doc["buffers"][key] = value;
            }
            return 0;
        });
    });
}
} // namespace

KIV_SIM_EXPORT int kiv_buffer_leak_detection_enable(int on) {
    return set_buffer_switch("leak_detection", on, true);
}

KIV_SIM_EXPORT int kiv_buffer_limit_detection_enable(int on) {
    return set_buffer_switch("limit_detection", on, true);
}

KIV_SIM_EXPORT int kiv_buffer_policy_set(int policy) {
    return set_buffer_switch("policy", policy, false);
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
        return change_document("device", [&](json &doc) {
            doc["buffers"]["leak_age_s"] = first;
            if (second != -1) {
                doc["buffers"]["leak_scan_ms"] = second;
            }
            return 0;
        });
    });
}

KIV_SIM_EXPORT int kiv_drop_all_special_by_sap(uint32_t node, uint8_t vnode, uint32_t sap,
                                               uint32_t select, int32_t first, int32_t second) {
    return guarded(-1, [&] {
        if (first < 0 || second < 0) {
            return fail(EINVAL);
        }
        return kiv_sim::drop_special(kiv_sim::device_root(), node, vnode, sap, select, first,
                                     second);
    });
}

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

KIV_SIM_EXPORT void *kiv_shared_pool_get(void) {
    return guarded<void *>(nullptr, [&]() -> void * {
        pool_mapping &pool = mapping();
        std::lock_guard<std::mutex> guard(pool.lock);
        return map_pool(pool) ? pool.base : nullptr;
    });
}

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
        return kiv_sim::print_block(stdout, static_cast<const uint8_t *>(pool.base), pool.size,
                                    static_cast<size_t>(at - base), len,
                                    static_cast<int64_t>(std::time(nullptr)));
    });
}
