#pragma once
// Palette file, little-endian, no signature and no trailer:
//
//   offset  size  field
//   0       2     colour count, 1..256 when loading
//   2       2     model word: skipped when loading, low 16 bits of the colour model when saving
//   4       4*n   colour records, bytes r g b a (b g r a when loaded under colour model 1)
#include <cstdint>
#include <string>
#include <vector>

namespace duziv::detail {
class ByteCursor;
class ErrorLines;
class Interruption;
ErrorLines& standardErrorLines();
}  // namespace duziv::detail

class PalF {
public:
#pragma pack(push, 1)
    struct Color {
        std::uint8_t r;
        std::uint8_t g;
        std::uint8_t b;
        std::uint8_t a;
    };
#pragma pack(pop)
    static_assert(sizeof(Color) == 4 && alignof(Color) == 1, "a colour is its 4 file bytes");

    static constexpr std::size_t kMaxColors = 256;

    PalF() = default;
    PalF(const PalF&) = default;
    PalF& operator=(const PalF&) = default;
    virtual ~PalF();

    // load and save take the caller's Interruption (system/interruption.hpp):
    // a load stopped by a signal keeps what it read, as if the file ended there;
    // a save stopped by one keeps the old file and prints its error line.
    // A load's error lines go to the caller's ErrorLines (base/diagnostics.hpp).
    int load(std::string path, duziv::detail::Interruption* interruption = nullptr,
             duziv::detail::ErrorLines& lines = duziv::detail::standardErrorLines());
    // The same parse from bytes already in memory; returns what load returns
    // once the file is open.
    int loadBytes(const std::uint8_t* data, std::size_t size,
                  duziv::detail::ErrorLines& lines = duziv::detail::standardErrorLines());
    void save(std::string path, duziv::detail::Interruption* interruption = nullptr);
    std::vector<std::uint8_t> toBytes() const;

    std::string location() const { return location_; }
    void location(std::string value) { location_ = std::move(value); }
    unsigned int locationSize() const { return location_size_; }
    void locationSize(unsigned int value) { location_size_ = value; }
    int colorModel() const { return color_model_; }
    void colorModel(int value) { color_model_ = value; }
    std::vector<Color> colors() const { return colors_; }
    void colors(const std::vector<Color>& value);
    Color getColor(int index);

    // Read-only access for the renderer, which must not copy the list per frame.
    const std::vector<Color>& colorList() const { return colors_; }
    // The colour count field of the last file read, valid or not (0 before
    // any): the count fills out to 256, so the file's own is kept apart.
    std::uint16_t declaredCount() const { return declared_; }

private:
    int readFrom(duziv::detail::ByteCursor& cursor, duziv::detail::ErrorLines& lines);

    std::vector<Color> colors_;
    std::string location_;
    std::uint32_t location_size_ = 0;
    std::int32_t color_model_ = 0;
    std::uint16_t declared_ = 0;
};
