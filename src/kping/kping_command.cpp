// Not built yet: every entry refuses the command.
#include "frame/export.h"

#include <kiv/handlers.h>

#include <cstdio>

KIV_EXPORT int kiv_cli_run_kping(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}
