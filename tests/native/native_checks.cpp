// Native pieces that Python cannot reach, driven by tests/test_native.py,
// which builds this file with the library's sources:
//
//   native_checks memory PROC_ROOT CGROUP_ROOT   prints what obtainableMemory()
//                                                makes of that tree
//   native_checks members SCRATCH_DIR            checks OxaF::hasMagic,
//                                                OxaFrameBuffer::setRGBA and
//                                                the cache of large buffers
//   native_checks records LARGE SMALL PALETTE    checks the records' arena over
//                                                reloads of two animation files
//
// A failed check prints its reason and exits with status 1.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "system/memory_limit.hpp"
#include "core/oxa_f.hpp"
#include "core/record_arena.hpp"
#include "render/frame_buffer.hpp"
#include "system/buffer_cache.hpp"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    ++failures;
}

// hasMagic tells "FAXO" at the start of a stream, whatever follows or is
// missing, and leaves the stream readable from its first byte either way.
void checkHasMagic(const std::string& dir) {
    const struct {
        std::string bytes;
        bool magic;
    } cases[] = {{"FAXO", true},   {"FAXO\1\2\3", true}, {"", false},
                 {"FAX", false},   {"FAXA", false},      {std::string("\0FAXO", 5), false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir + "/magic" + std::to_string(n++);
        std::ofstream(path, std::ios::binary) << c.bytes;
        std::ifstream in(path, std::ios::binary);
        OxaF oxa;
        const std::string label = "hasMagic on " + std::to_string(c.bytes.size()) + " bytes";
        check(oxa.hasMagic(in) == c.magic, label);
        check(in.good() && in.tellg() == 0, label + ": stream rewound and clear");
        const int first = in.get();
        check(first == (c.bytes.empty() ? EOF : static_cast<unsigned char>(c.bytes[0])), label + ": first byte again");
    }
}

// setRGBA writes the low 8 bits of each channel to the four bytes at the
// position and nothing else.
void checkSetRGBA() {
    std::vector<std::uint8_t> buffer(12, 0xEE);
    OxaFrameBuffer::setRGBA(buffer, 4, 1, 0x102, -1, 0x7F);
    const std::vector<std::uint8_t> want = {0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 0xFF, 0x7F, 0xEE, 0xEE, 0xEE, 0xEE};
    check(buffer == want, "setRGBA writes bytes 4..7 only, low 8 bits of each value");
    OxaFrameBuffer::setRGBA(buffer, 8, 0, 0, 0, 255);
    check(buffer[8] == 0 && buffer[11] == 255 && buffer[7] == 0x7F, "setRGBA at the last pixel");
}

bool sameFrames(const std::vector<OxaFrame>& a, const std::vector<OxaFrame>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t f = 0; f < a.size(); ++f) {
        const OxaFrame& x = a[f];
        const OxaFrame& y = b[f];
        if (x.frame_size != y.frame_size || x.height != y.height || x.is_shadow != y.is_shadow ||
            x.width != y.width || x.y_offset != y.y_offset || x.x_offset != y.x_offset || x.unk1 != y.unk1 ||
            x.unk2 != y.unk2 || x.pixel_sets.size() != y.pixel_sets.size())
            return false;
        for (std::size_t r = 0; r < x.pixel_sets.size(); ++r) {
            const OxaPixelSet& p = x.pixel_sets[r];
            const OxaPixelSet& q = y.pixel_sets[r];
            if (p.block_count != q.block_count || p.blocks.size() != q.blocks.size()) return false;
            for (std::size_t k = 0; k < p.blocks.size(); ++k) {
                if (p.blocks[k].offset != q.blocks[k].offset || p.blocks[k].color_count != q.blocks[k].color_count ||
                    p.blocks[k].colors != q.blocks[k].colors)
                    return false;
            }
        }
    }
    return true;
}

