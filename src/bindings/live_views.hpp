#pragma once
// Live views of frames, rows and runs.
//
// Python sees a frame, row or run as a view into the vector that holds it,
// and a reload rebuilds those vectors while releasing the OxaF empties them. A
// view must never read storage that no longer holds its element, and pybind11
// knows nothing about such lifetimes, so this file keeps its own books:
//
// - Every view is made here, by the casters of the model's lists
//   (ViewListCaster), and nowhere else. Each OxaF indexes the live views into
//   its frames by element (OxaFViews), so that a list taken again hands out
//   the same element's live view, one Python object per element. The view
//   itself holds its parent (the OxaData, frame or row it came from) alive and
//   names its OxaF. A view's death drops it from the index (the view types'
//   tp_dealloc is wrapped for that), so an index holds exactly its OxaF's live
//   views.
// - Views stay out of pybind11's own registry of instances by address, and
//   are made and freed here: that registry, and the type lookups that go with
//   each instance pybind11 makes, cost several times what a view needs, and a
//   walk over an animation makes views by the hundred thousand.
// - Before an OxaF's frames are rebuilt or cleared, its live views, and only
//   those, are retired (core tells the observer that every call takes, the
//   OxaF's OxaFViews): each is re-pointed at a static placeholder of its type,
//   which every accessor refuses with ReferenceError, and the index is
//   emptied, so the element that lands at its old address gets a new view.
// - Each OxaF keeps up to kCachedViews of the views it made alive, so that
//   taking a list again (`d.frames[i]` in a loop) finds the views instead of
//   making them anew. Retirement empties the cache, and the OxaF's death too.
//   The references are dropped once the call that retired them is over: a
//   view's death can run Python code (a weak reference's callback), which has
//   no place in the middle of a load.
// - A setter converts its value first and only then finds its element: the
//   value's __index__, or the collector running while it converts, may
//   reload or release the animation. A getter converts nothing but its view.
// - Building a list allocates Python objects, so the cyclic collector could
//   run in the middle of it, destroy an unreachable OxaF and empty the very
//   frames being walked. The collector is held off while a list is built.
//
// pybind11 internals used, all of them from pybind11 3.1 (checked below):
// `detail::instance` and its simple layout, which a view fills itself as
// pybind11 would for an instance that refers to an element it does not own
// and that is not registered: `simple_value_holder[0]` is the element (the
// getters read it directly), and the holder slots after it, which such an
// instance never constructs, hold the view's parent and its OxaF; and
// `property_cpp_function`, whose accessors check the placeholder. A view
// needs no more of pybind11's teardown than freeing its object, which this
// file does itself. The books are touched with the interpreter lock held, so
// free-threaded builds are refused.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <memory_resource>
#include <string>
#include <typeinfo>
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

// The live views of one OxaF by the element each points into: an open
// addressing table, since a walk looks up every element it lists and most
// lookups of a first walk miss.
class ViewIndex {
public:
    struct Entry {
        const void* element = nullptr;  // null: a free slot
        PyObject* view = nullptr;       // borrowed: the view's death erases it
    };

    PyObject* find(const void* element) const noexcept;
    // Room for one more entry, so that insert() cannot fail; may throw.
    void reserveOne();
    void insert(const Entry& entry) noexcept;
    void erase(const void* element) noexcept;
    // Hands every entry to f, then empties the index.
    template <class F>
    void drain(F&& f) noexcept {
        for (Entry& e : slots_) {
            if (e.element) f(e);
        }
        clear();
    }

private:
    std::size_t home(const void* element) const noexcept;
    void clear() noexcept;
    void resize(std::size_t slots);

    std::vector<Entry> slots_;
    std::size_t count_ = 0;
    std::size_t peak_ = 0;  // since the last clear
    unsigned shift_ = 64;  // 64 - log2(slots)
};

// The live views into one OxaF's frames, and the views it keeps alive. It is
// the observer the OxaF's calls take.
class OxaFViews final : public FramesObserver {
public:
    explicit OxaFViews(const Model& model);
    ~OxaFViews();
    OxaFViews(const OxaFViews&) = delete;
    OxaFViews& operator=(const OxaFViews&) = delete;

    // Retires every live view and empties the cache.
    void framesResizing(const OxaData& data) noexcept override;

    // Once a call that took this observer is over: retires the views a signal
    // handler made while the frames were refilled (they may point at records
    // the load replaced after), and drops the references the retirement
    // emptied out of the cache.
    void settle();

    // A new reference to the live view of `element` of this OxaF's frames,
    // made if there is none, whose parent is `parent` (the OxaData or view
    // whose list holds the element); null with a Python error set on failure.
    PyObject* viewOf(void* element, PyTypeObject* type, pybind11::handle parent);

