// SPDX-License-Identifier: Apache-2.0
/* The KIV service's client library, libkiv: every function the handlers call and
 * every record they exchange with it or with the kping server.
 *
 * Records are packed and in native byte order, exactly as the service lays them
 * out; each one is pinned by static assertions on its size and field offsets.
 * The same header serves the simulated libkiv and the tests' fake. */
#ifndef KIV_PLATFORM_KIV_CLIENT_H
#define KIV_PLATFORM_KIV_CLIENT_H

#include <kiv/kping_server.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* KIV_PACKED, kiv_addr and the kping server's address and actions: kiv/kping_server.h */

/* Seconds and microseconds; seconds 0 means that no time was recorded. */
typedef struct KIV_PACKED kiv_timestamp {
    int64_t sec;
    int64_t usec;
} kiv_timestamp;

enum { KIV_QUEUE_COUNT = 5 };

/* Where the queue arrays of kiv_sap_info keep each queue. */
enum {
    KIV_QUEUE_SLOT_RECV = 0,
    KIV_QUEUE_SLOT_LOG = 1,
    KIV_QUEUE_SLOT_PERS = 2,
    KIV_QUEUE_SLOT_NPER = 3,
    KIV_QUEUE_SLOT_SYNC = 4,
};

/* The service's queue numbers: the queue of a watermark peak, of a buffer in the shared
 * pool, and kshow's -q. Not the slot order: kiv_queue_number_of_slot maps one to the other. */
enum {
    KIV_WM_QUEUE_RECV = 1,
    KIV_WM_QUEUE_PERS = 2,
    KIV_WM_QUEUE_NPER = 3,
    KIV_WM_QUEUE_LOG = 4,
    KIV_WM_QUEUE_SYNC = 5,
};

/* Kind flags of a SAP. */
enum {
    KIV_SAP_KIND_PERSISTENT = 0x0001,
    KIV_SAP_KIND_PROMISCUOUS = 0x0002,
    KIV_SAP_KIND_FAST = 0x1000,
};

/* The first argument of kiv_bind, which the service reads: what the handle is for. A
 * kping server bind request carries the control kind for the server's own handle. */
enum {
    KIV_BIND_KIND_PRINT = 1,   /* the shared-pool buffer print */
    KIV_BIND_KIND_QUERY = 2,   /* queries of SAPs and their watermarks */
    KIV_BIND_KIND_CONTROL = 4, /* control exchanges: the kping server, the buffer age threshold */
};

/* Filled by kiv_sap_info_get_for_sap; the caller sets sap, node and vnode. */
typedef struct KIV_PACKED kiv_sap_info {
    uint32_t sap;
    uint32_t node;
    uint16_t kind_flags;
    uint8_t vnode;
    int32_t pid;                      /* printed alone by the report's pid item */
    char description[41];             /* NUL-terminated, the report's description item */
    int32_t uuid;                     /* printed alone by the report's uuid item */
    int32_t q_len[KIV_QUEUE_COUNT];   /* current length in messages */
    int32_t q_bytes[KIV_QUEUE_COUNT]; /* current size in bytes */
    uint8_t reserved0[4];
    int32_t peak_len[KIV_QUEUE_COUNT]; /* peak_len[0] == -1: no peak data */
    int32_t peak_bytes[KIV_QUEUE_COUNT];
    int32_t soft_limit_bytes_pct; /* 0 unbounded */
    int32_t soft_limit_len;       /* 0 unbounded, -1 zero */
    int32_t hard_limit_fast;      /* 0 unbounded, -1 zero */
    int32_t opc_sent_to_self;
    uint32_t response_awaited; /* 0 none */
    uint8_t reserved1[4];
    int64_t bytes_tx; /* all bits set: byte counters not kept */
    int64_t msgs_tx;
    uint32_t max_q_size;
    int32_t rebind_count;
    int64_t msgs_rx;
    int64_t bytes_rx;
    uint32_t bufs_in_transit;
    uint32_t bytes_in_transit;
    uint8_t reserved2[12];
} kiv_sap_info;

