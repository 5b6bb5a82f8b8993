// SPDX-License-Identifier: Apache-2.0
#include "model/tree_files.h"

#include "model/app_rows.h"
#include "model/clock.h"
#include "model/hook_effects.h"
#include "model/paths.h"
#include "model/pool.h"
#include "model/queue_policy.h"
#include "model/sap_rows.h"
#include "model/settings.h"
#include "model/text_format.h"
#include "model/topology.h"
#include "model/traffic.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kiv_sim {
namespace {

constexpr const char *tree = "/proc/orvo/sw/kiv";

using ull = unsigned long long;

// The sums of one view's SAPs.
struct view_figures {
    int64_t saps = 0, queued = 0, queued_bytes = 0, in_transit = 0, persistent = 0;
    int64_t msgs_tx = 0, msgs_rx = 0, refused = 0;
    int64_t msgs_rx_made = 0; // as the generator made them
};

struct pool_figures {
    uint32_t used_blocks = 0, free_blocks = 0;
    uint64_t freed = 0; // buffers freed by drops since the device was made
    uint64_t used_bytes = 0, payload_bytes = 0, free_bytes = 0, largest_free = 0;
    uint32_t held_persistent = 0, held_sync = 0, held_log = 0, in_transit = 0;
    std::map<uint32_t, std::pair<uint32_t, uint64_t>> by_app; // buffers, bytes
    std::map<int, uint32_t> free_by_order;                    // buddy order -> blocks
};

pool_figures figures_of_pool(const std::string &image) {
    pool_figures f;
    const auto *pool = reinterpret_cast<const uint8_t *>(image.data());
    for_each_block(pool, image.size(), [&](size_t, const pool_header &h) {
        if (h.in_use == 0) {
            ++f.free_blocks;
            f.free_bytes += h.block_len;
            f.largest_free = std::max<uint64_t>(f.largest_free, h.block_len);
            // The buddy view: a free run splits into power-of-two blocks of 64 << order.
            uint64_t left = h.block_len;
            for (int order = 10; order >= 0; --order) {
                const uint64_t block = uint64_t{64} << order;
                f.free_by_order[order] += static_cast<uint32_t>(left / block);
                left %= block;
            }
            return;
        }
        ++f.used_blocks;
        f.used_bytes += h.block_len;
        f.payload_bytes += h.payload_len;
        f.held_persistent += (h.flags & buf_held_persistent) != 0;
        f.held_sync += (h.flags & buf_held_sync) != 0;
        f.held_log += (h.flags & buf_held_log) != 0;
        f.in_transit += (h.flags & buf_in_transit) != 0;
        auto &app = f.by_app[h.app_id];
        ++app.first;
        app.second += h.payload_len;
    });
    return f;
}

std::string mem_stats(const pool_figures &p, const view_figures &sup, int64_t send_failures) {
    // The pool's own counts, apart from the traffic's messages: they move when buffers
    // are dropped, its allocation failures when a queue refuses, and its send failures
    // when a filter fails a send (see hook_effects.h).
    const uint64_t frees = static_cast<uint64_t>(sup.msgs_rx_made) / 3 + p.freed;
    return format("KIV shared memory, supervisor pool\n"
                  "pool size           : %u bytes\n"
                  "blocks in use       : %u\n"
                  "bytes in use        : %llu (payload %llu, headers and padding %llu)\n"
                  "free blocks         : %u\n"
                  "free bytes          : %llu\n"
                  "largest free block  : %llu bytes\n"
                  "allocations         : %llu\n"
                  "frees               : %llu\n"
                  "allocation failures : %llu\n"
                  "send failures       : %llu\n",
                  pool_bytes, p.used_blocks, static_cast<ull>(p.used_bytes),
                  static_cast<ull>(p.payload_bytes),
                  static_cast<ull>(p.used_bytes - p.payload_bytes), p.free_blocks,
                  static_cast<ull>(p.free_bytes), static_cast<ull>(p.largest_free),
                  static_cast<ull>(frees + p.used_blocks), static_cast<ull>(frees),
                  static_cast<ull>(sup.refused), static_cast<ull>(send_failures));
}

std::string mem_buddy(const pool_figures &p) {
    std::string text = "order  block size  free blocks  free bytes\n";
    uint64_t total = 0;
    for (int order = 0; order <= 10; ++order) {
        const uint64_t block = uint64_t{64} << order;
        const uint32_t count = p.free_by_order.count(order) ? p.free_by_order.at(order) : 0;
        const uint64_t free_bytes = block * count;
        text += format("%5d  %10llu  %11u  %10llu\n", order, static_cast<ull>(block), count,
                       static_cast<ull>(free_bytes));
        total += free_bytes;
    }
    text += format("total free: %llu bytes\n", static_cast<ull>(total));
    return text;
}

std::string buffers_file(const pool_figures &p, const std::vector<application> &apps) {
    std::string text = format("buffers in use      : %u (%llu payload bytes)\n"
                              "held for persistence: %u\n"
                              "held for sync       : %u\n"
                              "held in log queues  : %u\n"
                              "in transit          : %u\n\n"
                              "app  name              buffers  bytes\n",
                              p.used_blocks, static_cast<ull>(p.payload_bytes), p.held_persistent,
                              p.held_sync, p.held_log, p.in_transit);
    for (const auto &[id, tally] : p.by_app) {
        const application *app = id >= 1 && id <= apps.size() ? &apps[id - 1] : nullptr;
        text +=
            format("%-4u %-17s %-8u %llu\n", id, app != nullptr ? app->name.c_str() : "(clients)",
                   tally.first, static_cast<ull>(tally.second));
    }
    return text;
}

std::string duration_text(int64_t seconds) {
    return format("%lld days, %02lld:%02lld:%02lld", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds / 3600 % 24),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

std::string node_line(const tree_view &view) {
    const chassis_node *node = find_chassis_node(node_address(view.slot, view.kind));
    return format("%s (slot %u), lnode 0x%x", node != nullptr ? node->name : view.dir, view.slot,
                  logical_node(view.kind, view.vnode));
}

std::string state_current(const tree_view &view, const view_figures &f, int64_t boot, int64_t now) {
    const bool sup = view.kind == node_sup;
    return format("node        : %s\n"
                  "role        : %s\n"
                  "vdc         : %u\n"
                  "kiv state   : RUNNING\n"
                  "up since    : %s (%s)\n"
                  "saps bound  : %llu\n"
                  "queued      : %llu messages, %llu bytes\n"
                  "in transit  : %llu buffers\n"
                  "msgs tx/rx  : %llu / %llu\n",
                  node_line(view).c_str(), sup ? "active supervisor" : "line card", view.vnode + 1u,
                  clock_text(boot).c_str(), duration_text(now - boot).c_str(),
                  static_cast<ull>(f.saps), static_cast<ull>(f.queued),
                  static_cast<ull>(f.queued_bytes), static_cast<ull>(f.in_transit),
                  static_cast<ull>(f.msgs_tx), static_cast<ull>(f.msgs_rx));
}

bool stored_view_totals(store &db, int64_t view, view_figures &f) {
    query q = db.sql("SELECT saps, queued, queued_bytes, in_transit, persistent, msgs_tx, "
                     "msgs_rx FROM view_totals WHERE view = ?1");
    q.bind(1, view);
    if (!q.row()) {
        return false;
    }
    f = {q.integer(0), q.integer(1), q.integer(2), q.integer(3),
         q.integer(4), q.integer(5), q.integer(6), 0,
         q.integer(6)};
    return true;
}

bool stored_pool_totals(store &db, pool_figures &p) {
    query q = db.sql("SELECT used_blocks, used_bytes, payload_bytes, free_blocks, free_bytes, "
                     "largest_free, freed FROM pool_totals WHERE id = 0");
    if (!q.row()) {
        return false;
    }
    p.used_blocks = static_cast<uint32_t>(q.integer(0));
    p.used_bytes = static_cast<uint64_t>(q.integer(1));
    p.payload_bytes = static_cast<uint64_t>(q.integer(2));
    p.free_blocks = static_cast<uint32_t>(q.integer(3));
    p.free_bytes = static_cast<uint64_t>(q.integer(4));
    p.largest_free = static_cast<uint64_t>(q.integer(5));
    p.freed = static_cast<uint64_t>(q.integer(6));
    return true;
}

// A view's sums at the traffic moment: the stored sums and what the loads add. A load's
// SAP is read whole, since its limits decide what its queue holds.
bool live_view_figures(store &db, const tree_view &view, const traffic_moment &moment,
                       view_figures &f) {
    if (!stored_view_totals(db, view_number(view), f)) {
        return false;
    }
    if (moment.counters_zero > 0) {
        f.msgs_tx = 0;
        f.msgs_rx = 0;
    }
    view_loads loads;
    if (!read_view_loads(db, view, loads)) {
        return false;
    }
    std::vector<uint32_t> saps;
    for (const auto &[sap, load] : loads) {
        saps.push_back(sap);
    }
    std::sort(saps.begin(), saps.end()); // the same sums in the same order, every time
    for (uint32_t sap : saps) {
        sap_record stored;
        if (read_sap(db, view, sap, stored) != 0) {
            continue; // a load on a SAP that is no longer bound adds nothing
        }
        sap_record live = stored;
        apply_load(live, &loads.at(sap), moment);
        const int64_t from_rx = moment.counters_zero > 0 ? 0 : stored.msgs_rx;
        f.msgs_rx += live.msgs_rx - from_rx;
        f.queued += live.q_len[0] - stored.q_len[0];
        f.queued_bytes += live.q_bytes[0] - stored.q_bytes[0];
        f.refused += live.refused;
    }
    return true;
}

bool make_dirs_for(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// What identifies the version of a file that the simulator wrote.
struct file_mark {
    long long ino = 0, size = 0, mtime_ns = 0;
    bool operator==(const file_mark &) const = default;
};

bool mark_of(const std::string &path, file_mark &mark) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    mark = {static_cast<long long>(st.st_ino), static_cast<long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    return true;
}

// The moving files, in the order that the stamp lists them: those that follow the clock,
// then the pool's two.
std::vector<std::string> moving_files(const std::string &root) {
    std::vector<std::string> files;
    for (const tree_view &view : tree_views()) {
        files.push_back(host_path(root, std::string(tree) + "/" + view.dir + "/state/current"));
    }
    files.push_back(host_path(root, std::string(tree) + "/mem/stats"));
    // Rendered only when the state changed, not as time passes: they show the pool.
    files.push_back(host_path(root, std::string(tree) + "/mem/buddy"));
    files.push_back(host_path(root, std::string(tree) + "/buffers"));
    return files;
}

// The stamp of the tree: the device second and state change it shows, the device's
// clock when it was written, and the mark of both slots of each moving file as the
// simulator left them (a file whose shown slot has another mark was written by someone
// else). Kept for both slots so that a writer killed anywhere in a refresh leaves
// files that the next one still knows as its own.
struct tree_stamp {
    int64_t second = -1, generation = -1;
    device_clock clock; // the device's clock when they were written
    std::vector<std::array<file_mark, 2>> marks;
    int64_t tunables = -1; // the queue tunables they show (tunables_code)
};

constexpr const char *stamp_format = "tree-stamp-3";
constexpr const char *stamp_format_untuned = "tree-stamp-2"; // no tunables yet

std::string stamp_path(const std::string &root) {
    return state_dir(root) + "/tree.stamp";
}

// The two slots of a moving file (and of the stamp): ".NAME.0" and ".NAME.1" beside it.
std::string slot_path(const std::string &path, int slot) {
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + "." + std::to_string(slot);
}

// The slot that a file's name links to: 0 or 1, -1 when it is no link to a slot.
int shown_slot(const std::string &path) {
    char target[512];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 3) {
        return -1;
    }
    const std::string text(target, static_cast<size_t>(n));
    const std::string name = path.substr(path.rfind('/') + 1);
    for (int slot : {0, 1}) {
        if (text == "." + name + "." + std::to_string(slot)) {
            return slot;
        }
    }
    return -1;
}

// A stamp of the simulator before both slots were marked: one mark, of the slot shown.
void read_old_marks(std::FILE *in, const std::vector<std::string> &files, tree_stamp &stamp) {
    file_mark m;
    for (size_t i = 0;
         i < files.size() && std::fscanf(in, "%lld %lld %lld", &m.ino, &m.size, &m.mtime_ns) == 3;
         ++i) {
        // A file of a simulator before the slots is itself the first slot's place.
        const int slot = shown_slot(files[i]);
        stamp.marks[i][static_cast<size_t>(slot >= 0 ? slot : 0)] = m;
    }
}

tree_stamp read_stamp(const std::string &root, const std::vector<std::string> &files) {
    tree_stamp stamp;
    stamp.marks.resize(files.size());
    std::FILE *in = std::fopen(stamp_path(root).c_str(), "re");
    if (in == nullptr) {
        return stamp;
    }
    char format_name[16] = {};
    const bool named = std::fscanf(in, "%15s", format_name) == 1;
    const bool tuned = named && std::string(format_name) == stamp_format;
    const bool current = tuned || (named && std::string(format_name) == stamp_format_untuned);
    if (!current) {
        std::rewind(in);
    }
    long long second = 0, generation = 0, version = 0, frozen = 0, at_anchor = 0, anchor = 0;
    long long tunables = -1;
    const bool head = current
                          ? std::fscanf(in, "%lld %lld %lld %lld %lld", &second, &generation,
                                        &frozen, &at_anchor, &anchor) == 5 &&
                                (!tuned || std::fscanf(in, "%lld", &tunables) == 1)
                          : std::fscanf(in, "%lld %lld %lld %lld %lld %lld", &second, &generation,
                                        &version, &frozen, &at_anchor, &anchor) == 6;
    if (head) {
        stamp.second = second;
        stamp.generation = generation;
        stamp.clock = {frozen != 0, at_anchor, anchor};
        stamp.tunables = tunables;
        if (!current) {
            read_old_marks(in, files, stamp);
        }
        for (size_t i = 0; current && i < files.size(); ++i) {
            for (file_mark &m : stamp.marks[i]) {
                if (std::fscanf(in, "%lld %lld %lld", &m.ino, &m.size, &m.mtime_ns) != 3) {
                    m = {};
                }
            }
        }
    }
    std::fclose(in);
    return stamp;
}

// Whether a write may make a name that is not there. Only the first writing of the tree
// does: a later one that finds a name gone (its root being removed) makes nothing
// again, so that nothing is left in a folder that is being emptied.
enum class naming { existing, may_create };

// Writes a file from its start and cuts it to the text. Not truncated to nothing first:
// a file cut to nothing and written again makes some file systems flush it at once.
bool write_whole(const std::string &path, const std::string &text, naming names) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CLOEXEC | (names == naming::may_create ? O_CREAT : 0), 0644);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    const bool cut = ::ftruncate(fd, static_cast<off_t>(done)) == 0;
    return ::close(fd) == 0 && cut && done == text.size();
}

