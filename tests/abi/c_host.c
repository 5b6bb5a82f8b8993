/* A host written in C: it includes the public headers as a C compiler sees them,
 * lays out the parse context through them, defines the client-library functions that
 * one command needs (the dynamic linker binds the library's calls to them), and checks
 * what the handler printed and returned. */
#include <kiv/cli_ctx.h>
#include <kiv/handlers.h>

#include "platform/kiv_client.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define HOST_EXPORT __attribute__((visibility("default")))

static int binds;
static int unbinds;

HOST_EXPORT int kiv_bind(int kind, int sap, const kiv_sap_opt *opt, const char *name) {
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

HOST_EXPORT int kiv_sap_info_get_for_sap(int handle, kiv_sap_info *info) {
    int32_t value = 42;
    (void)handle;
    if (info->sap != 7) {
        return -1;
    }
    memcpy(&info->uuid, &value, sizeof value);
    return 0;
}

static int fail(const char *what) {
    fprintf(stderr, "c host: %s\n", what);
    return 1;
}

int main(void) {
    static cli_cmd_ctx ctx;
    static cli_token tokens[3];
    int32_t sap = 7;
    char out[256];
    FILE *capture = tmpfile();
    int saved = dup(STDOUT_FILENO);
    int status;
    size_t n;

    /* The SAP report: a word, the SAP number second, then the item of offset 56. */
    tokens[0].token_id = 200;
    tokens[1].token_id = 201;
    tokens[1].value = &sap;
    tokens[2].token_id = 10;
    ctx.token_count = 3;
    ctx.kiv_handle = -1;
    ctx.tokens[0] = &tokens[0];
    ctx.tokens[1] = &tokens[1];
    ctx.tokens[2] = &tokens[2];

    if (capture == NULL || saved < 0) {
        return fail("no capture file");
    }
    fflush(stdout);
    dup2(fileno(capture), STDOUT_FILENO);
    status = kiv_cli_show_sap(&ctx);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    rewind(capture);
    n = fread(out, 1, sizeof out - 1, capture);
    out[n] = '\0';

    if (status != 0) {
        return fail("status is not 0");
    }
    if (strcmp(out, "42\n") != 0) {
        fprintf(stderr, "c host: printed \"%s\", expected \"42\\n\"\n", out);
        return 1;
    }
    if (binds != 1 || unbinds != 1) {
        return fail("the handle was not bound and released once");
    }
    fputs("c host: ok\n", stderr);
    return 0;
}
