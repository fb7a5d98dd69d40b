// _duziv_tools, the private door of the command line and its Python package:
// the native library's answers (what a load found, every pixel, every byte
// of an animation file, the whole-file writer) handed over without copies or
// second opinions. The registration table; what it hands out is in
// door_load.*, core/oxa_build.* and render/scene.*.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/door_load.hpp"
#include "bindings/python_signals.hpp"
#include "bindings/shared_caches.hpp"
#include "bindings/translators.hpp"
#include "core/oxa_build.hpp"
#include "core/record_arena.hpp"
#include "system/buffer_cache.hpp"
#include "system/file_out.hpp"

namespace py = pybind11;

#ifndef DUZIV_VERSION
#error "DUZIV_VERSION comes from pyproject.toml through CMake"
#endif

namespace duziv::detail {
namespace {

// A caller's bytes, held for the call: any object with the buffer protocol
// whose bytes lie in one piece (the exporter refuses otherwise).
class HeldBytes {
public:
    // Asks for a C-contiguous view. On failure Python's error is already set, and
    // error_already_set carries it up as that exception.
    explicit HeldBytes(const py::buffer& object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    }
    // Pairs each successful GetBuffer with a release, so the exporter is unlocked when the holding
    // call ends.
    ~HeldBytes() { PyBuffer_Release(&view_); }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// A read-only plane of a load's bytes, shaped for the buffer protocol; keeps
// the load alive while anything reads it.
struct Plane {
    // The shared pointer keeps the load, and with it the vector that data points into, alive for
    // as long as Python holds the Plane.
    std::shared_ptr<DoorLoad> owner;
    const std::uint8_t* data = nullptr;
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;
};

// What the buffer protocol is given for an empty plane, which has no bytes.
const std::uint8_t kNoBytes[4] = {};

// A channel of -1 gives the whole (height, width, 4) image; 0 or 3 give a (height, width) plane
// stepping 4 bytes per pixel. For a frame 3 pixels wide and channel 3, data starts at byte 3 with
// strides (12, 4), so element (1, 2) is byte 3 + 12 + 8 = 23.
Plane plane(std::shared_ptr<DoorLoad> owner, const OxaFrameBufferObject& frame, std::ptrdiff_t channel) {
    Plane p;
    const py::ssize_t h = frame.height, w = frame.width;
    p.data = frame.pixels.empty() ? kNoBytes : frame.pixels.data() + (channel < 0 ? 0 : channel);
    if (channel < 0) {
        p.shape = {h, w, 4};
        p.strides = {4 * w, 4, 1};
    } else {
        p.shape = {h, w};
        p.strides = {4 * w, 4};
    }
    p.owner = std::move(owner);
    return p;
}

// Any kind that is neither background nor shadow reads as a plain frame.
const char* kindName(FrameKind kind) {
    switch (kind) {
        case FrameKind::kBackground:
            return "background";
        case FrameKind::kShadow:
            return "shadow";
        case FrameKind::kFrame:
            break;
    }
    return "frame";
}

// Decodes with the file system encoding, as Python decodes file names; the call returns a new
// reference, which the object takes over.
py::object text(const std::string& s) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<py::ssize_t>(s.size())));
}

// Absent gives None and present gives bytes, never str.
py::object optionalBytes(const std::optional<std::string>& s) {
    if (!s) return py::none();
    return py::bytes(*s);
}

// Raises IndexError instead of reading past the end.
const OxaFrameBufferObject& frameAt(const std::vector<OxaFrameBufferObject>& frames, std::size_t index) {
    if (index >= frames.size()) throw py::index_error("no frame " + std::to_string(index));
    return frames[index];
}

// Guards every call that reads rendered pixels: a load never painted, or one whose render came out
// empty, raises ValueError.
const std::vector<OxaFrameBufferObject>& renderedPixels(const DoorLoad& load) {
    if (!load.rendered) throw py::value_error("nothing rendered: the load has no palette colours or no frames");
    return load.pixels();
}

