// The books of live views; see live_views.hpp for why they exist.
#include "bindings/live_views.hpp"

#include <typeinfo>
#include <unordered_map>

namespace py = pybind11;

namespace duziv::detail {

// One live view, kept in the view's own holder slot (a view owns nothing, so
// pybind11 never constructs a holder there). An OxaF's records form a doubly
// linked list, so a view's death and a retirement touch only that OxaF's views.
// A retired view keeps its record, with no owner, until it dies.
struct ViewRecord {
    PyObject* view = nullptr;
    PyObject* parent = nullptr;  // a strong reference
    OxaFViews* owner = nullptr;
    void* placeholder = nullptr;
    ViewRecord* prev = nullptr;
    ViewRecord* next = nullptr;
};

namespace {

py::detail::instance* instanceOf(PyObject* view) { return reinterpret_cast<py::detail::instance*>(view); }

void*& recordSlot(PyObject* view) { return instanceOf(view)->simple_value_holder[1]; }

// An instance that owns its element (a copy, never made by the casters here)
// holds its holder in that slot, and no record.
bool isView(PyObject* view) {
    const py::detail::instance* inst = instanceOf(view);
    return inst->simple_layout && !inst->owned && !inst->simple_holder_constructed;
}

ViewRecord* recordOf(PyObject* view) { return isView(view) ? static_cast<ViewRecord*>(recordSlot(view)) : nullptr; }

// Records are made and dropped by the thousand in a walk; freed ones are kept
// for the next. Never destroyed: views die during interpreter shutdown.
class RecordPool {
public:
    ViewRecord* take() {
        if (free_.empty()) return new ViewRecord();
        ViewRecord* r = free_.back();
        free_.pop_back();
        return r;
    }

    void give(ViewRecord* r) noexcept {
        *r = ViewRecord{};
        if (free_.size() < kKept) {
            try {
                free_.push_back(r);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
        delete r;
    }

private:
    static constexpr std::size_t kKept = 4096;
    std::vector<ViewRecord*> free_;
};

RecordPool& recordPool() {
    static RecordPool* pool = new RecordPool();
    return *pool;
}

// The views of each OxaF Python holds, by its frames. Never destroyed, as above.
std::unordered_map<const Model*, OxaFViews*>& owners() {
    static auto* map = new std::unordered_map<const Model*, OxaFViews*>();
    return *map;
}

// Wraps a view type's tp_dealloc so that a dying view drops its record, and
// then its parent, as pybind11 drops the objects a keep-alive holds.
template <class T>
struct ViewDealloc {
    static inline destructor next = nullptr;

    static void dealloc(PyObject* self) {
        PyObject* parent = nullptr;
        if (ViewRecord* r = recordOf(self)) {
            recordSlot(self) = nullptr;
            if (r->owner) r->owner->unlink(*r);
            parent = r->parent;
            recordPool().give(r);
        }
        next(self);
        Py_XDECREF(parent);
    }

    static void install() {
        PyTypeObject* type = py::detail::get_type_info(typeid(T), /*throw_if_missing=*/true)->type;
        if (type->tp_dealloc == &dealloc) return;
        next = type->tp_dealloc;
        type->tp_dealloc = &dealloc;
    }
};

void retire(PyObject* view, void* placeholder) {
    auto* inst = instanceOf(view);
    auto v_h = *py::detail::values_and_holders(inst).begin();
    if (v_h.instance_registered()) {
        py::detail::deregister_instance(inst, v_h.value_ptr(), v_h.type);
        v_h.set_instance_registered(false);
    }
    v_h.value_ptr() = placeholder;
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
    ViewRecord* r = recordOf(view.ptr());
    if (!r || !r->owner) raiseStale();
    return *r->owner;
}

void OxaFViews::recordViews(py::handle list, py::handle parent, void* placeholder) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* view = PyList_GET_ITEM(list.ptr(), i);
        if (!isView(view)) pybind11::pybind11_fail("duziv: a view that owns its element, or without a simple layout");
        if (recordOf(view)) continue;  // the same element's live view, handed out again
        ViewRecord* r = recordPool().take();
        r->view = view;
        r->parent = parent.inc_ref().ptr();
        r->owner = this;
        r->placeholder = placeholder;
        r->next = first_;
        if (first_) first_->prev = r;
        first_ = r;
        recordSlot(view) = r;
        if (cache_.size() < kCachedViews) {
            cache_.push_back(view);  // may throw before the reference is taken
            Py_INCREF(view);
        }
    }
}

void OxaFViews::unlink(ViewRecord& r) noexcept {
    if (r.next) r.next->prev = r.prev;
    if (r.prev) {
        r.prev->next = r.next;
    } else {
        first_ = r.next;
    }
    r.prev = r.next = nullptr;
    r.owner = nullptr;
}

void OxaFViews::framesResizing(const OxaData&) noexcept {
    // No test of Py_IsInitialized() here: it turns false before shutdown
    // clears the modules, and a view that a late __del__ still holds must be
    // retired then too. pybind11's registry outlives the interpreter, and an
    // OxaF is released only from a deallocation that holds the lock.
    retireAll();
    resized_ = true;
}

void OxaFViews::retireAll() noexcept {
    ViewRecord* r = first_;
    first_ = nullptr;
    while (r) {
        ViewRecord* next = r->next;
        retire(r->view, r->placeholder);
        r->prev = r->next = nullptr;
        r->owner = nullptr;
        r = next;
    }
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
        if (first_) retireAll();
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