    // The views of the OxaF whose frames these are: null for frames that no
    // OxaF of Python's holds (an empty list then, whose views need no books).
    static OxaFViews* ofModel(const Model& model);
    // The views of the OxaF a live view belongs to; ReferenceError for a
    // retired one.
    static OxaFViews& ofView(pybind11::handle view);

    // A view of this OxaF dies.
    void forget(const void* element) noexcept { index_.erase(element); }

private:
    void retireAll() noexcept;

    const Model& model_;
    ViewIndex index_;
    std::vector<PyObject*> cache_;    // strong references
    std::vector<PyObject*> pending_;  // to drop once the call is over
    bool resized_ = false;
};

// Views kept alive per OxaF, at most: every frame of a long animation, and
// rows and runs up to the rest.
constexpr std::size_t kCachedViews = 16384;

// An OxaF as Python holds it: its frames are released through its views.
class BoundOxaF final : public OxaF {
public:
    BoundOxaF();
    ~BoundOxaF() override;

    OxaFViews views;
};

// After a call that took `views` as its observer, however it ends.
class SettleViews {
public:
    explicit SettleViews(OxaFViews& views) : views_(views) {}
    ~SettleViews() { views_.settle(); }
    SettleViews(const SettleViews&) = delete;
    SettleViews& operator=(const SettleViews&) = delete;

private:
    OxaFViews& views_;
};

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
OxaFViews* viewsOf(const std::vector<T, A>& src, pybind11::handle parent) {
    if constexpr (std::is_same_v<T, OxaFrame>) {
        (void)parent;
        return OxaFViews::ofModel(src);
    } else {
        return &OxaFViews::ofView(parent);
    }
}

template <class T>
PyTypeObject* viewType() {
    static PyTypeObject* const type = pybind11::detail::get_type_info(typeid(T), /*throw_if_missing=*/true)->type;
    return type;
}

// Lists of frames, rows and runs: each element's live view, made if there is
// none, with the collector held off.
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
        OxaFViews* owner = viewsOf(src, parent);
        if (!owner && !src.empty()) raiseStale();
        PyTypeObject* const type = viewType<T>();
        auto list = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(src.size())));
        if (!list) throw py::error_already_set();
        Py_ssize_t i = 0;
        for (auto& element : src) {
            PyObject* view = owner->viewOf(const_cast<void*>(static_cast<const void*>(&element)), type, parent);
            if (!view) throw py::error_already_set();
            PyList_SET_ITEM(list.ptr(), i++, view);
        }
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
//
// A walk over an animation reads fields by the hundred thousand, and
// pybind11's dispatcher (arguments loaded through the overload walk, then the
// result cast) costs several times the read itself. So a getter is a plain
// one-argument builtin that reads an exact view of its class directly; any
// other argument (a subclass, an instance never initialised, another type)
// goes to pybind11's own function, whose signature text the builtin shows.
template <class T, class PM>
struct FastGetter {
    PM pm;
    pybind11::object slow;
    std::string name;
    std::string doc;
    PyMethodDef def{};
};

template <class T, class D, class PM>
PyObject* fastGet(PyObject* capsule, PyObject* view) {
    namespace py = pybind11;
    const auto* g = static_cast<const FastGetter<T, PM>*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!g) return nullptr;
    try {
        PyTypeObject* const type = viewType<T>();
        auto* inst = reinterpret_cast<py::detail::instance*>(view);
        if (Py_TYPE(view) != type || !inst->simple_layout || !inst->simple_value_holder[0]) {
            return PyObject_CallOneArg(g->slow.ptr(), view);
        }
        const T& record = *static_cast<const T*>(inst->simple_value_holder[0]);
        requireLive(record);
        return py::detail::make_caster<D>::cast(record.*(g->pm), py::return_value_policy::reference_internal, view)
            .ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

template <class T, class D>
struct LiveViewProperty {
    template <class PM>
    static pybind11::cpp_function readonly(PM pm, const pybind11::handle& hdl) {
        namespace py = pybind11;
        py::cpp_function slow(
            [pm](const T& c) -> const D& {
                requireLive(c);
                return c.*pm;
            },
            py::is_method(hdl), py::return_value_policy::reference_internal);
        auto owned = std::make_unique<FastGetter<T, PM>>();
        FastGetter<T, PM>& g = *owned;
        g.pm = pm;
        g.slow = slow;
        g.name = py::str(slow.attr("__name__"));
        g.doc = py::str(slow.attr("__doc__"));
        g.def = {g.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastGet<T, D, PM>)),
                 METH_O, g.doc.c_str()};
        py::capsule capsule(owned.get(), [](void* p) { delete static_cast<FastGetter<T, PM>*>(p); });
        owned.release();
        py::object module = slow.attr("__module__");
        PyObject* fn = PyCFunction_NewEx(&g.def, capsule.ptr(), module.ptr());
        if (!fn) throw py::error_already_set();
        py::cpp_function getter;
        static_cast<py::object&>(getter) = py::reinterpret_steal<py::object>(fn);
        return getter;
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
