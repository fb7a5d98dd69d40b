#pragma once
// Whether this build reuses memory it frees (caches of blocks and buffers).
//
// Sanitizer and fuzz builds give every request fresh memory and free it, so
// that a stale read lands in freed memory and is reported: reuse would hide it
// in valid memory.

namespace duziv::detail {

#if defined(__SANITIZE_ADDRESS__) || defined(DUZIV_FRESH_BLOCKS) || defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
constexpr bool kFreshMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kFreshMemory = true;
#else
constexpr bool kFreshMemory = false;
#endif
#else
constexpr bool kFreshMemory = false;
#endif

}  // namespace duziv::detail
