// SPDX-License-Identifier: Apache-2.0
#include "support/fake_libkiv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

// Exports C functions that stand in for the client library and share one fake_libkiv object with
// the test. Each export first records its name and arguments, then answers from the test's hook if
// one is set and from a fixed default otherwise. Replies queued by a test move through kiv_recv
// into a list of delivered messages, where the payload getters find them again by an index carried
// in the message. A listener registered during static initialisation puts all of this back to its
// defaults as each test starts.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace kiv_test {
namespace {

// A function-local static is built on first use, so it does not depend on the order in which other
// globals are initialised.
fake_libkiv &state() {
    static fake_libkiv instance;
    return instance;
}

// Recording presence instead of the address lets a test compare whole argument lists with fixed
// numbers.
int64_t ptr_arg(const void *p) {
    return p == nullptr ? 0 : 1;
}

// Takes a copy, so what a hook later writes into the record does not show. A null pointer gives an
// empty vector, and otherwise n bytes must be readable at p.
std::vector<uint8_t> bytes_of(const void *p, std::size_t n) {
    if (p == nullptr) {
        return {};
    }
    const auto *b = static_cast<const uint8_t *>(p);
    return {b, b + n};
}

// The returned reference holds only until the next call is recorded, because the vector may then
// reallocate. The exports finish filling it in before they run a hook, which could itself call the
// library.
kiv_call &record(std::string fn, std::vector<int64_t> args) {
    state().calls.push_back(kiv_call{std::move(fn), std::move(args), {}, {}});
    return state().calls.back();
}

// Messages handed out by the fake carry the index of their payload in `delivered`.
std::deque<queued_reply> &delivered() {
    // A deque keeps its elements in place when it grows at the end, so a payload pointer handed
    // out earlier survives later receives. It ends when reset_fake clears the list.
    static std::deque<queued_reply> messages;
    return messages;
}

// The top 16 bits tell a sent message from a received one. The low 32 bits of a received message
// hold its index.
constexpr uint64_t sent_marker = 0x5E57000000000000ull;
constexpr uint64_t recv_marker = 0x7EC0000000000000ull;

// Finds the reply behind a message: 0x7EC0000000000002 gives index 2, the third one delivered. A
// null message, a sent one, or an index beyond the list gives null, which the getters turn into
// null or 0.
const queued_reply *reply_of(const kiv_msg *msg) {
    if (msg == nullptr || (msg->opaque[0] & 0xFFFF000000000000ull) != recv_marker) {
        return nullptr;
    }
    std::size_t index = msg->opaque[0] & 0xFFFFFFFFull;
    return index < delivered().size() ? &delivered()[index] : nullptr;
}

class reset_listener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { reset_fake(); }
};

// The constructor runs before main starts the tests. The listener list takes ownership of the
// object appended to it.
struct listener_registration {
    listener_registration() {
        ::testing::UnitTest::GetInstance()->listeners().Append(new reset_listener);
    }
} const registration;

} // namespace

fake_libkiv &fake() {
    return state();
}

// Assigning a fresh object drops hooks, queued replies, records and counters together, and handles
// start at 7 again. Pointers to delivered payloads are dead afterwards.
void reset_fake() {
    state() = fake_libkiv{};
    delivered().clear();
}

int fail_with(int error) {
    errno = error;
    return -1;
}

// The size is not checked: `bytes` must fit in the record. A shorter vector leaves the rest of the
// record as it was.
void fill_bytes(void *record, const std::vector<uint8_t> &bytes) {
    std::memcpy(record, bytes.data(), bytes.size());
}

std::vector<std::string> fake_libkiv::names() const {
    std::vector<std::string> out;
    for (const kiv_call &call : calls) {
        out.push_back(call.fn);
    }
    return out;
}

// Returns copies, so the result stays usable while further calls are recorded.
std::vector<kiv_call> fake_libkiv::calls_of(const std::string &fn) const {
    std::vector<kiv_call> out;
    for (const kiv_call &call : calls) {
        if (call.fn == fn) {
            out.push_back(call);
        }
    }
    return out;
}

} // namespace kiv_test

using kiv_test::bytes_of;
using kiv_test::ptr_arg;
using kiv_test::record;
using kiv_test::state;

FAKE_EXPORT int kiv_bind(int kind, int sap, const kiv_sap_opt *opt, const char *name) {
    kiv_test::kiv_call &call = record("kiv_bind", {kind, sap, ptr_arg(opt)});
    call.text = name == nullptr ? "(null)" : name;
    call.bytes = bytes_of(opt, sizeof(kiv_sap_opt));
    int handle = state().on_bind ? state().on_bind(kind, sap, opt, name) : state().next_handle++;
    // Just -1 counts as a failed bind; any other value from a hook raises the count that
    // live_handles works with.
    if (handle != -1) {
        ++state().bound;
    }
    return handle;
}

