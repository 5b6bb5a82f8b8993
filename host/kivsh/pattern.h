// SPDX-License-Identifier: Apache-2.0
// The patterns of the output filters: RE2 under a memory budget, so that matching is
// linear in the line and no pattern an operator types can take the shell's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kivsh {

// What all the patterns of one command line may use together.
inline constexpr int64_t pattern_budget_bytes = 16 << 20;
// The largest compiled pattern: matching costs up to this much per byte of output.
inline constexpr int pattern_max_instructions = 1000;
// What all the patterns of one command line may expand to together, as
// expanded_size() counts it, before any is compiled: compiling costs with the expanded
// size, and far more than the compiled program's (x{2,1000} is 1000 copies of x first).
inline constexpr std::size_t pattern_max_expansion = std::size_t{2} * pattern_max_instructions;

// The size that `text` expands to, read from its parse without compiling it: a
// character, a class or an anchor counts 1, a sequence and the branches of an
// alternation add, a counted repetition multiplies by its largest count (by one more
// than its least when it has no largest), and *, + and ? add 1. Saturates at a bound
// far above any budget. Syntax errors are left to the compiler to name.
std::size_t expanded_size(std::string_view text);

class pattern {
  public:
    pattern();
    pattern(pattern &&) noexcept;
    pattern &operator=(pattern &&) noexcept;
    ~pattern();

    // Compiles `text` within `budget_bytes`; on failure `error` says why, in one line.
    bool compile(const std::string &text, int64_t budget_bytes, std::string &error);
    // Whether the pattern matches anywhere in `line`.
    bool found_in(std::string_view line) const;

  private:
    std::unique_ptr<re2::RE2> re_;
};

} // namespace kivsh
