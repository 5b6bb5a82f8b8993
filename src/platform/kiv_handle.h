// SPDX-License-Identifier: Apache-2.0
// The one owner of a client-library handle. A handle bound here is unbound when its
// owner goes out of scope, so every return after a bind releases it; a handle that
// the host lent is used and never released. A negative value holds no handle.
#pragma once

#include "platform/kiv_client.h"

namespace kiv::platform {

class kiv_handle {
  public:
    // A handle that this call bound (or kiv_bind's failure result).
    static kiv_handle bound(int handle) { return kiv_handle(handle, true); }
    // The host's handle, lent for the call.
    static kiv_handle lent(int handle) { return kiv_handle(handle, false); }

    kiv_handle(const kiv_handle &) = delete;
    kiv_handle &operator=(const kiv_handle &) = delete;
    ~kiv_handle() { release(); }

    bool ok() const { return handle_ >= 0; }
    int get() const { return handle_; }
    // Unbinds a handle bound here now; kiv_unbind's result, or 0 when nothing is held.
    int release();

  private:
    kiv_handle(int handle, bool owned) : handle_(handle), owned_(owned) {}

    int handle_;
    bool owned_;
};

// Binds a handle of the call's own; ok() is false when the bind failed.
kiv_handle bind_handle(int kind, const kiv_sap_opt *opt, const char *name);

} // namespace kiv::platform
