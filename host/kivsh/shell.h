// Running command lines: matching, error lines with their caret, output filters,
// --explain, the handler call and what its status means.
#pragma once

#include "kivsh/command_context.h"
#include "kivsh/grammar.h"
#include "kivsh/library.h"
#include "kivsh/line_reader.h"

#include <string>

namespace kivsh {

class filter_chain;

enum class line_mode {
    interactive, // the typed line is on the screen after the prompt
    script,      // lines from standard input
    single,      // -c
};

struct shell_settings {
    bool explain = false;
    call_options call;
};

class shell : public line_assist {
  public:
    // `library` may be null when only --explain is asked for.
    shell(const table &root, const handler_library *library, shell_settings settings)
        : root_(root), library_(library), settings_(settings) {}

    enum class outcome { ok, failed, rejected, leave, interrupted };
    outcome run_line(const std::string &line, line_mode mode, std::size_t line_number,
                     std::size_t prompt_width);

    std::string help(const std::string &before_cursor, std::size_t prompt_width) override;
    std::vector<std::string> complete(const std::string &before_cursor,
                                      std::string &partial) override;

  private:
    outcome call(const end_spec &end, const match_result &m, filter_chain &chain);
    const table &root_;
    const handler_library *library_;
    shell_settings settings_;
};

// What "help" prints.
const char *usage_text();

} // namespace kivsh
