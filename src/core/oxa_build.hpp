#pragma once
// Frame records from pictures: a plane of palette indices and a plane that
// says which pixels are painted, cut into the runs of the layout in oxa_f.hpp.
//
// A row's runs: each skips the transparent pixels since the last one and
// then holds the painted pixels up to the next transparent one. Both counts
// are one byte, so a gap of 255 becomes a run that skips 255 and holds
// nothing, and 255 painted pixels end a run, the next skipping none. Skipped
// pixels at the end of a row need no run: a row's trailing runs that hold
// nothing are dropped. A shadow frame's runs hold counts only.
#include <cstddef>
#include <cstdint>

#include "core/oxa_data.hpp"

namespace duziv::detail {

// A plane of bytes, a row after the other; strides in bytes, any sign.
struct BytePlane {
    const std::uint8_t* data = nullptr;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t column_stride = 1;

    std::uint8_t at(std::size_t row, std::size_t column) const {
        return data[static_cast<std::ptrdiff_t>(row) * row_stride + static_cast<std::ptrdiff_t>(column) * column_stride];
    }
};

struct FramePicture {
    BytePlane indices;  // unread in a shadow frame
    BytePlane painted;  // nonzero where a pixel is painted
    std::size_t width = 0;
    std::size_t height = 0;
    std::int16_t x_offset = 0;
    std::int16_t y_offset = 0;
    bool shadow = false;
};

// The frame record for a picture; frame_size holds the record's own length.
// `after_shadow`: a shadow frame comes earlier in the file, so a reader keeps
// only 8 bits of this frame's height. Throws std::invalid_argument for a
// picture the layout cannot hold as it is.
OxaFrame frameFromPicture(const FramePicture& picture, bool after_shadow);

}  // namespace duziv::detail