// Records live in their animation's arena, reused from load to load: copies
// taken out of it are independent of it, a reload of a smaller animation
// lets the larger one's blocks go, and the process keeps a bounded cache.
void checkRecords(const std::string& large, const std::string& small, const std::string& palette) {
    duziv::detail::FramesObserver& unobserved = duziv::detail::unobservedFrames();
    OxaF reference;
    reference.load(large, 0, palette, unobserved);
    const std::vector<OxaFrame> want_large = reference.data()->frames;
    OxaF other;
    other.load(small, 0, palette, unobserved);
    const std::vector<OxaFrame> want_small = other.data()->frames;
    check(!want_large.empty() && !want_small.empty(), "both files have frames");

    OxaF oxa;
    for (int round = 0; round < 3; ++round) {
        oxa.load(large, 0, palette, unobserved);
        check(sameFrames(oxa.data()->frames, want_large), "large animation, round " + std::to_string(round));
        const std::size_t held_large = oxa.data()->arena.bytesHeld();
        OxaData copied = *oxa.data();
        OxaFrame one(oxa.data()->frames.back());

        oxa.load(small, 0, palette, unobserved);
        check(sameFrames(oxa.data()->frames, want_small), "small animation, round " + std::to_string(round));
        const std::size_t held_small = oxa.data()->arena.bytesHeld();
        check(held_small * 4 < held_large, "a smaller animation holds fewer blocks: " + std::to_string(held_small) +
                                               " of " + std::to_string(held_large) + " bytes");
        check(sameFrames(copied.frames, want_large), "a copied animation outlives the reload");
        check(sameFrames({one}, {want_large.back()}), "a copied frame outlives the reload");
    }
    check(duziv::detail::cachedBlockBytes() <= duziv::detail::kCachedBlockBytes, "the block cache stays bounded");
    oxa.release(unobserved);
    check(oxa.data()->frames.empty() && oxa.data()->arena.bytesHeld() == 0, "release lets every block go");
}

// A large buffer given back serves the next request of its size, newest
// first; other sizes and small buffers do not take it; the cache drops its
// oldest buffers to stay within its bound.
void checkBufferCache() {
    namespace d = duziv::detail;
    if (d::kFreshMemory) return;  // nothing is kept in this build
    const std::size_t size = 300 << 10;
    void* a = d::takeBuffer(size);
    void* b = d::takeBuffer(size);
    d::giveBuffer(a, size);
    d::giveBuffer(b, size);
    void* other = d::takeBuffer(5 << 20);
    check(other != a && other != b, "a buffer of another size is not handed out");
    check(d::takeBuffer(size - 100) == b, "the newest buffer of the size comes back first");
    check(d::takeBuffer(size) == a, "then the older one");
    void* small = d::takeBuffer(1000);
    d::giveBuffer(small, 1000);
    check(d::cachedBufferBytes() == 0, "small buffers go back to the heap");
    d::giveBuffer(a, size);
    d::giveBuffer(b, size - 100);
    d::giveBuffer(other, 5 << 20);
    const std::size_t before = d::cachedBufferBytes();
    std::vector<void*> many;
    for (std::size_t i = 0; i < 2 * d::kCachedBufferBytes / (1 << 20); ++i) many.push_back(d::takeBuffer(1 << 20));
    for (void* p : many) d::giveBuffer(p, 1 << 20);
    check(before > 0 && d::cachedBufferBytes() <= d::kCachedBufferBytes, "the buffer cache stays bounded");
    const std::size_t held = d::cachedBufferBytes();
    void* again = d::takeBuffer(size);
    check(d::cachedBufferBytes() == held, "the oldest buffers went first");
    d::giveBuffer(again, size);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "memory" && argc == 4) {
        const duziv::detail::MemoryFiles files{argv[2], argv[3]};
        std::printf("%llu\n", static_cast<unsigned long long>(duziv::detail::obtainableMemory(files)));
        return 0;
    }
    if (mode == "members" && argc == 3) {
        checkHasMagic(argv[2]);
        checkSetRGBA();
        checkBufferCache();
        if (failures == 0) std::printf("ok\n");
        return failures == 0 ? 0 : 1;
    }
    if (mode == "records" && argc == 5) {
        checkRecords(argv[2], argv[3], argv[4]);
        if (failures == 0) std::printf("ok\n");
        return failures == 0 ? 0 : 1;
    }
    std::fprintf(stderr,
                 "usage: native_checks memory PROC_ROOT CGROUP_ROOT | members SCRATCH_DIR | records LARGE SMALL PALETTE\n");
    return 2;
}
