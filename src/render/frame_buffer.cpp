#include "render/frame_buffer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/diagnostics.hpp"

using duziv::detail::errorLine;

namespace duziv::detail {

std::uint64_t physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace duziv::detail

namespace {

constexpr std::uint8_t kShadowPixel[4] = {0, 0, 0, 255};

// Paints `count` pixels of one colour from byte position p on; the caller has
// checked the span lies inside the buffer.
inline void fillPixelsUnchecked(std::uint8_t* dst, std::size_t count, const std::uint8_t rgba[4]) {
    for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + 4 * i, rgba, 4);
}

}  // namespace

OxaFrameBuffer::OxaFrameBuffer(const OxaData& source) : source_(&source) {
    createBuffer();
    source_ = nullptr;
}

void OxaFrameBuffer::setRGBA(std::vector<std::uint8_t>& buffer, std::uint64_t position, int r, int g, int b, int a) {
    buffer[position] = static_cast<std::uint8_t>(r);
    buffer[position + 1] = static_cast<std::uint8_t>(g);
    buffer[position + 2] = static_cast<std::uint8_t>(b);
    buffer[position + 3] = static_cast<std::uint8_t>(a);
}

int OxaFrameBuffer::createBuffer() {
    const OxaData& source = *source_;
    if (source.frames.empty()) return 0;
    if (!source.palette || source.palette->colorList().empty()) {
        errorLine("ERROR: No palette data available!");
        return -1;
    }

    // A 16-bit width and height let a tiny file ask for more pixels than the
    // machine has; refuse before touching memory rather than be killed later.
    std::uint64_t total = 0;
    for (const OxaFrame& frame : source.frames) total += std::uint64_t{frame.width} * frame.height * 4;
    const std::uint64_t physical = duziv::detail::physicalMemoryBytes();
    if (total > physical) {
        throw duziv::detail::DeclaredSizeError("rendering needs " + std::to_string(total) +
                                               " bytes of pixels, more than the " + std::to_string(physical) +
                                               " bytes of physical memory");
    }

    // The palette cannot change while rendering runs, so its size and entries
    // are taken once; every 8-bit index below the size resolves.
    const std::vector<PalF::Color>& colors = source.palette->colorList();
    const std::size_t palette_size = colors.size();
    std::uint8_t lut[256][4] = {};
    for (std::size_t i = 0; i < palette_size && i < 256; ++i) std::memcpy(lut[i], &colors[i], 4);

    std::vector<OxaFrameBufferObject> out;
    out.reserve(source.frames.size());
    for (const OxaFrame& frame : source.frames) {
        OxaFrameBufferObject obj;
        obj.width = frame.width;
        obj.height = frame.height;
        obj.offset_x = frame.x_offset;
        obj.offset_y = frame.y_offset;
        obj.channels = 4;
        const std::uint64_t width = frame.width;
        const std::uint64_t height = frame.height;
        const std::uint64_t channels = static_cast<std::uint64_t>(obj.channels);
        obj.pixels.assign(static_cast<std::size_t>(width * height * channels), 0);
        const std::uint64_t length = obj.pixels.size();
        std::uint8_t* pixels = obj.pixels.data();
        const bool shadow = frame.is_shadow != 0;

        for (std::uint64_t r = 0; r < height; ++r) {
            if (r >= frame.pixel_sets.size()) {
                errorLine("ERROR: Row ", static_cast<std::int64_t>(static_cast<std::int32_t>(r)),
                          " exceeds OxaPixelSet count!");
                continue;
            }
            std::uint64_t x = 0;
            for (const OxaPixelBlock& block : frame.pixel_sets[r].blocks) {
                x += block.offset;
                if (block.color_count == 0) continue;
                const std::uint64_t room = x < width ? width - x : 0;
                const std::uint64_t wanted = shadow ? block.color_count : block.colors.size();
                std::uint64_t n = std::min(wanted, room);
                std::size_t bad = SIZE_MAX;
                if (!shadow && palette_size < 256) {
                    for (std::size_t k = 0; k < n; ++k) {
                        if (block.colors[k] >= palette_size) {
                            bad = k;
                            n = k;
                            break;
                        }
                    }
                }
                if (n > 0) {
                    const std::uint64_t first = channels * (r * width + x);
                    const std::uint64_t last = channels * (r * width + x + n - 1);
                    if (last + 3 >= length) {
                        // Unreachable while x < width and r < height; kept as the guard
                        // every write must pass.
                        const std::uint64_t safe = first + 3 < length ? (length - first) / channels : 0;
                        const std::uint64_t p = channels * (r * width + x + safe);
                        if (shadow) {
                            fillPixelsUnchecked(pixels + first, safe, kShadowPixel);
                        } else {
                            for (std::uint64_t k = 0; k < safe; ++k) std::memcpy(pixels + first + 4 * k, lut[block.colors[k]], 4);
                        }
                        x += safe;
                        errorLine("ERROR: Buffer overflow prevented at position ", p);
                        continue;
                    }
                    if (shadow) {
                        fillPixelsUnchecked(pixels + first, n, kShadowPixel);
                    } else {
                        const std::uint8_t* idx = block.colors.data();
                        std::uint8_t* dst = pixels + first;
                        for (std::uint64_t k = 0; k < n; ++k) std::memcpy(dst + 4 * k, lut[idx[k]], 4);
                    }
                    x += n;
                }
                if (bad != SIZE_MAX) {
                    errorLine("ERROR: Out-of-bounds color index! (", std::int64_t{block.colors[bad]}, ")");
                }
            }
        }
        out.push_back(std::move(obj));
    }
    buffers = std::move(out);
    return 1;
}
