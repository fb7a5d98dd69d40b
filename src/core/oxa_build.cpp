/*
 * Cuts a FramePicture into an OxaFrame: refuseShape rejects sizes the record cannot hold, then
 * each row goes through appendRuns, which fills its OxaPixelSet and returns its byte length.
 * frameFromPicture sums these lengths on top of the fixed head to get frame_size. No state is kept
 * between calls, and the frame's lists use the default memory resource, not an arena.
 */
#include "core/oxa_build.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace duziv::detail {

namespace {

constexpr std::size_t kFrameHeadSize = 14;
constexpr std::size_t kMaxField = 0xFF;

// Example: a height of 300 throws for a shadow frame or one after a shadow frame, but passes
// otherwise. Any frame fails at 32768 rows.
void refuseShape(const FramePicture& picture, bool after_shadow) {
    if (picture.width > 0xFFFF) {
        throw std::invalid_argument("width " + std::to_string(picture.width) + " does not fit 16 bits");
    }
    const std::string height = std::to_string(picture.height);
    if (picture.shadow && picture.height > kMaxField) {
        throw std::invalid_argument("a shadow frame is at most 255 rows high, not " + height);
    }
    if (after_shadow && picture.height > kMaxField) {
        throw std::invalid_argument("a frame after a shadow frame is at most 255 rows high, not " + height);
    }
    if (picture.height >= 0x8000) throw std::invalid_argument("height " + height + " does not fit 15 bits");
}

// One row's runs, appended to `row`; returns the bytes they take in the file.
std::size_t appendRuns(OxaPixelSet& row, const FramePicture& picture, std::size_t y) {
    // skip counts the transparent pixels since the last pushed run.
    std::size_t skip = 0;
    std::size_t start = 0;  // the first painted pixel of the run being gathered
    std::size_t held = 0;   // painted pixels gathered
    // Copies the colours at columns start to start+count-1. A shadow frame's run keeps an empty
    // colour list.
    auto push = [&](std::size_t offset, std::size_t count) {
        OxaPixelBlock& block = row.blocks.emplace_back();
        block.offset = static_cast<std::uint8_t>(offset);
        block.color_count = static_cast<std::uint8_t>(count);
        if (!picture.shadow) {
            block.colors.resize(count);
            for (std::size_t k = 0; k < count; ++k) block.colors[k] = picture.indices.at(y, start + k);
        }
    };
    for (std::size_t x = 0; x < picture.width; ++x) {
        if (picture.painted.at(y, x) == 0) {
            if (held != 0) {
                push(skip, held);
                skip = held = 0;
            }
            // Example: with 300 transparent pixels and then paint, the 255th pushes (255,0), and
            // the first painted pixel later pushes (45, n).
            if (++skip == kMaxField) {
                push(kMaxField, 0);
                skip = 0;
            }
            continue;
        }
        if (held == 0) start = x;
        // Example: with 300 painted pixels from x=0, the 255th pushes (0,255). The next pixel
        // resets start to 255, and the rest end as (0,45).
        if (++held == kMaxField) {
            push(skip, held);
            skip = held = 0;
        }
    }
    if (held != 0) push(skip, held);
    while (!row.blocks.empty() && row.blocks.back().color_count == 0) row.blocks.pop_back();
    if (row.blocks.size() > kMaxField) throw std::invalid_argument("a row needs more than 255 runs");
    row.block_count = static_cast<std::uint8_t>(row.blocks.size());
    // One count byte, then 2 bytes per run plus one per colour outside shadow frames. Example:
    // runs holding 2 and 4 colours give 1+4+6=11.
    std::size_t bytes = 1;
    for (const OxaPixelBlock& block : row.blocks) bytes += 2 + (picture.shadow ? 0 : block.color_count);
    return bytes;
}

}  // namespace

OxaFrame frameFromPicture(const FramePicture& picture, bool after_shadow) {
    refuseShape(picture, after_shadow);
    OxaFrame frame;
    frame.width = static_cast<std::uint16_t>(picture.width);
    frame.height = static_cast<std::uint16_t>(picture.height);
    frame.is_shadow = picture.shadow ? 1 : 0;
    frame.x_offset = picture.x_offset;
    frame.y_offset = picture.y_offset;
    frame.unk1 = 0;
    frame.unk2 = 1;
    // With a height of 0 there are no rows, and frame_size stays 14.
    frame.pixel_sets.resize(picture.height);
    std::size_t size = kFrameHeadSize;
    for (std::size_t y = 0; y < picture.height; ++y) size += appendRuns(frame.pixel_sets[y], picture, y);
    frame.frame_size = static_cast<std::uint32_t>(size);
    return frame;
}

}  // namespace duziv::detail
