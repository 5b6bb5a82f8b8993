// SPDX-License-Identifier: Apache-2.0
// Everything a handler test needs: contexts, a fresh root, the fake client library,
// captured output.
#pragma once

#include "support/capture.h"
#include "support/context.h"
#include "support/fake_libkiv.h"
#include "support/temp_root.h"

#include <kiv/handlers.h>

#include <gtest/gtest.h>

namespace kiv_test {

using handler_fn = int (*)(cli_cmd_ctx *);

inline run_result call(handler_fn handler, test_ctx &ctx) {
    return run_captured([&] { return handler(ctx.get()); });
}

inline run_result call(handler_fn handler) {
    test_ctx ctx;
    return call(handler, ctx);
}

} // namespace kiv_test
