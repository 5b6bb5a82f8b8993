// SPDX-License-Identifier: Apache-2.0
// Client-library messages that release themselves: every message taken is dropped.
#pragma once

#include "platform/kiv_client.h"

namespace kiv::kping {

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
