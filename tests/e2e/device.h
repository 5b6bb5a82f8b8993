// SPDX-License-Identifier: Apache-2.0
// A freshly generated simulated device for one test, and kivsh run against it: one
// command with -c, a script on standard input, or literal arguments.
#pragma once

#include "kivsh_run.h"
#include "model/store.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using kiv_test::describe;
using kiv_test::kivsh_result;

class device {
  public:
    // A device of the default size, or of `size` (SAPs per view, applications).
    explicit device(const kiv_sim::device_size &size = {});
    ~device();
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    const std::string &root() const { return root_; }

    kivsh_result run(const std::string &line) const;
    kivsh_result script(const std::string &lines) const;
    kivsh_result kivsh(std::vector<std::string> args, const std::string &input = "") const;

    // Files of the device by their device paths ("/proc/orvo/sw/kiv/sup/conf/qlimit").
    std::string read(const std::string &device_path) const;
    bool exists(const std::string &device_path) const;
    void write(const std::string &device_path, const std::string &text) const;
    void remove(const std::string &device_path) const;
    // A setting of the simulated device's state ("leak_scan_ms"), -1 when it has none.
    int64_t setting(const char *key) const;
    // The watermark threshold and interval of a SAP of the supervisor; {-1, -1} when it
    // is not bound.
    std::pair<int64_t, int64_t> watermark(int sap) const;

  private:
    std::string base_, root_, state_home_;
};

// Whether `pattern` (ECMAScript) matches somewhere in `text`.
bool contains(const std::string &text, const std::string &pattern);
// Every capture of the first group of `pattern`, in order.
std::vector<std::string> captures(const std::string &text, const std::string &pattern);
// How many lines of `text` match `pattern` whole.
int lines_matching(const std::string &text, const std::string &pattern);
// What a working command must not print.
bool looks_like_an_error(const kivsh_result &result);

} // namespace e2e
