// SPDX-License-Identifier: Apache-2.0
#include "platform/kiv_handle.h"

#include "platform/kiv_client.h"

namespace kiv::platform {
namespace {

constexpr int any_sap = -1;

} // namespace

int kiv_handle::release() {
    if (!owned_ || handle_ < 0) {
        return 0;
    }
    int result = kiv_unbind(handle_, 0);
    // Cleared even when the unbind fails, so the destructor's later call returns 0 and never
    // unbinds twice.
    handle_ = -1;
    return result;
}

kiv_handle bind_handle(int kind, const kiv_sap_opt *opt, const char *name) {
    // A negative bind result is stored as is; release() then skips it.
    return kiv_handle::bound(kiv_bind(kind, any_sap, opt, name));
}

} // namespace kiv::platform