FAKE_EXPORT int kiv_unbind(int handle, int flags) {
    record("kiv_unbind", {handle, flags});
    int result = state().on_unbind ? state().on_unbind(handle, flags) : 0;
    if (result != -1) {
        ++state().unbound;
    }
    return result;
}

FAKE_EXPORT int kiv_send(int handle, const kiv_addr *dst, uint32_t opcode, const void *payload,
                         uint32_t len, kiv_msg *sent, int flags, const kiv_send_opt *opt) {
    kiv_test::kiv_call &call = record("kiv_send", {handle, ptr_arg(dst), opcode, ptr_arg(payload),
                                                   len, ptr_arg(sent), flags, ptr_arg(opt)});
    // The address, payload and options are joined in that order. A null part adds nothing, so the
    // 0 or 1 flags in args are needed to tell where the next part starts.
    call.bytes = bytes_of(dst, sizeof(kiv_addr));
    std::vector<uint8_t> body = bytes_of(payload, len);
    call.bytes.insert(call.bytes.end(), body.begin(), body.end());
    std::vector<uint8_t> options = bytes_of(opt, sizeof(kiv_send_opt));
    call.bytes.insert(call.bytes.end(), options.begin(), options.end());
    if (sent != nullptr) {
        // The message is filled in before the hook decides the result, so it carries the sent
        // marker even when the send is scripted to fail.
        std::memset(sent, 0, sizeof *sent);
        sent->opaque[0] = kiv_test::sent_marker;
    }
    return state().on_send ? state().on_send(handle, dst, opcode, payload, len) : 0;
}

// Takes one reply from the front of the queue per call. An empty queue answers as a timeout, and a
// reply with a negative result is used up too but is not delivered.
FAKE_EXPORT int kiv_recv(int handle, kiv_msg *msg, const kiv_recv_opt *opt) {
    kiv_test::kiv_call &call = record("kiv_recv", {handle, ptr_arg(msg), ptr_arg(opt)});
    call.bytes = bytes_of(opt, sizeof(kiv_recv_opt));
    if (state().replies.empty()) {
        return kiv_test::fail_with(ETIMEDOUT);
    }
    kiv_test::queued_reply reply = std::move(state().replies.front());
    state().replies.pop_front();
    if (reply.result < 0) {
        return kiv_test::fail_with(reply.error);
    }
    // Must come before the marker is built: the index is the list's size minus one, so the first
    // reply gets 0.
    kiv_test::delivered().push_back(reply);
    if (msg != nullptr) {
        std::memset(msg, 0, sizeof *msg);
        msg->opaque[0] = kiv_test::recv_marker | (kiv_test::delivered().size() - 1);
    }
    return reply.result;
}

// Only records the call; the payload stays in the delivered list and can still be read afterwards.
FAKE_EXPORT void kiv_drop(int handle, kiv_msg *msg) {
    record("kiv_drop", {handle, ptr_arg(msg)});
}

FAKE_EXPORT void *kiv_payload_get(const kiv_msg *msg) {
    record("kiv_payload_get", {ptr_arg(msg)});
    const kiv_test::queued_reply *reply = kiv_test::reply_of(msg);
    if (reply == nullptr || reply->null_payload) {
        return nullptr;
    }
    // Points into the fake's own copy, not into the message, so clearing or copying the message
    // does not affect it.
    return const_cast<uint8_t *>(reply->payload.data());
}

FAKE_EXPORT uint32_t kiv_payload_len_get(const kiv_msg *msg) {
    record("kiv_payload_len_get", {ptr_arg(msg)});
    const kiv_test::queued_reply *reply = kiv_test::reply_of(msg);
    if (reply == nullptr) {
        return 0;
    }
    // A scripted length wins over the real size: a 4-byte payload with length 10 answers 10, and
    // with the default -1 it answers 4.
    return static_cast<uint32_t>(reply->length >= 0 ? static_cast<uint64_t>(reply->length)
                                                    : reply->payload.size());
}

FAKE_EXPORT uint32_t kiv_rr_token_get(const kiv_msg *msg) {
    record("kiv_rr_token_get", {ptr_arg(msg)});
    return state().rr_token;
}

FAKE_EXPORT uint32_t kiv_my_addr_get(int handle) {
    record("kiv_my_addr_get", {handle});
    return state().on_my_addr_get ? state().on_my_addr_get(handle) : 0x0101u;
}

FAKE_EXPORT int kiv_get_q_vdc(int handle) {
    record("kiv_get_q_vdc", {handle});
    return state().on_get_q_vdc ? state().on_get_q_vdc(handle) : 1;
}

FAKE_EXPORT int kiv_sap_info_get_for_sap(int handle, kiv_sap_info *info) {
    kiv_test::kiv_call &call = record("kiv_sap_info_get_for_sap", {handle, ptr_arg(info)});
    // Copied before the hook runs, so this shows what the caller put in. Without a hook the record
    // is left untouched and the answer is 0.
    call.bytes = bytes_of(info, sizeof(kiv_sap_info));
    return state().on_sap_info_get_for_sap ? state().on_sap_info_get_for_sap(handle, info) : 0;
}

