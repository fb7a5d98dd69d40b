#include "core/oxa_f.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "base/byte_cursor.hpp"
#include "base/file_error.hpp"
#include "base/size_error.hpp"
#include "render/frame_buffer.hpp"

using duziv::detail::ByteCursor;

namespace duziv::detail {

namespace {
FramesRetireHook g_retire_hook = nullptr;
}

void setFramesRetireHook(FramesRetireHook hook) { g_retire_hook = hook; }

void retireFrames(const OxaData& data) {
    if (g_retire_hook) g_retire_hook(data);
}

}  // namespace duziv::detail

namespace {

constexpr char kMagic[4] = {'F', 'A', 'X', 'O'};

// A file's bytes. The buffer is left uninitialised until read into: a zero
// fill first would be one more pass over the whole file.
struct FileBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};

// Reads the whole stream with as few calls as the stream allows.
FileBytes readAll(std::ifstream& in) {
    FileBytes bytes;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    // A pipe cannot seek; its failed seeks must not stop the reads below.
    const bool seekable = static_cast<bool>(in);
    in.clear();
    // A directory opens, seeks to an enormous end and yields no byte: nothing
    // is sized by the seek before the stream has shown it has data.
    if (in.peek() == std::ifstream::traits_type::eof()) return bytes;
    if (end > 0 && seekable) {
        bytes.data.reset(new std::uint8_t[static_cast<std::size_t>(end)]);
        in.read(reinterpret_cast<char*>(bytes.data.get()), end);
        bytes.size = in.gcount() > 0 ? static_cast<std::size_t>(in.gcount()) : 0;
        if (in.eof() || static_cast<std::streamoff>(bytes.size) < end) return bytes;
    }
    // Not seekable, or it grew while we read: take whatever else is there.
    in.clear();
    if (seekable) in.seekg(static_cast<std::streamoff>(bytes.size), std::ios::beg);
    std::vector<std::uint8_t> more;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        more.insert(more.end(), chunk, chunk + in.gcount());
        if (!in) break;
    }
    if (!more.empty()) {
        std::unique_ptr<std::uint8_t[]> all(new std::uint8_t[bytes.size + more.size()]);
        if (bytes.size) std::memcpy(all.get(), bytes.data.get(), bytes.size);
        std::memcpy(all.get() + bytes.size, more.data(), more.size());
        bytes.data = std::move(all);
        bytes.size += more.size();
    }
    return bytes;
}

}  // namespace

OxaF::OxaF() : animation(std::make_shared<OxaData>()) {}

OxaF::~OxaF() {
    duziv::detail::retireFrames(*animation);
    std::vector<OxaFrame>().swap(animation->frames);
}

bool OxaF::hasMagic(std::ifstream& stream) {
    char head[4] = {};
    stream.read(head, 4);
    const bool found = stream.gcount() == 4 && std::memcmp(head, kMagic, 4) == 0;
    stream.clear();
    stream.seekg(0, std::ios::beg);
    return found;
}

std::shared_ptr<OxaData> OxaF::load(std::string file_name, int color_profile, std::string io_pal) {
    duziv::detail::refuseEmbeddedNul(file_name);
    duziv::detail::refuseEmbeddedNul(io_pal);
    (void)color_profile;  // accepted for callers that pass it; no colour profiles exist
    std::ifstream in(file_name, std::ios::binary);
    if (!in.is_open()) return nullptr;
    FileBytes bytes = readAll(in);
    in.close();
    parse(bytes.data.get(), bytes.size, file_name, io_pal);
    // Rendering never looks at the file again: its bytes go before the
    // frames are made, so a load's peak is the model plus the frames.
    bytes.data.reset();
    return renderFrames();
}

std::shared_ptr<OxaData> OxaF::loadBytes(const std::uint8_t* bytes, std::size_t size, const std::string& file_name,
                                         const std::string& io_pal) {
    parse(bytes, size, file_name, io_pal);
    return renderFrames();
}

std::shared_ptr<OxaData> OxaF::renderFrames() {
    OxaFrameBuffer rendered(*animation);
    buffers = rendered.takeBuffer();
    return buffers.empty() ? nullptr : animation;
}

