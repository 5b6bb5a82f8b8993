// SPDX-License-Identifier: Apache-2.0
// The tests' client library. It is defined in the test executable and exported from
// it, so the dynamic linker binds libcli-kiv's calls here instead of to libkiv.so.
// Every call is recorded with its arguments; what each call answers is scripted per
// test through the on_* hooks. The fake is reset before every test.
#pragma once

#include "platform/kiv_client.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace kiv_test {

struct kiv_call {
    std::string fn;
    std::vector<int64_t> args;  // integer arguments in order; a pointer shows as 0 or 1
    std::string text;           // the bind name, when there is one
    std::vector<uint8_t> bytes; // the record or payload passed in, as it was at the call
};

struct queued_reply {
    int result = 0; // what kiv_recv returns; negative sets errno to `error`
    int error = 0;
    std::vector<uint8_t> payload;
    bool null_payload = false; // kiv_payload_get answers null
    int64_t length = -1;       // what kiv_payload_len_get answers; -1: the payload's size
};

struct fake_libkiv {
    std::vector<kiv_call> calls;
    int next_handle = 7;
    int bound = 0;   // successful binds
    int unbound = 0; // successful unbinds
    uint32_t rr_token = 0x00C0FFEE;
    std::deque<queued_reply> replies;

    std::function<int(int kind, int sap, const kiv_sap_opt *opt, const char *name)> on_bind;
    std::function<int(int handle, int flags)> on_unbind;
    std::function<int(int handle, const kiv_addr *dst, uint32_t opcode, const void *payload,
                      uint32_t len)>
        on_send;
    std::function<uint32_t(int handle)> on_my_addr_get;
    std::function<int(int handle)> on_get_q_vdc;
    std::function<int(int handle, kiv_sap_info *info)> on_sap_info_get_for_sap;
    std::function<int(int handle, kiv_sap_wm_info *wm)> on_sap_info_get_wm;
    std::function<int(uint32_t node, uint8_t vnode, uint32_t sap, int32_t pct, int32_t interval,
                      int32_t peaks)>
        on_sap_info_set_wm;
    std::function<int(int op, kiv_timer_rec *rec)> on_timer_info;
    std::function<int(kiv_app_registry_req *req)> on_get_app_registry;
    std::function<uint32_t(uint32_t node_sel, uint32_t vnode)> on_ext_lnode_vnode_to_lnode;
    std::function<int(int on)> on_buffer_leak_detection_enable;
    std::function<int(int on)> on_buffer_limit_detection_enable;
    std::function<int(int policy)> on_buffer_policy_set;
    std::function<int(int handle, int32_t first, int64_t second)>
        on_buffer_leak_age_threshold_change;
    std::function<int(uint32_t node, uint8_t vnode, uint32_t sap, uint32_t select, int32_t first,
                      int32_t second)>
        on_drop_all_special_by_sap;
    std::function<int()> on_shared_pool_size;
    std::function<void *()> on_shared_pool_get;
    std::function<int(void *addr, uint32_t len)> on_print_buffer;

    // The names of the recorded calls, in order.
    std::vector<std::string> names() const;
    // The recorded calls of one function.
    std::vector<kiv_call> calls_of(const std::string &fn) const;
    int live_handles() const { return bound - unbound; }
};

fake_libkiv &fake();
void reset_fake();

// Sets errno and returns -1, for hooks that script a failure.
int fail_with(int error);

// Copies `bytes` over a record at its start, for hooks that fill records byte by byte.
void fill_bytes(void *record, const std::vector<uint8_t> &bytes);

} // namespace kiv_test
