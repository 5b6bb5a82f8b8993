// The seam between kivsh and its line editor module (kivsh-line-editor.so), which
// kivsh loads with dlopen only for a terminal session, so that scripts and -c start
// without libedit and the libraries it pulls in.
#pragma once

#include "kivsh/line_reader.h"

#include <csignal>

namespace kivsh {

inline constexpr char line_editor_module[] = "kivsh-line-editor.so";
inline constexpr char line_editor_entry[] = "kivsh_line_editor_new";

// Makes the editing reader; `interrupt_flag` is the shell's SIGINT flag.
using line_editor_factory = line_reader *(*)(line_assist &assist, const char *history_file,
                                             volatile std::sig_atomic_t *interrupt_flag);

} // namespace kivsh
