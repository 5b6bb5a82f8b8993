// SPDX-License-Identifier: Apache-2.0
#include "kivsh/bootflash.h"

#include "frame/sysroot_rule.h"
#include "model/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kivsh {
namespace {

// The root as the library reads it, "/" on the device.
std::string device_root() {
    const std::string root(kiv::frame::read_sysroot().view());
    // An empty root would make the bootflash path relative to the current directory; with "/" it
    // becomes /bootflash.
    return root.empty() ? "/" : root;
}

fs::path bootflash_folder() {
    return fs::path(device_root()) / "bootflash";
}

// The name after "bootflash:", without checking it.
std::optional<std::string> after_prefix(const std::string &word) {
    // `sizeof` also counts the closing NUL, hence the 1. "bootflash:a.txt" gives "a.txt" and a
    // bare "bootflash:" gives an empty name, which is not the same as no value: that means the
    // prefix is absent.
    const std::size_t n = sizeof bootflash_prefix - 1;
    if (word.size() < n || word.compare(0, n, bootflash_prefix) != 0) {
        return std::nullopt;
    }
    return word.substr(n);
}

// Spelled out as ranges, so the answer does not depend on the locale. A slash is not among them,
// so a name is always a single path component.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
}

// Whether `path` is `folder` or lies below it, both as the file system resolves them.
bool lies_in(const fs::path &path, const fs::path &folder) {
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and keeps the rest, so a
    // file that is yet to be created can be tested too.
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    const fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    // The comparison goes by path components, not characters: below /a/b lies /a/b/c, but not
    // /a/bc, which a plain text prefix would accept.
    auto [end, unused] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    return end == f.end();
}

std::string bad_name_line(const std::string &target) {
    return "% Invalid file name: " + target + " (bootflash names are 1 to " +
           std::to_string(bootflash_name_max) + " of A-Z a-z 0-9 . _ + -, not starting with .)";
}

// The bootflash file that `target` names, or empty after one line on standard error.
std::string existing_file(const std::string &target) {
    std::optional<std::string> name = after_prefix(target);
    // A word without the prefix is refused with the same line as a bad name.
    if (!name || !bootflash_name_ok(*name)) {
        std::fprintf(stderr, "%s\n", bad_name_line(target).c_str());
        return "";
    }
    const fs::path path = bootflash_folder() / *name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as no such file, and so does a
    // folder.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%% No such file: %s\n", target.c_str());
        return "";
    }
    return path.string();
}

} // namespace

bool bootflash_name_ok(const std::string &name) {
    // The test of the first character also rules out "." and "..", which consist of allowed
    // characters.
    return !name.empty() && name.size() <= bootflash_name_max && name[0] != '.' &&
           std::all_of(name.begin(), name.end(), name_char);
}

bool bootflash_target(const std::string &word) {
    std::optional<std::string> name = after_prefix(word);
    return name && bootflash_name_ok(*name);
}

std::vector<std::string> bootflash_names() {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code instead of an exception, a missing folder gives an empty list, and an
    // error midway ends the list with the names found so far.
    fs::directory_iterator files(bootflash_folder(), ec);
    for (; !ec && files != fs::directory_iterator(); files.increment(ec)) {
        std::string name = files->path().filename().string();
        // is_regular_file follows links, so links need their own test. Together the two list the
        // same kind of file that existing_file() accepts.
        if (files->is_regular_file(ec) && !files->is_symlink(ec) && bootflash_name_ok(name)) {
            names.push_back(std::move(name));
        }
    }
    // Directory order is unspecified; the listing and the TAB words both rely on this sort.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> bootflash_targets() {
    std::vector<std::string> targets;
    for (const std::string &name : bootflash_names()) {
        targets.push_back(bootflash_prefix + name);
    }
    return targets;
}

std::string output_file(const std::string &target, std::string &error) {
    fs::path path = target;
    if (std::optional<std::string> name = after_prefix(target)) {
        if (!bootflash_name_ok(*name)) {
            error = bad_name_line(target);
            return "";
        }
        // The file need not exist yet, as output may create it.
        path = bootflash_folder() / *name;
    }
    // The simulated device's state is the device's own: output never goes into it, by
    // any path or link.
    if (lies_in(path, kiv_sim::state_dir(device_root()))) {
        error = "% Cannot write " + target + ": it lies in the device's own state, /var/kiv-sim";
        return "";
    }
    return path.string();
}

// Makes the same tests as existing_file(), but prints nothing.
bool bootflash_has(const std::string &target) {
    std::optional<std::string> name = after_prefix(target);
    struct stat st {};
    return name && bootflash_name_ok(*name) &&
           lstat((bootflash_folder() / *name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int list_bootflash() {
    const fs::path folder = bootflash_folder();
    std::error_code ec;
    // bootflash_names() gives an empty list for a missing folder as well as for an empty one, so
    // the difference is made here: missing is an error, empty lists 0 files.
    if (!fs::is_directory(folder, ec)) {
        std::fprintf(stderr, "%% No bootflash on this device: %s\n", folder.c_str());
        return 1;
    }
    std::printf("Directory of bootflash:\n\n");
    uintmax_t total = 0;
    std::vector<std::string> names = bootflash_names();
    for (const std::string &name : names) {
        struct stat st {};
        // A file may vanish between the listing of names and this call; it then gets no line.
        if (lstat((folder / name).c_str(), &st) != 0) {
            continue;
        }
        // Stays empty when the time cannot be converted, and the file is still listed.
        char when[32] = "";
        std::tm local{};
        if (localtime_r(&st.st_mtime, &local) != nullptr) {
            std::strftime(when, sizeof when, "%b %d %H:%M:%S %Y", &local);
        }
        std::printf("%12jd  %s  %s\n", static_cast<intmax_t>(st.st_size), when, name.c_str());
        total += static_cast<uintmax_t>(st.st_size);
    }
    std::printf("\n%zu file%s, %ju bytes\n", names.size(), names.size() == 1 ? "" : "s", total);
    return 0;
}

int show_bootflash_file(const std::string &target) {
    const std::string path = existing_file(target);
    if (path.empty()) {
        return 1;
    }
    std::FILE *file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        std::fprintf(stderr, "%% Cannot read %s: %s\n", target.c_str(), std::strerror(errno));
        return 1;
    }
    char buffer[4096];
    // Starts as true so that an empty file prints nothing, not even a newline.
    bool ends_line = true;
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart after
    // the loop, and has to be asked before fclose.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        std::fwrite(buffer, 1, got, stdout);
        ends_line = buffer[got - 1] == '\n';
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    // A file "abc" without a final newline is shown with one, so that whatever is printed next
    // starts on its own line.
    if (!ends_line) {
        std::fputs("\n", stdout);
    }
    if (failed) {
        std::fprintf(stderr, "%% Cannot read %s\n", target.c_str());
        return 1;
    }
    return 0;
}

int delete_bootflash_file(const std::string &target) {
    // existing_file() has already printed the reason when the path is empty. Only regular files
    // get past it, so a link or a folder is never removed here.
    const std::string path = existing_file(target);
    if (path.empty()) {
        return 1;
    }
    if (unlink(path.c_str()) != 0) {
        std::fprintf(stderr, "%% Cannot delete %s: %s\n", target.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace kivsh
