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
