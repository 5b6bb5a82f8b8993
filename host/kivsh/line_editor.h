// SPDX-License-Identifier: Apache-2.0
// The seam between kivsh and its line editor module (kivsh-line-editor.so), which
// kivsh loads with dlopen only for a terminal session, so that scripts and -c start
// without libedit and the libraries it pulls in.
#pragma once

#include "kivsh/line_reader.h"

#include <csignal>
#include <string>

namespace kivsh {

inline constexpr char line_editor_module[] = "kivsh-line-editor.so";
inline constexpr char line_editor_entry[] = "kivsh_line_editor_new";

// What the shell lends the editor: the flags that its SIGINT, SIGTSTP and SIGHUP handlers set,
// and what TAB does (the one function that the golden transcripts also press).
struct line_editor_lent {
    volatile std::sig_atomic_t *interrupt;
    volatile std::sig_atomic_t *suspend;
    volatile std::sig_atomic_t *hangup; // the terminal has gone: the session ends
    tab_outcome (*press_tab)(line_assist &assist, const std::string &before_cursor);
    bool (*question_mark_is_text)(const std::string &before_cursor);
};

// Makes the editing reader.
using line_editor_factory = line_reader *(*)(line_assist &assist, const char *history_file,
                                             line_editor_lent lent);

} // namespace kivsh
