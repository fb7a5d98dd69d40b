#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/oxa_f.hpp"
#include "core/run_copy.hpp"

namespace fs = std::filesystem;

namespace {

// Writes little-endian fields into a buffer already sized for them.
class LeWriter {
public:
    explicit LeWriter(std::uint8_t* out) : pos_(out) {}
    template <class T>
    void write(T value) {
        using U = std::make_unsigned_t<T>;
        const U v = static_cast<U>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) pos_[i] = static_cast<std::uint8_t>(v >> (8 * i));
        pos_ += sizeof(T);
    }
    void bytes(const std::uint8_t* p, std::size_t n) {
        if (n) std::memcpy(pos_, p, n);
        pos_ += n;
    }
    void runBytes(const std::uint8_t* p, std::size_t n) {
        duziv::detail::copyRunBytes(pos_, p, n);
        pos_ += n;
    }

private:
    std::uint8_t* pos_;
};

constexpr std::size_t kFrameHeadSize = 14;

// Relative inputs are taken under the working directory before weak
// canonicalisation, which otherwise leaves a path none of whose parts exist relative.
fs::path weaklyCanonicalAbsolute(const std::string& text) {
    fs::path p(text);
    if (!p.has_root_directory()) p = fs::current_path() / p;
    return fs::weakly_canonical(p);
}

std::uint32_t storedFrameCount(const OxaData& data) {
    return data.has_background.value == 1 ? data.info.frame_count - 1 : data.info.frame_count;
}

std::vector<std::uint8_t> encodeHead(const OxaData& data, const std::string& location) {
    const bool header = data.has_background.value == 1;
    std::vector<std::uint8_t> out((header ? 9 : 0) + 12 + location.size() + 1);
    LeWriter w(out.data());
    if (header) {
        const std::uint8_t head[9] = {'F', 'A', 'X', 'O', 0, 0, 0, 0, 1};
        w.bytes(head, sizeof head);
    }
    w.write(data.info.speed);
    w.write(static_cast<std::uint32_t>(location.size() + 1));
    w.bytes(reinterpret_cast<const std::uint8_t*>(location.data()), location.size());
    w.write(std::uint8_t{0});
    w.write(storedFrameCount(data));
    return out;
}

// Encoded frame records, in chunks of at least a mebibyte: what is written
// never moves, and a file takes one write per chunk.
class FrameBytes {
public:
    // Room for n more bytes at the end.
    std::uint8_t* grow(std::size_t n) {
        if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < n) {
            chunks_.emplace_back();
            chunks_.back().reserve(n > kChunkSize ? n : kChunkSize);
        }
        std::vector<std::uint8_t>& chunk = chunks_.back();
        const std::size_t start = chunk.size();
        chunk.resize(start + n);
        return chunk.data() + start;
    }
    const std::vector<std::vector<std::uint8_t>>& chunks() const { return chunks_; }

private:
    static constexpr std::size_t kChunkSize = std::size_t{1} << 20;
    std::vector<std::vector<std::uint8_t>> chunks_;
};

// Appends one frame record. A first walk over the frame's own rows sizes it
// and leaves them in cache for the walk that writes; a run holding fewer
// colours than it declares is refused before any of the frame is written.
void appendFrame(FrameBytes& out, const OxaFrame& frame, std::size_t index) {
    const bool shadow = frame.is_shadow != 0;
    std::size_t size = kFrameHeadSize + frame.pixel_sets.size();
    for (std::size_t r = 0; r < frame.pixel_sets.size(); ++r) {
        const auto& blocks = frame.pixel_sets[r].blocks;
        size += 2 * blocks.size();
        if (shadow) continue;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (blocks[b].colors.size() < blocks[b].color_count) {
                throw std::invalid_argument("cannot save: frame " + std::to_string(index) + " row " +
                                            std::to_string(r) + " run " + std::to_string(b) + " has color_count " +
                                            std::to_string(blocks[b].color_count) + " but holds " +
                                            std::to_string(blocks[b].colors.size()) + " colors");
            }
            size += blocks[b].color_count;
        }
    }

    LeWriter w(out.grow(size));
    w.write(frame.frame_size);
    w.write(shadow ? static_cast<std::uint16_t>(0x8000 | (frame.height & 0xFF)) : frame.height);
    w.write(frame.width);
    w.write(frame.y_offset);
    w.write(frame.x_offset);
    w.write(std::uint8_t{0});  // unk1
    w.write(std::uint8_t{1});  // unk2
    for (const OxaPixelSet& row : frame.pixel_sets) {
        w.write(row.block_count);
        for (const OxaPixelBlock& block : row.blocks) {
            w.write(block.offset);
            w.write(block.color_count);
            if (!shadow) w.runBytes(block.colors.data(), block.color_count);
        }
    }
}

// Save reads the first frame_count frames and the first color_count indices
// of each coloured run; data edited past that is refused, never over-read.
FrameBytes encodeFrames(const OxaData& data) {
    if (data.info.frame_count > data.frames.size()) {
        throw std::invalid_argument("cannot save: info.frame_count is " + std::to_string(data.info.frame_count) +
                                    " but only " + std::to_string(data.frames.size()) + " frames are stored");
    }
    FrameBytes out;
    for (std::size_t f = 0; f < data.info.frame_count; ++f) appendFrame(out, data.frames[f], f);
    return out;
}

}  // namespace

std::vector<std::uint8_t> OxaF::encode(const std::string& location) const {
    const FrameBytes frames = encodeFrames(*data_);
    std::vector<std::uint8_t> out = encodeHead(*data_, location);
    std::size_t size = out.size();
    for (const auto& chunk : frames.chunks()) size += chunk.size();
    out.reserve(size);
    for (const auto& chunk : frames.chunks()) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

void OxaF::save(std::string file_name, std::string project_root, std::string palette_path) {
    // Everything that can fail is decided before file_name is opened, which
    // truncates it: a refused save leaves an existing file as it was.
    const FrameBytes frames = encodeFrames(*data_);
    const fs::path root = weaklyCanonicalAbsolute(project_root);
    const fs::path pal = weaklyCanonicalAbsolute(palette_path);
    const std::string location = fs::weakly_canonical(pal).lexically_relative(fs::weakly_canonical(root)).string();
    const std::vector<std::uint8_t> head = encodeHead(*data_, location);

    std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return;
    for (std::size_t f = 0; f < data_->info.frame_count; ++f) {
        data_->frames[f].unk1 = 0;
        data_->frames[f].unk2 = 1;
    }
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    for (const auto& chunk : frames.chunks()) {
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
    data_->palette->save(pal.string());
    out.close();
}
