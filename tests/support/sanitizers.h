// SPDX-License-Identifier: Apache-2.0
// Whether the tests run under AddressSanitizer, whose shadow memory and slower calls
// change what time and memory figures mean.
#pragma once

namespace kiv_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
inline constexpr bool sanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool sanitized = false;
#endif

} // namespace kiv_test