typedef struct KIV_PACKED kiv_wm_peak {
    kiv_timestamp time; /* seconds 0: empty entry */
    uint32_t total_bytes;
    uint16_t queue;
} kiv_wm_peak;

enum { KIV_WM_PEAK_SLOTS = 50 };

/* Filled by kiv_sap_info_get_wm; the caller zeroes it and sets sap, node and vnode. */
typedef struct KIV_PACKED kiv_sap_wm_info {
    uint32_t sap;
    uint32_t node;
    uint8_t vnode;
    kiv_timestamp recv_q_time;
    kiv_timestamp sync_q_time;
    int32_t threshold_pct;
    int32_t threshold_bytes;
    int32_t interval_s;
    int32_t max_peak_count;
    kiv_wm_peak peaks[KIV_WM_PEAK_SLOTS];
} kiv_sap_wm_info;

/* kiv_timer_info operations and record. */
enum { KIV_TIMER_READ = 0, KIV_TIMER_SET = 1 };

typedef struct kiv_timer_rec {
    int32_t flag;
    int32_t default_timeout_s;
    int32_t max_timer;
} kiv_timer_rec;

/* The kind field of kiv_get_app_registry: which opcodes of the registry to list. */
enum {
    KIV_REGISTRY_KIND_LOCAL = 1,
    KIV_REGISTRY_KIND_REMOTE = 2,
    KIV_REGISTRY_KIND_ALL = 16,
};

/* Request of kiv_get_app_registry; 37 bytes where pointers take 4 bytes. */
typedef struct KIV_PACKED kiv_app_registry_req {
    uint32_t lnode;
    uint8_t reserved0;
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
    uint32_t kind;
    char *buf;
    uint32_t buf_len;
    int32_t more;
    uint32_t reserved4;
} kiv_app_registry_req;

/* Option bits of a SAP: the flags of kiv_sap_opt and the bit of a kping server set-option
 * request. The first three are the SAP's kind flags; the rest are passed on unread. */
enum {
    KIV_SAP_OPT_PERSISTENT = KIV_SAP_KIND_PERSISTENT,
    KIV_SAP_OPT_PROMISCUOUS = KIV_SAP_KIND_PROMISCUOUS,
    KIV_SAP_OPT_FAST = KIV_SAP_KIND_FAST,
    KIV_SAP_OPT_0X10 = 0x0010,
    KIV_SAP_OPT_0X2000 = 0x2000,
    KIV_SAP_OPT_0X4000 = 0x4000,
    KIV_SAP_OPT_0X8000 = 0x8000,
};

/* Options of a SAP, given to kiv_bind and carried by the kping server. */
typedef struct KIV_PACKED kiv_sap_opt {
    uint32_t vers;
    uint16_t flags;
    uint16_t reserved;
    int32_t qlen;
    uint32_t uuid;
    uint32_t node;
    uint32_t buff_sum;
} kiv_sap_opt;

#define KIV_SAP_OPT_DEFAULT_INIT                                                                   \
    { 1u, 0u, 0u, 1024, 0u, 0u, 15u }

typedef struct KIV_PACKED kiv_send_opt {
    uint32_t mode; /* 1 for a request that expects a reply */
    uint32_t reserved0[7];
    uint32_t rr_request; /* 1: give the message a request-reply token */
    uint32_t reserved1[11];
} kiv_send_opt;

typedef struct KIV_PACKED kiv_recv_opt {
    uint32_t mode; /* 1: wait for the reply named by rr_token */
    uint32_t reserved0[2];
    uint32_t rr_token;
    uint32_t reserved1[6];
} kiv_recv_opt;

/* The client library's message record; callers only pass it between calls. */
typedef struct kiv_msg {
    uint64_t opaque[8];
} kiv_msg;

