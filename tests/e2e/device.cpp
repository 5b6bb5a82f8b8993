// SPDX-License-Identifier: Apache-2.0
#include "device.h"

#include "devroot/devroot.h"
#include "model/store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace e2e {

device::device(const kiv_sim::device_size &size) {
    std::string name = (fs::temp_directory_path() / "kiv-e2e-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer,
    // and base_ is copied only afterwards.
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory");
    }
    base_ = name;
    root_ = base_ + "/root";
    state_home_ = base_ + "/state";
    fs::create_directories(state_home_);
    std::string error;
    if (!kiv_sim::make_device_root(root_, size, error)) {
        throw std::runtime_error("no device root: " + error);
    }
}

device::~device() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(base_, ec);
}

kivsh_result device::kivsh(std::vector<std::string> args, const std::string &input) const {
    // The root goes in front of the caller's arguments, so run("x") becomes --root, the root, -c,
    // x. Commands share the device through its files, not through this object.
    args.insert(args.begin(), {"--root", root_});
    return kiv_test::run_kivsh(std::move(args), input,
                               {{"XDG_STATE_HOME", state_home_}, {"KIV_SYSROOT", ""}});
}

kivsh_result device::run(const std::string &line) const {
    return kivsh({"-c", line});
}

kivsh_result device::script(const std::string &lines) const {
    return kivsh({}, lines);
}

std::string device::read(const std::string &device_path) const {
    // Device paths begin with a slash and are appended as text; joining them as filesystem paths
    // would drop root_. A file that cannot be opened reads as an empty string, so use exists() to
    // tell it from an empty one.
    std::ifstream in(root_ + device_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool device::exists(const std::string &device_path) const {
    return fs::exists(root_ + device_path);
}

void device::write(const std::string &device_path, const std::string &text) const {
    // Replaces the old content and creates the file but not its directory. The temporary stream
    // closes at the end of the statement, so the next command sees the text.
    std::ofstream(root_ + device_path) << text;
}

void device::remove(const std::string &device_path) const {
    // Takes whole directories too, and a path that does not exist is no error.
    fs::remove_all(root_ + device_path);
}

int64_t device::setting(const char *key) const {
    // A stored value of -1 cannot be told from a missing key.
    int64_t value = -1;
    kiv_sim::with_store(root_, kiv_sim::access::read, [&](kiv_sim::store &db) {
        kiv_sim::query q = db.sql("SELECT value FROM settings WHERE key = ?1");
        q.bind(1, key);
        value = q.row() ? q.integer(0) : -1;
        return 0;
    });
    return value;
}

std::pair<int64_t, int64_t> device::watermark(int sap) const {
    std::pair<int64_t, int64_t> wm{-1, -1};
    kiv_sim::with_store(root_, kiv_sim::access::read, [&](kiv_sim::store &db) {
        kiv_sim::query q =
            db.sql("SELECT wm_pct, wm_interval FROM saps WHERE view = 0 AND sap = ?1");
        q.bind(1, sap);
        if (q.row()) {
            wm = {q.integer(0), q.integer(1)};
        }
        return 0;
    });
    return wm;
}

bool contains(const std::string &text, const std::string &pattern) {
    return std::regex_search(text, std::regex(pattern));
}

std::vector<std::string> captures(const std::string &text, const std::string &pattern) {
    std::vector<std::string> found;
    const std::regex re(pattern);
    // Matches do not overlap: each search starts where the last match ended, so a pattern that
    // consumes a closing newline hides it from the next match.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

int lines_matching(const std::string &text, const std::string &pattern) {
    const std::regex re(pattern);
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // getline has removed the newline, so patterns must not include one.
        count += std::regex_match(line, re) ? 1 : 0;
    }
    return count;
}

bool looks_like_an_error(const kivsh_result &result) {
    // Text on standard error counts whatever it says. A percent sign counts only at the start of a
    // line, so "threshold(80% 838860 bytes)" passes.
    return !result.err.empty() ||
           contains(result.out, "error|errno|Invalid|not available|Unknown token|(^|\n)% ");
}

} // namespace e2e
