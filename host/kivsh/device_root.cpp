#include "kivsh/device_root.h"

#include "devroot/devroot.h"

#include <kiv/sysroot.h>

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kivsh {
namespace {

std::string env_value(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string home_folder() {
    std::string home = env_value("HOME");
    if (!home.empty() && home[0] == '/') {
        return home;
    }
    const passwd *entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Whose folder a device is made in: kivsh's own state folder is kept private; the
// folder around a root that the operator names is left as it is.
enum class parent_folder { private_state, as_found };

// A fresh device in a sibling folder, moved into place in one step, so that no
// half-made device is ever found at `dir`.
bool make_fresh_device(const fs::path &dir, bool replace, parent_folder parent,
                       const kiv_sim::device_size &size, std::string &error) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (parent == parent_folder::private_state) {
        fs::permissions(dir.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    std::string suffix = "." + std::to_string(getpid());
    fs::path fresh = dir.string() + ".new" + suffix;
    fs::remove_all(fresh, ec);
    if (!kiv_sim::make_device_root(fresh.string(), size, error)) {
        fs::remove_all(fresh, ec);
        return false;
    }
    fs::path old = dir.string() + ".old" + suffix;
    if (replace && fs::exists(dir, ec)) {
        fs::rename(dir, old, ec);
        if (ec) {
            error = "cannot move " + dir.string() + " aside: " + ec.message();
            fs::remove_all(fresh, ec);
            return false;
        }
    }
    fs::rename(fresh, dir, ec);
    if (ec) {
        // Another kivsh made it first: use that one.
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        if (!fs::is_directory(dir, ignored)) {
            error = "cannot create " + dir.string() + ": " + ec.message();
            return false;
        }
    }
    fs::remove_all(old, ec);
    return true;
}

} // namespace

std::string state_folder(std::string &error) {
    std::string xdg = env_value("XDG_STATE_HOME");
    if (!xdg.empty() && xdg[0] == '/') {
        return (fs::path(xdg) / "kivsh").string();
    }
    std::string home = home_folder();
    if (home.empty()) {
        error = "no home folder to keep the device in (set XDG_STATE_HOME or HOME)";
        return "";
    }
    return (fs::path(home) / ".local" / "state" / "kivsh").string();
}

std::string root_problem(const std::string &root) {
    if (root.empty() || root[0] != '/') {
        return "the root must be an absolute path";
    }
    if (root.size() > KIV_SYSROOT_MAX_LEN) {
        return "the root must be at most 255 characters long";
    }
    for (char c : root) {
        if (kiv_sysroot_char_ok(c) == 0) {
            return "the root may hold only A-Z a-z 0-9 / . _ + -";
        }
    }
    return "";
}

std::string prepare_root(const root_request &request, std::string &error) {
    std::string chosen = request.root.value_or(env_value("KIV_SYSROOT"));
    std::error_code ec;
    if (!chosen.empty()) {
        if (request.reset) {
            error = "--reset renews the default device only, not a root that you name";
            return "";
        }
        if (!fs::exists(chosen, ec) && request.root) {
            // A root named on the command line that does not exist yet gets a device,
            // unless the name would be refused anyway: then nothing is made.
            fs::path target = fs::absolute(chosen, ec);
            if (std::string problem = root_problem(target.string()); !problem.empty()) {
                error = "cannot use the device root " + target.string() + ": " + problem;
                return "";
            }
            if (!make_fresh_device(target, false, parent_folder::as_found, request.size, error)) {
                return "";
            }
        } else if (request.sized) {
            error = "--saps and --apps size a new device: use them with --reset, or with "
                    "--root and a folder that does not exist yet";
            return "";
        }
    } else {
        std::string folder = state_folder(error);
        if (folder.empty()) {
            return "";
        }
        fs::path device = fs::path(folder) / "device";
        const bool fresh = request.reset || !fs::exists(device, ec);
        if (!fresh && request.sized) {
            error = "--saps and --apps size a new device: add --reset to renew the default one";
            return "";
        }
        if (fresh && !make_fresh_device(device, request.reset, parent_folder::private_state,
                                        request.size, error)) {
            return "";
        }
        // The default device may have been made by another kivsh (a build tree's or
        // an installed one that has moved): its programs must be this kivsh's.
        if (!kiv_sim::link_device_programs(device.string(), error)) {
            return "";
        }
        chosen = device.string();
    }
    fs::path absolute = fs::weakly_canonical(fs::absolute(chosen, ec), ec);
    std::string root = ec ? chosen : absolute.string();
    if (!fs::is_directory(root, ec)) {
        error = "the device root " + root + " is not a folder";
        return "";
    }
    if (std::string problem = root_problem(root); !problem.empty()) {
        error = "cannot use the device root " + root + ": " + problem;
        return "";
    }
    setenv("KIV_SYSROOT", root.c_str(), 1);
    return root;
}

} // namespace kivsh