void OxaF::parse(const std::uint8_t* bytes, std::size_t size, const std::string& file_name,
                 const std::string& io_pal) {
    OxaData& data = *animation;
    PalF& palette = *data.palette;
    ByteCursor cursor(bytes, size);

    if (size >= 4 && std::memcmp(bytes, kMagic, 4) == 0) {
        cursor.skip(8);
        cursor.read(data.has_background.value);
    }
    cursor.read(data.info.speed);

    std::uint32_t location_size = 0;
    cursor.read(location_size);
    palette.locationSize(location_size);
    {
        // Only the bytes the file holds are read; the rest of a declared
        // length would be zeros, and the text is cut at its first zero anyway.
        const std::size_t want = palette.locationSize();
        const std::uint8_t* start = cursor.position();
        const std::size_t got = cursor.exhausted() ? 0 : (want <= cursor.remaining() ? want : cursor.remaining());
        cursor.skip(want);
        const void* zero = got ? std::memchr(start, 0, got) : nullptr;
        const std::size_t text_len = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - start) : got;
        palette.location(std::string(reinterpret_cast<const char*>(start), text_len));
    }

    const bool count_complete = cursor.remaining() >= 4 && !cursor.exhausted();
    // Read into a copy so a refused count never reaches the data: a later file
    // that ends before its count keeps this one, which must stay bounded.
    const std::uint32_t earlier_count = data.info.frame_count;
    std::uint32_t frame_count = earlier_count;
    cursor.read(frame_count);
    // A count cut short by the end of the file keeps the earlier load's high
    // bytes, which that load bounded, but the bytes that did arrive are bounded
    // by nothing: three of them ask for 16 million empty frames (over a GiB)
    // from a 21-byte file. Past the earlier count, such a count may reach what
    // two arrived bytes can say, a few MiB of empty records at most.
    constexpr std::uint32_t kMaxCutShortCount = 0xFFFF;
    const bool count_unbacked = !count_complete && frame_count > earlier_count && frame_count > kMaxCutShortCount;
    // The reader adds the background frame in 32-bit arithmetic; so do the
    // check and the one resize (a count that wraps to 0 allocates nothing).
    std::uint32_t total = frame_count;
    if (data.has_background.value == 1) total += 1;
    if ((count_complete && total > cursor.remaining()) || count_unbacked) {
        throw duziv::detail::DeclaredSizeError(
            "animation declares " + std::to_string(total) + " frames but only " +
            std::to_string(cursor.remaining()) + " bytes follow the frame count");
    }

    duziv::detail::retireFrames(data);
    data.info.frame_count = total;
    // Records past the stored count are dropped before the background record
    // is added, so an error before the frames are read never shows old records.
    data.frames.resize(std::min(frame_count, total));
    data.frames.resize(total);
    if (!io_pal.empty()) palette.location(io_pal);

    if (!io_pal.empty()) {
        std::filesystem::path pal_path(io_pal);
        if (!pal_path.has_root_directory()) pal_path = std::filesystem::current_path() / pal_path;
        palette.load(pal_path.string());
    } else {
        palette.load(resolvePalPath(std::filesystem::path(file_name), std::filesystem::path(palette.location())).string());
    }

    for (std::uint32_t i = 0; i < data.info.frame_count; ++i) {
        OxaFrame frame{};
        std::uint16_t height_word = 0;
        cursor.read(frame.frame_size);
        cursor.read(height_word);
        frame.is_shadow = static_cast<std::uint8_t>(height_word >> 15);
        shadowMode = shadowMode || frame.is_shadow;
        frame.height = shadowMode ? static_cast<std::uint16_t>(height_word & 0xFF) : height_word;
        cursor.read(frame.width);
        cursor.read(frame.y_offset);
        cursor.read(frame.x_offset);
        cursor.read(frame.unk1);
        cursor.read(frame.unk2);

        frame.pixel_sets.resize(frame.height);
        const bool shadow = frame.is_shadow != 0;
        for (OxaPixelSet& row : frame.pixel_sets) {
            cursor.read(row.block_count);
            row.blocks.resize(row.block_count);
            for (OxaPixelBlock& block : row.blocks) {
                cursor.read(block.offset);
                cursor.read(block.color_count);
                if (!shadow && block.color_count != 0) {
                    // Indices the file never holds stay zero.
                    block.colors.resize(block.color_count);
                    cursor.readBytes(block.colors.data(), block.color_count);
                }
            }
        }
        data.frames[i] = std::move(frame);
    }
}
