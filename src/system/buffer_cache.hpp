#pragma once
// Large buffers kept from one render for the next.
//
// A render fills one buffer per frame, kilobytes to megabytes each, and an
// animation's records no longer come from the heap in between: so the freed
// buffers of one animation end up at the top of the heap, the allocator hands
// them back to the system, and the next render takes every page anew from the
// kernel, zeroed, which costs as much again as the render itself. Buffers
// handed back here are kept, up to kCachedBufferBytes for the process, for the
// next request of the same size.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "system/fresh_memory.hpp"

namespace duziv::detail {

// Bytes of buffers the process keeps, at most; the sizes asked for least
// recently go first.
constexpr std::size_t kCachedBufferBytes = std::size_t{64} << 20;
// Smaller buffers are the heap's business.
constexpr std::size_t kSmallestCachedBuffer = std::size_t{4} << 10;

// A buffer of at least `bytes`, aligned for any type; throws std::bad_alloc.
void* takeBuffer(std::size_t bytes);
// Gives back what takeBuffer(bytes) returned, with the same `bytes`.
void giveBuffer(void* buffer, std::size_t bytes) noexcept;
// Bytes of buffers in the cache now; for tests.
std::size_t cachedBufferBytes();

// The cache's three calls. A process that loads two copies of this library
// (each extension module links one) keeps one cache, so that its bound holds
// for the process: the copy that starts second uses the first one's calls
// from then on. Set before the copy takes its first buffer; a buffer of one
// copy's heap is any other's, as both take them from the same operator new.
struct BufferCacheCalls {
    void* (*take)(std::size_t bytes);
    void (*give)(void* buffer, std::size_t bytes) noexcept;
    std::size_t (*bytes)();
};
const BufferCacheCalls& ownBufferCache();
void useBufferCache(const BufferCacheCalls& calls);

template <class T>
struct CachedBufferAllocator {
    using value_type = T;

    CachedBufferAllocator() noexcept = default;
    template <class U>
    CachedBufferAllocator(const CachedBufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(takeBuffer(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { giveBuffer(p, n * sizeof(T)); }

    // Elements made without a value are left as they are, not zeroed: a
    // buffer is sized and then written whole, and clearing it first would
    // write every byte twice.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const CachedBufferAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const CachedBufferAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace duziv::detail
