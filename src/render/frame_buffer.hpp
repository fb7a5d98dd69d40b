#pragma once
// Renders the palette-indexed frames of an OxaData into RGBA buffers, once,
// while the OxaFrameBuffer is constructed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/diagnostics.hpp"
#include "core/oxa_data.hpp"
#include "system/buffer_cache.hpp"

// Every RGBA image here has one layout: rows from the top, row_stride bytes
// apart, each pixel kPixelBytes bytes R G B A, its pixels adjacent. A rendered
// frame's rows lie back to back; a caller's canvas may space them wider.
constexpr std::int64_t kPixelBytes = 4;

template <class Byte>
struct RgbaRows {
    Byte* pixels = nullptr;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::ptrdiff_t row_stride = 0;

    Byte* at(std::int64_t x, std::int64_t y) const { return pixels + y * row_stride + kPixelBytes * x; }
};

// A frame's pixels; kept for the next render once freed (system/buffer_cache).
using OxaPixelBytes = std::vector<std::uint8_t, duziv::detail::CachedBufferAllocator<std::uint8_t>>;

struct OxaFrameBufferObject {
    OxaPixelBytes pixels;  // rows() lays them out
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t channels = kPixelBytes;

    RgbaRows<const std::uint8_t> rows() const {
        return {pixels.data(), width, height, static_cast<std::ptrdiff_t>(kPixelBytes * width)};
    }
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
