#include "kivsh/pattern.h"

#include <re2/re2.h>

namespace kivsh {
namespace {

// How much of an offending fragment the error line quotes.
constexpr std::size_t quoted_fragment = 40;

// `text` cut to `limit` bytes on a character boundary, with "..." when cut.
std::string shortened(const std::string &text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return text.substr(0, end) + "...";
}

std::string reason(const re2::RE2 &re) {
    if (re.error_code() == re2::RE2::ErrorPatternTooLarge) {
        return "too large";
    }
    std::string why = re.error();
    const std::string &arg = re.error_arg();
    // RE2 ends its reasons with ": " and the fragment; quote a long fragment shortened.
    if (!arg.empty() && why.size() > arg.size() &&
        why.compare(why.size() - arg.size(), arg.size(), arg) == 0) {
        why.resize(why.size() - arg.size());
        why += shortened(arg, quoted_fragment);
    }
    return shortened(why, 2 * quoted_fragment);
}

} // namespace

pattern::pattern() = default;
pattern::pattern(pattern &&) noexcept = default;
pattern &pattern::operator=(pattern &&) noexcept = default;
pattern::~pattern() = default;

bool pattern::compile(const std::string &text, int64_t budget_bytes, std::string &error) {
    // POSIX extended syntax as RE2 reads it, with \d \w \s and \b; a line has no newline.
    // Bytes, not UTF-8 characters: a "." is one instruction, and any text compiles.
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_posix_syntax(true);
    options.set_perl_classes(true);
    options.set_word_boundary(true);
    options.set_one_line(true);
    options.set_never_capture(true);
    options.set_log_errors(false);
    options.set_max_mem(budget_bytes);
    re_ = std::make_unique<re2::RE2>(text, options);
    if (re_->ok() && re_->ProgramSize() <= pattern_max_instructions) {
        return true;
    }
    error = re_->ok() ? "too large" : reason(*re_);
    re_.reset();
    return false;
}

bool pattern::found_in(std::string_view line) const {
    return re_ && re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re_);
}

} // namespace kivsh
