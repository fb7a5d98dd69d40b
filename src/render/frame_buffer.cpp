#include "render/frame_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/diagnostics.hpp"
#include "system/memory_limit.hpp"
#include "base/size_error.hpp"

using duziv::detail::errorLine;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DUZIV_PAINT_GATHER 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define DUZIV_PAINT_GATHER 0
#endif

namespace {

constexpr std::uint8_t kShadowPixel[4] = {0, 0, 0, 255};
constexpr char kPixelCapVariable[] = "DUZIV_MAX_PIXELS";

// The cap on the pixels of one render, for services that take files from
// strangers; read at every render. Unset or empty: no cap.
std::uint64_t pixelCap() {
    const char* text = std::getenv(kPixelCapVariable);
    if (text == nullptr || *text == '\0') return UINT64_MAX;
    std::uint64_t cap = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        const auto d = static_cast<std::uint64_t>(*c - '0');
        cap = cap > (UINT64_MAX - d) / 10 ? UINT64_MAX : cap * 10 + d;  // past 64 bits: no cap in effect
    }
    if (*c != '\0' || cap == 0) {
        throw std::invalid_argument(std::string(kPixelCapVariable) + " must be a positive integer, not '" + text + "'");
    }
    return cap;
}

// A frame's size comes from 16-bit fields that a tiny file sets; refuse before
// touching memory rather than be killed for it later.
void refuseOversizedRender(const std::vector<OxaFrame>& frames) {
    std::uint64_t pixels = 0;
    for (const OxaFrame& frame : frames) pixels += std::uint64_t{frame.width} * frame.height;
    const std::uint64_t cap = pixelCap();
    if (pixels > cap) {
        throw duziv::detail::DeclaredSizeError("rendering needs " + std::to_string(pixels) + " pixels, more than the " +
                                               std::to_string(cap) + " that " + kPixelCapVariable + " allows");
    }
    duziv::detail::MemoryBudget budget("rendering");
    budget.charge(pixels > UINT64_MAX / 4 ? UINT64_MAX : pixels * 4, "pixels");
}

// How many of the first n indices the palette has entries for, counted up to
// the first one it lacks.
std::size_t indicesWithEntries(const std::pmr::vector<std::uint8_t>& colors, std::size_t n, std::size_t palette_size) {
    if (palette_size >= 256) return n;
    for (std::size_t k = 0; k < n; ++k) {
        if (colors[k] >= palette_size) return k;
    }
    return n;
}

// A run's pixels: each index looked up in the table, one 32-bit load and
// store a pixel.
using PaintFn = void (*)(std::uint8_t* dst, const std::uint8_t* index, std::size_t n, const std::uint32_t* table);

void paintScalar(std::uint8_t* dst, const std::uint8_t* index, std::size_t n, const std::uint32_t* table) {
    for (std::size_t k = 0; k < n; ++k) std::memcpy(dst + 4 * k, &table[index[k]], 4);
}

#if DUZIV_PAINT_GATHER
// Eight pixels a step with one gather where the processor has it: measured
// about 7% off a load of 256x256 frames against the loop above (an unrolled
// scalar loop gained nothing measurable).
__attribute__((target("avx2"))) void paintGather(std::uint8_t* dst, const std::uint8_t* index, std::size_t n,
                                                 const std::uint32_t* table) {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(index + k)));
        const __m256i px = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), idx, 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * k), px);
    }
    paintScalar(dst + 4 * k, index + k, n - k, table);
}
#endif

#if DUZIV_PAINT_GATHER
// Asked of the processor itself rather than through __builtin_cpu_supports:
// that reads a table the compiler's runtime library fills, and the runtime of
// the wheels' compiler leaves it empty, which took the gather away from every
// wheel. AVX2 also needs the system to save the 256-bit registers (XCR0).
bool hasAvx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &a, &b, &c, &d)) return false;
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    if ((xcr0 & 6) != 6) return false;  // the XMM and YMM states
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
}
#endif

