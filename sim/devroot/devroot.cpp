// SPDX-License-Identifier: Apache-2.0
#include "devroot/devroot.h"

#include "model/clock.h"
#include "model/pool.h"
#include "model/sap_rows.h"
#include "model/settings.h"
#include "model/store.h"
#include "model/text_format.h"
#include "model/topology.h"
#include "model/tree_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#if !defined(KIV_SIM_BUILT_TOOL_DIR) || !defined(KIV_SIM_INSTALLED_TOOL_DIR)
// The device programs, relative to the folder of the running program: KIV_SIM_BUILT_TOOL_DIR
// in the build, KIV_SIM_INSTALLED_TOOL_DIR in the installed tree.
#error "KIV_SIM_BUILT_TOOL_DIR and KIV_SIM_INSTALLED_TOOL_DIR name the device programs"
#endif

namespace fs = std::filesystem;

namespace kiv_sim {
namespace {

// Builds a simulated device as a folder tree, in a fixed order: the replaced parts are cleared,
// the state store is created, facts are read back from it, and the text files and program links
// are made. One writer carries the file work and keeps the first failure, so the long run of
// writes is checked once at its end. Reading back from the store, not from the requested size,
// keeps the files in step with the stored state. A second entry point only renews the program
// links of an existing device.
constexpr const char *tool_names[] = {"kshow", "kping", "hookctl", "kiv-trace"};
constexpr const char *tree = "proc/orvo/sw/kiv";

// Parts of a root that a fresh device replaces; anything else (the operator's own
// files in bootflash, for one) stays.
constexpr const char *replaced_parts[] = {"proc/orvo", "var/kiv-sim", "orvo/bin", "tmp",
                                          "debug-plugin"};

// Writes files under one root and remembers the first failure.
class writer {
  public:
    explicit writer(fs::path root) : root_(std::move(root)) {}

    // Does nothing once a failure is recorded, so a long run of calls needs no checks between
    // them. Missing parent folders are made, and an existing file is truncated.
    void file(const std::string &rel, const std::string &text, fs::perms mode = fs::perms(0644)) {
        if (!error_.empty()) {
            return;
        }
        const fs::path path = root_ / rel;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::trunc | std::ios::binary);
        out << text;
        // Closed before the test, because closing flushes the buffer and a full disk may show only
        // then.
        out.close();
        if (!out || ec) {
            error_ = "cannot write " + path.string();
            return;
        }
        fs::permissions(path, mode, ec);
    }

    void dir(const std::string &rel) {
        std::error_code ec;
        fs::create_directories(root_ / rel, ec);
        if (ec && error_.empty()) {
            error_ = "cannot create " + (root_ / rel).string() + ": " + ec.message();
        }
    }

    void link(const std::string &target, const std::string &rel) {
        std::error_code ec;
        fs::create_directories((root_ / rel).parent_path(), ec);
        // Creating a symlink fails when the name is taken, so the old entry goes first; a link is
        // removed itself, not its target. The test below sees the result of the last call alone.
        fs::remove(root_ / rel, ec);
        fs::create_symlink(target, root_ / rel, ec);
        if (ec && error_.empty()) {
            error_ = "cannot link " + (root_ / rel).string() + ": " + ec.message();
        }
    }

    const std::string &error() const { return error_; }

