// Client-library handles and messages that release themselves, so that every return
// after a successful bind unbinds, and every message taken is dropped.
#pragma once

#include "platform/kiv_client.h"

namespace kiv::kping {

// A handle that this call bound; a negative value holds nothing.
class bound_handle {
  public:
    explicit bound_handle(int handle) : handle_(handle) {}
    bound_handle(const bound_handle &) = delete;
    bound_handle &operator=(const bound_handle &) = delete;
    ~bound_handle() { release(); }

    bool ok() const { return handle_ >= 0; }
    int get() const { return handle_; }
    // Unbinds now; kiv_unbind's result, or 0 when nothing was held.
    int release() {
        if (handle_ < 0) {
            return 0;
        }
        int result = kiv_unbind(handle_, 0);
        handle_ = -1;
        return result;
    }

  private:
    int handle_;
};

// A message record that the client library filled (a sent request or a received
// reply); dropped when it goes out of scope.
class held_message {
  public:
    explicit held_message(int handle) : handle_(handle) {}
    held_message(const held_message &) = delete;
    held_message &operator=(const held_message &) = delete;
    ~held_message() { drop(); }

    kiv_msg *get() { return &msg_; }
    // Called once the client library has filled the record.
    void hold() { held_ = true; }
    void drop() {
        if (held_) {
            kiv_drop(handle_, &msg_);
            held_ = false;
        }
    }

  private:
    int handle_;
    kiv_msg msg_{};
    bool held_ = false;
};

} // namespace kiv::kping
