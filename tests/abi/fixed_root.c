// SPDX-License-Identifier: Apache-2.0
/* The library reads the device's places under $KIV_SYSROOT only when it is built to;
 * the device packages' build uses the paths as they are and reads no environment. This
 * program plants a statistics tree under a root named in KIV_SYSROOT, asks for the
 * supervisor's current state, and checks the answer against what its build must do
 * (FOLLOWS_ROOT 1: the planted file, or the refusal of a bad root; 0: the device's own
 * path, absent here, whatever the variable says). */
#include <kiv/cli_ctx.h>
#include <kiv/handlers.h>

#include "c_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef FOLLOWS_ROOT
#error "FOLLOWS_ROOT says whether this build's library follows KIV_SYSROOT"
#endif

static const char missing_line[] = "error fetching kiv state current information\n";

/* Runs the current-state display (tokens 22 sup, 8 current) with stdout captured. */
static int show_state(char *out, size_t size) {
    static cli_cmd_ctx ctx;
    static cli_token tokens[2];
    tokens[0].token_id = 22;
    tokens[1].token_id = 8;
    ctx.token_count = 2;
    ctx.kiv_handle = -1;
    ctx.tokens[0] = &tokens[0];
    ctx.tokens[1] = &tokens[1];
    return call_captured(kiv_cli_show_state, &ctx, out, size);
}

static const char *const tree_dirs[] = {"/proc",
                                        "/proc/orvo",
                                        "/proc/orvo/sw",
                                        "/proc/orvo/sw/kiv",
                                        "/proc/orvo/sw/kiv/sup",
                                        "/proc/orvo/sw/kiv/sup/state"};
enum { TREE_DIRS = sizeof tree_dirs / sizeof tree_dirs[0] };
static const char state_file[] = "/proc/orvo/sw/kiv/sup/state/current";

static int plant_tree(const char *root) {
    char path[512];
    FILE *file;
    size_t i;
    for (i = 0; i < TREE_DIRS; ++i) {
        snprintf(path, sizeof path, "%s%s", root, tree_dirs[i]);
        if (mkdir(path, 0755) != 0) {
            return -1;
        }
    }
    snprintf(path, sizeof path, "%s%s", root, state_file);
    file = fopen(path, "w");
    if (file == NULL) {
        return -1;
    }
    fputs("planted state\n", file);
    return fclose(file);
}

static void remove_tree(const char *root) {
    char path[512];
    size_t i;
    snprintf(path, sizeof path, "%s%s", root, state_file);
    unlink(path);
    for (i = TREE_DIRS; i > 0; --i) {
        snprintf(path, sizeof path, "%s%s", root, tree_dirs[i - 1]);
        rmdir(path);
    }
    rmdir(root);
}

struct root_case {
    const char *root; /* NULL: the planted root */
    const char *followed_out;
    int followed_status;
};

static int check(const struct root_case *c, const char *planted) {
    char out[256];
    const char *root = c->root != NULL ? c->root : planted;
    const char *want_out = FOLLOWS_ROOT ? c->followed_out : missing_line;
    int want_status = FOLLOWS_ROOT ? c->followed_status : 1;
    int status;
    setenv("KIV_SYSROOT", root, 1);
    status = show_state(out, sizeof out);
    if (status != want_status || strcmp(out, want_out) != 0) {
        fprintf(stderr, "KIV_SYSROOT=%s: status %d, printed \"%s\"; expected %d, \"%s\"\n", root,
                status, out, want_status, want_out);
        return 1;
    }
    return 0;
}

int main(void) {
    static const struct root_case cases[] = {
        {NULL, "planted state\n", 0},
        {"relative/root", "", 1}, /* refused when followed */
        {"/bad;root", "", 1},     /* refused when followed */
        {"/no/such/root", missing_line, 1},
    };
    int failures = 0;
    size_t i;
    const char *tmp = getenv("TMPDIR");
    static char pattern[256];
    snprintf(pattern, sizeof pattern, "%s/kiv-fixed-root-XXXXXX",
             tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
    if (mkdtemp(pattern) == NULL || plant_tree(pattern) != 0) {
        fputs("cannot plant a statistics tree\n", stderr);
        return 1;
    }
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        failures += check(&cases[i], pattern);
    }
    remove_tree(pattern);
    if (failures == 0) {
        fprintf(stderr, "KIV_SYSROOT %s\n", FOLLOWS_ROOT ? "followed" : "ignored");
    }
    return failures == 0 ? 0 : 1;
}