// A caller's writable buffer of bytes with the pixel layout (rows, columns,
// 4) and its bytes of a pixel adjacent.
py::buffer_info canvasBuffer(const py::buffer& out, const char* what) {
    // Asking for a writable view makes a read-only object fail here. The checks need one-byte
    // items, a last axis of 4 and each pixel's bytes adjacent, while rows may be padded: a (2, 3,
    // 4) array whose rows are 16 bytes apart passes.
    py::buffer_info info = out.request(true);
    if (info.itemsize != 1 || info.ndim != 3 || info.shape[2] != 4 || info.strides[2] != 1 || info.strides[1] != 4) {
        throw py::value_error(std::string(what) + " must be a writable (height, width, 4) array of bytes, each pixel's 4 adjacent");
    }
    return info;
}

std::string locationOf(const OxaData& d) { return d.palette->location(); }

// Checks run in order: a refusal wins, then a search that chose nothing, then the status
// PalF::load returned. Only -1 and -2 get texts; any other status gives None.
py::object paletteProblem(const DoorLoad& load) {
    if (load.refused) return text(*load.refused);
    const RecordedSearch& s = load.search;
    if (!s.chosen) {
        // No candidate was tried, so the path gave no folder to search from.
        if (s.candidates.empty()) return py::str("not found: the animation's path names no folder to search from");
        return py::str("not found");
    }
    if (s.status == -1) return py::str("cannot be opened");
    if (s.status == -2) return py::str("invalid colour count");
    return py::none();
}

// One picture of encode_animation's list: (indices, painted, x_offset, y_offset, shadow).
struct HeldPicture {
    // The two buffer_info members keep the caller's buffers held for as long as picture's pointers
    // into them are in use.
    py::buffer_info indices;
    py::buffer_info painted;
    FramePicture picture;
};

// Strides are copied as given, in bytes, which with one-byte items step one element each, so
// sliced or transposed arrays are read in place.
BytePlane bytePlane(const py::buffer_info& info) {
    BytePlane p;
    p.data = static_cast<const std::uint8_t*>(info.ptr);
    p.row_stride = info.strides[0];
    p.column_stride = info.strides[1];
    return p;
}

HeldPicture heldPicture(const py::tuple& t, std::size_t index) {
    HeldPicture held;
    // Requested without writable: the pictures are only read.
    held.indices = t[0].cast<py::buffer>().request();
    held.painted = t[1].cast<py::buffer>().request();
    for (const py::buffer_info* info : {&held.indices, &held.painted}) {
        if (info->ndim != 2 || info->itemsize != 1) {
            throw py::value_error("frame " + std::to_string(index) + ": indices and painted are 2-dimensional arrays of bytes");
        }
    }
    // shape is a vector, so this compares heights and widths in one test.
    if (held.indices.shape != held.painted.shape) {
        throw py::value_error("frame " + std::to_string(index) + ": indices and painted differ in shape");
    }
    held.picture.indices = bytePlane(held.indices);
    held.picture.painted = bytePlane(held.painted);
    held.picture.height = static_cast<std::size_t>(held.indices.shape[0]);
    held.picture.width = static_cast<std::size_t>(held.indices.shape[1]);
    held.picture.x_offset = t[2].cast<std::int16_t>();
    held.picture.y_offset = t[3].cast<std::int16_t>();
    held.picture.shadow = t[4].cast<bool>();
    return held;
}

