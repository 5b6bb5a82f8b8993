// SPDX-License-Identifier: Apache-2.0
#include "model/paths.h"

#include "frame/sysroot_rule.h"

#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace kiv_sim {

// Turns the configured root into the paths of the device's files. The state paths build on one
// another: host_path joins root and device path, state_dir uses it, and the database and pool
// paths extend state_dir. root_of_state goes the other way by cutting off the same tail.
std::string device_root() {
    return root_or_slash(kiv::frame::read_sysroot());
}

std::string root_or_slash(const kiv::frame::root_text &root) {
    // A root that the rule refuses is kept as given: the library refuses it before it
    // asks the simulator anything, and the simulator's own messages then name it.
    if (root.fault == kiv::frame::root_fault::none && root.len == 0) {
        return "/";
    }
    return std::string(root.view());
}

std::string host_path(const std::string &root, const std::string &device_path) {
    std::vector<std::string_view> parts;
    std::string_view rest = device_path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // With nothing left to remove, ".." is ignored, which keeps the result under the root:
            // "/../tmp/./x" under "/srv" gives "/srv/tmp/x".
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string path = root;
    // Trailing slashes go, and a root of "/" becomes empty, so that joining does not produce a
    // double slash.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path == "/") {
        path.clear();
    }
    for (std::string_view part : parts) {
        path += '/';
        path += part;
    }
    return path.empty() ? "/" : path;
}

std::string state_dir(const std::string &root) {
    return host_path(root, "/var/kiv-sim");
}

std::string database_path(const std::string &root) {
    return state_dir(root) + "/device.db";
}

std::string root_of_state(const std::string &database) {
    const std::string tail = "/var/kiv-sim/device.db";
    // The tail must match the one that state_dir and database_path build.
    // "/srv/var/kiv-sim/device.db" gives "/srv", and a path with another ending gives "/".
    if (database.size() < tail.size() ||
        database.compare(database.size() - tail.size(), tail.size(), tail) != 0) {
        return "/";
    }
    const std::string root = database.substr(0, database.size() - tail.size());
    return root.empty() ? "/" : root;
}

std::string pool_path(const std::string &root) {
    return state_dir(root) + "/shared_pool";
}

bool identify(const std::string &path, file_id &id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    id = {st.st_dev, st.st_ino};
    return true;
}

} // namespace kiv_sim