  private:
    fs::path root_;
    std::string error_;
};

std::string state_history(const tree_view &view, int64_t boot) {
    // Each further vdc comes up three seconds later: vnode 1 starts at boot + 47 and runs at boot
    // + 49. The text numbers vdcs from 1, so vnode 1 reads as vdc 2.
    const int64_t vdc_up = boot + 44 + int64_t{3} * view.vnode;
    if (view.kind == node_lc) {
        return format("%s  OFFLINE -> INIT\n%s  INIT -> ONLINE (registered with sup-1)\n"
                      "%s  ONLINE -> RUNNING\n",
                      clock_text(boot + 52).c_str(), clock_text(boot + 61).c_str(),
                      clock_text(boot + 63).c_str());
    }
    if (view.vnode != 0) {
        return format("%s  OFFLINE -> INIT (vdc %u created)\n%s  INIT -> RUNNING\n",
                      clock_text(vdc_up).c_str(), view.vnode + 1u, clock_text(vdc_up + 2).c_str());
    }
    return format("%s  OFFLINE -> INIT\n"
                  "%s  INIT -> STANDBY\n"
                  "%s  STANDBY -> ACTIVE (switchover: sup-2 went offline)\n"
                  "%s  ACTIVE: standby sup-2 joined, gsync started\n"
                  "%s  ACTIVE: gsync complete\n",
                  clock_text(boot).c_str(), clock_text(boot + 3).c_str(),
                  clock_text(boot + 41).c_str(), clock_text(boot + 432).c_str(),
                  clock_text(boot + 435).c_str());
}

// The synchronisation files of one view. Only supervisors keep a basket: the messages
// sent to the standby that it has not yet acknowledged.
void sync_files(writer &out, const std::string &dir, const tree_view &view,
                const std::vector<sap_record> &persistent_saps,
                const std::vector<application> &apps, int64_t now) {
    if (view.kind != node_sup) {
        const char *none = "line cards do not synchronise with a standby\n";
        out.file(dir + "/sync/basket/content", "basket empty (line card)\n");
        out.file(dir + "/sync/basket/stats", "entries: 0\nbytes: 0\nadded: 0\nremoved: 0\n");
        out.file(dir + "/sync/gsync_state", std::string("gsync state: NONE\n") + none);
        out.file(dir + "/sync/standby_stats", std::string("no standby\n") + none);
        out.file(dir + "/sync/active_stats", std::string("not synchronised\n") + none);
        out.file(dir + "/sync/sync_mode", "sync mode: none (line card)\n");
        out.file(dir + "/sync/seq_no", "active seq no: 0\nstandby acked seq no: 0\nunacked: 0\n");
        return;
    }
    struct basket_entry {
        uint32_t sap, opcode;
        uint64_t len;
    };
    std::vector<basket_entry> basket;
    uint64_t persistent = 0, sent = 0, bytes = 0;
    for (const sap_record &sap : persistent_saps) {
        ++persistent;
        // Divided for each SAP before adding, so remainders are dropped one by one: SAPs with 120
        // and 49 messages add 2 and 0.
        sent += static_cast<uint64_t>(sap.msgs_tx) / 50;
        // An application's SAP carries 0x100 plus its own number as uuid, so SAP 5 must have 261.
        // The bounds test below then keeps sap - 1 inside apps, where SAP 1 belongs to the first
        // entry.
        const bool served = sap.uuid == static_cast<int32_t>(0x100 + sap.sap);
        const application *app =
            served && sap.sap >= 1 && sap.sap <= apps.size() ? &apps[sap.sap - 1] : nullptr;
        // One basket entry for each message counted in q_len[4]. Opcodes are taken in turn: with
        // three opcodes, k = 4 picks index 1. An application here must have at least one opcode,
        // or the modulo divides by zero.
        for (int64_t k = 0; k < sap.q_len[4]; ++k) {
            const uint32_t opcode =
                app != nullptr ? app->opcodes[static_cast<size_t>(k) % app->opcodes.size()].opcode
                               : 1810;
            basket.push_back({sap.sap, opcode, static_cast<uint64_t>(sap.msg_size)});
            bytes += basket.back().len;
        }
    }
    // The basket holds the newest sequence numbers, the ones not yet acknowledged.
    const uint64_t entries = basket.size();
    // The modulo keeps the added part below 9973, so the numbers of different vnodes cannot meet:
    // vnode 1 with 10000 sent ends at 4300027.
    const uint64_t last_seq = 4200000 + 100000ull * view.vnode + sent % 9973;
    std::string content = "seq      sap   opcode  len    age(ms)\n";
    for (uint64_t i = 0; i < entries; ++i) {
        const basket_entry &e = basket[i];
        // Numbers end exactly at last_seq: with last_seq 4200100 and three entries they run
        // 4200098, 4200099, 4200100.
        const uint64_t seq = last_seq - entries + 1 + i;
        const uint64_t age_ms = 3 + (entries - i) * 7;
        content += format("%-8llu %-5u %-7u %-6llu %llu\n", static_cast<unsigned long long>(seq),
                          e.sap, e.opcode, static_cast<unsigned long long>(e.len),
                          static_cast<unsigned long long>(age_ms));
    }
    out.file(dir + "/sync/basket/content", content);
    out.file(dir + "/sync/basket/stats",
             format("entries: %llu\nbytes: %llu\nadded: %llu\nremoved: %llu\nhigh water: %llu\n",
                    static_cast<unsigned long long>(entries),
                    static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(sent - entries),
                    static_cast<unsigned long long>(entries + 37)));
    out.file(dir + "/sync/gsync_state",
             format("gsync state: COMPLETE\nlast gsync: %s\ngsyncs: 2\nsaps synced: %llu\n",
                    clock_text(now - int64_t{3600} * 24 * 11).c_str(),
                    static_cast<unsigned long long>(persistent)));
    out.file(dir + "/sync/standby_stats",
             format("standby: sup-2 (slot 2), HA standby\nmessages received: %llu\nmessages "
                    "acknowledged: %llu\nretransmits asked: 3\n",
                    static_cast<unsigned long long>(sent - entries),
                    static_cast<unsigned long long>(sent - entries)));
    const uint64_t sync_bytes = sent * 412;
    out.file(dir + "/sync/active_stats",
             format("active: sup-1 (slot 1)\nsync messages sent: %llu\nsync bytes sent: %llu\n"
                    "awaiting acknowledgement: %llu\n",
                    static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(sync_bytes),
                    static_cast<unsigned long long>(entries)));
    out.file(dir + "/sync/sync_mode", "sync mode: stateful (hot standby sup-2)\n");
    // Acknowledged ends where the basket begins: with last_seq 4200100 and three entries it is
    // 4200097, one below the first number listed in content.
    out.file(dir + "/sync/seq_no",
             format("active seq no: %llu\nstandby acked seq no: %llu\nunacked: %llu\n",
                    static_cast<unsigned long long>(last_seq),
                    static_cast<unsigned long long>(last_seq - entries),
                    static_cast<unsigned long long>(entries)));
}

void conf_files(writer &out, const std::string &dir) {
    // The table below holds a pointer to this buffer, so it must be filled first and live until
    // the loop ends. The text takes ten characters and the terminator, within the 16.
    char trace_mask[16];
    std::snprintf(trace_mask, sizeof trace_mask, "0x%08X", default_trace_mask);
    const std::pair<const char *, const char *> tunables[] = {
        {"trace", trace_mask},
        {"l_watermark", "60"},
        {"qlimit", "1"},
        {"collect_threshold_sys", "80"},
        {"collect_threshold_sap", "10"},
        {"collect_interval", "60"},
        {"collect_top_sap_count", "5"},
        {"collect_enable", "1"},
        {"watermark_enable", "1"},
    };
    for (const auto &[name, value] : tunables) {
        out.file(dir + "/conf/" + name, std::string(value) + "\n");
    }
}

std::string opcodes_file(const application &app) {
    std::string text = format("application %u %s, sap %u\nopcode  class    name\n", app.id,
                              app.name.c_str(), app.sap);
    for (const app_opcode &opc : app.opcodes) {
        text += format("%-7u %-8s %s\n", opc.opcode, opcode_class_name(opc.cls), opc.name.c_str());
    }
    return text;
}

// Written as it stands to bootflash/kiv_send_fail.fil. The text raises eventcnt before testing it,
// so as it reads, the 100th, 200th and later hundredth matching messages return EBUSY.
constexpr const char *sample_filter = "[before_kiv_send] {\n"
                                      "\tif((dsap==27)&&(opcode==4096)) { eventcnt++; } \n"
                                      "\tif((eventcnt%100 == 0) && (dsap==27)&&(opcode==4096)) {\n"
                                      "\t\treturn(EBUSY); break;\n"
                                      "\t}\n"
                                      "}\n";
constexpr const char *sample_trace_filter =
    "[after_kiv_send] { if ((dsap==5)) { print_tx_trx (kivbuf, sap_desc); } } "
    "[after_kiv_recv] { if ((ssap==5)) { print_rx_trx (kivbuf, sap_desc); } } ";

// What the tree's files are made of, read back from a fresh device state.
struct device_facts {
    int64_t created = 0, boot = 0;
    std::vector<application> apps;
    std::vector<std::vector<sap_record>> persistent_saps; // per view
};

bool read_facts(const std::string &root, device_facts &facts, std::string &error) {
    const int code = with_store(root, access::read, [&](store &db) {
        facts.created = read_setting(db, setting_key::created);
        facts.boot = read_setting(db, setting_key::boot_time);
        facts.apps =
            make_applications(static_cast<uint32_t>(read_setting(db, setting_key::applications)));
        for (const tree_view &view : tree_views()) {
            // Added before the walk, so a view without persistent SAPs still has its empty list
            // and the index stays equal to the view's place in tree_views().
            std::vector<sap_record> &persistent = facts.persistent_saps.emplace_back();
            if (!for_each_sap(db, view, [&](const sap_record &sap) {
                    // Bit 0 of kind marks a persistent SAP; the other bits are ignored here.
                    if ((sap.kind & 1) != 0) {
                        persistent.push_back(sap);
                    }
                })) {
                return EIO;
            }
        }
        // The listing reads no uuid; the basket needs it to tell an application's SAP.
        for (size_t v = 0; v < facts.persistent_saps.size(); ++v) {
            for (sap_record &sap : facts.persistent_saps[v]) {
                sap_record full;
                if (read_sap(db, tree_views()[v], sap.sap, full) != 0) {
                    return EIO;
                }
                sap = full;
            }
        }
        return write_first_tree(db, root, error) ? 0 : EIO;
    });
    if (code != 0 && error.empty()) {
        error = "cannot read the device state: " + std::string(std::strerror(code));
    }
    return code == 0;
}

// The files of the tree that stay as the generator wrote them (the moving ones are
// written with the state, see tree_files.h).
void tree_files(writer &out, const device_facts &facts) {
    // The creation time in the store is used as the present, not the host's clock, which may
    // differ.
    const int64_t now = facts.created;
    const int64_t boot = facts.boot;
    const std::string root = tree;
    for (const application &app : facts.apps) {
        out.file(root + "/apps/" + std::to_string(app.id) + "/opcodes", opcodes_file(app));
    }
    const auto views = tree_views();
    for (size_t v = 0; v < views.size(); ++v) {
        const tree_view &view = views[v];
        const std::string dir = root + "/" + view.dir;
        out.file(dir + "/state/history", state_history(view, boot));
        sync_files(out, dir, view, facts.persistent_saps[v], facts.apps, now);
        // The conf files are written under vnode 0 alone; views of other vnodes get none.
        if (view.vnode == 0) {
            conf_files(out, dir);
        }
    }
}

// The device's programs: those of the installed tree that this program belongs to, else
// the build's; both found from its own place, so that a tree may move.
fs::path program_folder() {
    std::error_code ec;
    // The kernel's link names the executable itself, so the result does not depend on the working
    // folder or on a link used to start it.
    const fs::path self_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    // Folds .. steps by text alone, which gives link_device_programs a stable path to compare.
    fs::path installed = (self_dir / KIV_SIM_INSTALLED_TOOL_DIR).lexically_normal();
    // The first tool stands for the whole set: where it is a regular file, the installed folder is
    // taken without looking at the others.
    if (fs::is_regular_file(installed / tool_names[0], ec)) {
        return installed;
    }
    return (self_dir / KIV_SIM_BUILT_TOOL_DIR).lexically_normal();
}

void link_programs(writer &out) {
    const fs::path folder = program_folder();
    for (const char *tool : tool_names) {
        out.link((folder / tool).string(), std::string("orvo/bin/") + tool);
    }
}

} // namespace