// A load's stored frame as read (runs, size field), at new offsets and with
// the shadow bit given: (load, index, x_offset, y_offset, shadow).
OxaFrame storedFrame(const py::tuple& t, std::size_t index, bool after_shadow) {
    // Element 0 is a Load and t[1] names one of its frames; index is the frame's place in the new
    // list and is used only in messages.
    const DoorLoad& load = t[0].cast<const DoorLoad&>();
    const std::size_t at = t[1].cast<std::size_t>();
    if (at >= load.data().frames.size()) throw py::index_error("no frame " + std::to_string(at));
    // A copy, so the load's own frame stays as read while the offsets and shadow bit change; its
    // runs and size field carry over.
    OxaFrame frame(load.data().frames[at]);
    frame.x_offset = t[2].cast<std::int16_t>();
    frame.y_offset = t[3].cast<std::int16_t>();
    frame.is_shadow = t[4].cast<bool>() ? 1 : 0;
    // The 255-row limit applies to the frame itself when it is a shadow and, through after_shadow,
    // to any frame that follows an earlier shadow.
    if (frame.is_shadow && frame.height > 0xFF) {
        throw py::value_error("frame " + std::to_string(index) + ": a shadow frame is at most 255 rows high, not " +
                              std::to_string(frame.height));
    }
    if (after_shadow && frame.height > 0xFF) {
        throw py::value_error("frame " + std::to_string(index) + ": a frame after a shadow frame is at most 255 rows high, not " +
                              std::to_string(frame.height));
    }
    return frame;
}

// The stored rows of a frame as read: per row, its runs as (offset,
// color_count, indices held).
py::list storedRows(const DoorLoad& load, std::size_t index) {
    // Each pixel set becomes one row and each block one tuple, its colours copied into bytes.
    const auto& frames = load.data().frames;
    if (index >= frames.size()) throw py::index_error("no frame " + std::to_string(index));
    py::list rows;
    for (const OxaPixelSet& set : frames[index].pixel_sets) {
        py::list runs;
        for (const OxaPixelBlock& block : set.blocks) {
            runs.append(py::make_tuple(block.offset, block.color_count,
                                       py::bytes(reinterpret_cast<const char*>(block.colors.data()), block.colors.size())));
        }
        rows.append(std::move(runs));
    }
    return rows;
}

// The file's bytes as OxaF::save writes them for these pictures: the records
// are built here and encoded by the one writer.
py::bytes encodeAnimation(const py::sequence& pictures, const std::string& location, std::uint32_t speed,
                          bool background) {
    // A background is taken from the frames, so at least one frame is needed.
    if (background && pictures.size() == 0) throw py::value_error("a background frame needs at least one frame");
    OxaF oxa;
    OxaData& d = *oxa.data();
    d.has_background.value = background ? 1 : 0;
    d.info.speed = speed;
    d.frames.reserve(pictures.size());
    // Becomes true at the first shadow and stays true, so every later frame, not only the next
    // one, is held to the after-shadow limit of storedFrame and frameFromPicture.
    bool seen_shadow = false;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const auto t = py::reinterpret_borrow<py::object>(pictures[i]).cast<py::tuple>();
        if (t.size() != 5) {
            throw py::value_error("frame " + std::to_string(i) + ": (indices, painted, x_offset, y_offset, shadow)");
        }
        bool shadow = false;
        // Element 0 decides the form: a Load reuses one of its stored frames, and anything else is
        // read as a picture made of buffers.
        if (py::isinstance<DoorLoad>(t[0])) {
            d.frames.push_back(storedFrame(t, i, seen_shadow));
            shadow = d.frames.back().is_shadow != 0;
        } else {
            HeldPicture held = heldPicture(t, i);
            // frameFromPicture reports a bad picture with invalid_argument, which is raised again
            // as ValueError with the frame's number in front.
            try {
                d.frames.push_back(frameFromPicture(held.picture, seen_shadow));
            } catch (const std::invalid_argument& e) {
                throw py::value_error("frame " + std::to_string(i) + ": " + e.what());
            }
            shadow = held.picture.shadow;
        }
        seen_shadow = seen_shadow || shadow;
    }
    // The count field is set from the frames kept, so it always matches the list that is encoded.
    d.info.frame_count = static_cast<std::uint32_t>(d.frames.size());
    const std::vector<std::uint8_t> bytes = oxa.encode(location);
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A streaming whole-file writer: system/file_out.hpp's OutStream, whose
// signal handling is Python's for as long as it is open.
class Writer {
public:
    // PythonSignals exists before the stream, so the stream has its pointer from the start. A
    // signal caught while opening is raised before any open error is looked at.
    Writer(std::string path, bool durable) : path_(std::move(path)), durable_(durable) {
        refuseEmbeddedNul(path_);
        signals_ = std::make_unique<PythonSignals>();
        stream_ = std::make_unique<OutStream>(path_, signals_.get());
        signals_->raiseCaught();
        if (int err = stream_->openError()) throw FileWriteError(err, path_);
        // A writer that is not durable skips the flushes, so nothing is flushed for it.
        if (!durable) stream_->skipFlushes();
    }

