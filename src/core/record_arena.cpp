#include "core/record_arena.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "system/fresh_memory.hpp"

namespace duziv::detail {

namespace {

constexpr bool kFreshBlocks = kFreshMemory;

// Blocks shared by many records are all this size, so any of them serves any
// arena. A record list too large to waste the rest of a shared one on (a frame
// of over 51 rows, a row of over 51 runs) gets a block of its own, as it would
// from the heap: so the unused end of a shared block stays under 1/32 of it,
// which the memory budget is charged for ahead.
constexpr std::size_t kBlockSize = std::size_t{64} << 10;
constexpr std::size_t kOwnBlockAbove = kBlockSize / 32;
constexpr std::size_t kAlign = alignof(std::max_align_t);

// Shared blocks that no arena holds, up to kCachedBlockBytes. The module runs
// under the interpreter lock, but the native library may be used from threads.
class BlockCache {
public:
    BlockCache() { free_.reserve(kMaxBlocks); }

    std::byte* take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::byte* block = free_.back();
                free_.pop_back();
                return block;
            }
        }
        return static_cast<std::byte*>(::operator new(kBlockSize));
    }

    void give(std::byte* block) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (free_.size() < kMaxBlocks) {
                free_.push_back(block);  // never reallocates: reserved up front
                return;
            }
        }
        ::operator delete(block);
    }

    std::size_t bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return free_.size() * kBlockSize;
    }

private:
    static constexpr std::size_t kMaxBlocks = kCachedBlockBytes / kBlockSize;
    std::mutex mutex_;
    std::vector<std::byte*> free_;
};

// Never destroyed: arenas die during interpreter shutdown too, after static
// destructors may have run.
BlockCache& blockCache() {
    static BlockCache* cache = new BlockCache();
    return *cache;
}

// Alignments are powers of two.
std::byte* alignUp(std::byte* p, std::size_t alignment) {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    return p + ((alignment - (address & (alignment - 1))) & (alignment - 1));
}

std::byte* takeOwn() { return blockCache().take(); }
void giveOwn(std::byte* block) noexcept { blockCache().give(block); }
std::size_t ownBytes() { return blockCache().bytes(); }

constexpr BlockCacheCalls kOwnCalls{takeOwn, giveOwn, ownBytes};
std::atomic<const BlockCacheCalls*> inUse{&kOwnCalls};

const BlockCacheCalls& blocks() { return *inUse.load(std::memory_order_relaxed); }

}  // namespace

std::size_t cachedBlockBytes() { return blocks().bytes(); }

const BlockCacheCalls& ownBlockCache() { return kOwnCalls; }

void useBlockCache(const BlockCacheCalls& calls) { inUse.store(&calls, std::memory_order_relaxed); }

RecordArena::~RecordArena() { dropAll(); }

void RecordArena::beginGeneration() {
    generation_start_ = blocks_.size();
    next_ = end_ = nullptr;
}

void RecordArena::dropEarlierGenerations() {
    giveBack(0, generation_start_);
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(generation_start_));
    generation_start_ = 0;
}

void RecordArena::dropAll() {
    giveBack(0, blocks_.size());
    std::vector<Block>().swap(blocks_);
    generation_start_ = 0;
    next_ = end_ = nullptr;
}

void RecordArena::rewind(const Mark& mark) {
    giveBack(mark.blocks, blocks_.size());
    blocks_.resize(mark.blocks);
    next_ = mark.next;
    end_ = mark.end;
}

void RecordArena::giveBack(std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
        held_ -= blocks_[i].size;
        if (blocks_[i].shared) {
            blocks().give(blocks_[i].data);
        } else {
            ::operator delete(blocks_[i].data);
        }
    }
}

void RecordArena::roomForBlock() {
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.empty() ? 16 : 2 * blocks_.size());
}

// Most requests are a bump within the current shared block; that path is kept
// apart from the rest, which takes a block.
void* RecordArena::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (bytes == 0) bytes = 1;
    if (!kFreshBlocks && bytes <= kOwnBlockAbove && alignment <= kAlign && next_ != nullptr) {
        std::byte* p = alignUp(next_, alignment);
        if (end_ - p >= static_cast<std::ptrdiff_t>(bytes)) {
            next_ = p + bytes;
            return p;
        }
    }
    return allocateSlow(bytes, alignment);
}

void* RecordArena::allocateSlow(std::size_t bytes, std::size_t alignment) {
    if (kFreshBlocks || bytes > kOwnBlockAbove || alignment > kAlign) return allocateOwnBlock(bytes, alignment);
    roomForBlock();  // before the block is taken, so a failure loses nothing
    std::byte* block = blocks().take();
    blocks_.push_back({block, kBlockSize, true});
    held_ += kBlockSize;
    next_ = block + bytes;
    end_ = block + kBlockSize;
    return block;
}

void* RecordArena::allocateOwnBlock(std::size_t bytes, std::size_t alignment) {
    const std::size_t size = bytes + (alignment > kAlign ? alignment : 0);
    roomForBlock();
    auto* block = static_cast<std::byte*>(::operator new(size));
    blocks_.push_back({block, size, false});
    held_ += size;
    return alignUp(block, alignment);
}

}  // namespace duziv::detail
