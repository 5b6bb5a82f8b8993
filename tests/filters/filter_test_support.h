// SPDX-License-Identifier: Apache-2.0
// Shared by the filter command tests: a root with the filter tool and the folders the
// commands use.
#pragma once

#include "support/kiv_test.h"

#include <kiv/tokens.h>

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

enum class failure_status { printed_count, one, puts_result };

struct script_command {
    const char *label;
    handler_fn handler;
    ctx_builder build;
    std::string path;
    std::string open_failure_out;
    failure_status open_failure_status;
};

// The three commands that write a filter script and then load it.
inline const script_command script_commands[] = {
    {"transaction filter", kiv_dbg_trx_id_handler,
     [](test_ctx &c) { c.number(KIV_TOK_TRX_OPCODE, 7); }, "/tmp/trx_id_fil",
     "can't open transaction id filter file /tmp/trx_id_fil\n", failure_status::puts_result},
    {"send failure", kiv_send_failure_handler,
     [](test_ctx &c) { c.number(KIV_TOK_FAULT_SOURCE_SAP, 5); }, "/tmp/kiv_send_fail_fil",
     "Can't open kiv send failure filter file /tmp/kiv_send_fail_fil\n",
     failure_status::printed_count},
    {"queue limit", kiv_cli_set_qlimit,
     [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "lc").number(KIV_TOK_SAP, 3); },
     "/tmp/kiv_set_qlimt_fil", "Can't open kiv set qlimit filter file /tmp/kiv_set_qlimt_fil\n",
     failure_status::one},
};

} // namespace kiv_test
