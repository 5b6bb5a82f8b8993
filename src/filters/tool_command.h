// Shell lines of the filter commands: fixed words, numbers, and device paths that take
// the system root on their way to the shell.
#pragma once

#include <initializer_list>

namespace kiv::filters {

inline constexpr char hookctl[] = "/orvo/bin/hookctl";

struct line_word {
    const char *text;
    bool device_path = false; // placed under the root for the shell
};

// Joins the words with single blanks and runs the line through the system shell, as
// system() reports. A line whose device form exceeds 255 characters is not run (-1).
int run_device_line(std::initializer_list<line_word> words);

} // namespace kiv::filters
