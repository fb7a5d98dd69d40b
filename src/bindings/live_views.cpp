// The books of live views; see live_views.hpp for why they exist.
#include "bindings/live_views.hpp"

#include <algorithm>
#include <cstdint>
#include <typeinfo>
#include <unordered_map>

namespace py = pybind11;

namespace duziv::detail {

namespace {

py::detail::instance* instanceOf(PyObject* view) { return reinterpret_cast<py::detail::instance*>(view); }

// A view's own slots, after its element: its parent (a strong reference) and
// its OxaF (null once retired). Only views made here have a parent.
static_assert(py::detail::instance_simple_holder_in_ptrs() >= 2, "a view keeps two pointers in its holder slots");

PyObject*& parentSlot(PyObject* view) {
    return reinterpret_cast<PyObject*&>(instanceOf(view)->simple_value_holder[1]);
}

OxaFViews*& ownerSlot(PyObject* view) {
    return reinterpret_cast<OxaFViews*&>(instanceOf(view)->simple_value_holder[2]);
}

// Made by ViewListCaster: an instance that owns its element holds its holder
// in those slots, and pybind11 zeroes them in every other instance it makes.
bool isView(PyObject* view) {
    const py::detail::instance* inst = instanceOf(view);
    return inst->simple_layout && !inst->owned && !inst->simple_holder_constructed && parentSlot(view) != nullptr;
}

// The views of each OxaF Python holds, by its frames. Never destroyed: views
// die during interpreter shutdown.
std::unordered_map<const Model*, OxaFViews*>& owners() {
    static auto* map = new std::unordered_map<const Model*, OxaFViews*>();
    return *map;
}

// A view's teardown. pybind11's own would look its type up, find nothing to
// deregister, destroy or unpatient, and free the object: the same, without
// the lookups. Types whose instances carry a dictionary go through pybind11.
template <class T>
struct ViewDealloc {
    static inline destructor next = nullptr;
    static inline bool lean = false;

    static void dealloc(PyObject* self) {
        if (!isView(self)) {
            next(self);
            return;
        }
        PyObject* parent = parentSlot(self);
        if (OxaFViews* owner = ownerSlot(self)) owner->forget(instanceOf(self)->simple_value_holder[0]);
        parentSlot(self) = nullptr;
        ownerSlot(self) = nullptr;
        if (lean) {
            PyTypeObject* type = Py_TYPE(self);
            if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
            if (instanceOf(self)->weakrefs) PyObject_ClearWeakRefs(self);
            type->tp_free(self);
            Py_DECREF(type);
        } else {
            next(self);
        }
        Py_DECREF(parent);
    }

    static void install() {
        PyTypeObject* type = viewType<T>();
        if (type->tp_dealloc == &dealloc) return;
        const auto& bases = py::detail::all_type_info(type);
        if (bases.size() != 1 || bases.front()->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs()) {
            py::pybind11_fail("duziv: a view type without pybind11's simple instance layout");
        }
        next = type->tp_dealloc;
        lean = type->tp_dictoffset == 0
#ifdef Py_TPFLAGS_MANAGED_DICT
               && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)
#endif
            ;
        type->tp_dealloc = &dealloc;
    }
};

void* placeholderOf(PyTypeObject* type) noexcept {
    if (type == viewType<OxaPixelBlock>()) return &placeholder<OxaPixelBlock>();
    if (type == viewType<OxaPixelSet>()) return &placeholder<OxaPixelSet>();
    return &placeholder<OxaFrame>();
}

void retire(const ViewIndex::Entry& e) noexcept {
    instanceOf(e.view)->simple_value_holder[0] = placeholderOf(Py_TYPE(e.view));
    ownerSlot(e.view) = nullptr;
}

#if PY_VERSION_HEX < 0x030A0000
// Python 3.9 has no C call to switch the collector; the gc module's own
// functions, looked up at import, do the same.
PyObject* g_gc_isenabled = nullptr;
PyObject* g_gc_disable = nullptr;
PyObject* g_gc_enable = nullptr;

bool callGc(PyObject* function, PyObject** result) {
    PyObject* r = PyObject_CallObject(function, nullptr);
    if (!r) return false;
    if (result) {
        *result = r;
    } else {
        Py_DECREF(r);
    }
    return true;
}
#endif

}  // namespace