    void write(const py::buffer& chunk) {
        // The caller's buffer is held before the closed check and released when write returns,
        // whichever way it does.
        const HeldBytes bytes(chunk);
        // A finished or staged stream takes no more bytes.
        if (stream_->finished() || stream_->staged()) throw py::value_error("the writer is closed");
        const int err = stream_->write(bytes.data(), bytes.size());
        // Caught signals are raised before the error code is looked at, so a signal's exception
        // comes ahead of a write error.
        signals_->raiseCaught();
        if (err != 0) throw FileWriteError(err, path_);
    }

    void commit() {
        if (stream_->finished() || stream_->staged()) throw py::value_error("the writer is closed");
        // The same order as write: closed check, then the stream, then signals, then the error
        // code.
        const int err = stream_->commit();
        signals_->raiseCaught();
        if (err != 0) throw FileWriteError(err, path_);
    }

    // Ends the writing and leaves the new file for publishTogether (a file
    // written in place is done here).
    void stage() {
        if (stream_->finished() || stream_->staged()) throw py::value_error("the writer is closed");
        const int err = stream_->stage();
        signals_->raiseCaught();
        if (err != 0) throw FileWriteError(err, path_);
        // The disk starts on it while the next file is made: the flush that
        // publishes it then finds it written.
        if (durable_) stream_->startFlush();
    }

    // Abort has no closed check and goes straight to the stream.
    void abort() { stream_->abort(); }
    bool closed() const { return stream_->finished(); }
    bool staged() const { return stream_->staged(); }
    std::uint64_t size() const { return stream_->size(); }
    OutStream& stream() { return *stream_; }
    // Lets publishTogether raise the signals caught while it published this writer.
    void raiseCaught() { signals_->raiseCaught(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool durable_;
    std::unique_ptr<PythonSignals> signals_;
    std::unique_ptr<OutStream> stream_;
};

// Publishes staged writers as one: every new file on its way to the disk
// before the first is waited on, so the file system commits them together,
// then each renamed over its target in the order given, then each folder
// flushed once. A writer that fails is aborted and its target stays as it
// was; the others still publish, and the first failure is raised after.
void publishTogether(const std::vector<Writer*>& writers, bool durable) {
    // Only the first failure is kept; a later one affects only its own writer.
    std::optional<FileWriteError> first;
    auto failed = [&](int err, const Writer& w) {
        if (!first) first.emplace(err, w.path());
    };
    if (durable) {
        // Every flush is started before any is waited on, so they are under way together.
        for (Writer* w : writers) w->stream().startFlush();
        for (Writer* w : writers) {
            if (int err = w->stream().flushStaged()) failed(err, *w);
        }
    }
    // Folders are told apart by device and inode, so two writers in one folder flush it once, even
    // when reached by different paths.
    std::vector<std::pair<dev_t, ino_t>> folders;
    std::vector<int> to_flush;
    for (Writer* w : writers) {
        const int folder = w->stream().folderFd();
        struct stat st {};
        if (durable && folder >= 0 && ::fstat(folder, &st) == 0 &&
            std::find(folders.begin(), folders.end(), std::make_pair(st.st_dev, st.st_ino)) == folders.end()) {
            folders.emplace_back(st.st_dev, st.st_ino);
            // Duplicated so this function owns the descriptor it fsyncs and closes below.
            to_flush.push_back(::dup(folder));
        }
        // Runs for every writer in the order given, even after an earlier one failed.
        if (int err = w->stream().publish(false)) failed(err, *w);
    }
    // The new files are in place whatever these say.
    for (int fd : to_flush) {
        // dup gives -1 on failure; that folder is left unflushed.
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
    }
    // Each writer's caught signals are raised before the first failure, so a signal's exception
    // comes first.
    for (Writer* w : writers) w->raiseCaught();
    if (first) throw *first;
}

}  // namespace
}  // namespace duziv::detail

