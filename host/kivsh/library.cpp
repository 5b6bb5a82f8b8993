// SPDX-License-Identifier: Apache-2.0
#include "kivsh/library.h"

#include "kivsh/grammar.h"
#include "kivsh/version.h"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>

namespace kivsh {

// Loads the handler library and resolves each name in handlers() into a map that find() reads,
// giving null for a name not in it. Opening is all or nothing: one absent symbol fails it.
// default_library_path() supplies a path for the build's own copy, or a bare name when that copy
// is not there.
std::unique_ptr<handler_library> handler_library::open(const std::string &path,
                                                       std::string &error) {
    // Kept loaded for the life of the process: handlers may leave stdio state behind.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror() clears its message when read, so it is called once and the result kept.
        const char *reason = dlerror();
        error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<handler_library> library(new handler_library);
    library->path_ = path;
    std::string missing;
    for (const handler_spec &spec : handlers()) {
        const char *name = spec.name;
        void *symbol = dlsym(handle, name);
        if (symbol == nullptr) {
            // Collects the absent names instead of stopping at the first, so that one error lists
            // them all.
            missing += std::string(missing.empty() ? "" : ", ") + name;
            continue;
        }
        library->handlers_[name] = reinterpret_cast<handler_fn>(symbol);
    }
    if (!missing.empty()) {
        error = path + " does not export " + missing;
        return nullptr;
    }
    return library;
}

handler_fn handler_library::find(std::string_view name) const {
    auto found = handlers_.find(name);
    return found == handlers_.end() ? nullptr : found->second;
}

std::string default_library_path() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "libcli-kiv.so.1"; // left to the dynamic linker's search
    }
    std::filesystem::path beside =
        (exe.parent_path() / KIVSH_LIBRARY_DIR / "libcli-kiv.so.1").lexically_normal();
    // Not installed beside kivsh: the system's, found by the dynamic linker.
    return std::filesystem::exists(beside, ec) ? beside.string() : "libcli-kiv.so.1";
}

} // namespace kivsh