// Points a file's name at one of its slots in one rename: a new link is exchanged with
// the name, and the old one that takes its place is removed. Renaming a link over a link
// asks the file system for no flush of data (a regular file renamed over another may),
// so a refresh stays cheap on any file system, and the files of the tree stay the same
// files. A name that is gone is made again only when `names` allows it.
bool show_slot(const std::string &path, int slot, naming names) {
    const std::string link = path + ".link." + std::to_string(::getpid());
    ::unlink(link.c_str());
    const std::string target = slot_path(path, slot);
    if (::symlink(target.substr(target.rfind('/') + 1).c_str(), link.c_str()) != 0) {
        return false;
    }
    if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlink(link.c_str()); // the old link now
        return true;
    }
    const bool missing = errno == ENOENT;
    const bool unsupported = errno == EINVAL || errno == ENOSYS;
    if ((unsupported || (missing && names == naming::may_create)) &&
        ::rename(link.c_str(), path.c_str()) == 0) {
        return true;
    }
    ::unlink(link.c_str());
    return false;
}

// Replaces the stamp whole: the slot not shown is written, then shown. A reader never
// sees half a stamp, and a writer killed while writing leaves the last one.
bool write_stamp(const std::string &root, const tree_stamp &stamp, naming names) {
    std::string text =
        std::string(stamp_format) + " " + std::to_string(stamp.second) + " " +
        std::to_string(stamp.generation) + " " + std::to_string(stamp.clock.frozen ? 1 : 0) + " " +
        std::to_string(stamp.clock.at_anchor) + " " + std::to_string(stamp.clock.anchor) + " " +
        std::to_string(stamp.tunables) + "\n";
    for (const auto &slots : stamp.marks) {
        for (const file_mark &m : slots) {
            text += std::to_string(m.ino) + " " + std::to_string(m.size) + " " +
                    std::to_string(m.mtime_ns) + " ";
        }
        text += "\n";
    }
    const std::string path = stamp_path(root);
    const int shown = shown_slot(path);
    struct stat st {};
    if (shown < 0 && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        names = naming::may_create; // the stamp of a simulator before the slots
    }
    const int slot = shown == 0 ? 1 : 0;
    return write_whole(slot_path(path, slot), text, names) && show_slot(path, slot, names);
}

