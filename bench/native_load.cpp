// A native driver of the library's load, without Python in the way.
//
//   native_load time FILE N          CPU time of N loads, each into a fresh OxaF
//   native_load describe PAL FILE... each file loaded into a fresh OxaF and into
//                                    one kept across the files, with PAL as the
//                                    palette: one line per load (its outcome,
//                                    hashes of the records and of the rendered
//                                    frames) and the error lines it wrote;
//                                    with DUZIV_SHORT_PALETTE=K, each fresh
//                                    load rendered again with the palette cut
//                                    to its first K entries
//
// bench/native_differential.sh builds it against two versions of the library
// and compares what `describe` prints.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/diagnostics.hpp"
#include "core/frames_observer.hpp"
#include "core/oxa_f.hpp"
#include "render/frame_buffer.hpp"

namespace {

struct CollectedLines final : duziv::detail::ErrorLines {
    std::vector<std::string> lines;
    void add(const std::string& line) override { lines.push_back(line); }
};

struct NoObserver final : duziv::detail::FramesObserver {
    void framesResizing(const OxaData&) noexcept override {}
};

struct Hash {
    std::uint64_t value = 1469598103934665603ull;
    void bytes(const void* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            value ^= static_cast<const unsigned char*>(p)[i];
            value *= 1099511628211ull;
        }
    }
    void number(std::int64_t v) { bytes(&v, sizeof v); }
};

double threadMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void describe(OxaF& f, const char* path, const std::string& palette, std::size_t short_palette) {
    NoObserver observer;
    CollectedLines lines;
    std::string outcome;
    try {
        outcome = f.load(path, 0, palette, observer, nullptr, lines, nullptr) ? "data" : "none";
    } catch (const std::exception& e) {
        outcome = std::string("refused ") + typeid(e).name() + ": " + e.what();
    }
    const auto data = f.data();
    Hash records;
    records.number(data->info.speed);
    records.number(data->info.frame_count);
    records.number(data->has_background.value);
    for (const OxaFrame& frame : data->frames) {
        for (std::int64_t v : {std::int64_t{frame.frame_size}, std::int64_t{frame.height}, std::int64_t{frame.is_shadow},
                               std::int64_t{frame.width}, std::int64_t{frame.y_offset}, std::int64_t{frame.x_offset},
                               std::int64_t{frame.unk1}, std::int64_t{frame.unk2},
                               static_cast<std::int64_t>(frame.pixel_sets.size())}) {
            records.number(v);
        }
        for (const OxaPixelSet& row : frame.pixel_sets) {
            records.number(row.block_count);
            records.number(static_cast<std::int64_t>(row.blocks.size()));
            for (const OxaPixelBlock& run : row.blocks) {
                records.number(run.offset);
                records.number(run.color_count);
                records.number(static_cast<std::int64_t>(run.colors.size()));
                records.bytes(run.colors.data(), run.colors.size());
            }
        }
    }
    Hash pixels;
    for (const OxaFrameBufferObject& b : f.frameBuffers()) {
        for (std::int64_t v : {std::int64_t{b.width}, std::int64_t{b.height}, std::int64_t{b.offset_x},
                               std::int64_t{b.offset_y}, std::int64_t{b.channels},
                               static_cast<std::int64_t>(b.pixels.size())}) {
            pixels.number(v);
        }
        pixels.bytes(b.pixels.data(), b.pixels.size());
    }
    std::printf("%s; frames %zu, records %016llx, pixels %016llx, %zu lines\n", outcome.c_str(), data->frames.size(),
                static_cast<unsigned long long>(records.value), static_cast<unsigned long long>(pixels.value),
                lines.lines.size());
    for (const std::string& line : lines.lines) std::printf("  %s\n", line.c_str());
    // A load fills the palette to 256 entries, so its render never meets an
    // index without one: render again with the palette cut to its first
    // `short_palette` entries, which cuts runs and writes their lines.
    if (outcome != "data" || short_palette == 0) return;
    std::vector<PalF::Color> colors = data->palette->colorList();
    colors.resize(std::min(colors.size(), short_palette));
    data->palette->colors(colors);
    CollectedLines cut_lines;
    Hash cut;
    try {
        OxaFrameBuffer render(*data, cut_lines);
        for (const OxaFrameBufferObject& b : render.getBuffer()) cut.bytes(b.pixels.data(), b.pixels.size());
    } catch (const std::exception& e) {
        std::printf("  cut render refused %s: %s\n", typeid(e).name(), e.what());
    }
    std::printf("cut to %zu entries: pixels %016llx, %zu lines\n", short_palette,
                static_cast<unsigned long long>(cut.value), cut_lines.lines.size());
    for (const std::string& line : cut_lines.lines) std::printf("  %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "time" && argc == 4) {
        const int n = std::max(1, std::atoi(argv[3]));
        std::vector<double> times;
        NoObserver observer;
        for (int i = 0; i < n; ++i) {
            const double start = threadMilliseconds();
            {
                OxaF f;
                f.load(argv[2], 0, "", observer);
                f.release(observer);
            }
            times.push_back(threadMilliseconds() - start);
        }
        std::sort(times.begin(), times.end());
        std::printf("min %.3f median %.3f ms\n", times.front(), times[times.size() / 2]);
        return 0;
    }
    if (mode == "describe" && argc >= 3) {
        OxaF kept;
        const char* cut = std::getenv("DUZIV_SHORT_PALETTE");
        const std::size_t short_palette = cut ? static_cast<std::size_t>(std::strtoul(cut, nullptr, 10)) : 0;
        for (int i = 3; i < argc; ++i) {
            std::printf("== %s\n", argv[i]);
            {
                OxaF fresh;
                describe(fresh, argv[i], argv[2], short_palette);
            }
            describe(kept, argv[i], argv[2], 0);
        }
        return 0;
    }
    std::fprintf(stderr, "usage: native_load time FILE N | native_load describe PAL FILE...\n");
    return 2;
}