PaintFn choosePaint() {
#if DUZIV_PAINT_GATHER
    if (hasAvx2()) return paintGather;
#endif
    return paintScalar;
}

// The palette's entries as 4-byte pixels, each one 32-bit word holding the
// entry's bytes in memory order, so painting a pixel is one load and one
// store. The palette cannot change while rendering runs, so it is taken once;
// indices from `size` on have no entry.
struct PaletteTable {
    std::uint32_t pixel[256] = {};
    std::size_t size = 0;
    PaintFn paint = paintScalar;
};

PaletteTable paletteTable(const std::vector<PalF::Color>& colors) {
    PaletteTable table;
    static const PaintFn paint = choosePaint();
    table.paint = paint;
    table.size = colors.size();
    for (std::size_t i = 0; i < colors.size() && i < 256; ++i) std::memcpy(&table.pixel[i], &colors[i], 4);
    return table;
}

// Transparent black, written where nothing is painted. Most gaps are under
// a few dozen pixels, cleared with fixed-size stores (overlapping, never past
// the last pixel) rather than a call.
void clearPixels(std::uint8_t* dst, std::uint64_t count) {
    static constexpr std::uint8_t kZeros[32] = {};
    const std::size_t bytes = static_cast<std::size_t>(count * 4);
    if (bytes > 128) {
        std::memset(dst, 0, bytes);
    } else if (bytes > 64) {
        std::memcpy(dst, kZeros, 32);
        std::memcpy(dst + 32, kZeros, 32);
        std::memcpy(dst + bytes - 64, kZeros, 32);
        std::memcpy(dst + bytes - 32, kZeros, 32);
    } else if (bytes >= 32) {
        std::memcpy(dst, kZeros, 32);
        std::memcpy(dst + bytes - 32, kZeros, 32);
    } else if (bytes >= 16) {
        std::memcpy(dst, kZeros, 16);
        std::memcpy(dst + bytes - 16, kZeros, 16);
    } else if (bytes >= 8) {
        std::memcpy(dst, kZeros, 8);
        std::memcpy(dst + bytes - 8, kZeros, 8);
    } else if (bytes == 4) {
        std::memcpy(dst, kZeros, 4);
    }
}

// One row's runs, and transparent pixels for every byte from `pending` up to
// each run: the skips between runs, and before the first run the gap left
// since the last pixel painted, which may reach back over the tail of the
// rows above. Rows lie back to back, so the transparent bytes between two
// runs are one stretch of memory however many rows they cross, written with
// one store or call rather than one per row. `pending` ends after the last
// pixel painted; the caller writes what is left of the frame after its last
// row. The bounds rule: a run is cut at the right edge, so every pixel painted
// lies inside the row, and the row's bounds are settled once per run, not per
// pixel. A run is also cut at the first index the palette lacks, with a
// message; the next run's offset counts from there. The cursor only grows, so
// once it reaches the right edge nothing more is painted and no message can
// follow.
void paintRow(std::uint8_t* row, std::uint64_t width, const OxaPixelSet& set, bool shadow,
              const PaletteTable& palette, duziv::detail::ErrorLines& lines, std::uint8_t*& pending) {
    std::uint64_t x = 0;  // the cursor
    for (const OxaPixelBlock& block : set.blocks) {
        x += block.offset;
        if (x >= width) break;
        if (block.color_count == 0) continue;
        const std::size_t wanted = shadow ? block.color_count : block.colors.size();
        const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, width - x));
        const std::size_t n = shadow ? fits : indicesWithEntries(block.colors, fits, palette.size);
        std::uint8_t* dst = row + 4 * x;
        clearPixels(pending, static_cast<std::uint64_t>(dst - pending) / 4);
        if (shadow) {
            std::uint32_t black;
            std::memcpy(&black, kShadowPixel, 4);
            for (std::size_t k = 0; k < n; ++k) std::memcpy(dst + 4 * k, &black, 4);
        } else if (n < 8) {
            // Too short for a gather step: the call would cost more than the run.
            paintScalar(dst, block.colors.data(), n, palette.pixel);
        } else {
            palette.paint(dst, block.colors.data(), n, palette.pixel);
        }
        if (n < fits) errorLine(lines, "ERROR: Out-of-bounds color index! (", std::int64_t{block.colors[n]}, ")");
        x += n;
        pending = row + 4 * x;
    }
}