/* kping server control request and replies (opcode 1810). */
enum {
    KPING_SERVER_OPCODE = 1810,
    KPING_SERVER_CHUNK_MAX = 500,
};

typedef struct KIV_PACKED kping_server_req {
    uint32_t action;
    union KIV_PACKED {
        struct KIV_PACKED {
            uint32_t bind_kind;
            uint32_t sap;
            kiv_sap_opt opt;
            uint32_t bind_flag;
            uint32_t reserved;
        } bind;
        struct KIV_PACKED {
            uint32_t sap;
            uint16_t persistent;
            uint8_t reserved[34];
        } unbind;
        struct KIV_PACKED {
            uint32_t sap;
            uint32_t opt_value;
            uint32_t opt_bit;
            uint8_t reserved[28];
        } set_option;
        uint8_t raw[40];
    } body;
} kping_server_req;

typedef struct KIV_PACKED kping_server_sap_entry {
    uint32_t lnode;
    uint32_t sap;
    kiv_sap_opt opt;
    uint32_t flags;
    uint32_t q_hdl;
} kping_server_sap_entry;

enum { KPING_REPLY_COUNT_BYTES = 8, KPING_REPLY_MORE_BYTES = 8 };

/* The client library's functions. */
int kiv_bind(int kind, int sap, const kiv_sap_opt *opt, const char *name);
int kiv_unbind(int handle, int flags);
int kiv_send(int handle, const kiv_addr *dst, uint32_t opcode, const void *payload, uint32_t len,
             kiv_msg *sent, int flags, const kiv_send_opt *opt);
int kiv_recv(int handle, kiv_msg *msg, const kiv_recv_opt *opt);
void kiv_drop(int handle, kiv_msg *msg);
void *kiv_payload_get(const kiv_msg *msg);
uint32_t kiv_payload_len_get(const kiv_msg *msg);
uint32_t kiv_rr_token_get(const kiv_msg *msg);
uint32_t kiv_my_addr_get(int handle);
int kiv_get_q_vdc(int handle);
int kiv_sap_info_get_for_sap(int handle, kiv_sap_info *info);
int kiv_sap_info_get_wm(int handle, kiv_sap_wm_info *wm);
int kiv_sap_info_set_wm(uint32_t node, uint8_t vnode, uint32_t sap, int32_t threshold_pct,
                        int32_t interval_s, int32_t max_peaks);
int kiv_timer_info(int op, kiv_timer_rec *rec);
int kiv_get_app_registry(kiv_app_registry_req *req);
uint32_t kiv_ext_lnode_vnode_to_lnode(uint32_t node_sel, uint32_t vnode);
int kiv_buffer_leak_detection_enable(int on);
int kiv_buffer_limit_detection_enable(int on);
int kiv_buffer_policy_set(int policy);
int kiv_buffer_leak_age_threshold_change(int handle, int32_t first, int64_t second);
/* The selection word of kiv_drop_all_special_by_sap: one bit for each class of special
 * buffers (none set: every class), and the two bits that ask for the age limit given as
 * the first number. */
enum {
    KIV_DROP_CLASS_1 = 0x1000,
    KIV_DROP_CLASS_2 = 0x2000,
    KIV_DROP_CLASS_3 = 0x4000,
    KIV_DROP_CLASS_4 = 0x8000,
    KIV_DROP_BY_AGE = 0x0018,
};

int kiv_drop_all_special_by_sap(uint32_t node, uint8_t vnode, uint32_t sap, uint32_t select,
                                int32_t first, int32_t second);
int kiv_shared_pool_size(void);
void *kiv_shared_pool_get(void);
int kiv_print_buffer(void *addr, uint32_t len);

#ifdef __cplusplus
}

inline constexpr kiv_sap_opt kiv_sap_opt_default = KIV_SAP_OPT_DEFAULT_INIT;

