#pragma once
// The in-memory form of one animation file. Plain records; all behaviour
// lives in OxaF and OxaFrameBuffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

#include "core/record_arena.hpp"

#include "palette/pal_f.hpp"

struct OxaInfo {
    std::uint32_t speed = 0;
    std::uint32_t frame_count = 0;
};

// Rows, runs and colour lists are made with the memory resource of the list
// that holds them: in a loaded animation, its arena. A copy of a record is made
// on the heap and is independent of the animation; a record moved out keeps
// its arena, so copy records that must outlive the animation's next load.
using RecordAllocator = std::pmr::polymorphic_allocator<std::byte>;

struct OxaPixelBlock {
    using allocator_type = RecordAllocator;

    std::uint8_t offset = 0;
    std::uint8_t color_count = 0;
    std::pmr::vector<std::uint8_t> colors;

    OxaPixelBlock() = default;
    explicit OxaPixelBlock(const allocator_type& alloc) : colors(alloc) {}
    OxaPixelBlock(const OxaPixelBlock& other, const allocator_type& alloc)
        : offset(other.offset), color_count(other.color_count), colors(other.colors, alloc) {}
    OxaPixelBlock(OxaPixelBlock&& other, const allocator_type& alloc)
        : offset(other.offset), color_count(other.color_count), colors(std::move(other.colors), alloc) {}
    OxaPixelBlock(const OxaPixelBlock&) = default;
    OxaPixelBlock(OxaPixelBlock&&) noexcept = default;
    OxaPixelBlock& operator=(const OxaPixelBlock&) = default;
    OxaPixelBlock& operator=(OxaPixelBlock&&) = default;
};

struct OxaPixelSet {
    using allocator_type = RecordAllocator;

    std::uint8_t block_count = 0;
    std::pmr::vector<OxaPixelBlock> blocks;

    OxaPixelSet() = default;
    explicit OxaPixelSet(const allocator_type& alloc) : blocks(alloc) {}
    OxaPixelSet(const OxaPixelSet& other, const allocator_type& alloc)
        : block_count(other.block_count), blocks(other.blocks, alloc) {}
    OxaPixelSet(OxaPixelSet&& other, const allocator_type& alloc)
        : block_count(other.block_count), blocks(std::move(other.blocks), alloc) {}
    OxaPixelSet(const OxaPixelSet&) = default;
    OxaPixelSet(OxaPixelSet&&) noexcept = default;
    OxaPixelSet& operator=(const OxaPixelSet&) = default;
    OxaPixelSet& operator=(OxaPixelSet&&) = default;
};

struct OxaFrame {
    using allocator_type = RecordAllocator;

    std::uint32_t frame_size = 0;
    std::uint16_t height = 0;
    std::uint8_t is_shadow = 0;
    std::uint16_t width = 0;
    std::int16_t y_offset = 0;
    std::int16_t x_offset = 0;
    std::uint8_t unk1 = 0;
    std::uint8_t unk2 = 0;
    std::pmr::vector<OxaPixelSet> pixel_sets;

    OxaFrame() = default;
    explicit OxaFrame(const allocator_type& alloc) : pixel_sets(alloc) {}
    OxaFrame(const OxaFrame& other, const allocator_type& alloc)
        : OxaFrame(other.fieldsOnly(alloc)) {
        pixel_sets.assign(other.pixel_sets.begin(), other.pixel_sets.end());
    }
    OxaFrame(OxaFrame&& other, const allocator_type& alloc)
        : OxaFrame(other.fieldsOnly(alloc)) {
        pixel_sets = std::move(other.pixel_sets);
    }
    OxaFrame(const OxaFrame&) = default;
    OxaFrame(OxaFrame&&) noexcept = default;
    OxaFrame& operator=(const OxaFrame&) = default;
    OxaFrame& operator=(OxaFrame&&) = default;

private:
    // The fields without the rows, which then come from alloc.
    OxaFrame fieldsOnly(const allocator_type& alloc) const {
        OxaFrame f(alloc);
        f.frame_size = frame_size;
        f.height = height;
        f.is_shadow = is_shadow;
        f.width = width;
        f.y_offset = y_offset;
        f.x_offset = x_offset;
        f.unk1 = unk1;
        f.unk2 = unk2;
        return f;
    }
};

// The file's background byte, kept as stored (2 stays 2) while Python sees a bool.
struct FlagByte {
    std::uint8_t value = 0;
};

struct OxaData {
    // Holds the frames' rows, runs and colour lists; declared first, so it
    // outlives them.
    duziv::detail::RecordArena arena;
    OxaInfo info;
    std::vector<OxaFrame> frames;
    std::shared_ptr<PalF> palette = std::make_shared<PalF>();
    FlagByte has_background;
};
