#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/oxa_f.hpp"

namespace fs = std::filesystem;

namespace {

class LeWriter {
public:
    explicit LeWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    template <class T>
    void write(T value) {
        using U = std::make_unsigned_t<T>;
        const U v = static_cast<U>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void bytes(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }

private:
    std::vector<std::uint8_t>& out_;
};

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

}  // namespace

// Save reads the first frame_count frames and the first color_count indices
// of each coloured run; data edited past that is refused, never over-read.
void OxaF::checkSaveable() const {
    const OxaData& data = *data_;
    if (data.info.frame_count > data.frames.size()) {
        throw std::invalid_argument("cannot save: info.frame_count is " + std::to_string(data.info.frame_count) +
                                    " but only " + std::to_string(data.frames.size()) + " frames are stored");
    }
    for (std::size_t f = 0; f < data.info.frame_count; ++f) {
        const OxaFrame& frame = data.frames[f];
        if (frame.is_shadow != 0) continue;
        for (std::size_t r = 0; r < frame.pixel_sets.size(); ++r) {
            const auto& blocks = frame.pixel_sets[r].blocks;
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                if (blocks[b].colors.size() < blocks[b].color_count) {
                    throw std::invalid_argument("cannot save: frame " + std::to_string(f) + " row " + std::to_string(r) +
                                                " run " + std::to_string(b) + " has color_count " +
                                                std::to_string(blocks[b].color_count) + " but holds " +
                                                std::to_string(blocks[b].colors.size()) + " colors");
                }
            }
        }
    }
}

std::vector<std::uint8_t> OxaF::encode(const std::string& location) const {
    const OxaData& data = *data_;
    std::size_t estimate = 21 + location.size() + 1;
    for (std::size_t f = 0; f < data.info.frame_count; ++f) {
        for (const OxaPixelSet& row : data.frames[f].pixel_sets) {
            estimate += 1;
            for (const OxaPixelBlock& block : row.blocks) estimate += 2 + block.color_count;
        }
        estimate += 14;
    }
    std::vector<std::uint8_t> out;
    out.reserve(estimate);
    LeWriter w(out);
    if (data.has_background.value == 1) {
        const std::uint8_t head[9] = {'F', 'A', 'X', 'O', 0, 0, 0, 0, 1};
        w.bytes(head, sizeof head);
    }
    w.write(data.info.speed);
    w.write(static_cast<std::uint32_t>(location.size() + 1));
    w.bytes(reinterpret_cast<const std::uint8_t*>(location.data()), location.size());
    w.write(std::uint8_t{0});
    w.write(storedFrameCount(data));
    for (std::size_t f = 0; f < data.info.frame_count; ++f) {
        const OxaFrame& frame = data.frames[f];
        const bool shadow = frame.is_shadow != 0;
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
                if (!shadow) w.bytes(block.colors.data(), block.color_count);
            }
        }
    }
    return out;
}

void OxaF::save(std::string file_name, std::string project_root, std::string palette_path) {
    // Everything that can fail is decided before file_name is opened, which
    // truncates it: a refused save leaves an existing file as it was.
    checkSaveable();
    const fs::path root = weaklyCanonicalAbsolute(project_root);
    const fs::path pal = weaklyCanonicalAbsolute(palette_path);
    const std::string location = fs::weakly_canonical(pal).lexically_relative(fs::weakly_canonical(root)).string();
    const std::vector<std::uint8_t> bytes = encode(location);

    std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return;
    for (std::size_t f = 0; f < data_->info.frame_count; ++f) {
        data_->frames[f].unk1 = 0;
        data_->frames[f].unk2 = 1;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    data_->palette->save(pal.string());
    out.close();
}
