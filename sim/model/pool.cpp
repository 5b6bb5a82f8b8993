// SPDX-License-Identifier: Apache-2.0
#include "model/pool.h"

#include "model/app_rows.h"
#include "model/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kiv_sim {
namespace {

// Queue positions of the SAP records (recv_q, log_q, pers_q, nper_q, sync_q) and the
// queue number and hold flag of a buffer there.
struct queue_slot {
    // The number stored in a buffer's header, which is not the same thing as the slot's position
    // in the table below.
    uint16_t queue;
    uint16_t flags;
};
// The index is the position in a SAP record's q_len and q_bytes. fill_pool goes from position to
// queue number and forget_buffer goes back, so the order of rows must match the record.
constexpr queue_slot queue_slots[KIV_QUEUE_COUNT] = {
    {kiv_queue_number_of_slot[KIV_QUEUE_SLOT_RECV], 0},
    {kiv_queue_number_of_slot[KIV_QUEUE_SLOT_LOG], buf_held_log},
    {kiv_queue_number_of_slot[KIV_QUEUE_SLOT_PERS], buf_held_persistent},
    {kiv_queue_number_of_slot[KIV_QUEUE_SLOT_NPER], 0},
    {kiv_queue_number_of_slot[KIV_QUEUE_SLOT_SYNC], buf_held_sync}};

// Owns one file descriptor and closes it when the scope ends. A failed open may be stored too: a
// negative value is not closed. Copying is disabled because two owners would close the same number
// twice.
class descriptor {
  public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Rounds up to a multiple of pool_block_align. An exact multiple stays as it is, and one byte more
// costs a whole further unit.
uint32_t round_block(uint32_t bytes) {
    return (bytes + pool_block_align - 1) / pool_block_align * pool_block_align;
}

// Scrambles a number so that neighbouring inputs give unrelated results. It has no hidden state,
// so the same sequence number and SAP yield the same made-up buffer again. Overflow in the
// unsigned products wraps.
uint64_t mix(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Lays out a pool image in memory, block after block, with used_ as the offset of the next one.
// Add the buffers first, read buffers() for their offsets, and call finish() last, as it moves the
// image out.
class pool_writer {
  public:
    explicit pool_writer(int64_t now) : image_(pool_bytes, '\0'), now_(now) {}

    bool add_buffer(const tree_view &view, const sap_record &sap, const application *app,
                    uint16_t queue, uint16_t flags, uint32_t payload_len) {
        const uint32_t block = round_block(sizeof(pool_header) + payload_len);
        // Keeps at least one alignment unit free behind the new block. A refusal comes before seq_
        // moves, so it leaves the writer unchanged.
        if (used_ + block + pool_block_align > image_.size()) {
            return false;
        }
        ++seq_;
        // The one source of variety for this buffer. The fields below take different parts of it
        // by shifting, so that they do not vary in step.
        const uint64_t noise = mix(seq_ * 7919 + sap.sap);
        // Held in a local so that the reference `from` stays valid for the rest of the method.
        const auto chassis_nodes = chassis();
        const chassis_node &from = chassis_nodes[noise % chassis_nodes.size()];
        const uint32_t sap_number = sap.sap;
        pool_header header{};
        header.magic = pool_magic;
        header.block_len = block;
        header.payload_len = payload_len;
        header.in_use = 1;
        header.queue = queue;
        header.src_node = node_address(from.slot, from.kind);
        // Falls in 1 to 360.
        header.src_sap = 1 + static_cast<uint32_t>((noise >> 8) % 360);
        header.dst_node = logical_node(view.kind, view.vnode);
        header.dst_sap = sap_number;
        // Without an application or without opcodes of its own, the buffer gets one from 1810 to
        // 1873.
        header.opcode = app != nullptr && !app->opcodes.empty()
                            ? app->opcodes[(noise >> 16) % app->opcodes.size()].opcode
                            : 1810 + static_cast<uint32_t>((noise >> 16) % 64);
        header.owner_pid = static_cast<uint32_t>(sap.pid);
        header.app_id = app != nullptr ? app->id : 0;
        header.flags = flags;
        header.vnode = view.vnode;
        // Only buffers in transit or held for the log can be old, and of those just the ones whose
        // noise divides by 4. They are 400 to 7599 seconds old and the others 0 to 89, so listings
        // by age have both kinds to show.
        const bool old = (flags & (buf_in_transit | buf_held_log)) != 0 && noise % 4 == 0;
        header.alloc_sec = now_ - static_cast<int64_t>(old ? 400 + noise % 7200 : noise % 90);
        header.rr_token = static_cast<uint32_t>(0x10000 + (noise >> 32) % 0xffff);
        header.seq = seq_;
        uint8_t *at = reinterpret_cast<uint8_t *>(image_.data()) + used_;
        std::memcpy(at, &header, sizeof header);
        fill_payload(at + sizeof header, payload_len, header);
        // Recorded before used_ advances, since the offset is what later ties the database row to
        // this block.
        placed_.push_back({used_, header});
        used_ += block;
        // After each seventh buffer comes a free block of 4 to 24 alignment units, so the pool has
        // gaps between buffers as well as a free end.
        if (seq_ % 7 == 0) {
            add_free((1 + noise % 6) * pool_block_align * 4);
        }
        return true;
    }

    struct placed {
        size_t offset;
        pool_header header;
    };
    // The buffers written so far, in pool order.
    const std::vector<placed> &buffers() const { return placed_; }

    // The rest of the pool as free blocks of at most 64 KiB.
    std::string finish() {
        // Relies on the pool size and 65536 being multiples of pool_block_align: add_free does not
        // move used_ for a tail shorter than one unit, and the loop would then not end.
        while (used_ < image_.size()) {
            add_free(std::min<size_t>(65536, image_.size() - used_));
        }
        return std::move(image_);
    }

  private:
    void add_free(size_t bytes) {
        bytes = std::min(bytes, image_.size() - used_);
        if (bytes < pool_block_align) {
            return;
        }
        // in_use and payload_len stay zero, which is what marks the block as free. Its body keeps
        // the zeros that the image began with.
        pool_header header{};
        header.magic = pool_magic;
        header.block_len = static_cast<uint32_t>(bytes);
        std::memcpy(image_.data() + used_, &header, sizeof header);
        used_ += bytes;
    }

    static void fill_payload(uint8_t *payload, uint32_t len, const pool_header &header) {
        char text[96];
        // The longest possible line is 83 characters, so it fits in `text` and n is the length
        // really written. A payload shorter than the line gets just its beginning.
        int n = std::snprintf(text, sizeof text, "kiv msg opc=%u seq=%u from 0x%x/%u to sap %u;",
                              header.opcode, header.seq, header.src_node, header.src_sap,
                              header.dst_sap);
        size_t text_len = std::min<size_t>(n > 0 ? static_cast<size_t>(n) : 0, len);
        std::memcpy(payload, text, text_len);
        for (size_t i = text_len; i < len; ++i) {
            // A pattern that depends on position and sequence number, so buffers differ and their
            // contents can be checked. With seq 3, byte 100 is 703 & 0xff, which is 191.
            payload[i] = static_cast<uint8_t>((i * 7 + header.seq) & 0xff);
        }
    }

    std::string image_;
    std::vector<placed> placed_;
    size_t used_ = 0;
    uint32_t seq_ = 0;
    int64_t now_;
};

bool write_pool(const std::string &root, const std::string &image) {
    const std::string path = pool_path(root);
    // The temporary file lies beside the target, because rename works only within one file system.
    // The process id keeps two processes from writing to the same temporary file.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    {
        // The inner scope closes the file before it is renamed.
        descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            return false;
        }
        size_t done = 0;
        while (done < image.size()) {
            ssize_t n = ::write(fd.get(), image.data() + done, image.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A write of zero bytes counts as a failure as well, since repeating it could loop
            // without progress.
            if (n <= 0) {
                ::unlink(temp.c_str());
                return false;
            }
            done += static_cast<size_t>(n);
        }
    }
    // The rename swaps the whole file in one step, so an open of the path finds the old pool or
    // the new one, not a half-written one. A process that mapped the old file keeps seeing the old
    // one.
    return ::rename(temp.c_str(), path.c_str()) == 0;
}

// Takes one buffer out of the figures of its SAP. Each figure stops at zero, so a record that has
// drifted from the pool does not turn negative.
void forget_buffer(sap_record &sap, const pool_header &header) {
    const int64_t bytes = header.payload_len;
    // Queue 0 means in transit, which is counted apart from the five queues.
    if (header.queue == 0) {
        sap.in_transit = std::max<int64_t>(0, sap.in_transit - 1);
        sap.bytes_in_transit = std::max<int64_t>(0, sap.bytes_in_transit - bytes);
        return;
    }
    for (size_t position = 0; position < 5; ++position) {
        if (queue_slots[position].queue == header.queue) {
            sap.q_len[position] = std::max<int64_t>(0, sap.q_len[position] - 1);
            sap.q_bytes[position] = std::max<int64_t>(0, sap.q_bytes[position] - bytes);
        }
    }
}

// Fills the pool from the queue figures of the supervisor's SAPs.
bool fill_pool(store &db, pool_writer &writer) {
    const std::vector<application> apps =
        make_applications(static_cast<uint32_t>(read_setting(db, setting_key::applications)));
    for (const tree_view &view : tree_views()) {
        if (view.kind != node_sup) {
            continue; // a line card keeps its buffers in its own pool
        }
        const bool ok = for_each_sap(db, view, [&](const sap_record &sap) {
            const uint32_t id = application_of_sap(db, sap.sap);
            // Application ids start at 1, so id 1 is apps[0]. An id of 0 or past the end gives
            // null, and the buffer is then written as a client's, with app_id 0.
            const application *app = id >= 1 && id <= apps.size() ? &apps[id - 1] : nullptr;
            const uint32_t size = static_cast<uint32_t>(sap.msg_size);
            for (size_t position = 0; position < 5; ++position) {
                // One buffer is made per message counted, each with the SAP's message size, so the
                // pool agrees with the queue figures. The order here, queue by queue and then in
                // transit, is also the order in the pool.
                for (int64_t n = sap.q_len[position]; n > 0; --n) {
                    writer.add_buffer(view, sap, app, queue_slots[position].queue,
                                      queue_slots[position].flags, size);
                }
            }
            for (int64_t n = sap.in_transit; n > 0; --n) {
                writer.add_buffer(view, sap, app, 0, buf_in_transit, size);
            }
        });
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Gives each placed buffer a row, so that a drop can find the buffers of a SAP without walking the
// pool. The SAP is the header's destination, and the offset is the link back to the block.
bool record_buffers(store &db, const std::vector<pool_writer::placed> &buffers) {
    for (const pool_writer::placed &b : buffers) {
        query q = db.sql("INSERT INTO pool_buffers(offset, vnode, sap, queue, flags, alloc_sec, "
                         "payload_len, in_use) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 1)");
        q.bind(1, static_cast<int64_t>(b.offset)).bind(2, b.header.vnode).bind(3, b.header.dst_sap);
        q.bind(4, b.header.queue).bind(5, b.header.flags).bind(6, b.header.alloc_sec);
        q.bind(7, b.header.payload_len);
        if (!q.run()) {
            return false;
        }
    }
    return true;
}

// The special buffers of one SAP that a drop selects, in pool order.
struct held_buffer {
    // Counted in bytes from the start of the pool file.
    size_t offset;
    // A copy read from the file. drop_buffers clears in_use in it and writes it back whole.
    pool_header header;
};

// The table says where the SAP's buffers lie, and the header in the file decides whether one
// qualifies.
bool selected_buffers(store &db, const std::string &root, const tree_view &view, uint32_t sap,
                      const drop_request &request, std::vector<held_buffer> &chosen) {
    const uint32_t select = request.select;
    const int32_t min_age_s = request.min_age_s;
    const int32_t max_count = request.max_count;
    const int64_t now = request.now;
    // Zero means that no kind was named, and buffers with any special flag then qualify.
    const uint16_t wanted = static_cast<uint16_t>(select & buf_special_mask);
    descriptor fd(::open(pool_path(root).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    query q = db.sql("SELECT offset FROM pool_buffers WHERE vnode = ?1 AND sap = ?2 AND "
                     "in_use = 1 ORDER BY offset");
    q.bind(1, view.vnode).bind(2, sap);
    while (q.row()) {
        held_buffer b{static_cast<size_t>(q.integer(0)), {}};
        // A row whose block cannot be read, has no valid mark or is already free is passed over,
        // so one stale row does not stop the drop.
        if (::pread(fd.get(), &b.header, sizeof b.header, static_cast<off_t>(b.offset)) !=
                static_cast<ssize_t>(sizeof b.header) ||
            b.header.magic != pool_magic || b.header.in_use == 0) {
            continue;
        }
        const pool_header &h = b.header;
        if ((h.flags & buf_special_mask) == 0 || (wanted != 0 && (h.flags & wanted) == 0)) {
            continue;
        }
        // The age counts only when the request asks for it. A buffer exactly min_age_s old
        // qualifies.
        if ((select & drop_by_age) != 0 && now - h.alloc_sec < min_age_s) {
            continue;
        }
        // Zero or a negative max_count means no limit. As rows come by offset, a limit of 2 takes
        // the two lowest in the pool, not the two oldest.
        if (max_count > 0 && chosen.size() >= static_cast<size_t>(max_count)) {
            break;
        }
        chosen.push_back(b);
    }
    return !q.failed();
}

// Frees the chosen buffers: their headers in the pool file, their bookkeeping rows and
// the SAP's queue figures. 0 or an errno value.
int drop_buffers(store &db, const std::string &root, const tree_view &view, sap_record &record,
                 const drop_request &request, drop_result &dropped) {
    std::vector<held_buffer> chosen;
    if (!selected_buffers(db, root, view, record.sap, request, chosen)) {
        return EIO;
    }
    // Finding nothing to drop is a success, and `dropped` stays as the caller cleared it.
    if (chosen.empty()) {
        return 0;
    }
    // The pool is shared memory to its users: freed headers are written in place, so
    // that every process that maps the pool sees them.
    descriptor fd(::open(pool_path(root).c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno;
    }
    // Kept to work out the changes at the end, because forget_buffer alters `record` in place.
    const sap_record before = record;
    for (held_buffer &b : chosen) {
        forget_buffer(record, b.header);
        b.header.in_use = 0;
        if (::pwrite(fd.get(), &b.header, sizeof b.header, static_cast<off_t>(b.offset)) !=
            static_cast<ssize_t>(sizeof b.header)) {
            return EIO;
        }
        if (!db.sql("UPDATE pool_buffers SET in_use = 0 WHERE offset = ?1")
                 .bind(1, static_cast<int64_t>(b.offset))
                 .run()) {
            return EIO;
        }
    }
    // Written once after the loop, when the record has lost all chosen buffers.
    if (!write_sap_queues(db, view, record)) {
        return EIO;
    }
    dropped.dropped = static_cast<int>(chosen.size());
    for (size_t i = 0; i < 5; ++i) {
        // These are changes, new figure minus old, so they are zero or negative: a queue going
        // from 10 to 7 adds -3. Only `dropped.dropped` is a positive count.
        dropped.queued += record.q_len[i] - before.q_len[i];
        dropped.queued_bytes += record.q_bytes[i] - before.q_bytes[i];
    }
    dropped.in_transit = record.in_transit - before.in_transit;
    return 0;
}

} // namespace

bool make_pool(store &db, const std::string &root, int64_t now) {
    pool_writer writer(now);
    // The rows must be recorded before finish() ends the writer's work. The file comes last, so a
    // database error leaves the existing pool file untouched.
    if (!fill_pool(db, writer) || !record_buffers(db, writer.buffers())) {
        errno = EIO;
        return false;
    }
    return write_pool(root, writer.finish());
}

bool block_at(const uint8_t *pool, size_t size, size_t offset, pool_header &header) {
    // The test against size comes before the subtraction, which would wrap round for an offset
    // past the end.
    if (offset % pool_block_align != 0 || offset >= size || size - offset < sizeof header) {
        return false;
    }
    // Copied rather than read through a cast pointer, so the mapped bytes need no particular
    // alignment. `header` is overwritten even when the checks below then fail.
    std::memcpy(&header, pool + offset, sizeof header);
    // The lower limit on block_len guarantees that for_each_block moves forward, and the upper
    // limits keep both block and payload inside the pool.
    return header.magic == pool_magic && header.block_len >= sizeof header &&
           header.block_len % pool_block_align == 0 && header.block_len <= size - offset &&
           header.payload_len <= header.block_len - sizeof header;
}

void for_each_block(const uint8_t *pool, size_t size,
                    const std::function<void(size_t, const pool_header &)> &fn) {
    pool_header header{};
    // Follows the block lengths from offset 0 and stops at the first place that does not hold a
    // valid block, so blocks behind a damaged header are not visited.
    for (size_t offset = 0; block_at(pool, size, offset, header); offset += header.block_len) {
        fn(offset, header);
    }
}

const char *queue_name(uint16_t queue) {
    switch (queue) {
    case 0:
        return "in transit";
    case 1:
        return "recv_q";
    case 2:
        return "pers_q";
    case 3:
        return "nper_q";
    case 4:
        return "log_q";
    case 5:
        return "sync_q";
    default:
        return "unknown";
    }
}

// Returns 0 when no block starts at the offset, otherwise the number of payload bytes shown. A
// free block or an empty output counts as 1, so that it is not taken for a missing block.
int print_block(std::FILE *out, const uint8_t *pool, size_t size, size_t offset, uint32_t len,
                int64_t now, const std::function<std::string(uint32_t)> &name_of) {
    pool_header h{};
    if (!block_at(pool, size, offset, h)) {
        return 0;
    }
    if (h.in_use == 0) {
        std::fprintf(out, "kivbuf 0x%08zx: free block of %u bytes\n", offset, h.block_len);
        return 1;
    }
    const std::string app = name_of(h.app_id);
    std::fprintf(out,
                 "kivbuf 0x%08zx: sap %u (%s) %s, opcode %u, from 0x%x/%u, rr 0x%08x, seq %u, "
                 "pid %u, age %lld s, flags 0x%04x, %u bytes\n",
                 offset, h.dst_sap, app.empty() ? "client" : app.c_str(), queue_name(h.queue),
                 h.opcode, h.src_node, h.src_sap, h.rr_token, h.seq, h.owner_pid,
                 static_cast<long long>(now - h.alloc_sec), h.flags, h.payload_len);
    const uint8_t *payload = pool + offset + sizeof h;
    // Asking for 64 bytes of a 40-byte payload shows 40: two full lines, one of 8 bytes, and then
    // the note about the shortfall.
    const uint32_t shown = std::min(len, h.payload_len);
    for (uint32_t line = 0; line < shown; line += 16) {
        // Three characters for each of 16 bytes, and one for the terminator.
        char hex[16 * 3 + 1] = {};
        char text[17] = {};
        for (uint32_t i = 0; i < 16; ++i) {
            const size_t column = size_t{i} * 3;
            if (line + i < shown) {
                uint8_t byte = payload[line + i];
                // Its terminator lands on the first character of the next column, which the next
                // byte or the padding overwrites.
                std::snprintf(hex + column, 4, "%02x ", byte);
                text[i] = byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
            } else {
                // Spaces fill the columns of a short last line, so the text part stays lined up
                // and the string is not cut off early.
                std::memset(hex + column, ' ', 3);
            }
        }
        std::fprintf(out, "  %04x: %s |%s|\n", line, hex, text);
    }
    if (shown < len) {
        std::fprintf(out, "  (%u of %u bytes asked for; the buffer holds %u)\n", shown, len,
                     h.payload_len);
    }
    return shown > 0 ? static_cast<int>(shown) : 1;
}

bool read_pool(const std::string &root, std::string &image) {
    descriptor fd(::open(pool_path(root).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    image.assign(pool_bytes, '\0');
    size_t done = 0;
    while (done < image.size()) {
        ssize_t n = ::read(fd.get(), image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // The end of the file ends the loop without an error. The image is then cut to what was
        // read, so a short file gives a short image and still true.
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    image.resize(done);
    return true;
}

int drop_special(store &db, const std::string &root, const tree_view &view, uint32_t sap,
                 const drop_request &request, drop_result &dropped) {
    dropped = {};
    sap_record record;
    // Looked up before the kind of node is tested, so an unknown SAP on a line card is an error
    // too. A missing SAP is reported as EINVAL, other failures as they are.
    if (int found = read_sap(db, view, sap, record); found != 0) {
        return found == ENOENT ? EINVAL : found;
    }
    if (view.kind != node_sup) {
        return 0; // nothing of the line card's is held in this pool
    }
    return drop_buffers(db, root, view, record, request, dropped);
}

} // namespace kiv_sim
