/*
 * Measures how far a load's records reach against the bytes its data held, and wraps a byte supply
 * to watch what it delivers. dataEnd adds the head's fields, then each frame's record size, and
 * stops at the first that passes the size. WatchedSupply notes whether the first refill began with
 * the magic and totals the bytes delivered, giving header_block and size for dataEnd.
 */
#include "core/oxa_extent.hpp"

#include <cstring>

namespace duziv::detail {

namespace {

// Magic 4, reserved 4, background flag 1.
constexpr std::uint64_t kHeaderBlockSize = 9;
constexpr std::uint64_t kFrameHeadSize = 14;

std::uint64_t recordBytes(const OxaFrame& frame) {
    std::uint64_t bytes = kFrameHeadSize;
    const bool shadow = frame.is_shadow != 0;
    for (const OxaPixelSet& row : frame.pixel_sets) {
        bytes += 1;
        // A run takes offset and color_count bytes plus its indices; a coloured run of 3 adds 5
        // bytes.
        for (const OxaPixelBlock& block : row.blocks) bytes += 2 + (shadow ? 0 : block.color_count);
    }
    return bytes;
}

}  // namespace

DataEnd dataEnd(const OxaData& data, bool header_block, std::uint64_t size) {
    DataEnd end;
    end.size = size;
    // Speed, L, location and count: with a header and L = 6, at = 9+4+4+6+4 = 27.
    std::uint64_t at = (header_block ? kHeaderBlockSize : 0) + 4 + 4 + std::uint64_t{data.palette->locationSize()} + 4;
    if (at > size) {
        end.cut_short = true;
        return end;
    }
    for (std::size_t i = 0; i < data.frames.size(); ++i) {
        at += recordBytes(data.frames[i]);
        if (at > size) {
            end.cut_short = true;
            end.frame = static_cast<std::int64_t>(i);
            return end;
        }
    }
    return end;
}

void WatchedSupply::refill(const std::uint8_t*& pos, const std::uint8_t*& end, std::size_t want) {
    const auto kept = static_cast<std::uint64_t>(end - pos);
    inner_.refill(pos, end, want);
    const auto now = static_cast<std::uint64_t>(end - pos);
    if (first_) {
        magic_ = now >= 4 && std::memcmp(pos, "FAXO", 4) == 0;
        first_ = false;
    }
    // Bytes left from the last refill were counted then, so only the new ones are added.
    delivered_ += now - kept;
    if (now < want) ran_out_ = true;
}

}  // namespace duziv::detail
