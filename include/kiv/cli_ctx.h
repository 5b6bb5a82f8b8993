// SPDX-License-Identifier: Apache-2.0
/* Parse context that the CLI host hands to every command handler.
 *
 * The host owns both records; handlers only read the fields named here. The
 * remaining bytes belong to the host and are kept as opaque padding so that
 * the offsets are the same on every target (4-byte pointers on the device,
 * 8-byte pointers on a 64-bit workstation). */
#ifndef KIV_CLI_CTX_H
#define KIV_CLI_CTX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { CLI_MAX_TOKENS = 255 };

typedef struct cli_token {
    uint32_t token_id;         /* number of the token in the host's grammar */
    uint8_t host_reserved[12]; /* not read by handlers */
    void *value;               /* string, pointer to a 32-bit number, or unused */
} cli_token;

typedef struct cli_cmd_ctx {
    uint8_t token_count; /* 0 to 255 */
    uint8_t host_reserved0[11];
    uint32_t negation; /* non-zero for the "no" form of a command */
    uint8_t host_reserved1[12];
    uint32_t kiv_bind_mode; /* 1: no handle of their own for the SAP report and the
                             * watermark display when none is lent; the other
                             * handlers never read it */
    uint8_t host_reserved2[8];
    int32_t kiv_handle; /* handle lent by the host, or -1 */
    uint8_t host_reserved3[812];
    cli_token *tokens[CLI_MAX_TOKENS]; /* in the order the host matched them */
} cli_cmd_ctx;

/* Node selector: 0 root level, 1 sup, 2 lc, 4 first of sup and lc holding the file. */
typedef uint32_t kiv_node_sel;
enum { KIV_NODE_NONE = 0, KIV_NODE_SUP = 1, KIV_NODE_LC = 2, KIV_NODE_ANY = 4 };

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define KIV_STATIC_ASSERT static_assert
#else
#define KIV_STATIC_ASSERT _Static_assert
#endif

KIV_STATIC_ASSERT(offsetof(cli_token, token_id) == 0, "cli_token.token_id at 0");
KIV_STATIC_ASSERT(offsetof(cli_token, value) == 16, "cli_token.value at 16");
KIV_STATIC_ASSERT(offsetof(cli_cmd_ctx, token_count) == 0, "token_count at 0");
KIV_STATIC_ASSERT(offsetof(cli_cmd_ctx, negation) == 12, "negation at 12");
KIV_STATIC_ASSERT(offsetof(cli_cmd_ctx, kiv_bind_mode) == 28, "kiv_bind_mode at 28");
KIV_STATIC_ASSERT(offsetof(cli_cmd_ctx, kiv_handle) == 40, "kiv_handle at 40");
KIV_STATIC_ASSERT(offsetof(cli_cmd_ctx, tokens) == 856, "tokens at 856");
KIV_STATIC_ASSERT(sizeof(cli_cmd_ctx) == 856 + CLI_MAX_TOKENS * sizeof(cli_token *),
                  "cli_cmd_ctx ends after the token array");

#endif
