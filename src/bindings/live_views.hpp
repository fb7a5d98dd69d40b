#pragma once
// Live views of frames, rows and runs.
//
// Python sees a frame, row or run as a view into the vector that holds it,
// and a reload rebuilds those vectors while ~OxaF empties them. A view must
// never read storage that no longer holds its element, and pybind11 knows
// nothing about such lifetimes, so this file keeps its own books:
//
// - Every list of views is made here (ViewListCaster), and each new view is
//   recorded under the frames it points into, its model. A view's death
//   removes its record (the view types' tp_dealloc is wrapped for that), so a
//   model's records are exactly its live views.
// - Before a model's frames are rebuilt or cleared, its live views, and only
//   those, are retired (core tells the observer that every OxaF call takes,
//   liveViews() here, and the OxaF's holder releases it through that observer): each is re-pointed at a static placeholder of its type,
//   which every accessor refuses with ReferenceError, and dropped from
//   pybind11's instance registry, so the element that lands at its old address
//   gets a new view instead of the stale one.
// - A setter converts its value first and only then finds its element: the
//   value's __index__, or the collector running while it converts, may
//   reload or release the animation. A getter converts nothing but its view.
// - Building a list allocates Python objects, so the cyclic collector could
//   run in the middle of it, destroy an unreachable OxaF and empty the very
//   frames being walked. The collector is held off while a list is built.
//
// pybind11 internals used, all of them from pybind11 3.1 (checked below):
// `detail::instance` and its value-and-holder slot, re-pointed at the
// placeholder with the registered flag cleared so that pybind11 does not
// deregister the view again when it dies; `detail::deregister_instance`, to
// drop it from the registry of instances by address, the registry that keeps
// one Python object per native element; `detail::list_caster`, whose cast
// builds the lists; and `property_cpp_function`, whose accessors check the
// placeholder. The books are plain globals touched with the interpreter lock
// held, so free-threaded builds are refused.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <memory_resource>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/frames_observer.hpp"
#include "core/oxa_data.hpp"
#include "core/oxa_f.hpp"

#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1
#error "duziv's live views reach into pybind11 3.1's instance layout and registry; check src/bindings/live_views.* against this pybind11 before building with it"
#endif
#ifdef Py_GIL_DISABLED
#error "duziv's live views keep their books under the interpreter lock; a free-threaded Python build is not supported"
#endif

namespace duziv::detail {

// Holds off the cyclic garbage collector for its lifetime; nests, and leaves
// the collector off when the program had switched it off itself.
class CollectorPause {
public:
    CollectorPause();
    ~CollectorPause();
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool resume_;
};

// The frames of one OxaData: everything a view can point into dies with them.
using Model = std::vector<OxaFrame>;

template <class T>
T& placeholder() {
    static T instance{};
    return instance;
}

[[noreturn]] void raiseStale();

template <class T>
inline void requireLive(const T& record) {
    if (&record == &placeholder<T>()) raiseStale();
}

// The model a live view points into; ReferenceError for anything else.
const Model& modelOfView(pybind11::handle view);

// Records the views in a list just built from `model` (those seen before are
// already recorded).
void recordViews(pybind11::handle list, const Model& model, void* placeholder);

// Retires the live views into the frames core is about to rebuild or clear.
FramesObserver& liveViews();

// The holder of a Python OxaF: its frames are cleared with its views retired.
struct ReleaseOxaF {
    void operator()(OxaF* oxa) const noexcept;
};
using OxaFHolder = std::unique_ptr<OxaF, ReleaseOxaF>;

// The view a setter was called on, whose element is looked up only when the
// setter has converted its value (see the top of this file).
template <class T>
struct ViewSelf {
    pybind11::handle view;

    // ReferenceError once the view is retired.
    T& element() const {
        pybind11::detail::make_caster<T> caster;
        if (!caster.load(view, false)) throw pybind11::reference_cast_error();
        T& record = pybind11::detail::cast_op<T&>(caster);
        requireLive(record);
        return record;
    }
};

// Called once the view classes are registered.
void installLiveViews();

template <class T, class A>
const Model& modelOf(const std::vector<T, A>& src, pybind11::handle parent) {
    if constexpr (std::is_same_v<T, OxaFrame>) {
        (void)parent;
        return src;
    } else {
        return modelOfView(parent);
    }
}

// Lists of frames, rows and runs: pybind11's own list, built with the
// collector held off, whose views are then recorded under their model.
template <class Vector, class T = typename Vector::value_type>
struct ViewListCaster : pybind11::detail::list_caster<Vector, T> {
    using Base = pybind11::detail::list_caster<Vector, T>;

