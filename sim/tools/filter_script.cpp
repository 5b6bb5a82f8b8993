// SPDX-License-Identifier: Apache-2.0
#include "tools/filter_script.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kiv_sim {
namespace {

// Checks the text of a filter script and extracts the parts of it that a simulator can apply
// without running it. The lexer cuts the text into positioned tokens, and the recursive-descent
// parser holds one token of lookahead while it checks the grammar and fills a filter_section for
// each hook. Conditions are never evaluated: while an expression is parsed, simple tests leave
// their numbers in per-section state, and a later return or start_trx statement copies them into
// the section. The first error stops the parse and carries a line and column. Separately,
// send_fails applies an extracted fault to one send.
constexpr const char *hooks[] = {"start_trx", "after_kiv_send", "after_kiv_recv", "before_kiv_send",
                                 "before_kiv_remote_post"};

// The name must match the statement's word exactly, and args is the exact argument count that
// parse_statement demands.
struct builtin {
    const char *name;
    int args;
};
constexpr builtin builtins[] = {{"start_trx", 2},
                                {"print_tx_trx", 2},
                                {"print_rx_trx", 2},
                                {"set_kern_var", 3},
                                {"set_qlimit", 3}};

constexpr const char *error_names[] = {"EBUSY",  "EPIPE", "ENOMEM", "EAGAIN",
                                       "EINVAL", "EIO",   "ENOSPC", "ETIMEDOUT"};

// Names that an expression may use besides the script's counters.
constexpr const char *values[] = {"TRUE",   "FALSE",    "ssap",     "dsap", "opcode",
                                  "kivbuf", "sap_desc", "kern_var", "len",  "node"};
constexpr const char *message_fields[] = {"opcode", "ssap", "dsap", "len", "node"};
constexpr const char *message_names[] = {"send", "recv"};

// Keywords, hook names and counters all arrive as word; the parser tells them apart by their text.
enum class kind { end, word, number, punct };

// The line and column are those of the token's first character, counted from 1, so that an error
// can point at it. A default token is the end of the script, which lets the lexer report the end
// just by resetting it.
struct token {
    kind type = kind::end;
    std::string text;
    int line = 1;
    int column = 1;
};

// Taking the array by reference lets the compiler deduce its length, so a name added to a table
// needs no count changed elsewhere.
template <size_t N> bool listed(const char *const (&names)[N], const std::string &word) {
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char *name) { return word == name; });
}

