// Output filters after "|": include, exclude, begin and count, applied to everything
// that a command writes to standard output, the programs that it starts included.
#pragma once

#include "kivsh/matcher.h"
#include "kivsh/pattern.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivsh {

class filter_chain {
  public:
    filter_chain() = default;
    filter_chain(const filter_chain &) = delete;
    filter_chain &operator=(const filter_chain &) = delete;
    ~filter_chain();

    // Reads the filters of a split line; the error names the place.
    std::optional<line_error> parse(const split_line &line, std::size_t line_end);
    bool empty() const { return steps_.empty(); }

    // Whether one line (without its newline) passes; stateful for begin and count.
    bool pass(const std::string &line);
    // What the chain prints after the last line (the count), or "".
    std::string trailer() const;

  private:
    enum class kind { include, exclude, begin, count };
    struct step {
        kind what;
        pattern re;
        bool begun = false;
    };
    std::vector<std::unique_ptr<step>> steps_;
    long counted_ = 0;
};

// While it lives, standard output goes through `chain` (into a pipe that a thread
// reads), in order; its destructor flushes, restores standard output and waits for the
// filter to finish.
class filtered_output {
  public:
    explicit filtered_output(filter_chain &chain);
    filtered_output(const filtered_output &) = delete;
    filtered_output &operator=(const filtered_output &) = delete;
    ~filtered_output();
    bool active() const { return saved_stdout_ >= 0; }

  private:
    void pump();
    filter_chain &chain_;
    int read_end_ = -1;
    int saved_stdout_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::thread thread_;
};

} // namespace kivsh