    template <class V>
    static pybind11::handle cast(V&& src, pybind11::return_value_policy policy, pybind11::handle parent) {
        namespace py = pybind11;
        CollectorPause pause;
        const bool views = policy == py::return_value_policy::reference_internal ||
                           policy == py::return_value_policy::reference;
        if (!views) return Base::cast(std::forward<V>(src), policy, parent);
        const Model& model = modelOf(src, parent);
        auto list = py::reinterpret_steal<py::object>(Base::cast(std::forward<V>(src), policy, parent));
        if (list) recordViews(list, model, &placeholder<T>());
        return list.release();
    }
};

// Lists of copies (a run's palette indices) need only the pause: the list is
// allocated before the elements are read.
template <class Vector, class T = typename Vector::value_type>
struct PausedListCaster : pybind11::detail::list_caster<Vector, T> {
    using Base = pybind11::detail::list_caster<Vector, T>;

    template <class V>
    static pybind11::handle cast(V&& src, pybind11::return_value_policy policy, pybind11::handle parent) {
        CollectorPause pause;
        return Base::cast(std::forward<V>(src), policy, parent);
    }
};

// Accessors of frames, rows and runs refuse a retired view.
template <class T, class D>
struct LiveViewProperty {
    template <class PM>
    static pybind11::cpp_function readonly(PM pm, const pybind11::handle& hdl) {
        return pybind11::cpp_function(
            [pm](const T& c) -> const D& {
                requireLive(c);
                return c.*pm;
            },
            pybind11::is_method(hdl));
    }

    template <class PM>
    static pybind11::cpp_function read(PM pm, const pybind11::handle& hdl) {
        return readonly(pm, hdl);
    }

    template <class PM>
    static pybind11::cpp_function write(PM pm, const pybind11::handle& hdl) {
        return pybind11::cpp_function(
            [pm](ViewSelf<T> self, const D& value) { self.element().*pm = value; },
            pybind11::is_method(hdl));
    }
};

}  // namespace duziv::detail

// Every file that converts one of these vectors must see these casters (or
// the program would hold two different ones): include this header.
namespace pybind11::detail {
// Loads like the view itself and shows as its class in signatures, but keeps
// only the Python object.
template <class T>
struct type_caster<duziv::detail::ViewSelf<T>> {
    PYBIND11_TYPE_CASTER(duziv::detail::ViewSelf<T>, const_name<T>());

    bool load(handle src, bool convert) {
        make_caster<T> probe;
        if (!probe.load(src, convert)) return false;
        value.view = src;
        return true;
    }
};

// The model's own lists, and the same lists on the heap.
template <>
struct type_caster<std::vector<OxaFrame>> : duziv::detail::ViewListCaster<std::vector<OxaFrame>> {};
template <>
struct type_caster<std::pmr::vector<OxaPixelSet>> : duziv::detail::ViewListCaster<std::pmr::vector<OxaPixelSet>> {};
template <>
struct type_caster<std::pmr::vector<OxaPixelBlock>> : duziv::detail::ViewListCaster<std::pmr::vector<OxaPixelBlock>> {
};
template <>
struct type_caster<std::pmr::vector<std::uint8_t>> : duziv::detail::PausedListCaster<std::pmr::vector<std::uint8_t>> {};
template <>
struct type_caster<std::vector<OxaPixelSet>> : duziv::detail::ViewListCaster<std::vector<OxaPixelSet>> {};
template <>
struct type_caster<std::vector<OxaPixelBlock>> : duziv::detail::ViewListCaster<std::vector<OxaPixelBlock>> {};
template <>
struct type_caster<std::vector<std::uint8_t>> : duziv::detail::PausedListCaster<std::vector<std::uint8_t>> {};
}  // namespace pybind11::detail

namespace pybind11 {
template <class D>
struct property_cpp_function<OxaFrame, D, void> : duziv::detail::LiveViewProperty<OxaFrame, D> {};
template <class D>
struct property_cpp_function<OxaPixelSet, D, void> : duziv::detail::LiveViewProperty<OxaPixelSet, D> {};
template <class D>
struct property_cpp_function<OxaPixelBlock, D, void> : duziv::detail::LiveViewProperty<OxaPixelBlock, D> {};
}  // namespace pybind11
