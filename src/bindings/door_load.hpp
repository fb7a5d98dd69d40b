#pragma once
// The door's load: what one load of an animation found, kept with the load's
// own OxaF so that its frames, rendered pixels and planes of indices can be
// handed out without copies for as long as Python holds any of them.
#include <cstdint>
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
    void found(const std::string& path) override { chosen = path; }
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

class DoorLoad {
public:
    // Reads the file at `path`; FileOpenError when it cannot be opened.
    static std::shared_ptr<DoorLoad> fromPath(const std::string& path, const std::string& io_pal,
                                              Interruption* interruption);
    static std::shared_ptr<DoorLoad> fromBytes(const std::uint8_t* bytes, std::size_t size, const std::string& name,
                                               const std::string& io_pal);

    const OxaData& data() const { return *oxa_.data(); }
    const std::vector<OxaFrameBufferObject>& pixels() const { return oxa_.frameBuffers(); }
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
    void finish(bool rendered_now, bool header_block, std::uint64_t size, bool ran_out);

    mutable OxaF oxa_;
    std::vector<OxaFrameBufferObject> index_planes_;
    bool planes_made_ = false;
    std::unique_ptr<Scene> scene_;
};

}  // namespace duziv::detail
