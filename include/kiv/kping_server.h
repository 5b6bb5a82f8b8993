// SPDX-License-Identifier: Apache-2.0
/* What a host needs to call kping_server_do_action: the message address of the kping
 * server and the numbers of the actions it carries out.
 *
 * kiv_addr is packed and in native byte order, as the KIV service lays it out. */
#ifndef KIV_KPING_SERVER_H
#define KIV_KPING_SERVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KIV_PACKED
#define KIV_PACKED __attribute__((packed))
#endif

/* A message address: node and SAP. */
typedef struct KIV_PACKED kiv_addr {
    uint32_t node;
    uint32_t sap;
} kiv_addr;

/* The kping server listens on this SAP; this node reaches the server of the local node. */
enum { KPING_SERVER_SAP = 63 };
#define KPING_SERVER_NODE_DEFAULT 0xfe000000u

/* Actions of kping_server_do_action. */
enum {
    KPING_ACTION_BIND = 1,       /* bind SAP `sap` in the server */
    KPING_ACTION_UNBIND = 2,     /* release SAP `sap` */
    KPING_ACTION_GSYNC = 3,      /* global sync; no SAP */
    KPING_ACTION_SET_OPTION = 4, /* set bit `opt_bit` of SAP `sap` to `opt_value` */
    KPING_ACTION_SHOW_SAPS = 9,  /* print the server's SAP table */
};

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define KIV_KPING_ASSERT static_assert
#else
#define KIV_KPING_ASSERT _Static_assert
#endif

KIV_KPING_ASSERT(sizeof(kiv_addr) == 8, "kiv_addr is 8 bytes");
KIV_KPING_ASSERT(offsetof(kiv_addr, node) == 0, "kiv_addr.node at 0");
KIV_KPING_ASSERT(offsetof(kiv_addr, sap) == 4, "kiv_addr.sap at 4");

#undef KIV_KPING_ASSERT

#endif
