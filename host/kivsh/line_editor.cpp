// SPDX-License-Identifier: Apache-2.0
// The line editor of kivsh's terminal sessions, built as a module of its own that
// kivsh loads only when it talks to a terminal: line editing, history, TAB completion
// and "?" help on libedit.
#include "kivsh/line_editor.h"

#include <cerrno>
#include <fcntl.h>
#include <histedit.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kivsh {
namespace {

// What the shell lends, given when the reader is made.
line_editor_lent lent{};

// The history file as libedit reads and writes it: its first line, then one line per
// entry, in which a backslash stands for itself as "\\" (the rest of a typed line is
// printable text and stays as it is).
constexpr char history_cookie[] = "_HiStOrY_V2_\n";
// A file of more than this many entries is written afresh with the last ones, when a
// session starts.
constexpr int history_entries = 1000;

std::string history_encoded(const std::string &line) {
    std::string out;
    for (char c : line) {
        out += c == '\\' ? "\\\\" : std::string(1, c);
    }
    return out;
}

class editing_reader : public line_reader {
  public:
    editing_reader(line_assist &assist, std::string history_file)
        : assist_(assist), history_file_(std::move(history_file)) {
        history_ = history_init();
        HistEvent event;
        history(history_, &event, H_SETSIZE, history_entries);
        history(history_, &event, H_SETUNIQUE, 1);
        if (!history_file_.empty() &&
            history(history_, &event, H_LOAD, history_file_.c_str()) > 2 * history_entries) {
            history(history_, &event, H_SAVE, history_file_.c_str());
        }
        editor_ = el_init("kivsh", stdin, stdout, stderr);
        el_set(editor_, EL_CLIENTDATA, this);
        el_set(editor_, EL_EDITOR, "emacs");
        el_set(editor_, EL_PROMPT, &editing_reader::prompt_of);
        el_set(editor_, EL_HIST, history, history_);
        el_set(editor_, EL_GETCFN, &editing_reader::read_char);
        // The wide form keeps the names as given: the narrow one copies them, and the
        // copies are never freed.
        el_wset(editor_, EL_ADDFN, L"kivsh-complete", L"Complete the word",
                &editing_reader::on_tab);
        el_wset(editor_, EL_ADDFN, L"kivsh-help", L"List what may come next",
                &editing_reader::on_help);
        el_wset(editor_, EL_ADDFN, L"kivsh-interrupt", L"Abandon the line",
                &editing_reader::on_interrupt);
        el_set(editor_, EL_BIND, "^I", "kivsh-complete", nullptr);
        el_set(editor_, EL_BIND, "?", "kivsh-help", nullptr);
        el_wset(editor_, EL_ADDFN, L"kivsh-clear", L"Clear the line", &editing_reader::on_clear);
        el_set(editor_, EL_BIND, "^C", "kivsh-interrupt", nullptr);
        el_set(editor_, EL_BIND, "^Z", "kivsh-clear", nullptr);
        el_source(editor_, nullptr);
    }
    ~editing_reader() override {
        el_end(editor_);
        history_end(history_);
    }
    editing_reader(const editing_reader &) = delete;
    editing_reader &operator=(const editing_reader &) = delete;

    read_result read(const std::string &prompt) override {
        prompt_ = prompt;
        abandoned_ = false;
        int count = 0;
        const char *text = el_gets(editor_, &count);
        if (abandoned_) {
            std::fputs("\n", stdout);
            return {read_result::interrupted, {}};
        }
        if (text == nullptr || count <= 0) {
            std::fputs("\n", stdout);
            return {read_result::end_of_input, {}};
        }
        std::string line(text, static_cast<std::size_t>(count));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        return {read_result::line, line};
    }

    std::vector<std::string> kept_lines() const override {
        std::vector<std::string> lines;
        HistEvent event;
        for (int got = ::history(history_, &event, H_LAST); got != -1;
             got = ::history(history_, &event, H_PREV)) {
            lines.emplace_back(event.str);
        }
        return lines;
    }

