/* SPDX-License-Identifier: Apache-2.0 */
/* A host written in C on the simulated device: no stand-ins, the library's calls reach
 * the simulated client library and the statistics tree of KIV_SYSROOT. It prints the
 * supervisor's current state and the counters of one SAP, the two displays that the
 * tree and the client library give, as any host would see them now. */
#include <kiv/cli_ctx.h>
#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static int show_state(void) {
    static cli_cmd_ctx ctx;
    static cli_token tokens[2];
    tokens[0].token_id = KIV_TOK_SUP;
    tokens[1].token_id = KIV_TOK_STATE_CURRENT;
    ctx.token_count = 2;
    ctx.kiv_handle = -1;
    ctx.tokens[0] = &tokens[0];
    ctx.tokens[1] = &tokens[1];
    return kiv_cli_show_state(&ctx);
}

static int show_counters(int32_t sap) {
    static cli_cmd_ctx ctx;
    static cli_token tokens[3];
    static int32_t number;
    number = sap;
    tokens[0].token_id = KIV_TOK_HOST_ANY_NODE;
    tokens[1].token_id = KIV_TOK_SAP;
    tokens[1].value = &number;
    tokens[2].token_id = KIV_TOK_SAP_COUNTERS;
    ctx.token_count = 3;
    ctx.kiv_handle = -1;
    ctx.tokens[0] = &tokens[0];
    ctx.tokens[1] = &tokens[1];
    ctx.tokens[2] = &tokens[2];
    return kiv_cli_show_sap(&ctx);
}

int main(int argc, char **argv) {
    int status;
    if (argc != 2) {
        fputs("usage: device_host SAP\n", stderr);
        return 2;
    }
    status = show_state();
    fflush(stdout);
    status |= show_counters((int32_t)atoi(argv[1]));
    fflush(stdout);
    return status == 0 ? 0 : 1;
}