OxaFrameBufferObject renderFrame(const OxaFrame& frame, const PaletteTable& palette, duziv::detail::ErrorLines& lines) {
    OxaFrameBufferObject out;
    out.width = frame.width;
    out.height = frame.height;
    out.offset_x = frame.x_offset;
    out.offset_y = frame.y_offset;
    out.channels = kPixelBytes;
    const std::uint64_t width = frame.width;
    const std::size_t row_bytes = static_cast<std::size_t>(width * kPixelBytes);
    // Sized without clearing: every byte is written once below.
    out.pixels.resize(row_bytes * frame.height);
    const bool shadow = frame.is_shadow != 0;
    std::uint8_t* row = out.pixels.data();
    std::uint8_t* pending = row;  // the first byte not yet written
    for (std::uint64_t r = 0; r < frame.height; ++r, row += row_bytes) {
        if (r >= frame.pixel_sets.size()) {
            // Transparent, written with the rest of the gap after the last run.
            errorLine(lines, "ERROR: Row ", static_cast<std::int64_t>(r), " exceeds OxaPixelSet count!");
            continue;
        }
        paintRow(row, width, frame.pixel_sets[r], shadow, palette, lines, pending);
    }
    clearPixels(pending, static_cast<std::uint64_t>(row - pending) / 4);
    return out;
}

// What renderFrame says about a frame, found by the same rows painted into
// one row of scratch, so a frame of any size costs a row of memory.
void checkFrame(const OxaFrame& frame, const PaletteTable& palette, std::vector<std::uint8_t>& row,
                duziv::detail::ErrorLines& lines) {
    const std::uint64_t width = frame.width;
    row.resize(static_cast<std::size_t>(width * 4));
    const bool shadow = frame.is_shadow != 0;
    for (std::uint64_t r = 0; r < frame.height; ++r) {
        if (r >= frame.pixel_sets.size()) {
            errorLine(lines, "ERROR: Row ", static_cast<std::int64_t>(r), " exceeds OxaPixelSet count!");
            continue;
        }
        std::uint8_t* pending = row.data();
        paintRow(row.data(), width, frame.pixel_sets[r], shadow, palette, lines, pending);
    }
}

}  // namespace

void OxaFrameBuffer::checkRows(const OxaData& source, duziv::detail::ErrorLines& lines) {
    if (source.frames.empty()) return;
    if (!source.palette || source.palette->colorList().empty()) {
        errorLine(lines, "ERROR: No palette data available!");
        return;
    }
    const PaletteTable palette = paletteTable(source.palette->colorList());
    std::vector<std::uint8_t> row;
    for (const OxaFrame& frame : source.frames) checkFrame(frame, palette, row, lines);
}

OxaFrameBuffer::OxaFrameBuffer(const OxaData& source, duziv::detail::ErrorLines& lines)
    : source_(&source), lines_(&lines) {
    createBuffer();
    source_ = nullptr;
    lines_ = nullptr;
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
        errorLine(*lines_, "ERROR: No palette data available!");
        return -1;
    }
    refuseOversizedRender(source.frames);
    const PaletteTable palette = paletteTable(source.palette->colorList());
    std::vector<OxaFrameBufferObject> out;
    out.reserve(source.frames.size());
    for (const OxaFrame& frame : source.frames) out.push_back(renderFrame(frame, palette, *lines_));
    buffers = std::move(out);
    return 1;
}
