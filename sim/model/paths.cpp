// SPDX-License-Identifier: Apache-2.0
#include "model/paths.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace kiv_sim {

std::string device_root() {
    const char *env = std::getenv("KIV_SYSROOT");
    if (env == nullptr || *env == '\0') {
        return "/";
    }
    return env;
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
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string path = root;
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

std::string pool_path(const std::string &root) {
    return state_dir(root) + "/shared_pool";
}

} // namespace kiv_sim
