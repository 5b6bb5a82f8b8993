#include "kivsh/line_split.h"

namespace kivsh {
namespace {

const char invalid_input[] = "% Invalid input detected at '^' marker.";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

} // namespace

std::optional<line_error> split(const std::string &line, split_line &out) {
    out = split_line{};
    if (line.size() > max_line_length) {
        return line_error{0, false,
                          "% Line too long: " + std::to_string(line.size()) +
                              " characters (at most " + std::to_string(max_line_length) + ")."};
    }
    std::size_t first = 0;
    while (first < line.size() && is_blank(line[first])) {
        ++first;
    }
    if (first == line.size() || line[first] == '#') {
        out.comment = true;
        return std::nullopt;
    }
    std::vector<word> *target = &out.command;
    std::optional<word> building;
    auto finish_word = [&] {
        if (building) {
            target->push_back(std::move(*building));
            building.reset();
        }
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (is_control(c) || c > 0x7f) {
            return line_error{i, true, invalid_input};
        }
        if (is_blank(line[i])) {
            finish_word();
            continue;
        }
        if (line[i] == '|') {
            finish_word();
            out.pipe_pos.push_back(i);
            out.filters.emplace_back();
            target = &out.filters.back();
            continue;
        }
        if (line[i] == '?') {
            out.help = true;
            out.help_partial = building.has_value();
            finish_word();
            return std::nullopt;
        }
        if (!building) {
            building = word{{}, i, false};
        }
        if (line[i] != '"') {
            building->text += line[i];
            continue;
        }
        building->quoted = true;
        std::size_t open = i;
        for (++i;; ++i) {
            if (i == line.size()) {
                return line_error{open, true, "% Unterminated quote at '^' marker."};
            }
            unsigned char q = static_cast<unsigned char>(line[i]);
            if (is_control(q)) {
                return line_error{i, true, invalid_input};
            }
            if (line[i] == '"') {
                break;
            }
            if (line[i] == '\\' && i + 1 < line.size() &&
                (line[i + 1] == '"' || line[i + 1] == '\\')) {
                ++i;
            }
            building->text += line[i];
        }
    }
    finish_word();
    return std::nullopt;
}

} // namespace kivsh
