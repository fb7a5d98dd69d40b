// The Python face of the native classes. Nothing outside this file knows about Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "bindings/translators.hpp"
#include "core/oxa_data.hpp"
#include "core/oxa_f.hpp"
#include "palette/pal_f.hpp"
#include "render/frame_buffer.hpp"

namespace py = pybind11;

#ifndef DUZIV_VERSION
#error "DUZIV_VERSION comes from pyproject.toml through CMake"
#endif

// The background byte keeps any stored value natively but reads and writes as
// a bool, with the same conversions as a native bool parameter.
namespace pybind11::detail {
template <>
struct type_caster<FlagByte> {
    PYBIND11_TYPE_CASTER(FlagByte, const_name("bool"));

    bool load(handle src, bool convert) {
        make_caster<bool> inner;
        if (!inner.load(src, convert)) return false;
        value.value = cast_op<bool>(inner) ? 1 : 0;
        return true;
    }

    static handle cast(const FlagByte& src, return_value_policy, handle) {
        return handle(src.value != 0 ? Py_True : Py_False).inc_ref();
    }
};
}  // namespace pybind11::detail

namespace duziv::detail {
namespace {

// Views of frames, rows and runs point into vectors that a reload rebuilds and
// ~OxaF clears. Before that happens, every such view is re-pointed at a static
// placeholder of its type and dropped from pybind11's instance registry, so it
// can neither read freed memory nor be handed out again for a new element that
// lands at its old address. Accessors refuse a view that points at the placeholder.
template <class T>
T& placeholder() {
    static T instance{};
    return instance;
}

[[noreturn]] void raiseStale() {
    PyErr_SetString(PyExc_ReferenceError,
                    "this view belongs to an animation that was reloaded or released; "
                    "take it again from OxaData.frames");
    throw py::error_already_set();
}

template <class T>
inline void requireLive(const T& record) {
    if (&record == &placeholder<T>()) raiseStale();
}

template <class T, class D>
struct LiveViewProperty {
    template <class PM>
    static py::cpp_function readonly(PM pm, const py::handle& hdl) {
        return py::cpp_function(
            [pm](const T& c) -> const D& {
                requireLive(c);
                return c.*pm;
            },
            py::is_method(hdl));
    }

    template <class PM>
    static py::cpp_function read(PM pm, const py::handle& hdl) {
        return readonly(pm, hdl);
    }

    template <class PM>
    static py::cpp_function write(PM pm, const py::handle& hdl) {
        return py::cpp_function(
            [pm](T& c, const D& value) {
                requireLive(c);
                c.*pm = value;
            },
            py::is_method(hdl));
    }
};

struct ViewCandidates {
    PyTypeObject* type = nullptr;
    std::vector<std::pair<const void*, py::detail::instance*>> found;  // sorted by address
    std::vector<std::pair<const void*, py::detail::instance*>> hits;

    void collectIn(const void* begin, const void* end) {
        auto it = std::lower_bound(found.begin(), found.end(), std::make_pair(begin, (py::detail::instance*)nullptr));
        for (; it != found.end() && std::less<const void*>()(it->first, end); ++it) hits.push_back(*it);
    }
};

ViewCandidates g_frames, g_rows, g_runs;

template <class T>
void retireHits(ViewCandidates& c, py::detail::instance_map& registry) {
    for (auto& [ptr, inst] : c.hits) {
        auto range = registry.equal_range(ptr);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == inst) {
                registry.erase(it);
                break;
            }
        }
        auto v_h = py::detail::values_and_holders(inst).begin();
        v_h->value_ptr() = &placeholder<T>();
        v_h->set_instance_registered(false);
    }
}

void retireViews(const OxaData& data) {
    if (!Py_IsInitialized()) return;
    auto& registry = py::detail::get_internals().registered_instances;
    if (registry.empty()) return;
    for (ViewCandidates* c : {&g_frames, &g_rows, &g_runs}) {
        c->found.clear();
        c->hits.clear();
    }
    for (const auto& [ptr, inst] : registry) {
        PyTypeObject* t = Py_TYPE(inst);
        if (inst->owned) continue;
        if (t == g_frames.type) g_frames.found.emplace_back(ptr, inst);
        else if (t == g_rows.type) g_rows.found.emplace_back(ptr, inst);
        else if (t == g_runs.type) g_runs.found.emplace_back(ptr, inst);
    }
    if (g_frames.found.empty() && g_rows.found.empty() && g_runs.found.empty()) return;
    for (ViewCandidates* c : {&g_frames, &g_rows, &g_runs}) std::sort(c->found.begin(), c->found.end());

    const auto& frames = data.frames;
    g_frames.collectIn(frames.data(), frames.data() + frames.size());
    if (!g_rows.found.empty() || !g_runs.found.empty()) {
        for (const OxaFrame& frame : frames) {
            const auto& rows = frame.pixel_sets;
            if (!g_rows.found.empty()) g_rows.collectIn(rows.data(), rows.data() + rows.size());
            if (g_runs.found.empty()) continue;
            for (const OxaPixelSet& row : rows) g_runs.collectIn(row.blocks.data(), row.blocks.data() + row.blocks.size());
        }
    }
    retireHits<OxaFrame>(g_frames, registry);
    retireHits<OxaPixelSet>(g_rows, registry);
    retireHits<OxaPixelBlock>(g_runs, registry);
}

}  // namespace
}  // namespace duziv::detail

namespace pybind11 {
template <class D>
struct property_cpp_function<OxaFrame, D, void> : duziv::detail::LiveViewProperty<OxaFrame, D> {};
template <class D>
struct property_cpp_function<OxaPixelSet, D, void> : duziv::detail::LiveViewProperty<OxaPixelSet, D> {};
template <class D>
struct property_cpp_function<OxaPixelBlock, D, void> : duziv::detail::LiveViewProperty<OxaPixelBlock, D> {};
}  // namespace pybind11

PYBIND11_MODULE(duziv, m) {
    m.doc() = "OX1 animation graphics parser for Python";
    m.attr("__version__") = DUZIV_VERSION;
    duziv::detail::registerExceptionTranslators();

    py::class_<OxaInfo>(m, "OxaInfo")
        .def_readwrite("speed", &OxaInfo::speed)
        .def_readwrite("frame_count", &OxaInfo::frame_count);

    py::class_<OxaData, std::shared_ptr<OxaData>>(m, "OxaData")
        .def_readonly("info", &OxaData::info)
        .def_readonly("frames", &OxaData::frames)
        .def_readonly("palette", &OxaData::palette)
        .def_readwrite("has_background", &OxaData::has_background);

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
        .def("load", &PalF::load)
        .def("save", &PalF::save);

    py::class_<OxaF>(m, "OxaF")
        .def(py::init<>())
        .def("load", &OxaF::load, py::arg("file_name"), py::arg("color_profile") = 0, py::arg("io_pal") = "")
        .def("save", &OxaF::save, py::arg("file_name"), py::arg("project_root"), py::arg("palette_path"))
        .def("data", &OxaF::data)
        .def("get_frame_buffer", &OxaF::getFrameBuffer);

    using duziv::detail::g_frames;
    using duziv::detail::g_rows;
    using duziv::detail::g_runs;
    g_frames.type = py::detail::get_type_info(typeid(OxaFrame))->type;
    g_rows.type = py::detail::get_type_info(typeid(OxaPixelSet))->type;
    g_runs.type = py::detail::get_type_info(typeid(OxaPixelBlock))->type;
    duziv::detail::setFramesRetireHook(&duziv::detail::retireViews);
}