// Serialises the refreshes of one root between processes.
class tree_lock {
  public:
    tree_lock(const std::string &root, naming names)
        : fd_(::open((state_dir(root) + "/tree.lock").c_str(),
                     O_RDWR | O_CLOEXEC | (names == naming::may_create ? O_CREAT : 0), 0644)) {
        const std::string path = state_dir(root) + "/tree.lock";
        // A lock on a file that was removed meanwhile (the root made anew) keeps nobody
        // out: the file at the path is locked again.
        for (int attempt = 0; fd_ >= 0 && attempt < 8; ++attempt) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
            struct stat locked {
            }, there{};
            if (::fstat(fd_, &locked) != 0 || ::stat(path.c_str(), &there) != 0 ||
                (locked.st_dev == there.st_dev && locked.st_ino == there.st_ino)) {
                return;
            }
            ::close(fd_);
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        }
    }
    ~tree_lock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    tree_lock(const tree_lock &) = delete;
    tree_lock &operator=(const tree_lock &) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_;
};

// The texts of the moving files at the traffic moment, in moving_files() order.
bool render_moving(store &db, const traffic_moment &moment, std::vector<std::string> &texts) {
    const int64_t boot = read_setting(db, setting_key::boot_time);
    view_figures sup_sum;
    for (const tree_view &view : tree_views()) {
        view_figures f;
        if (!live_view_figures(db, view, moment, f)) {
            return false;
        }
        texts.push_back(state_current(view, f, boot, moment.now));
        if (view.kind == node_sup && view.vnode == 0) {
            sup_sum = f;
        } else if (view.kind == node_sup) {
            sup_sum.refused += f.refused; // one pool serves the supervisor's vnodes
        }
    }
    pool_figures pool;
    if (!stored_pool_totals(db, pool)) {
        return false;
    }
    const int64_t send_failed = send_failures(db, moment.now);
    if (send_failed < 0) {
        return false;
    }
    texts.push_back(mem_stats(pool, sup_sum, send_failed));
    return true;
}

