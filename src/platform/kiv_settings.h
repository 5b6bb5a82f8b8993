// SPDX-License-Identifier: Apache-2.0
// The service's settings as its statistics tree keeps them in conf/: the trace
// categories' bits of the mask in conf/trace, and the collection settings' files. The
// library writes and prints them; kivsh's settings view reads them back as commands.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::platform {

inline constexpr char trace_mask_file[] = "conf/trace";
inline constexpr uint32_t trace_mask_all = 0xFFFFFFFF;

// The categories' bits in the mask. Bits that belong to none are set only by "all".
inline constexpr uint32_t trace_error_bit = 0x1;
inline constexpr uint32_t trace_init_bit = 0x2;
inline constexpr uint32_t trace_registry_bit = 0x20;
inline constexpr uint32_t trace_procfs_bit = 0x40;
inline constexpr uint32_t trace_send_bit = 0x80;
inline constexpr uint32_t trace_recv_bit = 0x100;
inline constexpr uint32_t trace_syscall_bit = 0x200; // set while some process is traced
inline constexpr uint32_t trace_basket_bit = 0x400;
inline constexpr uint32_t trace_sync_bit = 0x1000;

struct trace_category {
    uint32_t bit;
    const char *keyword;      // the command's word: "debug kiv KEYWORD"
    const char *enabled_line; // what the trace display prints while the bit is set; or none
};

// In the order of their bits, which is the order in which they are printed.
inline constexpr trace_category trace_categories[] = {
    {trace_error_bit, "error", nullptr},
    {trace_init_bit, "init", "kiv init tracing is enabled"},
    {trace_registry_bit, "registry", "kiv registry tracing is enabled"},
    {trace_procfs_bit, "procfs", "kiv procfs tracing is enabled"},
    {trace_send_bit, "send", "kiv send tracing is enabled"},
    {trace_recv_bit, "recv", "kiv recv tracing is enabled"},
    {trace_syscall_bit, "syscall", "kiv syscall tracing is enabled"},
    {trace_basket_bit, "basket", "kiv basket tracing is enabled"},
    {trace_sync_bit, "sync", "kiv sync tracing is enabled"},
};

// One collection setting: a number in conf/ of the supervisor.
struct collect_setting {
    const char *file;      // under conf/
    const char *label;     // what the collection display prints before the value
    const char *keyword;   // the command's word: "kiv collect KEYWORD N"
    int32_t default_value; // what "default" writes
};

enum collect_index : std::size_t {
    collect_threshold_sys,
    collect_threshold_sap,
    collect_interval,
    collect_top_sap_count,
    collect_number_count
};

// The numbers, in the order in which they are written and printed; the switch follows them.
inline constexpr collect_setting collect_numbers[collect_number_count] = {
    {"collect_threshold_sys", "threshold_sys", "threshold-sys", 80},
    {"collect_threshold_sap", "threshold_sap", "threshold-sap", 10},
    {"collect_interval", "interval", "interval", 60},
    {"collect_top_sap_count", "top_sap_count", "top-sap-count", 5},
};
inline constexpr collect_setting collect_switch{"collect_enable", "enable", "enable", 1};

} // namespace kiv::platform