#if PY_VERSION_HEX >= 0x030A0000
CollectorPause::CollectorPause() : resume_(PyGC_Disable() != 0) {}

CollectorPause::~CollectorPause() {
    if (resume_) PyGC_Enable();
}
#else
CollectorPause::CollectorPause() : resume_(false) {
    PyObject* enabled = nullptr;
    if (!callGc(g_gc_isenabled, &enabled)) throw py::error_already_set();
    resume_ = enabled == Py_True;
    Py_DECREF(enabled);
    if (resume_ && !callGc(g_gc_disable, nullptr)) throw py::error_already_set();
}

CollectorPause::~CollectorPause() {
    if (!resume_) return;
    // A list that failed halfway leaves its error set; it must survive the call.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!callGc(g_gc_enable, nullptr)) PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}
#endif

[[noreturn]] void raiseStale() {
    PyErr_SetString(PyExc_ReferenceError,
                    "this view belongs to an animation that was reloaded or released; "
                    "take it again from OxaData.frames");
    throw py::error_already_set();
}

std::size_t ViewIndex::home(const void* element) const noexcept {
    // Fibonacci hashing: the top bits of the product. Elements are packed
    // side by side, and any mapping that kept them in order would fill the
    // table in long runs that every miss has to walk to the end.
    const auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(element));
    return static_cast<std::size_t>((x * 0x9E3779B97F4A7C15ull) >> shift_);
}

PyObject* ViewIndex::find(const void* element) const noexcept {
    if (count_ == 0) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(element);; i = (i + 1) & mask) {
        const Entry& e = slots_[i];
        if (e.element == element) return e.view;
        if (!e.element) return nullptr;
    }
}

void ViewIndex::reserveOne() {
    // At most half full, so that probes stay short.
    if ((count_ + 1) * 2 > slots_.size()) resize(std::max<std::size_t>(64, slots_.size() * 2));
}

void ViewIndex::resize(std::size_t slots) {
    std::vector<Entry> old(slots);
    old.swap(slots_);
    shift_ = 64;
    for (std::size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
    const std::size_t mask = slots_.size() - 1;
    for (const Entry& e : old) {
        if (!e.element) continue;
        std::size_t i = home(e.element);
        while (slots_[i].element) i = (i + 1) & mask;
        slots_[i] = e;
    }
}

void ViewIndex::insert(const Entry& entry) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(entry.element);
    while (slots_[i].element) i = (i + 1) & mask;
    slots_[i] = entry;
    peak_ = std::max(peak_, ++count_);
}

