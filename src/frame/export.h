// SPDX-License-Identifier: Apache-2.0
// Marks the library's exported functions: C linkage, default visibility. Everything
// else is hidden, and the linker version script admits only the exported names.
#pragma once

#define KIV_EXPORT extern "C" __attribute__((visibility("default")))
