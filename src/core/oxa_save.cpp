// Saving: the animation file in the layout of oxa_f.hpp, then its palette.
//
// Everything that can be refused (frames the data cannot back, paths that do
// not resolve) is decided and encoded in memory before the file is opened. The
// file is then replaced whole (system/file_out.hpp). The palette follows only
// once the animation is written; its own failures are error lines, never
// exceptions.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/file_error.hpp"
#include "system/file_out.hpp"
#include "base/le_writer.hpp"
#include "core/oxa_f.hpp"

namespace fs = std::filesystem;

namespace {

using duziv::detail::LeWriter;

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
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
        std::size_t capacity = 0;
    };

    // Room for at most n more bytes; commit() then says how many were used.
    std::uint8_t* reserve(std::size_t n) {
        if (chunks_.empty() || chunks_.back().capacity - chunks_.back().size < n) {
            const std::size_t capacity = n > kChunkSize ? n : kChunkSize;
            chunks_.push_back(Chunk{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]), 0, capacity});
        }
        return chunks_.back().data.get() + chunks_.back().size;
    }
    void commit(std::size_t n) { chunks_.back().size += n; }
    const std::vector<Chunk>& chunks() const { return chunks_; }

private:
    static constexpr std::size_t kChunkSize = std::size_t{1} << 20;
    std::vector<Chunk> chunks_;
};

[[noreturn]] void refuseShortRun(std::size_t frame, std::size_t row, std::size_t run, const OxaPixelBlock& block) {
    throw std::invalid_argument("cannot save: frame " + std::to_string(frame) + " row " + std::to_string(row) +
                                " run " + std::to_string(run) + " has color_count " +
                                std::to_string(block.color_count) + " but holds " +
                                std::to_string(block.colors.size()) + " colors");
}

// Appends one frame record, walking each row once: the room a row could
// need follows from its run count alone (two bytes and at most 255 indices a
// run), so nothing has to be sized beforehand.
void appendFrame(FrameBytes& out, const OxaFrame& frame, std::size_t index) {
    const bool shadow = frame.is_shadow != 0;
    LeWriter head(out.reserve(kFrameHeadSize));
    head.write(frame.frame_size);
    head.write(shadow ? static_cast<std::uint16_t>(0x8000 | (frame.height & 0xFF)) : frame.height);
    head.write(frame.width);
    head.write(frame.y_offset);
    head.write(frame.x_offset);
    head.write(std::uint8_t{0});  // unk1
    head.write(std::uint8_t{1});  // unk2
    out.commit(kFrameHeadSize);
    for (std::size_t r = 0; r < frame.pixel_sets.size(); ++r) {
        const OxaPixelSet& row = frame.pixel_sets[r];
        const std::size_t most = 1 + row.blocks.size() * (shadow ? 2 : 2 + 255);
        std::uint8_t* const start = out.reserve(most);
        LeWriter w(start);
        w.write(row.block_count);
        for (std::size_t b = 0; b < row.blocks.size(); ++b) {
            const OxaPixelBlock& block = row.blocks[b];
            w.write(block.offset);
            w.write(block.color_count);
            if (shadow) continue;
            if (block.colors.size() < block.color_count) refuseShortRun(index, r, b, block);
            w.runBytes(block.colors.data(), block.color_count);
        }
        out.commit(static_cast<std::size_t>(w.position() - start));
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

// What decides which frames a save writes and how many.
struct FrameShape {
    std::uint32_t frame_count;
    std::uint8_t has_background;
    std::size_t stored;
    bool operator!=(const FrameShape& o) const {
        return frame_count != o.frame_count || has_background != o.has_background || stored != o.stored;
    }
};

FrameShape shapeOf(const OxaData& data) {
    return {data.info.frame_count, data.has_background.value, data.frames.size()};
}

// The caller's signal handling runs while the file is written and may change
// the frames the save encoded: the write then stops rather than finish a file
// the data no longer says.
class SaveInterruption final : public duziv::detail::Interruption {
public:
    SaveInterruption(duziv::detail::Interruption& caller, const OxaData& data)
        : caller_(caller), data_(data), shape_(shapeOf(data)) {}
    bool changed() const { return shapeOf(data_) != shape_; }

protected:
    bool handleSignals() override { return caller_.stopAfterSignal() || changed(); }

private:
    duziv::detail::Interruption& caller_;
    const OxaData& data_;
    FrameShape shape_;
};

}  // namespace

std::vector<std::uint8_t> OxaF::encode(const std::string& location) const {
    const FrameBytes frames = encodeFrames(*animation);
    std::vector<std::uint8_t> out = encodeHead(*animation, location);
    std::size_t size = out.size();
    for (const auto& chunk : frames.chunks()) size += chunk.size;
    out.reserve(size);
    for (const auto& chunk : frames.chunks()) out.insert(out.end(), chunk.data.get(), chunk.data.get() + chunk.size);
    return out;
}

void OxaF::save(std::string file_name, std::string project_root, std::string palette_path,
                duziv::detail::Interruption* interruption) {
    duziv::detail::refuseEmbeddedNul(file_name);
    duziv::detail::refuseEmbeddedNul(project_root);
    duziv::detail::refuseEmbeddedNul(palette_path);
    const Busy busy(busy_);
    const FrameBytes frames = encodeFrames(*animation);
    const std::uint32_t written = animation->info.frame_count;
    const fs::path root = weaklyCanonicalAbsolute(project_root);
    const fs::path pal = weaklyCanonicalAbsolute(palette_path);
    const std::string location = fs::weakly_canonical(pal).lexically_relative(fs::weakly_canonical(root)).string();
    const std::vector<std::uint8_t> head = encodeHead(*animation, location);

    std::unique_ptr<SaveInterruption> guard;
    if (interruption) guard = std::make_unique<SaveInterruption>(*interruption, *animation);
    duziv::detail::OutFile out(file_name, guard.get());
    std::vector<duziv::detail::ByteSpan> spans{{head.data(), head.size()}};
    for (const auto& chunk : frames.chunks()) spans.push_back({chunk.data.get(), chunk.size});
    const bool open = out.isOpen();
    const int err = open ? out.replaceContents(spans.data(), spans.size()) : 0;
    if (guard && guard->changed()) throw std::runtime_error("the frames changed while they were saved; the save stopped");
    if (!open) return;
    if (err != 0) throw duziv::detail::FileWriteError(err, file_name);
    // The file holds 0 and 1 whatever the frames say; the frames follow it
    // only once it is written, so a failed save leaves them as they were.
    for (std::size_t f = 0; f < written && f < animation->frames.size(); ++f) {
        animation->frames[f].unk1 = 0;
        animation->frames[f].unk2 = 1;
    }
    animation->palette->save(pal.string(), interruption);
}
