// SPDX-License-Identifier: Apache-2.0
/* Calls the current-state display of the supervisor (tokens 22 "sup" and 8 "current")
 * through the installed public headers and prints what the handler printed, then its
 * status on a line of its own. */
#include <kiv/cli_ctx.h>
#include <kiv/handlers.h>

#include <stdio.h>

int main(void) {
    static cli_cmd_ctx ctx;
    static cli_token tokens[2];
    int status;
    tokens[0].token_id = 22;
    tokens[1].token_id = 8;
    ctx.token_count = 2;
    ctx.kiv_handle = -1;
    ctx.tokens[0] = &tokens[0];
    ctx.tokens[1] = &tokens[1];
    status = kiv_cli_show_state(&ctx);
    fflush(stdout);
    printf("status %d\n", status);
    return 0;
}
