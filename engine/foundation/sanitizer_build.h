#pragma once
// Whether this build runs under AddressSanitizer or ThreadSanitizer. gcc defines __SANITIZE_ADDRESS__
// and __SANITIZE_THREAD__; clang (14) answers through __has_feature. Such a build keeps the checked heap
// over the system allocator (freed blocks go back to it), keeps SIGSEGV for its own report and grows
// the resident size with its shadow memory, and runs several times slower.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KR_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KR_UNDER_SANITIZER 1
#endif
#endif
#ifndef KR_UNDER_SANITIZER
#define KR_UNDER_SANITIZER 0
#endif

namespace kr {

inline constexpr bool krUnderSanitizer = KR_UNDER_SANITIZER != 0;

}  // namespace kr