void ViewIndex::erase(const void* element) noexcept {
    if (count_ == 0) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(element);
    while (slots_[i].element != element) {
        if (!slots_[i].element) return;
        i = (i + 1) & mask;
    }
    // Shifts back the entries after the hole that probing would no longer
    // reach, so that no slot needs a tombstone.
    for (std::size_t j = (i + 1) & mask; slots_[j].element; j = (j + 1) & mask) {
        const std::size_t h = home(slots_[j].element);
        if (((j - h) & mask) >= ((j - i) & mask)) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = Entry{};
    --count_;
}

void ViewIndex::clear() noexcept {
    // Sized for the most views the last generation held at once: a reload
    // and a walk, again and again, would otherwise grow the table anew (from
    // fresh pages) on every walk, while an OxaF that walked a long animation
    // once does not keep its large table after the next load.
    std::size_t wanted = 0;
    if (peak_ > 0) {
        wanted = 64;
        while (wanted < 2 * peak_) wanted *= 2;
    }
    if (wanted < slots_.size()) {
        std::vector<Entry>().swap(slots_);
        shift_ = 64;
        if (wanted > 0) {
            try {
                resize(wanted);
            } catch (const std::bad_alloc&) {
                // Left empty; it grows again as views are made.
            }
        }
    } else {
        std::fill(slots_.begin(), slots_.end(), Entry{});
    }
    count_ = 0;
    peak_ = 0;
}

OxaFViews::OxaFViews(const Model& model) : model_(model) { owners()[&model_] = this; }

OxaFViews::~OxaFViews() {
    retireAll();
    settle();
    owners().erase(&model_);
}

OxaFViews* OxaFViews::ofModel(const Model& model) {
    auto it = owners().find(&model);
    return it == owners().end() ? nullptr : it->second;
}

OxaFViews& OxaFViews::ofView(py::handle view) {
    if (!isView(view.ptr()) || !ownerSlot(view.ptr())) raiseStale();
    return *ownerSlot(view.ptr());
}

PyObject* OxaFViews::viewOf(void* element, PyTypeObject* type, py::handle parent) {
    if (PyObject* view = index_.find(element)) {
        Py_INCREF(view);
        return view;
    }
    try {
        index_.reserveOne();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    // What pybind11 makes of an element it is handed by reference: zeroed by
    // the allocator, so weakrefs and every flag not set here start clear.
    PyObject* view = type->tp_alloc(type, 0);
    if (!view) return nullptr;
    py::detail::instance* inst = instanceOf(view);
    inst->simple_layout = true;
    inst->owned = false;
    inst->simple_holder_constructed = false;
    inst->simple_instance_registered = false;
    inst->simple_value_holder[0] = element;
    parentSlot(view) = parent.inc_ref().ptr();
    ownerSlot(view) = this;
    index_.insert({element, view});
    if (cache_.size() < kCachedViews) {
        try {
            cache_.push_back(view);
            Py_INCREF(view);
        } catch (const std::bad_alloc&) {
            // Not kept; it is still a live view.
        }
    }
    return view;
}

void OxaFViews::framesResizing(const OxaData&) noexcept {
    // No test of Py_IsInitialized() here: it turns false before shutdown
    // clears the modules, and a view that a late __del__ still holds must be
    // retired then too. An OxaF is released only from a deallocation that
    // holds the lock.
    retireAll();
    resized_ = true;
}

void OxaFViews::retireAll() noexcept {
    index_.drain(retire);
    if (pending_.empty()) {
        pending_.swap(cache_);
    } else {
        try {
            pending_.insert(pending_.end(), cache_.begin(), cache_.end());
        } catch (const std::bad_alloc&) {
            // Without room to note them, the cached views live on; still retired.
        }
        cache_.clear();
    }
}

void OxaFViews::settle() {
    if (resized_) {
        resized_ = false;
        retireAll();
    }
    std::vector<PyObject*> drop;
    drop.swap(pending_);
    for (PyObject* view : drop) Py_DECREF(view);
}

BoundOxaF::BoundOxaF() : views(data()->frames) {}

BoundOxaF::~BoundOxaF() {
    release(views);
    views.settle();
}

void installLiveViews() {
#if PY_VERSION_HEX < 0x030A0000
    if (!g_gc_isenabled) {
        // Kept for the life of the process, like the module itself.
        py::module_ gc = py::module_::import("gc");
        g_gc_isenabled = py::object(gc.attr("isenabled")).release().ptr();
        g_gc_disable = py::object(gc.attr("disable")).release().ptr();
        g_gc_enable = py::object(gc.attr("enable")).release().ptr();
    }
#endif
    ViewDealloc<OxaFrame>::install();
    ViewDealloc<OxaPixelSet>::install();
    ViewDealloc<OxaPixelBlock>::install();
}

}  // namespace duziv::detail
