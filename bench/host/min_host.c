// SPDX-License-Identifier: Apache-2.0
/* The least host that can run a handler: it loads libcli-kiv, looks the handler up,
 * lays out a parse context and calls it. kivsh is measured against it.
 *
 *   kiv_bench_min_host LIBRARY HANDLER [TOKEN]...   one call; TOKEN is a keyword number
 *   kiv_bench_min_host LIBRARY -f FILE              one call per line "HANDLER [TOKEN]..."
 */
#include <kiv/cli_ctx.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Each call goes through the same three steps in both modes: clear_call empties the context,
// add_token appends keyword numbers, and run_call finds the handler by name and runs it. The
// clearing must come first, because token_count is also the index of the next free slot. A
// negative result, from a handler or a failed lookup, counts as failure and ends up in the exit
// status.
typedef int (*handler_fn)(cli_cmd_ctx *);

enum { line_size = 512 };

struct call {
    // ctx.tokens points into the array below, so a copied struct would still refer to the
    // original's tokens.
    cli_cmd_ctx ctx;
    cli_token tokens[CLI_MAX_TOKENS];
};

static int add_token(struct call *c, const char *word) {
    char *end = NULL;
    unsigned long id = strtoul(word, &end, 10);
    // An empty word converts to 0 with end at its terminator, so only the first test refuses it;
    // "8x" stops at the x. Refusal comes before any write.
    if (*word == '\0' || *end != '\0' || c->ctx.token_count == CLI_MAX_TOKENS) {
        return -1;
    }
    c->tokens[c->ctx.token_count].token_id = (uint32_t)id;
    c->tokens[c->ctx.token_count].value = NULL;
    c->ctx.tokens[c->ctx.token_count] = &c->tokens[c->ctx.token_count];
    ++c->ctx.token_count;
    return 0;
}

static void clear_call(struct call *c) {
    memset(&c->ctx, 0, sizeof c->ctx);
    c->ctx.kiv_handle = -1;
}

static int run_call(void *library, const char *handler, struct call *c) {
    handler_fn fn = (handler_fn)(uintptr_t)dlsym(library, handler);
    if (fn == NULL) {
        fprintf(stderr, "min host: no handler %s\n", handler);
        return -1;
    }
    return fn(&c->ctx);
}

static int run_file(void *library, const char *path) {
    static struct call c;
    char line[line_size];
    FILE *in = fopen(path, "r");
    int failed = 0;
    if (in == NULL) {
        perror(path);
        return 2;
    }
    while (fgets(line, sizeof line, in) != NULL) {
        char *save = NULL;
        const char *handler = strtok_r(line, " \n", &save);
        const char *word = NULL;
        if (handler == NULL) {
            continue;
        }
        clear_call(&c);
        while ((word = strtok_r(NULL, " \n", &save)) != NULL) {
            failed |= add_token(&c, word) != 0;
        }
        // A failure does not stop the run: later lines still execute and the result stays 1, while
        // 2 means the file could not be opened.
        failed |= run_call(library, handler, &c) < 0;
    }
    fclose(in);
    return failed;
}

int main(int argc, char **argv) {
    static struct call c;
    void *library = NULL;
    int i = 0;
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIBRARY HANDLER [TOKEN]... | LIBRARY -f FILE\n", argv[0]);
        return 2;
    }
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "min host: %s\n", dlerror());
        return 2;
    }
    if (strcmp(argv[2], "-f") == 0 && argc == 4) {
        return run_file(library, argv[3]);
    }
    clear_call(&c);
    for (i = 3; i < argc; ++i) {
        if (add_token(&c, argv[i]) != 0) {
            fprintf(stderr, "min host: bad token %s\n", argv[i]);
            return 2;
        }
    }
    return run_call(library, argv[2], &c) < 0 ? 2 : 0;
}
