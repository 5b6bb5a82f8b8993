// SPDX-License-Identifier: Apache-2.0
#include "kivsh/line_reader.h"

#include "kivsh/line_editor.h"
#include "kivsh/line_split.h"
#include "kivsh/matcher.h"
#include "kivsh/messages.h"
#include "kivsh/signals.h"
#include "kivsh/version.h"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace kivsh {

namespace {

// The module sits beside the library in the build tree; once installed it is in kivsh's
// private folder, which the dynamic linker finds through kivsh's run path.
void *open_line_editor() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::string beside = (exe.parent_path() / KIVSH_LIBRARY_DIR / line_editor_module)
                                 .lexically_normal()
                                 .string();
        if (void *module = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            return module;
        }
    }
    return dlopen(line_editor_module, RTLD_NOW | RTLD_LOCAL);
}

class plain_reader : public line_reader {
  public:
    plain_reader(std::FILE *in, bool prompt) : in_(in), prompt_(prompt) {
        line_.reserve(max_line_length + 1);
    }

    // A line is kept up to max_line_length characters and its line end ("\n", "\r\n");
    // a longer one is refused as soon as that is clear, and the rest of it is read and
    // dropped at the next read, never held.
    read_result read(const std::string &prompt) override {
        if (prompt_) {
            std::fputs(prompt.c_str(), stdout);
            std::fflush(stdout);
        }
        if (skipping_) {
            skipping_ = false;
            if (std::optional<read_result> ended = skip_rest()) {
                return *ended;
            }
        }
        line_.clear();
        bool started = false;
        for (;;) {
            errno = 0;
            const int c = getc_unlocked(in_);
            if (c == EOF) {
                if (interrupted()) {
                    return {read_result::interrupted, {}};
                }
                if (!started) {
                    return {read_result::end_of_input, {}};
                }
                break; // a last line without its line end
            }
            started = true;
            if (c == '\n') {
                break;
            }
            if (line_.size() > max_line_length) { // room for one "\r" before the "\n"
                skipping_ = true;
                return {read_result::too_long, {}};
            }
            line_ += static_cast<char>(c);
        }
        while (!line_.empty() && line_.back() == '\r') {
            line_.pop_back();
        }
        if (line_.size() > max_line_length) {
            return {read_result::too_long, {}};
        }
        return {read_result::line, line_};
    }
    void remember(const std::string &line) override { kept_.push_back(line); }
    std::vector<std::string> kept_lines() const override { return kept_; }

  private:
    // Whether the read that failed was cut by Ctrl-C.
    bool interrupted() {
        if (std::ferror(in_) == 0 || errno != EINTR || interrupt_seen == 0) {
            return false;
        }
        interrupt_seen = 0;
        std::clearerr(in_);
        return true;
    }

    // Reads up to the end of the line; what ends the input or the read instead, if any.
    std::optional<read_result> skip_rest() {
        for (;;) {
            errno = 0;
            const int c = getc_unlocked(in_);
            if (c == '\n') {
                return std::nullopt;
            }
            if (c == EOF) {
                if (interrupted()) {
                    return read_result{read_result::interrupted, {}};
                }
                return read_result{read_result::end_of_input, {}};
            }
        }
    }

    std::FILE *in_;
    bool prompt_;
    std::vector<std::string> kept_;
    std::string line_;
    bool skipping_ = false; // the rest of a line too long is read and dropped first
};

} // namespace

tab_outcome press_tab(line_assist &assist, const std::string &before_cursor) {
    std::string partial;
    std::vector<std::string> words = assist.complete(before_cursor, partial);
    if (words.empty()) {
        return {};
    }
    if (words.size() == 1) {
        return {words[0].substr(partial.size()) + " ", {}};
    }
    std::string common = common_prefix(words);
    if (common.size() > partial.size()) {
        return {common.substr(partial.size()), {}};
    }
    std::string listing = "\n";
    for (const std::string &w : words) {
        listing += w + "  ";
    }
    return {{}, listing + "\n"};
}

bool question_mark_is_text(const std::string &before_cursor) {
    split_line words;
    std::optional<line_error> error = split(before_cursor + "?", words);
    return error ? error->message == message::unterminated_quote : !words.help;
}

std::unique_ptr<line_reader> make_editing_reader(line_assist &assist,
                                                 const std::string &history_file) {
    // Loaded on the first terminal session only and kept for the process: scripts and
    // -c never pay for the line editor and its libraries.
    static void *module = open_line_editor();
    if (module == nullptr) {
        return nullptr;
    }
    auto make = reinterpret_cast<line_editor_factory>(dlsym(module, line_editor_entry));
    if (make == nullptr) {
        return nullptr;
    }
    line_editor_lent lent{&interrupt_seen, &suspend_seen, &hangup_seen, press_tab,
                          question_mark_is_text};
    return std::unique_ptr<line_reader>(make(assist, history_file.c_str(), lent));
}

std::unique_ptr<line_reader> make_plain_reader(std::FILE *in, bool prompt) {
    return std::make_unique<plain_reader>(in, prompt);
}

} // namespace kivsh
