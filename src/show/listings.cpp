// Not built yet: every entry refuses the command.
#include "frame/export.h"

#include <kiv/handlers.h>

#include <cstdio>

KIV_EXPORT int kiv_cli_show_saps(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_cli_show_opc_reg(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_cli_show_app_details(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_cli_show_buffers_summary_req(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_cli_show_buffers_details(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_cli_show_registry(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}
