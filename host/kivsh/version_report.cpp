// SPDX-License-Identifier: Apache-2.0
#include "kivsh/version_report.h"

#include "kivsh/version.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <string_view>
#include <vector>

namespace kivsh {
namespace {

// The loaded libraries that "show version" names, by the start of their file names.
constexpr std::string_view named_libraries[] = {"libcli-kiv.so", "libkiv.so"};

struct loaded_library {
    std::string path;   // the file itself, links followed
    std::string soname; // as its dynamic section names it
};

// The SONAME in a loaded object's dynamic section. The loader has already added the
// object's base to the string table's address on the targets it runs on, which keep
// that section writable; an address below the base has not been moved yet.
std::string soname_of(const dl_phdr_info &info) {
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) {
            continue;
        }
        // The loader gives addresses as integers.
        const auto *dynamic =
            reinterpret_cast<const ElfW(Dyn) *>( // NOLINT(performance-no-int-to-ptr)
                info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
        ElfW(Addr) strings = 0;
        ElfW(Xword) name = 0;
        bool named = false;
        for (const ElfW(Dyn) *d = dynamic; d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_STRTAB) {
                strings = d->d_un.d_ptr;
            } else if (d->d_tag == DT_SONAME) {
                name = d->d_un.d_val;
                named = true;
            }
        }
        if (!named || strings == 0) {
            return {};
        }
        if (strings < info.dlpi_addr) {
            strings += info.dlpi_addr;
        }
        return reinterpret_cast<const char *>(strings + name); // NOLINT(performance-no-int-to-ptr)
    }
    return {};
}

int note_library(dl_phdr_info *info, std::size_t, void *found) {
    const char *name = info->dlpi_name;
    const char *base = name != nullptr ? std::strrchr(name, '/') : nullptr;
    base = base != nullptr ? base + 1 : name;
    if (base == nullptr) {
        return 0;
    }
    for (std::string_view wanted : named_libraries) {
        if (std::string_view(base).substr(0, wanted.size()) == wanted) {
            char real[PATH_MAX];
            loaded_library library{realpath(name, real) != nullptr ? real : name, soname_of(*info)};
            static_cast<std::vector<loaded_library> *>(found)->push_back(library);
        }
    }
    return 0;
}

// "libcli-kiv.so.1.0.0" -> "1.0.0"; "" when the name carries none.
std::string version_in(const std::string &path) {
    const std::size_t so = path.rfind(".so.");
    return so == std::string::npos ? "" : path.substr(so + 4);
}

} // namespace

std::string version_report() {
    std::vector<loaded_library> found;
    dl_iterate_phdr(note_library, &found);
    std::string out = "kivsh " KIVSH_VERSION "\n";
    for (const loaded_library &library : found) {
        const std::string version = version_in(library.path);
        const bool simulator = library.path.find("/libkiv.so") != std::string::npos;
        out += simulator ? "client library (simulator) " : "handler library ";
        out += version.empty() ? "(no version in its name)" : version;
        out += ", SONAME " + (library.soname.empty() ? std::string("(none)") : library.soname) +
               ": " + library.path + "\n";
    }
    return out;
}

} // namespace kivsh
