#pragma once

// Whether the test runs under AddressSanitizer, whose allocator keeps and returns memory by
// settings of its own: g++ says so by a macro, clang only through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNEL_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
