#include "system/buffer_cache.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace duziv::detail {

namespace {

// Sizes are kept in steps of this, so that frames of nearly one size share.
constexpr std::size_t kStep = std::size_t{16} << 10;

std::size_t rounded(std::size_t bytes) { return (bytes + kStep - 1) / kStep * kStep; }

bool cached(std::size_t bytes) { return !kFreshMemory && bytes >= kSmallestCachedBuffer; }

// The module runs under the interpreter lock, but the native library may be
// used from threads.
class BufferCache {
public:
    void* take(std::size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Newest first: the buffers of the render just released.
            for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
                if (it->size != size) continue;
                void* buffer = it->buffer;
                held_ -= size;
                kept_.erase(std::next(it).base());
                return buffer;
            }
        }
        return ::operator new(size);
    }

    void give(void* buffer, std::size_t size) noexcept {
        std::vector<Kept> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (size > kCachedBufferBytes) {
                ::operator delete(buffer);
                return;
            }
            try {
                kept_.push_back({buffer, size});
            } catch (const std::bad_alloc&) {
                ::operator delete(buffer);
                return;
            }
            held_ += size;
            // The oldest go, so that a change of frame size does not leave
            // the cache full of buffers nobody asks for.
            std::size_t n = 0;
            for (std::size_t over = held_ - std::min(held_, kCachedBufferBytes); over > 0; ++n) {
                over -= std::min(over, kept_[n].size);
                held_ -= kept_[n].size;
            }
            if (n > 0) {
                try {
                    dropped.assign(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
                } catch (const std::bad_alloc&) {
                    for (std::size_t i = 0; i < n; ++i) ::operator delete(kept_[i].buffer);
                }
                kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }
        // Outside the lock: handing memory back to the system may take a while.
        for (const Kept& k : dropped) ::operator delete(k.buffer);
    }

    std::size_t bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

private:
    struct Kept {
        void* buffer;
        std::size_t size;
    };
    std::mutex mutex_;
    std::vector<Kept> kept_;  // oldest first
    std::size_t held_ = 0;
};

// Never destroyed: buffers die during interpreter shutdown too, after static
// destructors may have run.
BufferCache& bufferCache() {
    static BufferCache* cache = new BufferCache();
    return *cache;
}

}  // namespace

void* takeBuffer(std::size_t bytes) {
    if (!cached(bytes)) return ::operator new(bytes);
    return bufferCache().take(rounded(bytes));
}

void giveBuffer(void* buffer, std::size_t bytes) noexcept {
    if (!buffer) return;
    if (!cached(bytes)) {
        ::operator delete(buffer);
        return;
    }
    bufferCache().give(buffer, rounded(bytes));
}

std::size_t cachedBufferBytes() { return bufferCache().bytes(); }

}  // namespace duziv::detail
