// SPDX-License-Identifier: Apache-2.0
#include "kivsh/handler_table.h"

#include <algorithm>

namespace kivsh {

// In the order of handler_id.
constexpr handler_spec handler_table[handler_count] = {
#include "kivsh/handler_rows.inc"
};

// Every row at the place of its id: a row left out, added or moved in the table of the
// exports stops the build here.
constexpr bool rows_in_id_order() {
    for (std::size_t place = 0; place < handler_count; ++place) {
        if (static_cast<std::size_t>(handler_table[place].id) != place ||
            handler_table[place].name == nullptr) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_id_order(),
              "docs/exports.table lists the handlers out of handler_id's order");

std::span<const handler_spec> handlers() {
    return handler_table;
}

const handler_spec *handler_named(std::string_view name) {
    const handler_spec *found = std::find_if(std::begin(handler_table), std::end(handler_table),
                                             [&](const handler_spec &h) { return name == h.name; });
    return found != std::end(handler_table) ? found : nullptr;
}

bool status_success(status_rule rule, int status) {
    switch (rule) {
    case status_rule::zero_ok:
        return status == 0;
    case status_rule::nonneg_ok:
        return status >= 0;
    case status_rule::one_ok:
        return status == 1;
    }
    return false;
}

} // namespace kivsh