/* The service's queue number of each slot of kiv_sap_info's queue arrays. */
inline constexpr uint16_t kiv_queue_number_of_slot[KIV_QUEUE_COUNT] = {
    KIV_WM_QUEUE_RECV, KIV_WM_QUEUE_LOG, KIV_WM_QUEUE_PERS, KIV_WM_QUEUE_NPER, KIV_WM_QUEUE_SYNC,
};
static_assert(kiv_queue_number_of_slot[KIV_QUEUE_SLOT_RECV] == KIV_WM_QUEUE_RECV &&
              kiv_queue_number_of_slot[KIV_QUEUE_SLOT_LOG] == KIV_WM_QUEUE_LOG &&
              kiv_queue_number_of_slot[KIV_QUEUE_SLOT_PERS] == KIV_WM_QUEUE_PERS &&
              kiv_queue_number_of_slot[KIV_QUEUE_SLOT_NPER] == KIV_WM_QUEUE_NPER &&
              kiv_queue_number_of_slot[KIV_QUEUE_SLOT_SYNC] == KIV_WM_QUEUE_SYNC);

#define KIV_ASSERT_AT(rec, field, off)                                                             \
    static_assert(offsetof(rec, field) == (off), #rec "." #field " at " #off)

static_assert(sizeof(kiv_timestamp) == 16);
KIV_ASSERT_AT(kiv_timestamp, usec, 8);

static_assert(sizeof(kiv_sap_info) == 228);
KIV_ASSERT_AT(kiv_sap_info, sap, 0);
KIV_ASSERT_AT(kiv_sap_info, node, 4);
KIV_ASSERT_AT(kiv_sap_info, kind_flags, 8);
KIV_ASSERT_AT(kiv_sap_info, vnode, 10);
KIV_ASSERT_AT(kiv_sap_info, pid, 11);
KIV_ASSERT_AT(kiv_sap_info, description, 15);
KIV_ASSERT_AT(kiv_sap_info, uuid, 56);
KIV_ASSERT_AT(kiv_sap_info, q_len, 60);
KIV_ASSERT_AT(kiv_sap_info, q_bytes, 80);
KIV_ASSERT_AT(kiv_sap_info, peak_len, 104);
KIV_ASSERT_AT(kiv_sap_info, peak_bytes, 124);
KIV_ASSERT_AT(kiv_sap_info, soft_limit_bytes_pct, 144);
KIV_ASSERT_AT(kiv_sap_info, soft_limit_len, 148);
KIV_ASSERT_AT(kiv_sap_info, hard_limit_fast, 152);
KIV_ASSERT_AT(kiv_sap_info, opc_sent_to_self, 156);
KIV_ASSERT_AT(kiv_sap_info, response_awaited, 160);
KIV_ASSERT_AT(kiv_sap_info, bytes_tx, 168);
KIV_ASSERT_AT(kiv_sap_info, msgs_tx, 176);
KIV_ASSERT_AT(kiv_sap_info, max_q_size, 184);
KIV_ASSERT_AT(kiv_sap_info, rebind_count, 188);
KIV_ASSERT_AT(kiv_sap_info, msgs_rx, 192);
KIV_ASSERT_AT(kiv_sap_info, bytes_rx, 200);
KIV_ASSERT_AT(kiv_sap_info, bufs_in_transit, 208);
KIV_ASSERT_AT(kiv_sap_info, bytes_in_transit, 212);

static_assert(sizeof(kiv_wm_peak) == 22);
KIV_ASSERT_AT(kiv_wm_peak, time, 0);
KIV_ASSERT_AT(kiv_wm_peak, total_bytes, 16);
KIV_ASSERT_AT(kiv_wm_peak, queue, 20);

static_assert(sizeof(kiv_sap_wm_info) == 1157);
KIV_ASSERT_AT(kiv_sap_wm_info, sap, 0);
KIV_ASSERT_AT(kiv_sap_wm_info, node, 4);
KIV_ASSERT_AT(kiv_sap_wm_info, vnode, 8);
KIV_ASSERT_AT(kiv_sap_wm_info, recv_q_time, 9);
KIV_ASSERT_AT(kiv_sap_wm_info, sync_q_time, 25);
KIV_ASSERT_AT(kiv_sap_wm_info, threshold_pct, 41);
KIV_ASSERT_AT(kiv_sap_wm_info, threshold_bytes, 45);
KIV_ASSERT_AT(kiv_sap_wm_info, interval_s, 49);
KIV_ASSERT_AT(kiv_sap_wm_info, max_peak_count, 53);
KIV_ASSERT_AT(kiv_sap_wm_info, peaks, 57);

static_assert(sizeof(kiv_timer_rec) == 12);
KIV_ASSERT_AT(kiv_timer_rec, default_timeout_s, 4);
KIV_ASSERT_AT(kiv_timer_rec, max_timer, 8);

static_assert(sizeof(kiv_app_registry_req) == 33 + sizeof(char *)); // 37 on the device
KIV_ASSERT_AT(kiv_app_registry_req, lnode, 0);
KIV_ASSERT_AT(kiv_app_registry_req, reserved1, 5);
KIV_ASSERT_AT(kiv_app_registry_req, reserved2, 9);
KIV_ASSERT_AT(kiv_app_registry_req, reserved3, 13);
KIV_ASSERT_AT(kiv_app_registry_req, kind, 17);
KIV_ASSERT_AT(kiv_app_registry_req, buf, 21);
KIV_ASSERT_AT(kiv_app_registry_req, buf_len, 21 + sizeof(char *));
KIV_ASSERT_AT(kiv_app_registry_req, more, 25 + sizeof(char *));
KIV_ASSERT_AT(kiv_app_registry_req, reserved4, 29 + sizeof(char *));

static_assert(sizeof(kiv_sap_opt) == 24);
KIV_ASSERT_AT(kiv_sap_opt, flags, 4);
KIV_ASSERT_AT(kiv_sap_opt, reserved, 6);
KIV_ASSERT_AT(kiv_sap_opt, qlen, 8);
KIV_ASSERT_AT(kiv_sap_opt, uuid, 12);
KIV_ASSERT_AT(kiv_sap_opt, node, 16);
KIV_ASSERT_AT(kiv_sap_opt, buff_sum, 20);

static_assert(sizeof(kiv_send_opt) == 80);
KIV_ASSERT_AT(kiv_send_opt, rr_request, 32);
static_assert(sizeof(kiv_recv_opt) == 40);
KIV_ASSERT_AT(kiv_recv_opt, rr_token, 12);

static_assert(sizeof(kiv_msg) == 64 && alignof(kiv_msg) == 8);

static_assert(sizeof(kping_server_req) == 44);
KIV_ASSERT_AT(kping_server_req, body, 4);
static_assert(offsetof(kping_server_req, body.bind.sap) == 8);
static_assert(offsetof(kping_server_req, body.bind.opt) == 12);
static_assert(offsetof(kping_server_req, body.bind.bind_flag) == 36);
static_assert(offsetof(kping_server_req, body.bind.reserved) == 40);
static_assert(offsetof(kping_server_req, body.unbind.persistent) == 8);
static_assert(offsetof(kping_server_req, body.set_option.opt_value) == 8);
static_assert(offsetof(kping_server_req, body.set_option.opt_bit) == 12);

static_assert(sizeof(kping_server_sap_entry) == 40);
KIV_ASSERT_AT(kping_server_sap_entry, sap, 4);
KIV_ASSERT_AT(kping_server_sap_entry, opt, 8);
KIV_ASSERT_AT(kping_server_sap_entry, flags, 32);
KIV_ASSERT_AT(kping_server_sap_entry, q_hdl, 36);

#undef KIV_ASSERT_AT
#endif

#endif
