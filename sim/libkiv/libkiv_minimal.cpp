// SPDX-License-Identifier: Apache-2.0
// The client library of a device build that has no simulated device: every function is
// present, so that the library links and loads, and each one fails with ENOSYS. The
// tests of that build bind their own client library in its place.
#include "platform/kiv_client.h"

#include <cerrno>

// Answers the client interface with fixed values and keeps no state, so the calls may come in any
// order. No argument is read, so a null or stale pointer makes no difference to the result. Most
// int functions go through unavailable(); pointer results are null, and unsigned results are 0.
#define KIV_SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Sets errno and yields -1 in one expression, so that a stub with an int result is a single return
// statement.
int unavailable() {
    errno = ENOSYS;
    return -1;
}
} // namespace

KIV_SIM_EXPORT int kiv_bind(int, int, const kiv_sap_opt *, const char *) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_unbind(int, int) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_send(int, const kiv_addr *, uint32_t, const void *, uint32_t, kiv_msg *, int,
                            const kiv_send_opt *) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_recv(int, kiv_msg *, const kiv_recv_opt *) {
    return unavailable();
}
// Nothing to release: no call here fills in a message or hands out a payload. errno stays as it
// was.
KIV_SIM_EXPORT void kiv_drop(int, kiv_msg *) {}
KIV_SIM_EXPORT void *kiv_payload_get(const kiv_msg *) {
    errno = ENOSYS;
    return nullptr;
}
// The 0 comes without errno, so by itself it looks the same as the length of an empty message.
KIV_SIM_EXPORT uint32_t kiv_payload_len_get(const kiv_msg *) {
    return 0;
}
KIV_SIM_EXPORT uint32_t kiv_rr_token_get(const kiv_msg *) {
    return 0;
}
// Sets errno itself, because unavailable() would turn into 0xffffffff in an unsigned result.
KIV_SIM_EXPORT uint32_t kiv_my_addr_get(int) {
    errno = ENOSYS;
    return 0;
}
KIV_SIM_EXPORT int kiv_get_q_vdc(int) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_sap_info_get_for_sap(int, kiv_sap_info *) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_sap_info_get_wm(int, kiv_sap_wm_info *) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_sap_info_set_wm(uint32_t, uint8_t, uint32_t, int32_t, int32_t, int32_t) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_timer_info(int, kiv_timer_rec *) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_get_app_registry(kiv_app_registry_req *) {
    return unavailable();
}
KIV_SIM_EXPORT uint32_t kiv_ext_lnode_vnode_to_lnode(uint32_t, uint32_t) {
    return 0;
}
KIV_SIM_EXPORT int kiv_buffer_leak_detection_enable(int) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_buffer_limit_detection_enable(int) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_buffer_policy_set(int) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_buffer_leak_age_threshold_change(int, int32_t, int64_t) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_drop_all_special_by_sap(uint32_t, uint8_t, uint32_t, uint32_t, int32_t,
                                               int32_t) {
    return unavailable();
}
KIV_SIM_EXPORT int kiv_shared_pool_size(void) {
    return unavailable();
}
KIV_SIM_EXPORT void *kiv_shared_pool_get(void) {
    errno = ENOSYS;
    return nullptr;
}
// Returns 0 rather than -1 and leaves errno alone: nothing was printed.
KIV_SIM_EXPORT int kiv_print_buffer(void *, uint32_t) {
    return 0;
}