bool parse_size_count(const std::string &text, uint32_t limit, uint32_t &count) {
    // At most ten digits get through, so stoull cannot overflow or throw. Signs, spaces and hex
    // are refused, while leading zeros within that length pass.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::stoull(text);
    // count is written only on success: with a limit of 65534, "4000" gives 4000, while "0" and
    // "65535" leave it as it was.
    if (value < 1 || value > limit) {
        return false;
    }
    count = static_cast<uint32_t>(value);
    return true;
}

bool link_device_programs(const std::string &dir, std::string &error) {
    const fs::path folder = program_folder();
    bool current = true;
    for (const char *tool : tool_names) {
        std::error_code ec;
        fs::path target = fs::read_symlink(fs::path(dir) / "orvo/bin" / tool, ec);
        // A missing name, or one that is not a link, sets ec and counts as stale. Targets are
        // compared as text; whether the program exists is not tested. One stale link has the whole
        // set made again.
        current = current && !ec && target == folder / tool;
    }
    if (current) {
        return true;
    }
    writer out(dir);
    link_programs(out);
    error = out.error();
    return error.empty();
}

bool make_device_root(const std::string &dir, std::string &error) {
    return make_device_root(dir, device_size{}, error);
}

bool make_device_root(const std::string &dir, const device_size &size, std::string &error) {
    // Turns what the throwing filesystem calls and the standard library raise into a reason in
    // error, so callers handle one kind of failure.
    try {
        // The canonical form sees through links and .. steps, so /usr/.. is refused like / itself;
        // clearing parts there would hit the host's own tmp.
        if (dir.empty() || fs::weakly_canonical(fs::absolute(dir)) == fs::path("/")) {
            error = "refusing to make a device root in '" + dir + "'";
            return false;
        }
        const fs::path root = fs::absolute(dir);
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) {
            error = "cannot create " + root.string() + ": " + ec.message();
            return false;
        }
        for (const char *part : replaced_parts) {
            // A missing part is no error for remove_all, so a new folder passes. Clearing must
            // come before anything is written, or it would delete the new device's files.
            fs::remove_all(root / part, ec);
            if (ec) {
                error = "cannot clear " + (root / part).string() + ": " + ec.message();
                return false;
            }
        }
        device_facts facts;
        // The order matters: the facts are read from the store just created, and a failure in the
        // first step skips the second.
        if (!create_store(root.string(), size, error) || !read_facts(root.string(), facts, error)) {
            return false;
        }
        close_store(); // the generator is done with the state; its users open it themselves
        writer out(root);
        tree_files(out, facts);
        out.dir("debug-plugin/lc/orvo/bin");
        out.dir("tmp");
        // bootflash is not cleared, but these two files are overwritten each time a device is
        // made.
        out.file("bootflash/kiv_send_fail.fil", sample_filter);
        out.file("bootflash/trx_sap5.fil", sample_trace_filter);
        link_programs(out);
        if (!out.error().empty()) {
            error = out.error();
            return false;
        }
        // Mode 1777: all may create files, but the sticky bit keeps users from deleting each
        // other's. Set apart from the creation, because the umask trims a new folder's mode.
        fs::permissions(root / "tmp", fs::perms::all | fs::perms::sticky_bit, ec);
        return true;
    } catch (const std::exception &e) {
        error = std::string("cannot make the device root: ") + e.what();
        return false;
    }
}

} // namespace kiv_sim