// The texts of the pool's files, after those of render_moving.
bool render_pool(store &db, const std::string &root, std::vector<std::string> &texts) {
    std::string image;
    if (!read_pool(root, image)) {
        return false;
    }
    const pool_figures p = figures_of_pool(image);
    const std::vector<application> apps =
        make_applications(static_cast<uint32_t>(read_setting(db, setting_key::applications)));
    texts.push_back(mem_buddy(p));
    texts.push_back(buffers_file(p, apps));
    return true;
}

// Writes the texts into the slots that the files do not show and notes their marks in
// `stamp`; the slots to show, by file (-1: left as it is). `first` writes both slots of
// every file; otherwise a file that is missing or not as the simulator left it stays.
bool write_slots(const std::vector<std::string> &files, const std::vector<std::string> &texts,
                 bool first, tree_stamp &stamp, std::vector<int> &to_show) {
    to_show.assign(files.size(), -1);
    for (size_t i = 0; i < texts.size(); ++i) {
        const int shown = shown_slot(files[i]);
        // A plain file is one that an older simulator wrote, before the slots, and is
        // given its slots now; or someone else's, whose mark is not in the stamp.
        const bool plain = shown < 0;
        const file_mark &known = stamp.marks[i][static_cast<size_t>(plain ? 0 : shown)];
        file_mark now;
        if (!first && (!mark_of(files[i], now) || !(now == known) || known == file_mark{})) {
            continue; // someone else's file
        }
        const naming names = first || plain ? naming::may_create : naming::existing;
        const int slot = shown == 0 ? 1 : 0;
        for (int s : {slot, 1 - slot}) {
            if (s != slot && !first && !plain) {
                break;
            }
            const std::string path = slot_path(files[i], s);
            if ((first && !make_dirs_for(files[i])) || !write_whole(path, texts[i], names) ||
                !mark_of(path, stamp.marks[i][static_cast<size_t>(s)])) {
                return false;
            }
        }
        to_show[i] = slot;
    }
    return true;
}