FAKE_EXPORT int kiv_sap_info_get_wm(int handle, kiv_sap_wm_info *wm) {
    kiv_test::kiv_call &call = record("kiv_sap_info_get_wm", {handle, ptr_arg(wm)});
    call.bytes = bytes_of(wm, sizeof(kiv_sap_wm_info));
    return state().on_sap_info_get_wm ? state().on_sap_info_get_wm(handle, wm) : 0;
}

FAKE_EXPORT int kiv_sap_info_set_wm(uint32_t node, uint8_t vnode, uint32_t sap, int32_t pct,
                                    int32_t interval, int32_t peaks) {
    record("kiv_sap_info_set_wm", {node, vnode, sap, pct, interval, peaks});
    return state().on_sap_info_set_wm
               ? state().on_sap_info_set_wm(node, vnode, sap, pct, interval, peaks)
               : 0;
}

FAKE_EXPORT int kiv_timer_info(int op, kiv_timer_rec *rec) {
    kiv_test::kiv_call &call = record("kiv_timer_info", {op, ptr_arg(rec)});
    call.bytes = bytes_of(rec, sizeof(kiv_timer_rec));
    return state().on_timer_info ? state().on_timer_info(op, rec) : 0;
}

FAKE_EXPORT int kiv_get_app_registry(kiv_app_registry_req *req) {
    kiv_test::kiv_call &call = record("kiv_get_app_registry", {ptr_arg(req)});
    call.bytes = bytes_of(req, sizeof(kiv_app_registry_req));
    return state().on_get_app_registry ? state().on_get_app_registry(req) : 0;
}

FAKE_EXPORT uint32_t kiv_ext_lnode_vnode_to_lnode(uint32_t node_sel, uint32_t vnode) {
    record("kiv_ext_lnode_vnode_to_lnode", {node_sel, vnode});
    // By default node 2 and vnode 3 give 0x203, so a test can see from the result which pair was
    // asked for.
    return state().on_ext_lnode_vnode_to_lnode
               ? state().on_ext_lnode_vnode_to_lnode(node_sel, vnode)
               : 0x100u * node_sel + vnode;
}

FAKE_EXPORT int kiv_buffer_leak_detection_enable(int on) {
    record("kiv_buffer_leak_detection_enable", {on});
    return state().on_buffer_leak_detection_enable ? state().on_buffer_leak_detection_enable(on)
                                                   : 0;
}

FAKE_EXPORT int kiv_buffer_limit_detection_enable(int on) {
    record("kiv_buffer_limit_detection_enable", {on});
    return state().on_buffer_limit_detection_enable ? state().on_buffer_limit_detection_enable(on)
                                                    : 0;
}

FAKE_EXPORT int kiv_buffer_policy_set(int policy) {
    record("kiv_buffer_policy_set", {policy});
    return state().on_buffer_policy_set ? state().on_buffer_policy_set(policy) : 0;
}

FAKE_EXPORT int kiv_buffer_leak_age_threshold_change(int handle, int32_t first, int64_t second) {
    record("kiv_buffer_leak_age_threshold_change", {handle, first, second});
    return state().on_buffer_leak_age_threshold_change
               ? state().on_buffer_leak_age_threshold_change(handle, first, second)
               : 0;
}

FAKE_EXPORT int kiv_drop_all_special_by_sap(uint32_t node, uint8_t vnode, uint32_t sap,
                                            uint32_t select, int32_t first, int32_t second) {
    record("kiv_drop_all_special_by_sap", {node, vnode, sap, select, first, second});
    return state().on_drop_all_special_by_sap
               ? state().on_drop_all_special_by_sap(node, vnode, sap, select, first, second)
               : 0;
}

FAKE_EXPORT int kiv_shared_pool_size(void) {
    record("kiv_shared_pool_size", {});
    return state().on_shared_pool_size ? state().on_shared_pool_size() : 4096;
}

FAKE_EXPORT void *kiv_shared_pool_get(void) {
    record("kiv_shared_pool_get", {});
    // Its size matches the default answer of kiv_shared_pool_size, and the two must change
    // together. Being static, it keeps its contents across tests, since reset_fake does not touch
    // it.
    static uint8_t pool[4096];
    return state().on_shared_pool_get ? state().on_shared_pool_get() : pool;
}

FAKE_EXPORT int kiv_print_buffer(void *addr, uint32_t len) {
    // Records the real address, unlike the other calls, so a test can compare it with a position
    // in the pool.
    record("kiv_print_buffer", {static_cast<int64_t>(reinterpret_cast<uintptr_t>(addr)), len});
    return state().on_print_buffer ? state().on_print_buffer(addr, len) : 1;
}
