// SPDX-License-Identifier: Apache-2.0
#include "kivsh/device_root.h"

#include "device/device_process.h"
#include "devroot/devroot.h"
#include "kivsh/output_filter.h"

#include <kiv/sysroot.h>

#include <cerrno>
#include <cstdio>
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

// A folder that a device lives in: the device's own places (the statistics tree, its
// programs), or the state of a simulated device.
bool is_device_root(const fs::path &dir) {
    std::error_code ec;
    return fs::is_directory(dir / "proc/orvo", ec) || fs::is_directory(dir / "orvo/bin", ec) ||
           fs::is_directory(kiv_sim::state_dir(dir.string()), ec);
}

bool is_simulated_root(const fs::path &dir) {
    std::error_code ec;
    return fs::is_directory(kiv_sim::state_dir(dir.string()), ec);
}

// "[confirm]" at a terminal before a device is made afresh: enter or y goes on, one
// key as every confirmation of the shell.
bool reset_confirmed(const fs::path &dir, const root_request &request) {
    if (request.assume_yes || isatty(STDIN_FILENO) == 0) {
        return true;
    }
    return confirmed("Make the device at " + dir.string() + " afresh, dropping its state?");
}

// --reset on a root named by --root or KIV_SYSROOT: only a simulated device is renewed.
bool reset_named_root(const fs::path &dir, const root_request &request, std::string &error) {
    if (!is_simulated_root(dir)) {
        error = "--reset renews a simulated device: " + dir.string() + " is not one";
        return false;
    }
    if (!reset_confirmed(dir, request)) {
        error = "not confirmed: the device at " + dir.string() + " is left as it is";
        return false;
    }
    return make_fresh_device(dir, true, parent_folder::as_found, request.size, error);
}

} // namespace

std::string device_problem(const std::string &root) {
    std::error_code ec;
    const std::string state = kiv_sim::state_dir(root);
    if (!fs::exists(kiv_sim::database_path(root), ec) && !fs::exists(state + "/device.json", ec) &&
        !fs::exists(kiv_sim::pool_path(root), ec)) {
        return ""; // nothing to look at: no state of its own is made here
    }
    if (kiv_sim::device_process_vouches(root)) {
        return ""; // it found the state usable as it is now: no need to open it here
    }
    // The line below says it, with the remedy: the simulator's own line would repeat it.
    kiv_sim::keep_unusable_reports_quiet(true);
    const int error =
        kiv_sim::with_store(root, kiv_sim::access::read, [](kiv_sim::store &) { return 0; });
    kiv_sim::keep_unusable_reports_quiet(false);
    kiv_sim::close_store();
    if (error == 0 || error == EBUSY || error == EAGAIN || error == EINTR) {
        return "";
    }
    return "% Not run: the device's state cannot be used (kivsh --reset --root " + root +
           " makes a fresh device)";
}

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
        if (request.reset && fs::exists(chosen, ec)) {
            const fs::path target = fs::absolute(chosen, ec);
            if (std::string problem = root_problem(target.string()); !problem.empty()) {
                error = "cannot use the device root " + target.string() + ": " + problem;
                return "";
            }
            if (!reset_named_root(target, request, error)) {
                return "";
            }
        } else if (!fs::exists(chosen, ec) && request.root) {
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
        } else if (request.root && fs::is_directory(chosen, ec) && !is_device_root(chosen) &&
                   root_problem(fs::absolute(chosen, ec).string()).empty()) {
            // Nothing is made in a folder of the operator's that holds no device.
            error = "the folder " + chosen +
                    " holds no device (no proc/orvo, orvo/bin or var/kiv-sim): name a folder "
                    "that does not exist yet to make one there";
            return "";
        }
    } else {
        std::string folder = state_folder(error);
        if (folder.empty()) {
            return "";
        }
        fs::path device = fs::path(folder) / "device";
        if (request.reset && fs::exists(device, ec) && !reset_confirmed(device, request)) {
            error = "not confirmed: the device at " + device.string() + " is left as it is";
            return "";
        }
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