// Writes the moving files (see write_slots). The pool's files are written only when the
// state changed since the stamp. The stamp is written twice: before the files are
// shown, with the new marks and no second (so that a writer killed among the renames
// leaves a tree that the next caller rewrites whole), and after, with the second.
bool write_moving(store &db, const std::string &root, int64_t generation, bool first) {
    const naming names = first ? naming::may_create : naming::existing;
    // Read before the moment is: a change between the two makes the stamp name the older
    // tunables, and the next look renders the files again.
    const int64_t tunables = tunables_code(read_queue_tunables(root));
    traffic_moment moment = moment_of(db);
    if (first) { // the device's first second, whenever the generator got here
        moment.now = std::min(moment.now, read_setting(db, setting_key::created));
    }
    std::vector<std::string> files = moving_files(root);
    tree_stamp stamp = read_stamp(root, files);
    std::vector<std::string> texts;
    if (!render_moving(db, moment, texts)) {
        return false;
    }
    if (first || stamp.generation != generation) {
        if (!render_pool(db, root, texts)) {
            return false;
        }
    }
    std::vector<int> to_show;
    if (!write_slots(files, texts, first, stamp, to_show)) {
        return false;
    }
    stamp.second = -1;
    stamp.generation = -1;
    if (!write_stamp(root, stamp, names)) {
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (to_show[i] >= 0 && !show_slot(files[i], to_show[i], names)) {
            return false;
        }
    }
    stamp.second = moment.now;
    stamp.generation = generation;
    stamp.clock = read_clock(db);
    stamp.tunables = tunables;
    return write_stamp(root, stamp, names);
}

