#pragma once
// Where the rows, runs and colour lists of one animation live.
//
// A load makes one small vector per row, per run and per run's colours:
// hundreds of thousands for a file of many small frames, where allocating and
// freeing them cost more than parsing. So each animation hands them out from
// blocks of its own, bump by bump, and frees nothing one by one. The blocks
// are kept: those of the records a load replaced serve the next load, of this
// animation or of any other in the process, through one bounded cache shared
// by the process (giving them back to the heap lets it trim, and the next
// load pays for fresh pages all over again).
//
// Records are replaced a load at a time, and a load that fails half way keeps
// the earlier load's records at the indices it did not reach. So the arena
// counts generations: a load starts one, its records go into blocks of their
// own, and only once it has replaced every earlier record are the earlier
// generations' blocks given back.
//
// Builds with a sanitizer, and fuzz builds, give every allocation a heap
// block of its own and free it when its generation goes: reusing blocks would
// turn a stale read into a read of valid memory, and shared blocks would hide
// an overrun into the next record.
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

namespace duziv::detail {

class RecordArena final : public std::pmr::memory_resource {
public:
    RecordArena() = default;
    // A copy of an animation makes its records afresh: it gets an arena of its own.
    RecordArena(const RecordArena&) : RecordArena() {}
    RecordArena& operator=(const RecordArena&) { return *this; }
    ~RecordArena() override;

    // Records made from now on go into blocks apart from every earlier one.
    void beginGeneration();
    // Every record made before the last beginGeneration is gone.
    void dropEarlierGenerations();
    // No record of this arena is left at all.
    void dropAll();

    // Bytes of the blocks this arena holds.
    std::size_t bytesHeld() const { return held_; }

    // What `bytes` of records may take of the blocks, their share of the
    // unused ends of shared blocks included: what a load charges to its
    // memory budget before it makes them (alignment adds under 16 bytes).
    static constexpr std::uint64_t footprint(std::uint64_t bytes) { return bytes + bytes / kWasteDivisor + 16; }

    // The arena as it stands, to go back to when what was made after is gone.
    struct Mark {
        std::size_t blocks;
        std::byte* next;
        std::byte* end;
    };
    Mark mark() const { return {blocks_.size(), next_, end_}; }
    // Gives back every block taken since `mark`, which is of the current
    // generation; nothing made since may be in use.
    void rewind(const Mark& mark);

private:
    // A shared block's unused end is shorter than the largest record list it
    // holds, at most this fraction of the block (record_arena.cpp).
    static constexpr std::uint64_t kWasteDivisor = 32;

    struct Block {
        std::byte* data;
        std::size_t size;
        bool shared;  // one of the cache's blocks, else a block of its own
    };

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    // Records are freed a generation at a time.
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    void* allocateSlow(std::size_t bytes, std::size_t alignment);
    void* allocateOwnBlock(std::size_t bytes, std::size_t alignment);
    void roomForBlock();
    void giveBack(std::size_t first, std::size_t end);

    std::vector<Block> blocks_;  // oldest first
    std::size_t generation_start_ = 0;  // index of the current generation's first block
    std::byte* next_ = nullptr;  // free space of the current shared block
    std::byte* end_ = nullptr;
    std::size_t held_ = 0;
};

// Bytes of blocks the process keeps for the next load, at most.
constexpr std::size_t kCachedBlockBytes = std::size_t{64} << 20;

// Bytes of blocks in the process's cache now; for tests.
std::size_t cachedBlockBytes();

// The block cache's three calls; a second copy of this library in the process
// uses the first one's, as the buffer cache does (system/buffer_cache.hpp).
struct BlockCacheCalls {
    std::byte* (*take)();
    void (*give)(std::byte* block) noexcept;
    std::size_t (*bytes)();
};
const BlockCacheCalls& ownBlockCache();
void useBlockCache(const BlockCacheCalls& calls);

}  // namespace duziv::detail
