#pragma once
// The door's load: what one load of an animation found, kept with the load's
// own OxaF so that its frames, rendered pixels and planes of indices can be
// handed out without copies for as long as Python holds any of them.
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.hpp"
#include "core/oxa_extent.hpp"
#include "core/oxa_f.hpp"
#include "core/palette_search.hpp"
#include "render/scene.hpp"
#include "system/file_error.hpp"

namespace duziv::detail {

// A file that could not be opened; crosses as the OSError a write failure
// crosses as (bindings/translators.cpp).
class FileOpenError : public FileWriteError {
public:
    using FileWriteError::FileWriteError;
};

// The load's error lines, gathered instead of written.
class CollectedLines final : public ErrorLines {
public:
    void add(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

class RecordedSearch final : public PaletteSearch {
public:
    void trying(const std::string& candidate) override { candidates.push_back(candidate); }
    // A palette that is a FIFO or a device is never opened: its reader
    // would wait, or read without end. The load is refused instead.
    void found(const std::string& path) override {
        chosen = path;
        std::error_code ec;
        const auto type = std::filesystem::status(path, ec).type();
        if (!ec && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) {
            throw std::filesystem::filesystem_error("the palette is not a regular file", path,
                                                    std::make_error_code(std::errc::invalid_argument));
        }
    }
    void loaded(const std::string& path, int result) override {
        loaded_path = path;
        status = result;
    }

    std::vector<std::string> candidates;
    std::optional<std::string> chosen;
    std::optional<std::string> loaded_path;
    int status = 0;  // PalF::load's result; 0 while it has not run
};

struct DoorFrame {
    std::size_t index = 0;
    FrameKind kind = FrameKind::kFrame;
    std::uint32_t frame_size = 0;
    int width = 0;
    int height = 0;
    int x_offset = 0;
    int y_offset = 0;
    bool is_shadow = false;
};

// A palette file's bytes, given in place of a search.
struct PaletteBytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

class DoorLoad {
public:
    // Reads the file at `path`; FileOpenError when it cannot be opened.
    // Without `paint` the frames are not rendered (see paint()); the lines
    // a render would write are collected all the same, a row at a time.
    static std::shared_ptr<DoorLoad> fromPath(const std::string& path, const std::string& io_pal,
                                              Interruption* interruption, bool paint = true);
    // `palette`, when given, is the palette file's bytes; nothing is searched.
    static std::shared_ptr<DoorLoad> fromBytes(const std::uint8_t* bytes, std::size_t size, const std::string& name,
                                               const std::string& io_pal, const PaletteBytes* palette = nullptr,
                                               bool paint = true);

    // Renders the frames of a load made without paint; its lines were
    // collected then and are not repeated. Throws as the render refuses.
    void paint();

    const OxaData& data() const { return *oxa_.data(); }
    const std::vector<OxaFrameBufferObject>& pixels() const { return pixels_; }
    // Every frame drawn with palette index i as the colour (i, 0, 0, 255) by
    // the same renderer: channel 0 is the index, channel 3 the painted mask.
    const std::vector<OxaFrameBufferObject>& indexPlanes();
    const Scene& scene() const { return *scene_; }

    std::vector<DoorFrame> frames;
    std::vector<FrameKind> kinds;
    bool rendered = false;
    DataEnd end;
    RecordedSearch search;
    std::optional<std::string> refused;  // why the load stopped before the frames
    CollectedLines lines;

private:
    DoorLoad() = default;
    void finish(bool paint_now, bool header_block, std::uint64_t size, bool ran_out);
    void renderWith(ErrorLines& out);
    void placeScene();

    mutable OxaF oxa_;
    std::vector<OxaFrameBufferObject> pixels_;
    std::vector<OxaFrameBufferObject> index_planes_;
    bool planes_made_ = false;
    std::unique_ptr<Scene> scene_;
};

}  // namespace duziv::detail