struct seen_stamp {
    int64_t second, generation, tunables;
};

// The stamps that this process wrote or found, by root: most calls need no file read.
std::map<std::string, seen_stamp> &seen() {
    static auto *stamps = new std::map<std::string, seen_stamp>(); // lives as long as the process
    return *stamps;
}

std::mutex &seen_lock() {
    static std::mutex lock;
    return lock;
}

} // namespace

bool record_totals(store &db, const std::string &root) {
    for (const tree_view &view : tree_views()) {
        view_figures f;
        if (!for_each_sap(db, view, [&](const sap_record &sap) {
                ++f.saps;
                for (size_t i = 0; i < 5; ++i) {
                    f.queued += sap.q_len[i];
                    f.queued_bytes += sap.q_bytes[i];
                }
                f.in_transit += sap.in_transit;
                f.persistent += (sap.kind & 1) != 0;
                f.msgs_tx += sap.msgs_tx;
                f.msgs_rx += sap.msgs_rx;
            })) {
            return false;
        }
        query q = db.sql("INSERT OR REPLACE INTO view_totals(view, saps, queued, queued_bytes, "
                         "in_transit, persistent, msgs_tx, msgs_rx) VALUES(?1, ?2, ?3, ?4, ?5, "
                         "?6, ?7, ?8)");
        q.bind(1, view_number(view)).bind(2, f.saps).bind(3, f.queued).bind(4, f.queued_bytes);
        q.bind(5, f.in_transit).bind(6, f.persistent).bind(7, f.msgs_tx).bind(8, f.msgs_rx);
        if (!q.run()) {
            return false;
        }
    }
    return record_pool_totals(db, root);
}

bool adjust_view_totals(store &db, int64_t view, const view_totals_change &c) {
    return db
        .sql("UPDATE view_totals SET saps = saps + ?2, persistent = persistent + ?3, "
             "queued = queued + ?4, queued_bytes = queued_bytes + ?5, "
             "in_transit = in_transit + ?6, msgs_tx = msgs_tx + ?7, msgs_rx = msgs_rx + ?8 "
             "WHERE view = ?1")
        .bind(1, view)
        .bind(2, c.saps)
        .bind(3, c.persistent)
        .bind(4, c.queued)
        .bind(5, c.queued_bytes)
        .bind(6, c.in_transit)
        .bind(7, c.msgs_tx)
        .bind(8, c.msgs_rx)
        .run();
}

