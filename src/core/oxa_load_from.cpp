// A load from any supply of bytes, for callers that watch the bytes go by
// (core/oxa_extent.hpp); the steps are those of OxaF::load.
#include "core/oxa_f.hpp"

#include "base/byte_cursor.hpp"
#include "system/file_error.hpp"

std::shared_ptr<OxaData> OxaF::loadFrom(duziv::detail::ByteSupply& source, const std::string& file_name,
                                        const std::string& io_pal, FramesObserver& frames_observer,
                                        duziv::detail::Interruption* interruption, duziv::detail::ErrorLines& lines,
                                        duziv::detail::PaletteSearch* search, bool render) {
    duziv::detail::refuseEmbeddedNul(file_name);
    duziv::detail::refuseEmbeddedNul(io_pal);
    const Busy busy(busy_);
    {
        duziv::detail::ByteCursor cursor(source);
        parse(cursor, file_name, io_pal, frames_observer, interruption, lines, search);
    }
    if (!render) return nullptr;
    return renderFrames(lines);
}
