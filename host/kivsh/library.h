// SPDX-License-Identifier: Apache-2.0
// The product, loaded with dlopen, and its handlers found by their exported names.
#pragma once

#include <kiv/cli_ctx.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kivsh {

using handler_fn = int (*)(cli_cmd_ctx *);

class handler_library {
  public:
    // Loads `path` and finds every known handler in it; null with `error` set when the
    // library cannot be loaded or lacks a handler.
    static std::unique_ptr<handler_library> open(const std::string &path, std::string &error);

    handler_fn find(std::string_view name) const;
    const std::string &path() const { return path_; }

  private:
    handler_library() = default;
    std::string path_;
    std::map<std::string, handler_fn, std::less<>> handlers_; // found without a copy of the name
};

// The build's own library: lib/libcli-kiv.so.1 beside the bin/ folder of kivsh.
std::string default_library_path();

} // namespace kivsh
