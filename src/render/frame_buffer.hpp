#pragma once
// Renders the palette-indexed frames of an OxaData into RGBA buffers, once,
// while the OxaFrameBuffer is constructed.
#include <cstdint>
#include <string>
#include <vector>

#include "base/diagnostics.hpp"
#include "core/oxa_data.hpp"
#include "system/buffer_cache.hpp"

// A frame's pixels; kept for the next render once freed (system/buffer_cache).
using OxaPixelBytes = std::vector<std::uint8_t, duziv::detail::CachedBufferAllocator<std::uint8_t>>;

struct OxaFrameBufferObject {
    OxaPixelBytes pixels;  // rows from the top, 4 bytes R G B A per pixel
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t channels = 4;
};

class OxaFrameBuffer {
public:
    // The render's error lines go to `lines` (base/diagnostics.hpp).
    explicit OxaFrameBuffer(const OxaData& source,
                            duziv::detail::ErrorLines& lines = duziv::detail::standardErrorLines());
    ~OxaFrameBuffer() = default;
    OxaFrameBuffer(const OxaFrameBuffer&) = default;

    std::vector<OxaFrameBufferObject>& getBuffer() { return buffers; }
    // Hands the rendered frames over without copying them.
    std::vector<OxaFrameBufferObject> takeBuffer() { return std::move(buffers); }

    // The error lines a render of `source` writes, found without keeping
    // its pixels: the render's own rows, painted into one row of scratch.
    static void checkRows(const OxaData& source, duziv::detail::ErrorLines& lines);

    static void setRGBA(std::vector<std::uint8_t>& buffer, std::uint64_t position, int r, int g, int b, int a);

private:
    int createBuffer();

    const OxaData* source_;  // read only while the constructor runs
    duziv::detail::ErrorLines* lines_;  // likewise
    std::vector<OxaFrameBufferObject> buffers;
};
