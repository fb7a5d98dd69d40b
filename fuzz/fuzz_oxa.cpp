// Animation bytes -> load without a palette, load with one -> render -> save to
// a file -> load that file again. An input is either refused as an allocation
// failure (the count it declares cannot be backed) or it survives every step,
// and the second load equals the first in every field that saving keeps.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/size_error.hpp"
#include "core/oxa_f.hpp"
#include "fuzz_support.hpp"

namespace {

using duziv::fuzz::fs::path;

// Rendering may legitimately take up to the machine's memory; the fuzzer is
// after memory errors, not big frames, so it skips inputs whose pixels need
// more than this. Every code path is reachable with small frames.
constexpr std::uint64_t kPixelBudget = std::uint64_t{256} << 10;
constexpr char kSavedLocation[] = "pal/out.pal";
constexpr std::uint32_t kMagicAsSpeed = 0x4F584146;  // "FAXO", little-endian

struct Workspace {
    duziv::fuzz::ScratchDir dir{"duziv-fuzz-oxa"};
    std::string palette = (dir.path() / "in.pal").string();
    std::string anim = (dir.path() / "a.oxa").string();
    std::string saved_palette = (dir.path() / kSavedLocation).string();

    Workspace() {
        // 200 distinct colours; loading adds fill entries up to 256.
        std::vector<std::uint8_t> pal = {200, 0, 0, 0};
        for (int i = 0; i < 200; ++i) {
            const std::uint8_t rgba[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7),
                                          static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(0x80 | i)};
            pal.insert(pal.end(), rgba, rgba + 4);
        }
        duziv::fuzz::writeFile(palette, pal.data(), pal.size());
        duziv::fuzz::fs::create_directories(dir.path() / "pal");
    }
};

Workspace& workspace() {
    static Workspace ws;
    return ws;
}

std::string where(std::size_t f, std::size_t r = SIZE_MAX, std::size_t b = SIZE_MAX) {
    std::string s = "frame " + std::to_string(f);
    if (r != SIZE_MAX) s += " row " + std::to_string(r);
    if (b != SIZE_MAX) s += " run " + std::to_string(b);
    return s;
}

// What a load must establish whatever the bytes were.
void requireLoadInvariants(const OxaData& d) {
    FUZZ_REQUIRE(d.frames.size() == d.info.frame_count, "frames vs frame_count");
    for (std::size_t f = 0; f < d.frames.size(); ++f) {
        const OxaFrame& fr = d.frames[f];
        FUZZ_REQUIRE(fr.is_shadow <= 1, where(f));
        FUZZ_REQUIRE(fr.height <= 0x7FFF, where(f));
        FUZZ_REQUIRE(fr.pixel_sets.size() == fr.height, where(f));
        for (std::size_t r = 0; r < fr.pixel_sets.size(); ++r) {
            const OxaPixelSet& row = fr.pixel_sets[r];
            FUZZ_REQUIRE(row.blocks.size() == row.block_count, where(f, r));
            for (std::size_t b = 0; b < row.blocks.size(); ++b) {
                const OxaPixelBlock& run = row.blocks[b];
                FUZZ_REQUIRE(run.colors.size() == (fr.is_shadow ? 0u : run.color_count), where(f, r, b));
            }
        }
    }
}

void requireSameData(const OxaData& want, const OxaData& got, const char* stage) {
    const std::string s = std::string(stage) + ": ";
    FUZZ_REQUIRE(want.info.speed == got.info.speed, s + "speed");
    FUZZ_REQUIRE(want.info.frame_count == got.info.frame_count, s + "frame_count");
    FUZZ_REQUIRE(want.has_background.value == got.has_background.value, s + "has_background");
    FUZZ_REQUIRE(want.frames.size() == got.frames.size(), s + "frames");
    for (std::size_t f = 0; f < want.frames.size(); ++f) {
        const OxaFrame& a = want.frames[f];
        const OxaFrame& b = got.frames[f];
        FUZZ_REQUIRE(a.frame_size == b.frame_size, s + where(f) + " frame_size");
        FUZZ_REQUIRE(a.height == b.height, s + where(f) + " height");
        FUZZ_REQUIRE(a.is_shadow == b.is_shadow, s + where(f) + " is_shadow");
        FUZZ_REQUIRE(a.width == b.width, s + where(f) + " width");
        FUZZ_REQUIRE(a.y_offset == b.y_offset, s + where(f) + " y_offset");
        FUZZ_REQUIRE(a.x_offset == b.x_offset, s + where(f) + " x_offset");
        FUZZ_REQUIRE(a.unk1 == b.unk1, s + where(f) + " unk1");
        FUZZ_REQUIRE(a.unk2 == b.unk2, s + where(f) + " unk2");
        FUZZ_REQUIRE(a.pixel_sets.size() == b.pixel_sets.size(), s + where(f) + " rows");
        for (std::size_t r = 0; r < a.pixel_sets.size(); ++r) {
            const OxaPixelSet& ra = a.pixel_sets[r];
            const OxaPixelSet& rb = b.pixel_sets[r];
            FUZZ_REQUIRE(ra.block_count == rb.block_count, s + where(f, r) + " block_count");
            FUZZ_REQUIRE(ra.blocks.size() == rb.blocks.size(), s + where(f, r) + " runs");
            for (std::size_t k = 0; k < ra.blocks.size(); ++k) {
                const OxaPixelBlock& ba = ra.blocks[k];
                const OxaPixelBlock& bb = rb.blocks[k];
                FUZZ_REQUIRE(ba.offset == bb.offset, s + where(f, r, k) + " offset");
                FUZZ_REQUIRE(ba.color_count == bb.color_count, s + where(f, r, k) + " color_count");
                FUZZ_REQUIRE(ba.colors == bb.colors, s + where(f, r, k) + " colors");
            }
        }
    }
}

