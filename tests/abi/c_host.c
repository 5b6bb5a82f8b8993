// SPDX-License-Identifier: Apache-2.0
/* A host written in C against the public headers only: it lays out the parse context
 * through them, stands in for the client-library functions that two calls need (the
 * dynamic linker binds the library's calls to these definitions), and checks what the
 * library printed, sent and returned. Client-library records are reached by their byte
 * offsets, as a host without the platform's headers would. */
#include <kiv/cli_ctx.h>
#include <kiv/handlers.h>
#include <kiv/kping_server.h>
#include <kiv/tokens.h>

#include "c_capture.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define HOST_EXPORT __attribute__((visibility("default")))

enum { SAP_INFO_UUID_AT = 56 };

static int binds;
static int unbinds;
static kiv_addr sent_to;
static uint32_t sent_action;

HOST_EXPORT int kiv_bind(int kind, int sap, const void *opt, const char *name) {
    (void)kind;
    (void)sap;
    (void)opt;
    (void)name;
    ++binds;
    return 3;
}

HOST_EXPORT int kiv_unbind(int handle, int flags) {
    (void)flags;
    if (handle == 3) {
        ++unbinds;
    }
    return 0;
}

HOST_EXPORT int kiv_get_q_vdc(int handle) {
    (void)handle;
    return 1;
}

HOST_EXPORT uint32_t kiv_my_addr_get(int handle) {
    (void)handle;
    return 0x101;
}

/* The SAP information record: the SAP number first, its uuid at 56. */
HOST_EXPORT int kiv_sap_info_get_for_sap(int handle, unsigned char *info) {
    uint32_t sap;
    int32_t value = 42;
    (void)handle;
    memcpy(&sap, info, sizeof sap);
    if (sap != 7) {
        return -1;
    }
    memcpy(info + SAP_INFO_UUID_AT, &value, sizeof value);
    return 0;
}

/* Records the address and the action word of the request, then fails the send. */
HOST_EXPORT int kiv_send(int handle, const kiv_addr *dst, uint32_t opcode, const void *payload,
                         uint32_t len, void *sent, int flags, const void *opt) {
    (void)handle;
    (void)opcode;
    (void)sent;
    (void)flags;
    (void)opt;
    sent_to = *dst;
    if (len >= sizeof sent_action) {
        memcpy(&sent_action, payload, sizeof sent_action);
    }
    errno = EIO;
    return -1;
}

static int fail(const char *what) {
    fprintf(stderr, "c host: %s\n", what);
    return 1;
}

/* Runs the SAP report for SAP 7 and its uuid item with standard output captured in `out`. */
static int show_sap_captured(char *out, size_t size) {
    static cli_cmd_ctx ctx;
    static cli_token tokens[3];
    static int32_t sap = 7;

    /* The SAP report: a word, the SAP number second, then the uuid item. */
    tokens[0].token_id = KIV_TOK_HOST_ANY_NODE;
    tokens[1].token_id = KIV_TOK_SAP;
    tokens[1].value = &sap;
    tokens[2].token_id = KIV_TOK_SAP_UUID;
    ctx.token_count = 3;
    ctx.kiv_handle = -1;
    ctx.tokens[0] = &tokens[0];
    ctx.tokens[1] = &tokens[1];
    ctx.tokens[2] = &tokens[2];

    return call_captured(kiv_cli_show_sap, &ctx, out, size);
}

static int check_sap_report(void) {
    char out[256];
    int status = show_sap_captured(out, sizeof out);
    if (status != 0) {
        return fail("the SAP report's status is not 0");
    }
    if (strcmp(out, "42\n") != 0) {
        fprintf(stderr, "c host: printed \"%s\", expected \"42\\n\"\n", out);
        return 1;
    }
    if (binds != 1 || unbinds != 1) {
        return fail("the SAP report did not bind and release its handle once");
    }
    return 0;
}

/* The server address and the action number given through the public header reach the
 * request; the failed send is reported as a failure and the handle is released. */
static int check_kping_server_action(void) {
    kiv_addr server = {KPING_SERVER_NODE_DEFAULT + 5u, KPING_SERVER_SAP};
    int status;
    binds = 0;
    unbinds = 0;
    status = kping_server_do_action(KPING_ACTION_GSYNC, &server, 0, 0, 0, 0, 0, 0);
    if (status == 0) {
        return fail("a failed send was reported as success");
    }
    if (sent_to.node != KPING_SERVER_NODE_DEFAULT + 5u || sent_to.sap != KPING_SERVER_SAP) {
        fprintf(stderr, "c host: sent to (%#x,%u), expected (%#x,%u)\n", (unsigned)sent_to.node,
                (unsigned)sent_to.sap, KPING_SERVER_NODE_DEFAULT + 5u, (unsigned)KPING_SERVER_SAP);
        return 1;
    }
    if (sent_action != KPING_ACTION_GSYNC) {
        fprintf(stderr, "c host: sent action %u, expected %d\n", (unsigned)sent_action,
                KPING_ACTION_GSYNC);
        return 1;
    }
    if (binds != 1 || unbinds != 1) {
        return fail("the server exchange did not bind and release its handle once");
    }
    return 0;
}

int main(void) {
    if (check_sap_report() != 0 || check_kping_server_action() != 0) {
        return 1;
    }
    fputs("c host: ok\n", stderr);
    return 0;
}
