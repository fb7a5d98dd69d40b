#include "system/buffer_cache.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace duziv::detail {

namespace {

// Sizes are kept in steps of an eighth of their power of two (at most 12.5%
// more than asked), so that frames of nearly one size share.
std::size_t rounded(std::size_t bytes) {
    std::size_t power = 1;
    while (power <= bytes / 2) power *= 2;
    const std::size_t step = std::max<std::size_t>(power / 8, 512);
    return (bytes + step - 1) / step * step;
}

bool cached(std::size_t bytes) { return !kFreshMemory && bytes >= kSmallestCachedBuffer; }

// The module runs under the interpreter lock, but the native library may be
// used from threads.
class BufferCache {
public:
    void* take(std::size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = bySize_.find(size);
            if (it != bySize_.end()) {
                void* buffer = it->second.buffers.back();
                it->second.buffers.pop_back();
                if (it->second.buffers.empty()) bySize_.erase(it);
                held_ -= size;
                return buffer;
            }
        }
        return ::operator new(size);
    }

    void give(void* buffer, std::size_t size) noexcept {
        if (size > kCachedBufferBytes) {
            ::operator delete(buffer);
            return;
        }
        std::vector<void*> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                Bucket& bucket = bySize_[size];
                bucket.buffers.push_back(buffer);
                bucket.used = ++tick_;
                held_ += size;
                // Over the bound, the sizes asked for least recently go first,
                // so that a change of frame size does not leave the cache full
                // of buffers nobody asks for; then this size's own.
                while (held_ > kCachedBufferBytes) {
                    auto victim = bySize_.end();
                    for (auto it = bySize_.begin(); it != bySize_.end(); ++it) {
                        if (it->first != size && (victim == bySize_.end() || it->second.used < victim->second.used)) {
                            victim = it;
                        }
                    }
                    if (victim == bySize_.end()) victim = bySize_.find(size);
                    dropped.push_back(victim->second.buffers.back());
                    victim->second.buffers.pop_back();
                    held_ -= victim->first;
                    if (victim->second.buffers.empty()) bySize_.erase(victim);
                }
            } catch (const std::bad_alloc&) {
                // No room for the books: this buffer goes back to the heap
                // unless it is in them already.
                auto it = bySize_.find(size);
                if (it == bySize_.end() || it->second.buffers.empty() || it->second.buffers.back() != buffer) {
                    ::operator delete(buffer);
                    if (it != bySize_.end() && it->second.buffers.empty()) bySize_.erase(it);
                }
            }
        }
        // Outside the lock: handing memory back to the system may take a while.
        for (void* d : dropped) ::operator delete(d);
    }

    std::size_t bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

private:
    struct Bucket {
        std::vector<void*> buffers;
        std::uint64_t used = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::size_t, Bucket> bySize_;
    std::uint64_t tick_ = 0;
    std::size_t held_ = 0;
};

// Never destroyed: buffers die during interpreter shutdown too, after static
// destructors may have run.
BufferCache& bufferCache() {
    static BufferCache* cache = new BufferCache();
    return *cache;
}

void* takeOwn(std::size_t bytes) { return bufferCache().take(bytes); }
void giveOwn(void* buffer, std::size_t bytes) noexcept { bufferCache().give(buffer, bytes); }
std::size_t ownBytes() { return bufferCache().bytes(); }

constexpr BufferCacheCalls kOwnCalls{takeOwn, giveOwn, ownBytes};
std::atomic<const BufferCacheCalls*> inUse{&kOwnCalls};

}  // namespace

void* takeBuffer(std::size_t bytes) {
    if (!cached(bytes)) return ::operator new(bytes);
    return inUse.load(std::memory_order_relaxed)->take(rounded(bytes));
}

void giveBuffer(void* buffer, std::size_t bytes) noexcept {
    if (!buffer) return;
    if (!cached(bytes)) {
        ::operator delete(buffer);
        return;
    }
    inUse.load(std::memory_order_relaxed)->give(buffer, rounded(bytes));
}

std::size_t cachedBufferBytes() { return inUse.load(std::memory_order_relaxed)->bytes(); }

const BufferCacheCalls& ownBufferCache() { return kOwnCalls; }

void useBufferCache(const BufferCacheCalls& calls) { inUse.store(&calls, std::memory_order_relaxed); }

}  // namespace duziv::detail
