// Not built yet: every entry refuses the command.
#include "frame/export.h"

#include <kiv/handlers.h>

#include <cstdio>

KIV_EXPORT int kiv_cli_low_wm_set(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_qlimit_set(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_cli_collect_func(cli_cmd_ctx *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_cli_set_value(uint32_t, const char *, int32_t) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_cli_print_proc_entry(uint32_t, const char *, const char *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_cli_collect_set(const char *, int32_t) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}

KIV_EXPORT int kiv_cli_collect_print(const char *, const char *) {
    std::fputs("kiv: this command is not built yet\n", stderr);
    return 1;
}
