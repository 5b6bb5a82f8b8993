// SPDX-License-Identifier: Apache-2.0
// The filter script language of hookctl: hook sections in brackets, each a block of
// statements that test fields of the message at the hook and act. Scripts come in a
// one-line layout and a multi-line layout; the parser reads both (white space,
// tabs and line ends are only separators).
#pragma once

#include "model/hook_effects.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_sim {

// A set_qlimit call whose arguments are plain numbers: the logical node, the SAP and
// the queue length it is limited to.
struct qlimit_call {
    int64_t node = 0, sap = 0, limit = 0;
};

struct filter_section {
    std::string hook;                 // "before_kiv_send"
    int line = 0;                     // where its "[" stands
    int statements = 0;               // statements in the section, nested ones included
    std::vector<std::string> actions; // calls and returns, in order: "set_qlimit", "return(EBUSY)"
    std::vector<qlimit_call> qlimits; // the set_qlimit calls the device can apply, in order
    std::vector<send_fault> faults;   // at most one: the sends the section fails (one
                                      // that tests a field and returns an error)
    int64_t trx_opcode = -1;          // a start_trx section's tested send.opcode, or -1
};

struct filter_script {
    std::vector<filter_section> sections;
};

struct filter_error {
    int line = 0;
    int column = 0;
    std::string message;
};

// Parses `text`; false with the first fault's position (counted from 1) in `error`.
bool parse_filter_script(std::string_view text, filter_script &script, filter_error &error);

// Whether the `seq`-th send from `ssap` to `dsap` with `opcode` (counted from 1) fails.
bool send_fails(const send_fault &fault, int64_t ssap, int64_t dsap, int64_t opcode, int64_t seq);

} // namespace kiv_sim
