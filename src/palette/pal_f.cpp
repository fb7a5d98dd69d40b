#include "palette/pal_f.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/byte_cursor.hpp"
#include "base/diagnostics.hpp"
#include "system/file_error.hpp"
#include "system/file_out.hpp"
#include "system/file_source.hpp"
#include "base/le_writer.hpp"

using duziv::detail::ByteCursor;
using duziv::detail::errorLine;

namespace {
constexpr PalF::Color kFill{0, 0, 0, 255};
}

PalF::~PalF() {
    colors_.clear();
    location_.clear();
}

void PalF::colors(const std::vector<Color>& value) {
    if (&value != &colors_) colors_ = value;
}

int PalF::load(std::string path, duziv::detail::Interruption* interruption, duziv::detail::ErrorLines& lines) {
    duziv::detail::refuseEmbeddedNul(path);
    duziv::detail::FileSource source(path, interruption);
    if (!source.isOpen()) {
        errorLine(lines, "ERROR: Could not open palette file: ", path);
        return -1;
    }
    ByteCursor cursor(source);
    return readFrom(cursor, lines);
}

int PalF::loadBytes(const std::uint8_t* data, std::size_t size, duziv::detail::ErrorLines& lines) {
    ByteCursor cursor(data, size);
    return readFrom(cursor, lines);
}

int PalF::readFrom(ByteCursor& cursor, duziv::detail::ErrorLines& lines) {
    std::uint16_t count = 0;
    cursor.read(count);
    cursor.skip(2);
    declared_ = count;
    if (count == 0 || count > kMaxColors) {
        errorLine(lines, "ERROR: Invalid color count: ", std::uint64_t{count});
        return -2;
    }
    cursor.available(4 * std::size_t{count});  // a stream's records in one read rather than one each
    // Read aside and then taken: a signal handler that runs while a stream is
    // read may load this palette again meanwhile.
    std::vector<Color> colors;
    colors.reserve(kMaxColors);
    // Records the file does not hold become fill entries, as if the file
    // declared fewer colours.
    const bool swap = color_model_ == 1;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t rec[4];
        if (cursor.readBytes(rec, 4) < 4) break;
        if (swap) std::swap(rec[0], rec[2]);
        colors.push_back(Color{rec[0], rec[1], rec[2], rec[3]});
    }
    colors.resize(kMaxColors, kFill);
    colors_.swap(colors);
    return 1;
}

std::vector<std::uint8_t> PalF::toBytes() const {
    std::vector<std::uint8_t> out(4 + 4 * colors_.size());
    duziv::detail::LeWriter w(out.data());
    w.write(static_cast<std::uint16_t>(colors_.size() & 0xFFFF));
    w.write(static_cast<std::uint16_t>(static_cast<std::uint32_t>(color_model_) & 0xFFFF));
    w.bytes(reinterpret_cast<const std::uint8_t*>(colors_.data()), 4 * colors_.size());
    return out;
}

// A palette is written whole or not at all (system/file_out.hpp); a failure is
// an error line, since PalF reports file problems only that way.
void PalF::save(std::string path, duziv::detail::Interruption* interruption) {
    duziv::detail::refuseEmbeddedNul(path);
    duziv::detail::OutFile out(path, interruption);
    if (!out.isOpen()) {
        errorLine("ERROR: Could not open palette file for writing: ", path);
        return;
    }
    const auto bytes = toBytes();
    const duziv::detail::ByteSpan span{bytes.data(), bytes.size()};
    if (out.replaceContents(&span, 1) != 0) errorLine("ERROR: Could not write palette file: ", path);
}

PalF::Color PalF::getColor(int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < colors_.size()) return colors_[static_cast<std::size_t>(index)];
    errorLine("ERROR: Color index out of bounds: ", std::int64_t{index});
    throw std::out_of_range("Color index out of bounds");
}
