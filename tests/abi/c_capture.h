// SPDX-License-Identifier: Apache-2.0
/* For the C test hosts: calls a handler with its standard output captured. */
#ifndef KIV_TEST_C_CAPTURE_H
#define KIV_TEST_C_CAPTURE_H

#include <kiv/cli_ctx.h>

#include <stdio.h>
#include <unistd.h>

/* The handler's status, with what it printed in `out` (cut to `size` - 1 bytes); -1 and
 * an empty text when no capture file can be made. */
static int call_captured(int (*handler)(cli_cmd_ctx *), cli_cmd_ctx *ctx, char *out, size_t size) {
    FILE *capture = tmpfile();
    int saved = dup(STDOUT_FILENO);
    int status;
    size_t n;
    out[0] = '\0';
    if (capture == NULL || saved < 0) {
        if (capture != NULL) {
            fclose(capture);
        }
        return -1;
    }
    fflush(stdout);
    dup2(fileno(capture), STDOUT_FILENO);
    status = handler(ctx);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    rewind(capture);
    n = fread(out, 1, size - 1, capture);
    out[n] = '\0';
    fclose(capture);
    return status;
}

#endif