using duziv::detail::DoorFrame;
using duziv::detail::DoorLoad;
using duziv::detail::Plane;
using duziv::detail::Writer;

// Renames the entry that PYBIND11_MODULE defines, so the generated function is
// duzivToolsPybind11Entry, which door_entry.cpp hands to DUZIV_GUARDED_ENTRY.
#define PyInit__duziv_tools duzivToolsPybind11Entry
PYBIND11_MODULE(_duziv_tools, m) {
    m.doc() = "The native library's private door for duziv_tools";
    // The #error above stops the build when DUZIV_VERSION is missing.
    m.attr("__version__") = DUZIV_VERSION;
    duziv::detail::registerExceptionTranslators();
    duziv::detail::shareNativeCaches();

    // Each Plane is exported as one-byte unsigned items, marked read-only, with as many dimensions
    // as its shape has.
    py::class_<Plane>(m, "Plane", py::buffer_protocol()).def_buffer([](const Plane& p) {
        return py::buffer_info(const_cast<std::uint8_t*>(p.data), 1, "B", static_cast<py::ssize_t>(p.shape.size()),
                               p.shape, p.strides, true);
    });

    py::class_<DoorFrame>(m, "Frame")
        .def_readonly("index", &DoorFrame::index)
        .def_property_readonly("kind", [](const DoorFrame& f) { return duziv::detail::kindName(f.kind); })
        .def_readonly("frame_size", &DoorFrame::frame_size)
        .def_readonly("width", &DoorFrame::width)
        .def_readonly("height", &DoorFrame::height)
        .def_readonly("x_offset", &DoorFrame::x_offset)
        .def_readonly("y_offset", &DoorFrame::y_offset)
        .def_readonly("is_shadow", &DoorFrame::is_shadow);

    // Held by shared_ptr so that the planes handed out can share ownership of the load.
    py::class_<DoorLoad, std::shared_ptr<DoorLoad>>(m, "Load")
        .def_property_readonly("flag_byte", [](const DoorLoad& l) { return int{l.data().has_background.value}; })
        .def_property_readonly("speed", [](const DoorLoad& l) { return l.data().info.speed; })
        .def_property_readonly("frame_count", [](const DoorLoad& l) { return l.data().info.frame_count; })
        .def_readonly("frames", &DoorLoad::frames)
        .def_readonly("rendered", &DoorLoad::rendered)
        .def_property_readonly("lines",
                               [](const DoorLoad& l) {
                                   // Built anew on each access, each line decoded the way a file
                                   // name is.
                                   py::list out;
                                   for (const std::string& line : l.lines.lines) out.append(duziv::detail::text(line));
                                   return out;
                               })
        .def_property_readonly("cut_short", [](const DoorLoad& l) { return l.end.cut_short; })
        .def_property_readonly("end_byte",
                               [](const DoorLoad& l) -> py::object {
                                   // end_byte and end_frame are None unless the data was cut
                                   // short; end_frame is also None when its frame is negative.
                                   if (!l.end.cut_short) return py::none();
                                   return py::int_(l.end.size);
                               })
        .def_property_readonly("end_frame",
                               [](const DoorLoad& l) -> py::object {
                                   if (!l.end.cut_short || l.end.frame < 0) return py::none();
                                   return py::int_(l.end.frame);
                               })
        .def_property_readonly("location", [](const DoorLoad& l) { return py::bytes(duziv::detail::locationOf(l.data())); })
        .def_property_readonly("location_size", [](const DoorLoad& l) { return l.data().palette->locationSize(); })
        .def_property_readonly("palette_candidates",
                               [](const DoorLoad& l) {
                                   py::list out;
                                   for (const std::string& c : l.search.candidates) out.append(py::bytes(c));
                                   return out;
                               })
        .def_property_readonly("palette_path", [](const DoorLoad& l) { return duziv::detail::optionalBytes(l.search.chosen); })
        .def_property_readonly("palette_status", [](const DoorLoad& l) { return l.search.status; })
        .def_property_readonly("palette_problem", &duziv::detail::paletteProblem)
        .def_property_readonly("palette_colors",
                               [](const DoorLoad& l) {
                                   const auto& colors = l.data().palette->colorList();
                                   // Four bytes per colour, in the order colorList holds them.
                                   return py::bytes(reinterpret_cast<const char*>(colors.data()), 4 * colors.size());
                               })
        .def_property_readonly("palette_declared_colors",
                               [](const DoorLoad& l) -> py::object {
                                   // Only a file the load read has a field to report.
                                   if (l.search.status != 1 && l.search.status != -2) return py::none();
                                   return py::int_(l.data().palette->declaredCount());
                               })
        .def_property_readonly("refused", [](const DoorLoad& l) -> py::object {
            if (!l.refused) return py::none();
            return duziv::detail::text(*l.refused);
        })
        .def("pixels",
             [](const std::shared_ptr<DoorLoad>& l, std::size_t index) {
                 // The full RGBA image of a rendered frame; raises unless the load rendered.
                 return duziv::detail::plane(l, duziv::detail::frameAt(duziv::detail::renderedPixels(*l), index), -1);
             })
        .def("indices",
             [](const std::shared_ptr<DoorLoad>& l, std::size_t index) {
                 // Channel 0 of the index render is the palette index; the first of these calls
                 // renders all the planes.
                 return duziv::detail::plane(l, duziv::detail::frameAt(l->indexPlanes(), index), 0);
             })
        .def("painted",
             [](const std::shared_ptr<DoorLoad>& l, std::size_t index) {
                 // Channel 3 of the same render is the painted mask.
                 return duziv::detail::plane(l, duziv::detail::frameAt(l->indexPlanes(), index), 3);
             })
        .def("copy_frame",
             [](const DoorLoad& l, std::size_t index, const py::buffer& out) {
                 const OxaFrameBufferObject& f = duziv::detail::frameAt(duziv::detail::renderedPixels(l), index);
                 const py::buffer_info info = duziv::detail::canvasBuffer(out, "out");
                 // out must match this frame's size exactly; only its row stride may differ.
                 if (info.shape[0] != f.height || info.shape[1] != f.width) {
                     throw py::value_error("out must be (" + std::to_string(f.height) + ", " + std::to_string(f.width) +
                                           ", 4) for frame " + std::to_string(index));
                 }
                 // Source rows are packed 4 * width bytes apart, and each is copied into its own
                 // row of out, so a padded out keeps its padding bytes.
                 for (py::ssize_t y = 0; y < info.shape[0]; ++y) {
                     std::memcpy(static_cast<std::uint8_t*>(info.ptr) + y * info.strides[0],
                                 f.pixels.data() + 4 * y * f.width, static_cast<std::size_t>(4 * f.width));
                 }
             })
        .def("paint", &DoorLoad::paint)
        .def("rows", &duziv::detail::storedRows)
        .def_property_readonly("scene_count", [](const DoorLoad& l) { return l.scene().count(); })
        .def("scene_shown",
             [](const DoorLoad& l, std::size_t index) -> py::object {
                 if (index >= l.scene().count()) throw py::index_error("no scene frame " + std::to_string(index));
                 const std::int64_t shown = l.scene().shown(index);
                 // A negative value means nothing is shown for this scene frame, reported as None.
                 if (shown < 0) return py::none();
                 return py::int_(shown);
             })
        .def_property_readonly("scene_box",
                               [](const DoorLoad& l) -> py::object {
                                   std::int64_t box[4];
                                   // None when the scene gives no box.
                                   if (!l.scene().box(box)) return py::none();
                                   return py::make_tuple(box[0], box[1], box[2], box[3]);
                               })
        .def(
            "draw_scene",
            [](const DoorLoad& l, const py::buffer& out, std::size_t index, std::int64_t left, std::int64_t top,
               int shadow_alpha, bool shown) {
                // Called only for its check: drawing raises ValueError when nothing was rendered,
                // before any other argument is looked at.
                duziv::detail::renderedPixels(l);
                if (index >= l.scene().count()) throw py::index_error("no scene frame " + std::to_string(index));
                if (shadow_alpha < 0 || shadow_alpha > 255) throw py::value_error("shadow_alpha is 0..255");
                const py::buffer_info info = duziv::detail::canvasBuffer(out, "out");
                duziv::detail::Canvas canvas;
                canvas.pixels = static_cast<std::uint8_t*>(info.ptr);
                // The canvas takes its size and row stride from the caller's array, and left and
                // top as given; Scene::draw places the frame on it.
                canvas.height = info.shape[0];
                canvas.width = info.shape[1];
                canvas.row_stride = info.strides[0];
                canvas.left = left;
                canvas.top = top;
                l.scene().draw(canvas, index, shadow_alpha, shown);
            },
            py::arg("out"), py::arg("index"), py::arg("left"), py::arg("top"), py::arg("shadow_alpha") = 128,
            py::arg("shown") = true);

    m.def(
        "load",
        [](const std::string& path, const std::string& palette, bool paint) {
            // The load runs under withPythonSignals, which hands it the Interruption passed down
            // to the file source.
            return duziv::detail::withPythonSignals([&](duziv::detail::Interruption* signals) {
                return DoorLoad::fromPath(path, palette, signals, paint);
            });
        },
        py::arg("path"), py::arg("palette") = "", py::arg("paint") = true);
    m.def(
        "load_bytes",
        [](const py::buffer& data, const std::string& name, const std::string& palette, bool paint,
           const std::optional<py::buffer>& palette_data) {
            // The data's buffer stays held until the load returns, and the palette's buffer too
            // when one is given.
            const duziv::detail::HeldBytes bytes(data);
            if (!palette_data) return DoorLoad::fromBytes(bytes.data(), bytes.size(), name, palette, nullptr, paint);
            const duziv::detail::HeldBytes held(*palette_data);
            const duziv::detail::PaletteBytes colors{held.data(), held.size()};
            return DoorLoad::fromBytes(bytes.data(), bytes.size(), name, palette, &colors, paint);
        },
        py::arg("data"), py::arg("name"), py::arg("palette") = "", py::arg("paint") = true,
        py::arg("palette_data") = py::none());
    m.def("encode_animation", &duziv::detail::encodeAnimation, py::arg("frames"), py::arg("location"),
          py::arg("speed") = 0, py::arg("background") = false);

    // durable defaults to true, as for publish_together.
    py::class_<Writer>(m, "Writer")
        .def(py::init<std::string, bool>(), py::arg("path"), py::arg("durable") = true)
        .def("write", &Writer::write)
        .def("commit", &Writer::commit)
        .def("stage", &Writer::stage)
        .def("abort", &Writer::abort)
        .def_property_readonly("closed", &Writer::closed)
        .def_property_readonly("staged", &Writer::staged)
        .def_property_readonly("size", &Writer::size)
        .def("__enter__", [](Writer& w) -> Writer& { return w; }, py::return_value_policy::reference)
        .def("__exit__", [](Writer& w, const py::object& type, const py::object&, const py::object&) {
            // A closed writer is left alone. Otherwise a clean exit commits and an exception
            // aborts, and returning False lets any exception through.
            if (w.closed()) return false;
            if (type.is_none()) {
                w.commit();
            } else {
                w.abort();
            }
            return false;
        });

    m.def("publish_together", &duziv::detail::publishTogether, py::arg("writers"), py::arg("durable") = true);

    // The byte counts the two native caches hold, as a tuple.
    m.def("cached_bytes", [] {
        return py::make_tuple(duziv::detail::cachedBufferBytes(), duziv::detail::cachedBlockBytes());
    });
}
