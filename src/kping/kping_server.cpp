// Not built yet: every entry refuses the command.
#include "frame/export.h"

#include <kiv/handlers.h>

#include <cstdio>

KIV_EXPORT int kiv_cli_run_kping_server(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kping_server_do_action(uint32_t, const struct kiv_addr *, uint32_t, uint32_t, int,
                                      int, int, uint32_t) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}