void requireRendered(const OxaData& d, const std::vector<OxaFrameBufferObject>& out) {
    FUZZ_REQUIRE(out.size() == d.frames.size(), "one rendered frame per frame");
    for (std::size_t f = 0; f < out.size(); ++f) {
        const OxaFrame& fr = d.frames[f];
        const OxaFrameBufferObject& o = out[f];
        FUZZ_REQUIRE(o.width == fr.width && o.height == fr.height, where(f));
        FUZZ_REQUIRE(o.offset_x == fr.x_offset && o.offset_y == fr.y_offset && o.channels == 4, where(f));
        FUZZ_REQUIRE(o.pixels.size() == std::uint64_t{fr.width} * fr.height * 4, where(f));
    }
}

void requireSameRendering(const std::vector<OxaFrameBufferObject>& a, const std::vector<OxaFrameBufferObject>& b) {
    FUZZ_REQUIRE(a.size() == b.size(), "rendered frame count");
    for (std::size_t f = 0; f < a.size(); ++f) {
        FUZZ_REQUIRE(a[f].pixels == b[f].pixels, where(f) + " pixels");
        FUZZ_REQUIRE(a[f].width == b[f].width && a[f].height == b[f].height, where(f));
        FUZZ_REQUIRE(a[f].offset_x == b[f].offset_x && a[f].offset_y == b[f].offset_y, where(f));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Workspace& ws = workspace();

    // Without a directory in the file name the stored location is never
    // searched for, so no palette loads and nothing can be rendered.
    duziv::detail::FramesObserver& unobserved = duziv::detail::unobservedFrames();
    OxaF bare;
    try {
        FUZZ_REQUIRE(bare.loadBytes(data, size, "anim", "", unobserved) == nullptr,
                     "load without a palette renders nothing");
    } catch (const duziv::detail::DeclaredSizeError&) {
        return 0;  // a declared count the file cannot back, refused up front
    }
    // Any other allocation failure escapes and fails the input: parsing a file
    // of a few kilobytes needs little memory, and rendering keeps to the pixel
    // budget.
    FUZZ_REQUIRE(bare.getFrameBuffer().empty(), "no rendered frames without a palette");
    const OxaData& parsed = *bare.data();
    requireLoadInvariants(parsed);
    std::uint64_t pixel_bytes = 0;
    for (const OxaFrame& fr : parsed.frames) pixel_bytes += std::uint64_t{fr.width} * fr.height * 4;
    if (pixel_bytes > kPixelBudget) return 0;

    OxaF first;
    const bool rendered = first.loadBytes(data, size, "anim", ws.palette, unobserved) != nullptr;
    FUZZ_REQUIRE(rendered == !parsed.frames.empty(), "load returns the data exactly when there are frames");
    requireSameData(parsed, *first.data(), "load with a palette");
    FUZZ_REQUIRE(first.data()->palette->colors().size() == 256, "palette loaded");
    const std::vector<OxaFrameBufferObject> first_frames = first.getFrameBuffer();
    requireRendered(*first.data(), first_frames);

    // Saving keeps everything but the two carried bytes, which it resets in
    // memory too, and a background byte other than 1, which writes no header.
    OxaData expected = *first.data();
    for (OxaFrame& fr : expected.frames) {
        fr.unk1 = 0;
        fr.unk2 = 1;
    }
    first.save(ws.anim, ws.dir.path().string(), ws.saved_palette);
    requireSameData(expected, *first.data(), "data after save");
    expected.has_background.value = expected.has_background.value == 1 ? 1 : 0;
    // Without a header block the file starts with the speed; a speed whose
    // bytes spell the magic then reads back as a header block. The format
    // cannot tell the two apart, so there is nothing to compare.
    if (expected.has_background.value == 0 && expected.info.speed == kMagicAsSpeed) return 0;

    OxaF second;
    const bool rendered_again = second.load(ws.anim, 0, "", unobserved) != nullptr;
    FUZZ_REQUIRE(rendered_again == rendered, "reload renders when the first load did");
    requireSameData(expected, *second.data(), "reload");
    FUZZ_REQUIRE(second.data()->palette->colors().size() == first.data()->palette->colors().size(), "saved palette");
    FUZZ_REQUIRE(std::memcmp(second.data()->palette->colors().data(), first.data()->palette->colors().data(),
                             4 * first.data()->palette->colors().size()) == 0,
                 "saved palette colours");
    requireSameRendering(first_frames, second.getFrameBuffer());

    // A saved file is a fixed point: the reloaded data encodes to the same bytes.
    FUZZ_REQUIRE(second.encode(kSavedLocation) == duziv::fuzz::readFile(ws.anim), "save of a reload is byte-identical");
    return 0;
}