// The prefix has 8 characters and the rest must be digits: eventcnt12 is a counter and eventcntx
// is not. A bare eventcnt passes too, because all_of is true for an empty range.
bool is_counter(const std::string &word) {
    if (word.rfind("eventcnt", 0) != 0) {
        return false;
    }
    return std::all_of(word.begin() + 8, word.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Works on a view, so the script's text must outlive the lexer; tokens own copies of their text.
class lexer {
  public:
    explicit lexer(std::string_view text) : text_(text) {}

    // Returns false only for malformed input. The end of the text is a success that leaves the
    // type at end, and calling again there gives the same answer.
    bool next(token &out, filter_error &error) {
        skip_space();
        out = token{};
        out.line = line_;
        out.column = column_;
        if (pos_ >= text_.size()) {
            return true;
        }
        const char c = text_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            out.type = kind::word;
            while (pos_ < text_.size() &&
                   (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
                out.text += take();
            }
            return true;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            out.type = kind::number;
            // Letters are swallowed along with digits so that 12ab is reported as one malformed
            // number instead of passing as 12 followed by the word ab.
            while (pos_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[pos_]))) {
                out.text += take();
            }
            if (!valid_number(out.text)) {
                error = {out.line, out.column, "malformed number '" + out.text + "'"};
                return false;
            }
            return true;
        }
        static constexpr const char *pairs[] = {"==", "!=", "<=", ">=", "&&", "||", "++", "--"};
        // The two-character operators are tried before the single ones, or <= would be split into
        // < and =. At the last character substr gives just one character, which matches no pair.
        for (const char *pair : pairs) {
            if (text_.substr(pos_, 2) == pair) {
                out.type = kind::punct;
                out.text = pair;
                take();
                take();
                return true;
            }
        }
        // A lone & or | is not in this list, so it is rejected as an unexpected character; only
        // the doubled forms exist.
        if (std::strchr("[]{}();,.%<>!+-*/=", c) != nullptr) {
            out.type = kind::punct;
            out.text = std::string(1, take());
            return true;
        }
        error = {out.line, out.column,
                 std::string("unexpected character '") +
                     (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "?") + "'"};
        return false;
    }

  private:
    // Checks the form only, not the size: a number too large for 64 bits is still valid syntax,
    // and number_value refuses it later. A bare 0x falls through to the decimal test and fails on
    // the x.
    static bool valid_number(const std::string &text) {
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            return std::all_of(text.begin() + 2, text.end(),
                               [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        }
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }

    // Every step through the text goes through here, since this is what keeps line_ and column_ in
    // step with pos_. Columns count bytes, so a tab counts as one.
    char take() {
        char c = text_[pos_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        return c;
    }

    void skip_space() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                take();
            } else if (c == '#') { // a comment runs to the end of its line
                // Stops in front of the newline, which the outer loop then takes as ordinary
                // space, so the line count still moves on.
                while (pos_ < text_.size() && text_[pos_] != '\n') {
                    take();
                }
            } else {
                return;
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
};

// A parse method is entered with tok_ on the first token of its construct and, on success, leaves
// it on the first token after. On false, error_ is already set and callers just pass the failure
// up.
class parser {
  public:
    explicit parser(std::string_view text) : lex_(text) {}

    // Sections are appended as they are completed, so after a failure the script may still hold
    // those that came before the error.
    bool parse(filter_script &script, filter_error &error) {
        if (!advance()) {
            error = error_;
            return false;
        }
        while (tok_.type != kind::end) {
            filter_section section;
            if (!parse_section(section)) {
                error = error_;
                return false;
            }
            script.sections.push_back(std::move(section));
        }
        if (script.sections.empty()) {
            error = {tok_.line, tok_.column, "the script holds no hook section"};
            return false;
        }
        return true;
    }

  private:
    bool advance() {
        // The count rises by one for each token read, which makes it the position of tok_ in the
        // script. Comparing two counts tells how many tokens an expression took.
        ++tokens_read_;
        return lex_.next(tok_, error_);
    }

    // Blames the current token; an error about an earlier place has to fill error_ itself.
    bool fail(const std::string &message) {
        error_ = {tok_.line, tok_.column, message};
        return false;
    }

    std::string describe() const {
        return tok_.type == kind::end ? "the end of the script" : "'" + tok_.text + "'";
    }

    bool is(const char *text) const { return tok_.type == kind::punct && tok_.text == text; }

    // Consumes the punctuation on a match. It can also fail after a match, when the next token is
    // malformed; the message is then the lexer's.
    bool expect(const char *text, const char *what) {
        if (!is(text)) {
            return fail(std::string("expected '") + text + "' " + what + ", found " + describe());
        }
        return advance();
    }

    bool parse_section(filter_section &section) {
        every_ = 1;
        // Here -1 means that no such test has been seen. The reset keeps one section's conditions
        // from leaking into the next; within a section they last across blocks, and a later test
        // of the same field replaces the earlier one.
        ssap_ = dsap_ = opcode_ = send_opcode_ = -1;
        section.line = tok_.line;
        if (!is("[")) {
            return fail("expected '[' to start a hook section, found " + describe());
        }
        if (!advance()) {
            return false;
        }
        if (tok_.type != kind::word) {
            return fail("expected a hook name after '[', found " + describe());
        }
        if (!listed(hooks, tok_.text)) {
            return fail("unknown hook '" + tok_.text + "'");
        }
        section.hook = tok_.text;
        if (!advance() || !expect("]", "after the hook name")) {
            return false;
        }
        return parse_block(section, "the section");
    }

    // "{" statements "}"
    bool parse_block(filter_section &section, const char *what) {
        // The opening brace's place is saved before it is consumed, because a missing closing
        // brace is noticed only at the end of the script, far from the block it belongs to.
        const int line = tok_.line, column = tok_.column;
        if (!is("{")) {
            return fail(std::string("expected '{' to open ") + what + ", found " + describe());
        }
        if (!advance()) {
            return false;
        }
        while (!is("}")) {
            if (tok_.type == kind::end) {
                return fail(std::string("missing '}' to close ") + what + " opened at line " +
                            std::to_string(line) + " column " + std::to_string(column));
            }
            if (!parse_statement(section)) {
                return false;
            }
        }
        return advance();
    }

    bool parse_statement(filter_section &section) {
        // Counts nested statements as well: an if whose block holds two statements adds three.
        ++section.statements;
        if (tok_.type != kind::word) {
            return fail("expected a statement, found " + describe());
        }
        const std::string word = tok_.text;
        if (word == "if") {
            if (!advance() || !expect("(", "after 'if'") || !parse_expression() ||
                !expect(")", "to close the condition")) {
                return false;
            }
            return parse_block(section, "the 'if' block");
        }
        if (word == "break" || word == "flush") {
            if (word == "flush") {
                section.actions.push_back("flush");
            }
            return advance() && expect(";", ("after '" + word + "'").c_str());
        }
        if (word == "return") {
            if (!advance() || !expect("(", "after 'return'")) {
                return false;
            }
            if (tok_.type != kind::word || !listed(error_names, tok_.text)) {
                return fail("expected an error name (EBUSY, EPIPE, ENOMEM, ...), found " +
                            describe());
            }
            section.actions.push_back("return(" + tok_.text + ")");
            // Only the first return that follows a test of ssap, dsap or opcode becomes the
            // section's fault. A counter's modulus alone is not enough, though the return is still
            // listed among the actions.
            if (section.faults.empty() && (ssap_ >= 0 || dsap_ >= 0 || opcode_ >= 0)) {
                section.faults.push_back({every_, ssap_, dsap_, opcode_, tok_.text});
            }
            return advance() && expect(")", "after the error name") &&
                   expect(";", "after 'return(...)'");
        }
        if (is_counter(word)) {
            if (!advance()) {
                return false;
            }
            if (!is("++") && !is("--")) {
                return fail("expected '++' or '--' after the counter '" + word + "', found " +
                            describe());
            }
            return advance() && expect(";", "after the counter step");
        }
        const builtin *call = std::find_if(std::begin(builtins), std::end(builtins),
                                           [&](const builtin &b) { return word == b.name; });
        if (call == std::end(builtins)) {
            return fail("unknown statement '" + word + "'");
        }
        section.actions.push_back(word);
        // Remembers where the call begins, so that a wrong argument count is reported at its name
        // and not at the token after the closing parenthesis.
        const int line = tok_.line, column = tok_.column;
        if (!advance() || !expect("(", ("after '" + word + "'").c_str())) {
            return false;
        }
        int args = 0;
        std::vector<int64_t> literals; // the arguments that are plain numbers, while all are
        if (!is(")")) {
            do {
                if (args > 0 && !advance()) {
                    return false;
                }
                const token first = tok_;
                const int64_t before = tokens_read_;
                if (!parse_expression()) {
                    return false;
                }
                int64_t value = 0;
                // An argument counts as a literal if it is a single number token and all those
                // before it were literals too, so literals[i] is always argument i. For (1,
                // kern_var, 3) the list stops at one entry, and -1 does not qualify because it is
                // two tokens.
                if (static_cast<int>(literals.size()) == args && first.type == kind::number &&
                    tokens_read_ == before + 1 && number_value(first.text, value)) {
                    literals.push_back(value);
                }
                ++args;
            } while (is(","));
        }
        if (!expect(")", "to close the argument list")) {
            return false;
        }
        if (args != call->args) {
            error_ = {line, column,
                      word + " takes " + std::to_string(call->args) + " arguments, not " +
                          std::to_string(args)};
            return false;
        }
        // The opcode comes from a send.opcode test read earlier in the same section, so the test
        // must stand before the call in the text.
        if (word == "start_trx" && send_opcode_ >= 0) {
            section.trx_opcode = send_opcode_;
        }
        // Limits with a computed argument are accepted as syntax but not recorded, since their
        // value is not known here.
        if (word == "set_qlimit" && literals.size() == 3) {
            section.qlimits.push_back({literals[0], literals[1], literals[2]});
        }
        return expect(";", ("after the call of '" + word + "'").c_str());
    }

    // A number token's value, decimal or 0x hexadecimal; false when it does not fit.
    static bool number_value(const std::string &text, int64_t &value) {
        // from_chars does not accept a 0x prefix, so it is stepped over and the base passed
        // instead: 0x1F is read as 1F in base 16, giving 31.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const char *first = text.data() + (hex ? 2 : 0);
        const char *last = text.data() + text.size();
        const auto [end, ec] = std::from_chars(first, last, value, hex ? 16 : 10);
        return ec == std::errc{} && end == last;
    }

    // Binary operators by precedence, lowest first.
    bool parse_expression() { return parse_binary(0); }

    // Each level parses its operands one level tighter, then loops over its own operators, so that
    // a - b - c groups from the left. On the way it notes simple tests. In eventcnt1 % 3 == 0, the
    // % level sees one token on each side and notes 3; the == level then sees a left side of three
    // tokens and notes nothing.
    bool parse_binary(int level) {
        static constexpr const char *levels[][4] = {
            {"||"}, {"&&"}, {"==", "!="}, {"<", ">", "<=", ">="}, {"+", "-"}, {"*", "/", "%"}};
        constexpr int level_count = sizeof levels / sizeof levels[0];
        if (level == level_count) {
            return parse_unary();
        }
        token left = tok_;
        int64_t before = tokens_read_;
        if (!parse_binary(level + 1)) {
            return false;
        }
        bool left_single = tokens_read_ == before + 1;
        bool left_field = field_start_ == before && field_end_ == tokens_read_;
        for (;;) {
            const char *matched = nullptr;
            for (const char *op : levels[level]) {
                // Rows shorter than four are padded with null pointers, which must not reach is(),
                // where they would be compared with a string.
                if (op != nullptr && is(op)) {
                    matched = op;
                }
            }
            if (matched == nullptr) {
                return true;
            }
            if (!advance()) {
                return false;
            }
            // Copied because parsing the operand overwrites tok_.
            const token right = tok_;
            before = tokens_read_;
            if (!parse_binary(level + 1)) {
                return false;
            }
            if (left_single && tokens_read_ == before + 1) {
                note_operation(left, matched, right);
            }
            if (left_field && tokens_read_ == before + 1) {
                note_field_test(matched, right);
            }
            // From the second operator on, the left side is the whole expression so far, not the
            // single token saved in left.
            left_single = left_field = false;
        }
    }

    // Keeps the tests that a send fault is made of: a message field compared with a
    // number, and the counter's modulus.
    void note_operation(const token &left, const std::string &op, const token &right) {
        int64_t value = 0;
        // The name must be on the left and the number on the right: ssap == 5 is kept, while 5 ==
        // ssap is only checked as syntax.
        if (left.type != kind::word || right.type != kind::number ||
            !number_value(right.text, value)) {
            return;
        }
        // Requiring a positive modulus keeps every_ at 1 or more, which matters because send_fails
        // divides by it.
        if (op == "%" && is_counter(left.text) && value > 0) {
            every_ = value;
        } else if (op == "==" && left.text == "ssap") {
            ssap_ = value;
        } else if (op == "==" && left.text == "dsap") {
            dsap_ = value;
        } else if (op == "==" && left.text == "opcode") {
            opcode_ = value;
        }
    }

    // Keeps the opcode that a "send.opcode == N" test names: the opcode of a transaction.
    void note_field_test(const std::string &op, const token &right) {
        int64_t value = 0;
        if (op == "==" && field_ == "send.opcode" && right.type == kind::number &&
            number_value(right.text, value)) {
            send_opcode_ = value;
        }
    }

    // A sign or parenthesis adds tokens, so operands such as -1 or (5) are valid but never count
    // as a single token in parse_binary.
    bool parse_unary() {
        if (is("!") || is("-")) {
            return advance() && parse_unary();
        }
        if (is("(")) {
            return advance() && parse_expression() && expect(")", "to close the parenthesis");
        }
        if (tok_.type == kind::number) {
            return advance();
        }
        if (tok_.type != kind::word) {
            return fail("expected a value, found " + describe());
        }
        const std::string word = tok_.text;
        if (listed(message_names, word)) {
            const int64_t start = tokens_read_;
            if (!advance() || !expect(".", ("after '" + word + "'").c_str())) {
                return false;
            }
            if (tok_.type != kind::word || !listed(message_fields, tok_.text)) {
                return fail("unknown field of '" + word + "': " + describe());
            }
            field_ = word + "." + tok_.text;
            if (!advance()) {
                return false;
            }
            // The span is recorded once the whole field is read: send.opcode starting at token 10
            // gives 10 and 13. parse_binary compares it with its left operand's span, and since
            // the count only grows, an old span cannot match a later operand.
            field_start_ = start;
            field_end_ = tokens_read_;
            return true;
        }
        if (!listed(values, word) && !is_counter(word)) {
            return fail("unknown name '" + word + "'");
        }
        return advance();
    }

    lexer lex_;
    token tok_;
    filter_error error_;
    int64_t tokens_read_ = 0;
    int64_t every_ = 1, ssap_ = -1, dsap_ = -1, opcode_ = -1; // of the section being read
    int64_t send_opcode_ = -1;                                // its "send.opcode == N"
    std::string field_;                         // the message field read last, "send.opcode"
    int64_t field_start_ = -1, field_end_ = -1; // where it began and ended, in tokens
};

} // namespace

// With every at 3, the matching sends numbered 3, 6 and 9 fail, and so does number 0; with every
// at 1 each matching send fails.
bool send_fails(const send_fault &fault, int64_t ssap, int64_t dsap, int64_t opcode, int64_t seq) {
    return fault_names(fault, ssap, dsap, opcode) && seq % fault.every == 0;
}

bool parse_filter_script(std::string_view text, filter_script &script, filter_error &error) {
    // Clears whatever the caller's object held, since the parser only appends sections.
    script = filter_script{};
    return parser(text).parse(script, error);
}

} // namespace kiv_sim
