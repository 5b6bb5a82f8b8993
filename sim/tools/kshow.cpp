// SPDX-License-Identifier: Apache-2.0
// kshow: the device's inspection tool. Lists the SAPs of a node, the messages of one
// SAP queue, a SAP's registration, the opcode registry, and the buffers of the shared
// pool by application, SAP or node, all from the device state.
#include "model/app_rows.h"
#include "model/leak_scan.h"
#include "model/pool.h"
#include "model/store.h"
#include "model/topology.h"
#include "tools/tool_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace kiv_sim;

namespace {

// Turns one command line into one read-only report on the simulated device: SAP lists, queue
// contents, registrations, the application registry, debug settings or pool buffers. parse_options
// fills an options record, and run picks a single report from it by a fixed precedence. Reports
// draw on two sources, the store reached through read_state and a copy of the shared pool fetched
// by read_pool_image, which goes to the store first. Each read is a separate step, so figures
// taken from different reads can belong to slightly different moments. Failures travel back as
// return values and become the exit status.
constexpr const char *program = "kshow";

// Goes to stdout for --help and to stderr after the message about a bad command line. The text is
// kept by hand, so an option added to parse_options needs its line here too.
constexpr const char *usage_text =
    "usage: kshow [-N NODE -V VNODE] -p                 SAPs bound on a node\n"
    "       kshow -N NODE -V VNODE -s SAP -d -q QUEUE   messages of one queue of a SAP\n"
    "       kshow -N NODE -V VNODE -s SAP -r CLASS      a SAP's registration and opcodes\n"
    "       kshow -l                                    the applications of the registry\n"
    "       kshow -b                                    the buffer debugging switches and\n"
    "                                                  the leak-age settings\n"
    "       kshow [-a APP | -s SAP | -n NAME] [-d] [-o] buffers of the shared pool\n"
    "\n"
    "  -N NODE   node: 1 sup, 2 lc, 4 this node (default)\n"
    "  -V VNODE  vnode of the supervisor, 0 to 3 (default 0)\n"
    "  -q QUEUE  1 recv_q, 2 pers_q, 3 nper_q, 4 log_q, 5 sync_q\n"
    "  -r CLASS  opcode class: 0 all, 1 unicast, 2 mcast, 16 notify\n"
    "  -a APP    buffers of one application    -s SAP  buffers of one SAP\n"
    "  -n NAME   buffers of a node: sup, lc or sup-N\n"
    "  -d        one line per buffer           -o      only buffers older than the\n"
    "                                                  leak-age threshold\n"
    "  With leak detection on, flag 0x0001 marks a buffer that the last leak scan found\n"
    "  older than the leak age, and the total counts them.\n"
    "  --help    this text\n";

// The has_ flags tell an option that was given from one left at its default, because 0 can be a
// real value: -r 0 asks for the opcodes of all classes, and without has_class it would look like
// no -r at all.
struct options {
    bool has_node = false;
    uint32_t node = node_any;
    uint32_t vnode = 0;
    bool saps = false, details = false, old_only = false, registry = false, switches = false;
    bool has_sap = false, has_queue = false, has_class = false, has_app = false, has_name = false;
    uint32_t sap = 0, queue = 0, cls = 0, app = 0;
    std::string name;
};

// Walks the arguments once and stops at the first bad one, with the reason in error. Combinations
// are not judged here; run settles which option wins. A repeated option overwrites the earlier
// value.
bool parse_options(int argc, char **argv, options &opt, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current option as a number. It captures i by reference, so
        // consuming the value also moves the outer loop past it; with a copy, the value would be
        // read again as an option.
        auto value = [&](uint32_t &out, bool &seen) {
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            if (!parse_u32(argv[++i], out)) {
                error = "option " + arg + ": not a number: '" + argv[i] + "'";
                return false;
            }
            // Set after the parse has succeeded, so a flag never vouches for a value that was not
            // read.
            seen = true;
            return true;
        };
        bool ok = true, ignored = false;
        if (arg == "-N") {
            ok = value(opt.node, opt.has_node);
        } else if (arg == "-V") {
            // The vnode needs no flag of its own: its default of 0 is used as it stands, so what
            // value reports goes to a throwaway.
            ok = value(opt.vnode, ignored);
        } else if (arg == "-s") {
            ok = value(opt.sap, opt.has_sap);
        } else if (arg == "-q") {
            ok = value(opt.queue, opt.has_queue);
        } else if (arg == "-r") {
            ok = value(opt.cls, opt.has_class);
        } else if (arg == "-a") {
            ok = value(opt.app, opt.has_app);
        } else if (arg == "-n") {
            // A node name is text, so it cannot go through value, which accepts numbers; the check
            // for a missing argument is repeated here for that reason.
            if (i + 1 >= argc) {
                error = "option -n needs a node name";
                return false;
            }
            opt.name = argv[++i];
            opt.has_name = true;
        } else if (arg == "-p") {
            opt.saps = true;
        } else if (arg == "-d") {
            opt.details = true;
        } else if (arg == "-o") {
            opt.old_only = true;
        } else if (arg == "-l") {
            opt.registry = true;
        } else if (arg == "-b") {
            opt.switches = true;
        } else {
            error = "unknown option '" + arg + "'";
            return false;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Gives the view that -N and -V select, or null with the reason in error. The caller has to test
// for null before it dereferences the result.
const tree_view *selected_view(const options &opt, std::string &error) {
    const tree_view *view = nullptr;
    // Node numbers outside the three known kinds skip the lookup and end as an error: -N 3 gives
    // "no such node: node 3 vnode 0". A vnode that find_view does not know ends in the same
    // message.
    if (opt.node == node_sup || opt.node == node_lc || opt.node == node_any) {
        view = find_view(opt.node, opt.vnode);
    }
    if (view == nullptr) {
        error = "no such node: node " + std::to_string(opt.node) + " vnode " +
                std::to_string(opt.vnode);
    }
    return view;
}

// Runs fn on the device state; reports a state that cannot be read.
bool read_state(const std::string &root, const std::function<int(store &)> &fn) {
    return on_state(root, access::read, program, fn);
}

// The kind is a set of bits, tested in order, and the first match names the SAP: one with both the
// persistent and the fast bit reads as persistent. With none of the three bits set it is regular.
const char *kind_name(uint32_t kind) {
    if (kind & KIV_SAP_KIND_PERSISTENT) {
        return "persistent";
    }
    if (kind & KIV_SAP_KIND_FAST) {
        return "fast";
    }
    if (kind & KIV_SAP_KIND_PROMISCUOUS) {
        return "promiscuous";
    }
    return "regular";
}

int list_saps(const std::string &root, const tree_view &view) {
    // Printed as the rows come: the listing holds one row at a time, whatever the size.
    return read_state(root,
                      [&](store &db) {
                          // A false result from the walk becomes EIO, which makes read_state fail
                          // and the exit status 1. Rows printed before the failure stay on the
                          // screen.
                          return for_each_sap(db, view,
                                              [](const sap_record &sap) {
                                                  std::printf("\t%u\t%d\t%s\n", sap.sap, sap.pid,
                                                              sap.desc.c_str());
                                              })
                                     ? 0
                                     : EIO;
                      })
               ? 0
               : 1;
}

// Queue numbers of -q and their positions in a SAP record.
int queue_position(uint32_t queue) {
    // The table maps a position to its queue number, so the search runs backwards through it. A
    // number that is not in the table gives -1, which callers must reject before using the result
    // as an index.
    for (int slot = 0; slot < KIV_QUEUE_COUNT; ++slot) {
        if (kiv_queue_number_of_slot[slot] == queue) {
            return slot;
        }
    }
    return -1;
}

// The pool's image and the device second at which it is read.
bool read_pool_image(const std::string &root, std::string &image, int64_t &now) {
    // Reaching the state first makes the pool of a root that has none yet.
    if (!read_state(root, [&](store &db) {
            now = device_now(db);
            return 0;
        })) {
        return false;
    }
    if (!read_pool(root, image)) {
        std::fprintf(stderr, "%s: cannot read the shared pool (%s)\n", program,
                     std::strerror(errno));
        return false;
    }
    return true;
}

// The record of a SAP bound on the view; false after reporting why not.
bool bound_sap(const std::string &root, const tree_view &view, uint32_t sap, sap_record &record) {
    bool found = false;
    if (!read_state(root, [&](store &db) {
            const int error = read_live_sap(db, view, sap, record);
            found = error == 0;
            // An unbound SAP is an ordinary answer here, so ENOENT is turned into success and
            // reported below with the SAP and the view. Other errors pass through and make
            // read_state fail, which keeps the two cases from being reported twice or mixed up.
            return error == ENOENT ? 0 : error;
        })) {
        return false;
    }
    if (!found) {
        tool_error(program, "sap " + std::to_string(sap) + " is not bound on " + view.dir);
    }
    return found;
}

// Prints the queue's totals from the SAP record, then one line for each matching block of the
// pool. The two come from separate reads, so on a busy device the number of lines can differ from
// the total above them.
int dump_queue(const std::string &root, const tree_view &view, uint32_t sap, uint32_t queue) {
    const int position = queue_position(queue);
    // Checked before anything is read, and before the casts below: -1 cast to size_t would index
    // far outside the record's arrays.
    if (position < 0) {
        return tool_error(program, "no queue " + std::to_string(queue) + " (1 to 5)");
    }
    sap_record record;
    if (!bound_sap(root, view, sap, record)) {
        return 1;
    }
    // The record's arrays are indexed by position, while the pool headers further down carry the
    // queue number itself. The two must not be swapped.
    const int64_t count = record.q_len[static_cast<size_t>(position)];
    const int64_t bytes = record.q_bytes[static_cast<size_t>(position)];
    std::printf("sap %u (%s) on %s, %s: %lld messages, %lld bytes\n", sap, record.desc.c_str(),
                view.dir, queue_name(static_cast<uint16_t>(queue)), static_cast<long long>(count),
                static_cast<long long>(bytes));
    // Views of other kinds end here with the totals alone, because the pool read below does not
    // hold their messages.
    if (view.kind != node_sup) {
        std::printf("  (the messages are held in the line card's own pool)\n");
        return 0;
    }
    std::string image;
    int64_t now = 0;
    if (!read_pool_image(root, image, now)) {
        return 1;
    }
    // Points into image's own storage, so image must stay alive and unchanged until the walk is
    // over.
    const auto *pool = reinterpret_cast<const uint8_t *>(image.data());
    bool headed = false;
    for_each_block(pool, image.size(), [&](size_t offset, const pool_header &h) {
        // Free blocks are skipped first. SAP and queue numbers alone do not identify a queue,
        // since the same SAP can be bound on several vnodes, so the vnode must match as well.
        if (h.in_use == 0 || h.dst_sap != sap || h.vnode != view.vnode || h.queue != queue) {
            return;
        }
        // The column heads wait for the first match, so an empty queue prints its totals line and
        // nothing more.
        if (!headed) {
            std::printf("  %-10s %-6s %-7s %-12s %-10s %-6s %s\n", "offset", "seq", "opcode",
                        "from", "rr_token", "len", "age");
            headed = true;
        }
        // Room for the longest case: 2 characters for 0x, 8 hexadecimal digits, the slash, 10
        // decimal digits and the terminating null make 22.
        char from[24];
        std::snprintf(from, sizeof from, "0x%x/%u", h.src_node, h.src_sap);
        std::printf("  0x%08zx %-6u %-7u %-12s 0x%08x %-6u %llds\n", offset, h.seq, h.opcode, from,
                    h.rr_token, h.payload_len, static_cast<long long>(now - h.alloc_sec));
    });
    return 0;
}

// Shows who holds the SAP, then the opcodes of the application that registered it, narrowed to one
// class unless cls is 0. The class is checked first, so a wrong one is refused instead of giving
// an empty list.
int show_registration(const std::string &root, const tree_view &view, uint32_t sap, uint32_t cls) {
    if (cls != 0 && cls != opcode_unicast && cls != opcode_multicast && cls != opcode_notify) {
        return tool_error(program, "no opcode class " + std::to_string(cls) + " (0, 1, 2 or 16)");
    }
    sap_record record;
    if (!bound_sap(root, view, sap, record)) {
        return 1;
    }
    std::printf("sap %u on %s: %s, pid %d, uuid %d, %s sap, rebinds %d\n", sap, view.dir,
                record.desc.c_str(), record.pid, record.uuid, kind_name(record.kind),
                record.rebind);
    return read_state(
               root,
               [&](store &db) {
                   const uint32_t app = application_of_sap(db, sap);
                   // Application 0 means that no application owns the SAP. That counts as success,
                   // and the query is not run.
                   if (app == 0) {
                       std::printf("no opcodes registered (a client sap)\n");
                       return 0;
                   }
                   std::printf("registered by application %u (%s):\n", app,
                               application_name(db, app).c_str());
                   // The second parameter appears twice but is bound once. With 0 its first test
                   // holds for every row of the application; with 2 the rows whose cls is 2
                   // remain.
                   query q = db.sql("SELECT opcode, cls, name FROM opcodes WHERE app = ?1 AND "
                                    "(?2 = 0 OR cls = ?2) ORDER BY seq");
                   q.bind(1, app).bind(2, cls);
                   int shown = 0;
                   while (q.row()) {
                       std::printf("  %-6lld %-8s %s\n", static_cast<long long>(q.integer(0)),
                                   opcode_class_name(static_cast<uint32_t>(q.integer(1))),
                                   q.text(2).c_str());
                       ++shown;
                   }
                   std::printf("%d opcodes\n", shown);
                   // The loop ends in the same way on the last row and on an error, so failed has
                   // to be asked afterwards to tell a complete list from a broken one.
                   return q.failed() ? EIO : 0;
               })
               ? 0
               : 1;
}

// Prints one line per application in order of id and adds up the opcode counts stored in the apps
// rows; the opcodes table itself is not read.
int list_registry(const std::string &root) {
    return read_state(root,
                      [&](store &db) {
                          std::printf("%-4s %-16s %-5s %-8s %s\n", "app", "name", "sap", "nodes",
                                      "opcodes");
                          long long apps = 0, opcodes = 0;
                          query q = db.sql("SELECT id, name, sap, on_lc, opcodes FROM apps "
                                           "ORDER BY id");
                          while (q.row()) {
                              std::printf("%-4lld %-16s %-5lld %-8s %lld\n",
                                          static_cast<long long>(q.integer(0)), q.text(1).c_str(),
                                          static_cast<long long>(q.integer(2)),
                                          q.integer(3) != 0 ? "sup,lc" : "sup",
                                          static_cast<long long>(q.integer(4)));
                              ++apps;
                              opcodes += q.integer(4);
                          }
                          std::printf("%lld applications, %lld opcodes registered\n", apps,
                                      opcodes);
                          return q.failed() ? EIO : 0;
                      })
               ? 0
               : 1;
}

// What list_buffers should show. run_buffers sets at most one of the by_ flags, and view must be
// non-null when by_view is set. leak_age matters just with old_only, and run_buffers then replaces
// the 300 with the device's setting.
struct buffer_filter {
    bool by_app = false, by_sap = false, by_view = false;
    uint32_t app = 0, sap = 0;
    const tree_view *view = nullptr;
    bool details = false, old_only = false;
    int64_t leak_age = 300;
};

// The marks of the service's last leak scan, when its leak detection is on: the
// listing's flags show them and its total counts them.
std::string suspected_text(const leak_scan &scan, int64_t now, uint32_t suspected) {
    // With detection off the text is empty, so the total line carries no remark on leaks, not even
    // a count of 0.
    if (!scan.on) {
        return "";
    }
    return ", " + std::to_string(suspected) + " suspected of leaking at the scan of " +
           clock_text(last_scan_second(scan, now));
}

// Walks the pool once, printing matching buffers as it goes when details are wanted and otherwise
// summing them by application for a table at the end. The closing total covers the buffers that
// passed the filter, not the whole pool.
int list_buffers(const std::string &root, const buffer_filter &filter) {
    if (filter.by_view && filter.view->kind != node_sup) {
        std::printf("%s: the line card's buffers are held in its own pool; none here\n",
                    filter.view->dir);
        return 0;
    }
    std::string image;
    int64_t now = 0;
    leak_scan scan;
    // The pool image comes first because it also sets now, the second against which ages and leak
    // marks are worked out. If it fails, the scan is not read.
    if (!read_pool_image(root, image, now) || !read_state(root, [&](store &db) {
            scan = read_leak_scan(db);
            return 0;
        })) {
        return 1;
    }
    uint32_t suspected = 0;
    const auto *pool = reinterpret_cast<const uint8_t *>(image.data());
    struct tally {
        uint32_t buffers = 0;
        uint64_t bytes = 0;
    };
    // Ordered by application id, which gives the final table its order.
    std::map<uint32_t, tally> by_app;
    tally total;
    if (filter.details) {
        std::printf("%-10s %-5s %-5s %-10s %-7s %-12s %-6s %-7s %s\n", "offset", "vnode", "sap",
                    "queue", "opcode", "from", "len", "age", "flags");
    }
    for_each_block(pool, image.size(), [&](size_t offset, const pool_header &h) {
        const int64_t age = now - h.alloc_sec;
        // Each by_ flag is tested before the field it guards, so a null view is not touched. The
        // age limit itself passes: with a leak age of 300, a buffer of 299 seconds is dropped and
        // one of 300 is shown.
        if (h.in_use == 0 || (filter.by_app && h.app_id != filter.app) ||
            (filter.by_sap && h.dst_sap != filter.sap) ||
            (filter.by_view && h.vnode != filter.view->vnode) ||
            (filter.old_only && age < filter.leak_age)) {
            return;
        }
        // Asked after the filters, so the suspected count in the total line refers to the listed
        // buffers.
        const bool marked = suspected_leak(scan, h.alloc_sec, now);
        suspected += marked ? 1 : 0;
        if (filter.details) {
            char from[24];
            std::snprintf(from, sizeof from, "0x%x/%u", h.src_node, h.src_sap);
            std::printf("0x%08zx %-5u %-5u %-10s %-7u %-12s %-6u %-7lld 0x%04x\n", offset, h.vnode,
                        h.dst_sap, queue_name(h.queue), h.opcode, from, h.payload_len,
                        static_cast<long long>(age),
                        static_cast<unsigned>(h.flags | (marked ? buf_leak_suspected : 0)));
        }
        tally &t = by_app[h.app_id];
        ++t.buffers;
        t.bytes += h.payload_len;
        ++total.buffers;
        total.bytes += h.payload_len;
    });
    if (!filter.details) {
        std::printf("%-4s %-16s %-8s %s\n", "app", "name", "buffers", "bytes");
        std::map<uint32_t, std::string> names;
        // One read fetches the names of all the applications found, after the walk, instead of
        // opening the state again for each buffer or table line.
        if (!read_state(root, [&](store &db) {
                for (const auto &entry : by_app) {
                    names[entry.first] = application_name(db, entry.first);
                }
                return 0;
            })) {
            return 1;
        }
        for (const auto &[id, t] : by_app) {
            // The loop above has filled an entry for each id in by_app, so this finds one. An
            // empty name stands for buffers that no named application owns, shown as clients.
            const std::string &name = names[id];
            std::printf("%-4u %-16s %-8u %llu\n", id, name.empty() ? "(clients)" : name.c_str(),
                        t.buffers, static_cast<unsigned long long>(t.bytes));
        }
    }
    const std::string older =
        filter.old_only ? ", older than " + std::to_string(filter.leak_age) + " s" : "";
    std::printf("%u buffers, %llu bytes%s%s\n", total.buffers,
                static_cast<unsigned long long>(total.bytes), older.c_str(),
                suspected_text(scan, now, suspected).c_str());
    return 0;
}

// Builds the filter from the options, with -a before -s and -s before -n; a lower one given
// together with a higher one has no effect. With none of them the whole pool is listed.
int run_buffers(const std::string &root, const options &opt) {
    buffer_filter filter;
    filter.details = opt.details;
    filter.old_only = opt.old_only;
    if (opt.has_app) {
        bool known = false;
        if (!read_state(root, [&](store &db) {
                // An application without a name is refused as unknown, which keeps a mistyped
                // number from looking like an application with no buffers. A SAP given with -s
                // gets no such check: one without buffers lists a total of 0.
                known = !application_name(db, opt.app).empty();
                return 0;
            })) {
            return 1;
        }
        if (!known) {
            return tool_error(program, "no application " + std::to_string(opt.app));
        }
        filter.by_app = true;
        filter.app = opt.app;
    } else if (opt.has_sap) {
        filter.by_sap = true;
        filter.sap = opt.sap;
    } else if (opt.has_name) {
        filter.view = view_of_node_name(opt.name);
        if (filter.view == nullptr) {
            return tool_error(program, "no node named '" + opt.name + "'");
        }
        filter.by_view = true;
    }
    // The threshold is read from the device just when -o needs it.
    if (opt.old_only && !read_state(root, [&](store &db) {
            filter.leak_age = read_setting(db, setting_key::leak_age_s);
            return 0;
        })) {
        return 1;
    }
    return list_buffers(root, filter);
}

// The three switches that the client library sets for the trace commands.
int show_buffer_switches(const std::string &root) {
    int64_t leak = 0;
    int64_t limit = 0;
    int64_t policy = 0;
    int64_t leak_age = 0;
    // Inside this function the name hides the type leak_scan that list_buffers uses.
    int64_t leak_scan = 0;
    // All five settings come from one read and are printed after it, so a failed read prints no
    // half-finished report.
    if (!read_state(root, [&](store &db) {
            leak = read_setting(db, setting_key::leak_detection);
            limit = read_setting(db, setting_key::limit_detection);
            policy = read_setting(db, setting_key::policy);
            leak_age = read_setting(db, setting_key::leak_age_s);
            leak_scan = read_setting(db, setting_key::leak_scan_ms);
            return 0;
        })) {
        return 1;
    }
    std::printf("buffer leak detection: %s\nbuffer limit detection: %s\nbuffer policy: %lld\n"
                "buffer leak age: %lld s\nbuffer leak scan: %lld ms\n",
                leak != 0 ? "on" : "off", limit != 0 ? "on" : "off", static_cast<long long>(policy),
                static_cast<long long>(leak_age), static_cast<long long>(leak_scan));
    return 0;
}

// The order of the tests is the precedence: -l, then -b, then the reports on one node, and buffers
// when none of these is asked for. So -s means two things: the SAP to inspect with -q or -r, and a
// buffer filter without them.
int run(const std::string &root, const options &opt) {
    if (opt.registry) {
        return list_registry(root);
    }
    if (opt.switches) {
        return show_buffer_switches(root);
    }
    if (opt.saps || opt.has_queue || opt.has_class) {
        std::string error;
        const tree_view *view = selected_view(opt, error);
        if (view == nullptr) {
            return tool_error(program, error);
        }
        // Needs no SAP, so it comes before the check for -s; -p therefore wins over -q and -r.
        if (opt.saps) {
            return list_saps(root, *view);
        }
        if (!opt.has_sap) {
            // Status 2 marks a wrong command line, the same value that main returns when parsing
            // fails.
            return tool_error(program, "-q and -r need a SAP (-s)", 2);
        }
        // With both -q and -r given, the queue is shown and the registration is not.
        return opt.has_queue ? dump_queue(root, *view, opt.sap, opt.queue)
                             : show_registration(root, *view, opt.sap, opt.cls);
    }
    return run_buffers(root, opt);
}

} // namespace

int main(int argc, char **argv) {
    // Help is looked for before parsing, so it is printed even when other arguments are wrong.
    if (asks_for_help(argc, argv)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    options opt;
    std::string error;
    if (!parse_options(argc, argv, opt, error)) {
        std::fprintf(stderr, "%s: %s\n%s", program, error.c_str(), usage_text);
        return 2;
    }
    // Exceptions derived from std::exception that escape a report end as one error line and a
    // status, instead of terminating the process.
    try {
        return run(tool_root(argv[0]), opt);
    } catch (const std::exception &e) {
        return tool_error(program, std::string("device state unreadable: ") + e.what());
    }
}
