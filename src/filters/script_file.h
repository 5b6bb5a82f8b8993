// SPDX-License-Identifier: Apache-2.0
// Generated filter scripts live at fixed names in a folder that anyone may write to, and
// the filter tool loads them by name.
#pragma once

#include "frame/bounded_text.h"

#include <cstddef>
#include <string_view>

namespace kiv::filters {

// A generated script is never cut: one that does not fit is refused whole.
template <std::size_t N> using script_text = frame::bounded_text<N, frame::cut_mode::refuse>;

// Replaces the file at `device_path` by `text`: the text goes to a new file created
// exclusively beside it (mode 0644), which is then renamed over the name. Whatever was
// planted at the name (a symlink included) is replaced, never followed or written
// through, and a reader sees either the old script or the whole new one. False, with
// nothing left behind, when any step fails.
bool write_script(const char *device_path, std::string_view text);

} // namespace kiv::filters
