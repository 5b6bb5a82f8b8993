// Shared by the filter command tests: a root with the filter tool and the folders the
// commands use.
#pragma once

#include "support/kiv_test.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kiv_test {

using ctx_builder = void (*)(test_ctx &);

inline tool_call hookctl_call(std::vector<std::string> args) {
    return {"hookctl", std::move(args)};
}

// The recorded form of a single run of the tool, for comparing with tool_calls().
inline std::string one_hookctl_call(std::vector<std::string> args) {
    return to_string(std::vector<tool_call>{hookctl_call(std::move(args))});
}

class filter_root : public temp_root {
  public:
    filter_root() {
        install_tool("hookctl");
        make_dir("/tmp");
        make_dir("/bootflash");
    }
};

// What puts returns for `line` here: the status of a command that ends with that line.
inline int puts_status(const char *line) {
    return run_captured([line] { return std::puts(line); }).status;
}

inline run_result call_built(handler_fn handler, ctx_builder build) {
    test_ctx ctx;
    build(ctx);
    return call(handler, ctx);
}

} // namespace kiv_test
