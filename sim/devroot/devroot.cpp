#include "devroot/devroot.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace kiv_sim {
namespace {

struct sample_file {
    const char *path;
    const char *text;
};

// A first sample tree; the device simulation replaces it with a full one.
constexpr sample_file sample_files[] = {
    {"proc/orvo/sw/kiv/mem/stats", "total 1048576\nused 262144\nfree 786432\n"},
    {"proc/orvo/sw/kiv/mem/buddy", "order 0: 128\norder 1: 64\n"},
    {"proc/orvo/sw/kiv/buffers", "buffers in use: 42\n"},
    {"proc/orvo/sw/kiv/sup/state/current", "state: active\n"},
    {"proc/orvo/sw/kiv/sup/state/history", "boot -> active\n"},
    {"proc/orvo/sw/kiv/sup/conf/trace", "0x00000000\n"},
};

} // namespace

bool make_device_root(const std::string &dir, std::string &error) {
    std::error_code ec;
    for (const sample_file &file : sample_files) {
        fs::path path = fs::path(dir) / file.path;
        fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::trunc);
        out << file.text;
        if (!out) {
            error = "cannot write " + path.string();
            return false;
        }
    }
    for (const char *folder : {"tmp", "bootflash", "orvo/bin"}) {
        fs::create_directories(fs::path(dir) / folder, ec);
    }
    return true;
}

} // namespace kiv_sim