bool record_pool_totals(store &db, const std::string &root) {
    std::string image;
    if (!read_pool(root, image)) {
        return false;
    }
    const pool_figures p = figures_of_pool(image);
    pool_figures before;
    const int64_t freed =
        stored_pool_totals(db, before) && before.used_blocks > p.used_blocks
            ? static_cast<int64_t>(before.freed + before.used_blocks - p.used_blocks)
            : static_cast<int64_t>(before.freed);
    query q = db.sql("INSERT OR REPLACE INTO pool_totals(id, used_blocks, used_bytes, "
                     "payload_bytes, free_blocks, free_bytes, largest_free, freed) VALUES(0, ?1, "
                     "?2, ?3, ?4, ?5, ?6, ?7)");
    q.bind(1, p.used_blocks).bind(2, static_cast<int64_t>(p.used_bytes));
    q.bind(3, static_cast<int64_t>(p.payload_bytes)).bind(4, p.free_blocks);
    q.bind(5, static_cast<int64_t>(p.free_bytes)).bind(6, static_cast<int64_t>(p.largest_free));
    q.bind(7, freed);
    return q.run() && touch_tree(db);
}

bool touch_tree(store &db) {
    return write_setting(db, setting_key::tree_generation,
                         read_setting(db, setting_key::tree_generation) + 1);
}

bool keep_tree_current(store &db, const std::string &root,
                       const std::function<bool()> &still_the_state) {
    const int64_t second = device_now(db);
    const int64_t generation = read_setting(db, setting_key::tree_generation);
    // The queue tunables are files that the shell writes: the tree follows them too.
    const int64_t tunables = tunables_code(read_queue_tunables(root));
    std::lock_guard<std::mutex> guard(seen_lock());
    auto found = seen().find(root);
    if (found != seen().end() && found->second.second == second &&
        found->second.generation == generation && found->second.tunables == tunables) {
        return true;
    }
    tree_lock lock(root, naming::existing);
    if (!lock.held()) {
        return false;
    }
    if (still_the_state && !still_the_state()) {
        return false;
    }
    const tree_stamp stamp = read_stamp(root, {});
    if ((stamp.second != second || stamp.generation != generation || stamp.tunables != tunables) &&
        !write_moving(db, root, generation, false)) {
        return false;
    }
    seen()[root] = {second, generation, tunables};
    return true;
}

namespace {

// Runs `use` on the stamp of `root` as its file holds it now; false when there is none.
// The stamp read last is kept while its file is the same: a shell asks before every
// command, and a look at the file's mark is all that most of them need.
bool with_current_stamp(const std::string &root,
                        const std::function<void(const tree_stamp &)> &use) {
    struct known_stamp {
        std::string root;
        file_mark mark;
        tree_stamp stamp;
    };
    static std::mutex lock;
    static known_stamp known;
    static std::string path_root;
    static std::string path; // of the stamp of path_root
    std::lock_guard<std::mutex> guard(lock);
    if (path.empty() || path_root != root) {
        path_root = root;
        path = stamp_path(root);
    }
    file_mark mark;
    if (!mark_of(path, mark)) {
        return false;
    }
    if (known.root != root || !(known.mark == mark)) {
        known = {root, mark, read_stamp(root, {})};
    }
    use(known.stamp);
    return true;
}

} // namespace

bool tree_is_current(const std::string &root) {
    bool current = false;
    int64_t shown = -1;
    return with_current_stamp(root,
                              [&](const tree_stamp &stamp) {
                                  current =
                                      stamp.second >= 0 &&
                                      stamp.second == device_seconds(stamp.clock, real_seconds());
                                  shown = stamp.tunables;
                              }) &&
           current && shown == tunables_code(read_queue_tunables(root));
}

bool tree_shows_present_second(const std::string &root) {
    bool current = false;
    return with_current_stamp(root,
                              [&](const tree_stamp &stamp) {
                                  current =
                                      stamp.second >= 0 &&
                                      stamp.second == device_seconds(stamp.clock, real_seconds());
                              }) &&
           current;
}

bool tree_shows_tunables(const std::string &root) {
    int64_t shown = -1;
    return with_current_stamp(root, [&](const tree_stamp &stamp) { shown = stamp.tunables; }) &&
           shown == tunables_code(read_queue_tunables(root));
}

bool write_first_tree(store &db, const std::string &root, std::string &error) {
    tree_lock lock(root, naming::may_create);
    if (!lock.held() ||
        !write_moving(db, root, read_setting(db, setting_key::tree_generation), true)) {
        error = "cannot write the statistics tree of " + root;
        return false;
    }
    return true;
}

} // namespace kiv_sim
