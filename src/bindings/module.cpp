// The registration table: the ten classes in the module's order. What crosses
// the boundary in other ways lives beside it: flag_byte_caster.hpp for the
// background byte, live_views.* for frames, rows and runs, translators.* for
// native exceptions.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <type_traits>

#include "bindings/entry_gate.hpp"
#include "bindings/flag_byte_caster.hpp"
#include "bindings/live_views.hpp"
#include "bindings/python_signals.hpp"
#include "bindings/shared_caches.hpp"
#include "bindings/translators.hpp"
#include "core/oxa_data.hpp"
#include "core/oxa_f.hpp"
#include "palette/pal_f.hpp"
#include "render/frame_buffer.hpp"

namespace py = pybind11;

// A list of the model that pybind11 converted by itself would hand out views
// that nothing retires.
template <class Vector>
constexpr bool kBuildsLiveViews =
    std::is_base_of_v<duziv::detail::ViewListCaster<Vector>, py::detail::make_caster<Vector>>;
// Frames, rows and runs must reach Python through ViewListCaster. A caster change that stops this
// fails the build here.
static_assert(kBuildsLiveViews<decltype(OxaData::frames)>);
static_assert(kBuildsLiveViews<decltype(OxaFrame::pixel_sets)>);
static_assert(kBuildsLiveViews<decltype(OxaPixelSet::blocks)>);
// A run's colour list is checked the same way against PausedListCaster.
static_assert(std::is_base_of_v<duziv::detail::PausedListCaster<decltype(OxaPixelBlock::colors)>,
                                py::detail::make_caster<decltype(OxaPixelBlock::colors)>>);

#ifndef DUZIV_VERSION
#error "DUZIV_VERSION comes from pyproject.toml through CMake"
#endif