    // The line goes into the history and is added to the end of the file at once, in one
    // write: sessions that share the file each add their own lines, and a session that
    // ends without "exit" has already kept everything that it ran.
    void remember(const std::string &line) override {
        HistEvent event;
        history(history_, &event, H_ENTER, line.c_str());
        if (history_file_.empty()) {
            return;
        }
        int fd = open(history_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        struct stat file {};
        std::string text = fstat(fd, &file) == 0 && file.st_size == 0 ? history_cookie : "";
        text += history_encoded(line) + "\n";
        ssize_t written = write(fd, text.data(), text.size());
        static_cast<void>(written); // a history that cannot be written is no command's failure
        close(fd);
    }

  private:
    static editing_reader &self(EditLine *e) {
        void *data = nullptr;
        el_get(e, EL_CLIENTDATA, &data);
        return *static_cast<editing_reader *>(data);
    }

    static char *prompt_of(EditLine *e) { return self(e).prompt_.data(); }

    // Reads one byte; a Ctrl-C that arrives as SIGINT comes back as the ^C character,
    // so that the line editor abandons the line instead of ending.
    static int read_char(EditLine *, wchar_t *out) {
        for (;;) {
            unsigned char c = 0;
            ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got == 1) {
                *out = static_cast<wchar_t>(c);
                return 1;
            }
            if (got == 0) {
                return 0;
            }
            if (errno != EINTR || *lent.hangup != 0) {
                return -1;
            }
            if (*lent.interrupt != 0) {
                *lent.interrupt = 0;
                *out = 3;
                return 1;
            }
            if (*lent.suspend != 0) { // Ctrl-Z arrived as SIGTSTP: it clears the line
                *lent.suspend = 0;
                *out = 0x1a;
                return 1;
            }
        }
    }

    static std::string before_cursor(EditLine *e) {
        const LineInfo *info = el_line(e);
        return std::string(info->buffer, static_cast<std::size_t>(info->cursor - info->buffer));
    }

    static unsigned char on_tab(EditLine *e, int) {
        tab_outcome tab = lent.press_tab(self(e).assist_, before_cursor(e));
        if (!tab.insert.empty()) {
            el_insertstr(e, tab.insert.c_str());
            return CC_REFRESH;
        }
        if (tab.listing.empty()) {
            return CC_REFRESH_BEEP;
        }
        std::fputs(tab.listing.c_str(), stdout);
        std::fflush(stdout);
        return CC_REDISPLAY;
    }

    static unsigned char on_help(EditLine *e, int) {
        editing_reader &me = self(e);
        std::string before = before_cursor(e);
        if (lent.question_mark_is_text(before)) {
            el_insertstr(e, "?");
            return CC_REFRESH;
        }
        std::string text = me.assist_.help(before + "?", me.prompt_.size());
        std::fputs("?\n", stdout);
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return CC_REDISPLAY;
    }

    static unsigned char on_clear(EditLine *e, int) {
        const LineInfo *info = el_line(e);
        el_cursor(e, static_cast<int>(info->lastchar - info->cursor));
        info = el_line(e);
        el_deletestr(e, static_cast<int>(info->cursor - info->buffer));
        return CC_REFRESH;
    }

    static unsigned char on_interrupt(EditLine *e, int) {
        self(e).abandoned_ = true;
        std::fputs("^C", stdout);
        return CC_NEWLINE;
    }

    line_assist &assist_;
    std::string history_file_;
    std::string prompt_;
    bool abandoned_ = false;
    EditLine *editor_ = nullptr;
    History *history_ = nullptr;
};

} // namespace
} // namespace kivsh

extern "C" __attribute__((visibility("default"))) kivsh::line_reader *
kivsh_line_editor_new(kivsh::line_assist &assist, const char *history_file,
                      kivsh::line_editor_lent shell) {
    kivsh::lent = shell;
    return new kivsh::editing_reader(assist, history_file);
}
