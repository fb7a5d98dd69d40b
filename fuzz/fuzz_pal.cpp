// Palette bytes -> load (from memory and from a file, under both colour models)
// -> save -> load. The loaded colours are checked against the bytes themselves,
// and a saved palette loads back to the colours it was saved from.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "palette/pal_f.hpp"

namespace {

struct Workspace {
    duziv::fuzz::ScratchDir dir{"duziv-fuzz-pal"};
    std::string input = (dir.path() / "in.pal").string();
    std::string saved = (dir.path() / "out.pal").string();
};

Workspace& workspace() {
    static Workspace ws;
    return ws;
}

bool sameColor(const PalF::Color& a, const PalF::Color& b) { return std::memcmp(&a, &b, 4) == 0; }

bool sameColors(const std::vector<PalF::Color>& a, const std::vector<PalF::Color>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameColor);
}

PalF::Color swapped(PalF::Color c) {
    std::swap(c.r, c.b);
    return c;
}

// The colours a load must produce, worked out from the bytes alone: each
// declared record the bytes hold, then opaque black up to 256 entries.
std::vector<PalF::Color> expectedColors(const std::uint8_t* data, std::size_t size, int model) {
    std::uint16_t count = 0;
    if (size >= 1) count = data[0];
    if (size >= 2) count = static_cast<std::uint16_t>(count | data[1] << 8);
    if (count == 0 || count > 256) return {};
    std::vector<PalF::Color> out;
    for (std::size_t i = 0; i < count && 4 + 4 * i + 4 <= size; ++i) {
        const std::uint8_t* rec = data + 4 + 4 * i;
        PalF::Color c{rec[0], rec[1], rec[2], rec[3]};
        out.push_back(model == 1 ? swapped(c) : c);
    }
    while (out.size() < 256) out.push_back(PalF::Color{0, 0, 0, 255});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Workspace& ws = workspace();
    duziv::fuzz::writeFile(ws.input, data, size);

    for (int model : {0, 1}) {
        const std::vector<PalF::Color> want = expectedColors(data, size, model);
        const int want_status = want.empty() ? -2 : 1;

        PalF from_bytes;
        from_bytes.colorModel(model);
        FUZZ_REQUIRE(from_bytes.loadBytes(data, size) == want_status, "status from bytes");
        FUZZ_REQUIRE(sameColors(from_bytes.colors(), want), "colours from bytes");

        PalF from_file;
        from_file.colorModel(model);
        FUZZ_REQUIRE(from_file.load(ws.input) == want_status, "status from a file");
        FUZZ_REQUIRE(sameColors(from_file.colors(), want), "colours from a file");
        if (want_status != 1) continue;

        // Saving writes 256 records in stored order with the model word; a
        // load under the same model exchanges red and blue once more.
        from_file.save(ws.saved);
        const std::vector<std::uint8_t> bytes = duziv::fuzz::readFile(ws.saved);
        FUZZ_REQUIRE(bytes.size() == 4 + 4 * 256, "saved size");
        FUZZ_REQUIRE(bytes[0] == 0 && bytes[1] == 1 && bytes[2] == model && bytes[3] == 0, "saved count and model");
        FUZZ_REQUIRE(std::memcmp(bytes.data() + 4, want.data(), 4 * 256) == 0, "saved records");

        PalF reloaded;
        reloaded.colorModel(model);
        FUZZ_REQUIRE(reloaded.load(ws.saved) == 1, "status of a saved palette");
        std::vector<PalF::Color> back = want;
        if (model == 1) std::transform(back.begin(), back.end(), back.begin(), swapped);
        FUZZ_REQUIRE(sameColors(reloaded.colors(), back), "colours of a saved palette");
    }
    return 0;
}