// Before 3.12 pybind11's entry takes another name: the interpreter calls the
// one in entry.cpp, which refuses sub-interpreters and then calls this one.
#if DUZIV_ENTRY_GUARDED
#define PyInit_duziv duzivPybind11Entry
#endif
// Translators and shared caches are set up before any class is registered. installLiveViews comes
// last, after all ten classes exist.
PYBIND11_MODULE(duziv, m) {
    m.doc() = "OX1 animation graphics parser for Python";
    m.attr("__version__") = DUZIV_VERSION;
    // These are pybind11 local translators. They are tried before global ones, and only for
    // exceptions leaving this module's bindings.
    duziv::detail::registerExceptionTranslators();
    // Must run before any binding can load. The first module to arrive here offers its caches, and
    // the other adopts them.
    duziv::detail::shareNativeCaches();

    py::class_<OxaInfo>(m, "OxaInfo")
        .def_readwrite("speed", &OxaInfo::speed)
        .def_readwrite("frame_count", &OxaInfo::frame_count);

    // Held by shared_ptr so that native code can share an instance with Python. frames and palette
    // cannot be reassigned, and has_background goes through FlagByte's caster.
    py::class_<OxaData, std::shared_ptr<OxaData>>(m, "OxaData")
        .def_readonly("info", &OxaData::info)
        .def_readonly("frames", &OxaData::frames)
        .def_readonly("palette", &OxaData::palette)
        .def_readwrite("has_background", &OxaData::has_background);

    // Writing width, height or frame_size from Python leaves pixel_sets as it is. Nothing
    // recomputes one from the other.
    py::class_<OxaFrame>(m, "OxaFrame")
        .def_readwrite("frame_size", &OxaFrame::frame_size)
        .def_readwrite("height", &OxaFrame::height)
        .def_readwrite("is_shadow", &OxaFrame::is_shadow)
        .def_readwrite("width", &OxaFrame::width)
        .def_readwrite("y_offset", &OxaFrame::y_offset)
        .def_readwrite("x_offset", &OxaFrame::x_offset)
        .def_readwrite("unk1", &OxaFrame::unk1)
        .def_readwrite("unk2", &OxaFrame::unk2)
        .def_readonly("pixel_sets", &OxaFrame::pixel_sets);

    py::class_<OxaPixelSet>(m, "OxaPixelSet")
        .def_readwrite("block_count", &OxaPixelSet::block_count)
        .def_readonly("blocks", &OxaPixelSet::blocks);

    // color_count is writable apart from colors, so nothing here keeps it equal to the list's
    // length.
    py::class_<OxaPixelBlock>(m, "OxaPixelBlock")
        .def_readwrite("offset", &OxaPixelBlock::offset)
        .def_readwrite("color_count", &OxaPixelBlock::color_count)
        .def_readonly("colors", &OxaPixelBlock::colors);

    // The getter is built as a method of its class up front: a bare lambda would
    // have its signature rendered before pybind11 marks it as one, showing arg0
    // where every other member shows self.
    py::class_<OxaFrameBufferObject> frame_buffer_object(m, "OxaFrameBufferObject");
    frame_buffer_object
        .def_property_readonly("pixels", py::cpp_function(
                                             [](const OxaFrameBufferObject& o) {
                                                 // Each read copies all pixel bytes into a new bytes
                                                 // object. The result does not follow later changes
                                                 // to the buffer object.
                                                 return py::bytes(reinterpret_cast<const char*>(o.pixels.data()),
                                                                  o.pixels.size());
                                             },
                                             py::is_method(frame_buffer_object)))
        .def_readonly("width", &OxaFrameBufferObject::width)
        .def_readonly("height", &OxaFrameBufferObject::height)
        .def_readonly("offset_x", &OxaFrameBufferObject::offset_x)
        .def_readonly("offset_y", &OxaFrameBufferObject::offset_y)
        .def_readonly("channels", &OxaFrameBufferObject::channels);

    py::class_<OxaFrameBuffer>(m, "OxaFrameBuffer")
        .def(py::init<const OxaData&>())
        .def("get_buffer", &OxaFrameBuffer::getBuffer);

    py::class_<PalF::Color>(m, "PalFColor")
        .def_readonly("r", &PalF::Color::r)
        .def_readonly("g", &PalF::Color::g)
        .def_readonly("b", &PalF::Color::b)
        .def_readonly("a", &PalF::Color::a);

    // Getter and setter share a Python name. pybind11 tries overloads in order, so location("x")
    // selects the setter and location() selects the getter.
    py::class_<PalF, std::shared_ptr<PalF>>(m, "PalF")
        .def(py::init<>())
        .def("location", py::overload_cast<std::string>(&PalF::location))
        .def("location", py::overload_cast<>(&PalF::location, py::const_))
        .def("location_size", py::overload_cast<unsigned int>(&PalF::locationSize))
        .def("location_size", py::overload_cast<>(&PalF::locationSize, py::const_))
        .def("color_model", py::overload_cast<int>(&PalF::colorModel))
        .def("color_model", py::overload_cast<>(&PalF::colorModel, py::const_))
        .def("colors", py::overload_cast<const std::vector<PalF::Color>&>(&PalF::colors))
        .def("colors", py::overload_cast<>(&PalF::colors, py::const_))
        .def("get_color", &PalF::getColor)
        .def("load",
             [](PalF& self, std::string path) {
                 // A signal that arrives while the call waits on a file runs Python's handlers on
                 // the main thread. An exception they raise replaces the call's result.
                 return duziv::detail::withPythonSignals(
                     [&](duziv::detail::Interruption* signals) { return self.load(std::move(path), signals); });
             })
        .def("save", [](PalF& self, std::string path) {
            duziv::detail::withPythonSignals(
                [&](duziv::detail::Interruption* signals) { self.save(std::move(path), signals); });
        });

    // Every OxaF of Python's is a BoundOxaF, which keeps its views' books.
    py::class_<OxaF>(m, "OxaF")
        .def(py::init([] { return new duziv::detail::BoundOxaF(); }))
        .def(
            "load",
            [](OxaF& self, std::string file_name, int color_profile, std::string io_pal) {
                // This cast holds only because the init above always constructs a BoundOxaF.
                duziv::detail::OxaFViews& views = static_cast<duziv::detail::BoundOxaF&>(self).views;
                // Its destructor runs after withPythonSignals returns or throws, including when
                // raiseCaught throws.
                const duziv::detail::SettleViews settle(views);
                return duziv::detail::withPythonSignals([&](duziv::detail::Interruption* signals) {
                    // views goes to load as the FramesObserver. It is told once, just before the
                    // frames are resized or cleared.
                    return self.load(std::move(file_name), color_profile, std::move(io_pal), views, signals);
                });
            },
            py::arg("file_name"), py::arg("color_profile") = 0, py::arg("io_pal") = "")
        .def(
            "save",
            [](OxaF& self, std::string file_name, std::string project_root, std::string palette_path) {
                // Takes no views: save gets only the signal hook, and all three paths are required
                // arguments.
                duziv::detail::withPythonSignals([&](duziv::detail::Interruption* signals) {
                    self.save(std::move(file_name), std::move(project_root), std::move(palette_path), signals);
                });
            },
            py::arg("file_name"), py::arg("project_root"), py::arg("palette_path"))
        .def("data", &OxaF::data)
        .def("get_frame_buffer", &OxaF::getFrameBuffer);

    duziv::detail::installLiveViews();
}
