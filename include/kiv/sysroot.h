// SPDX-License-Identifier: Apache-2.0
/* The system root that a host may name in KIV_SYSROOT for a library built to read it:
 * an absolute path of at most KIV_SYSROOT_MAX_LEN characters, each one of
 * A-Z a-z 0-9 / . _ + -, so that a path under it stands in a shell line as it is.
 * The library refuses every command that needs the root when it breaks these rules;
 * a host that checks them first can say so before it starts. */
#ifndef KIV_SYSROOT_H
#define KIV_SYSROOT_H

#ifdef __cplusplus
extern "C" {
#endif

enum { KIV_SYSROOT_MAX_LEN = 255 };

/* Usable in constant expressions from C++, where the library builds a table from it. */
#ifdef __cplusplus
#define KIV_SYSROOT_CONSTEXPR constexpr
#else
#define KIV_SYSROOT_CONSTEXPR
#endif

/* Non-zero when `c` may stand in the root (and in a name that goes unquoted into a path). */
static inline KIV_SYSROOT_CONSTEXPR int kiv_sysroot_char_ok(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '+' || c == '-';
}

#undef KIV_SYSROOT_CONSTEXPR

#ifdef __cplusplus
}
#endif

#endif
