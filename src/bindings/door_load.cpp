/*
 * Builds a DoorLoad from a file or from bytes in memory. It records the frames, then either
 * renders them at once or only checks their rows and leaves the render to paint(). Both factories
 * parse into the load's own OxaF and store a caught filesystem_error as the refusal text. Both end
 * in finish(), which lays out the frame records and the Scene. Every later render goes through
 * placeScene(), so the scene matches the current pixels. Index planes are made on first request by
 * rendering again with the palette swapped for one whose colour i is (i, 0, 0, 255).
 */
#include "bindings/door_load.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "system/file_error.hpp"
#include "system/file_source.hpp"

namespace duziv::detail {

namespace {

// Drops every line, for renders whose problems the load has already reported.
class DiscardedLines final : public ErrorLines {
public:
    void add(const std::string&) override {}
};

// The palette, swapped for a table of indices while the index planes render,
// and given back whatever happens.
class IndexPalette {
public:
    // Saves the current colours first so the destructor can put them back. The replacement has
    // kMaxColors entries, entry i being (i, 0, 0, 255), so a drawn pixel's first byte is its index
    // and its alpha marks it painted.
    explicit IndexPalette(PalF& palette) : palette_(palette), saved_(palette.colors()) {
        std::vector<PalF::Color> indices(PalF::kMaxColors);
        for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = PalF::Color{static_cast<std::uint8_t>(i), 0, 0, 255};
        palette_.colors(indices);
    }
    // Runs on any exit from the scope that holds it, a throw from the render included, so the
    // load's palette never stays swapped.
    ~IndexPalette() { palette_.colors(saved_); }
    IndexPalette(const IndexPalette&) = delete;
    IndexPalette& operator=(const IndexPalette&) = delete;

private:
    PalF& palette_;
    std::vector<PalF::Color> saved_;
};

}  // namespace

std::shared_ptr<DoorLoad> DoorLoad::fromPath(const std::string& path, const std::string& io_pal,
                                             Interruption* interruption, bool paint) {
    refuseEmbeddedNul(path);
    refuseEmbeddedNul(io_pal);
    std::shared_ptr<DoorLoad> load(new DoorLoad());
    // Cleared so that a failed open which sets no errno is reported as EIO, not with a leftover
    // code.
    errno = 0;
    FileSource source(path, interruption);
    if (!source.isOpen()) throw FileOpenError(errno != 0 ? errno : EIO, path);
    // The wrapper reports whether the data began with a header block, its size and whether the
    // supply ran out, all of which finish() needs.
    WatchedSupply watched(source);
    try {
        load->oxa_.loadFrom(watched, path, io_pal, unobservedFrames(), interruption, load->lines, &load->search,
                            false);
    } catch (const std::filesystem::filesystem_error& e) {
        // Thrown by RecordedSearch::found for a palette that is neither a regular file nor a
        // directory; the load still reaches finish(), with the reason stored and nothing rendered.
        load->refused = e.what();
    }
    load->finish(paint, watched.headerBlock(), watched.size(), watched.ranOut());
    return load;
}

std::shared_ptr<DoorLoad> DoorLoad::fromBytes(const std::uint8_t* bytes, std::size_t size, const std::string& name,
                                              const std::string& io_pal, const PaletteBytes* palette, bool paint) {
    refuseEmbeddedNul(name);
    refuseEmbeddedNul(io_pal);
    std::shared_ptr<DoorLoad> load(new DoorLoad());
    try {
        if (palette == nullptr) {
            load->oxa_.loadBytes(bytes, size, name, io_pal, unobservedFrames(), load->lines, &load->search, false);
        } else {
            // No file to search from and none to open: the one line the
            // empty search leads to says nothing about these bytes.
            CollectedLines parsed;
            load->oxa_.loadBytes(bytes, size, "", "", unobservedFrames(), parsed, nullptr, false);
            for (const std::string& line : parsed.lines) {
                if (line != "ERROR: Could not open palette file: ") load->lines.add(line);
            }
            // The given bytes stand in for a searched file, and their result goes where a search's
            // would, so palette_status and palette_problem read it the same way.
            load->search.status = load->oxa_.data()->palette->loadBytes(palette->data, palette->size, load->lines);
        }
    } catch (const std::filesystem::filesystem_error& e) {
        load->refused = e.what();
    }
    // Bytes in memory have no supply to ask, so the header block is recognised from the first four
    // bytes and the data always counts as ran out.
    const bool header_block = size >= 4 && std::memcmp(bytes, "FAXO", 4) == 0;
    load->finish(paint, header_block, size, true);
    return load;
}

void DoorLoad::finish(bool paint_now, bool header_block, std::uint64_t size, bool ran_out) {
    const OxaData& d = data();
    // A load refused before its frames has no records worth placing.
    if (!refused && ran_out) end = dataEnd(d, header_block, size);
    for (std::size_t i = 0; i < d.frames.size(); ++i) {
        const OxaFrame& f = d.frames[i];
        DoorFrame frame;
        frame.index = i;
        // The kind depends on the frame's position as well as on its shadow flag and the
        // background flag.
        frame.kind = frameKind(i, f.is_shadow != 0, d.has_background.value);
        frame.frame_size = f.frame_size;
        frame.width = f.width;
        frame.height = f.height;
        frame.x_offset = f.x_offset;
        frame.y_offset = f.y_offset;
        frame.is_shadow = f.is_shadow != 0;
        frames.push_back(frame);
        kinds.push_back(frame.kind);
    }
    // A refused load still gets a scene, an empty one, so scene() always has an object to return.
    if (refused) {
        placeScene();
        return;
    }
    if (paint_now) {
        renderWith(lines);
    } else {
        // Without a render the row checks still run and write into the load's lines, which is why
        // paint() can later discard its own lines.
        OxaFrameBuffer::checkRows(d, lines);
        placeScene();
    }
}

void DoorLoad::paint() {
    // Does nothing after a render that produced pixels, or on a refused load.
    if (rendered || refused) return;
    DiscardedLines discarded;  // the load has said what this render would
    renderWith(discarded);
}

void DoorLoad::renderWith(ErrorLines& out) {
    OxaFrameBuffer render(data(), out);
    pixels_ = render.takeBuffer();
    // An empty render leaves rendered false, which the bindings report as nothing rendered.
    rendered = !pixels_.empty();
    placeScene();
}

void DoorLoad::placeScene() {
    static const std::vector<OxaFrameBufferObject> kNone;
    // The scene gets the pixels and kinds only when rendered is true; otherwise it gets two empty
    // lists.
    scene_ = std::make_unique<Scene>(rendered ? pixels_ : kNone, rendered ? kinds : std::vector<FrameKind>{});
}

const std::vector<OxaFrameBufferObject>& DoorLoad::indexPlanes() {
    // Built at most once: planes_made_ is set only after the render returns, so a throw lets the
    // next call try again. A refused load gets the empty list.
    if (!planes_made_ && !refused) {
        OxaData& d = *oxa_.data();
        DiscardedLines discarded;  // the load's own render has said all there is
        const IndexPalette swapped(*d.palette);
        OxaFrameBuffer planes(d, discarded);
        index_planes_ = planes.takeBuffer();
        planes_made_ = true;
    }
    return index_planes_;
}

}  // namespace duziv::detail
