// The books of live views; see live_views.hpp for why they exist.
#include "bindings/live_views.hpp"

#include <typeinfo>
#include <unordered_map>

namespace py = pybind11;

namespace duziv::detail {

namespace {

// One live view. The records of one model form a doubly linked list, so a
// view's death and a model's retirement touch only that model's views.
struct ViewRecord {
    PyObject* view = nullptr;
    const Model* model = nullptr;
    void* placeholder = nullptr;
    ViewRecord* prev = nullptr;
    ViewRecord* next = nullptr;
};

struct Books {
    std::unordered_map<PyObject*, ViewRecord> records;         // every live view
    std::unordered_map<const Model*, ViewRecord*> first_view;  // per model with live views
};

// Never destroyed: views die while the interpreter shuts down, and static
// destructors keep no order with that.
Books& books() {
    static Books* instance = new Books();
    return *instance;
}

void unlink(Books& b, ViewRecord& r) {
    if (r.next) r.next->prev = r.prev;
    if (r.prev) {
        r.prev->next = r.next;
        return;
    }
    auto first = b.first_view.find(r.model);
    if (r.next) {
        first->second = r.next;
    } else {
        b.first_view.erase(first);
    }
}

void forgetView(PyObject* view) {
    Books& b = books();
    auto it = b.records.find(view);
    if (it == b.records.end()) return;
    unlink(b, it->second);
    b.records.erase(it);
}

// Wraps a view type's tp_dealloc so that a dying view drops its record first.
template <class T>
struct ViewDealloc {
    static inline destructor next = nullptr;

    static void dealloc(PyObject* self) {
        forgetView(self);
        next(self);
    }

    static void install() {
        PyTypeObject* type = py::detail::get_type_info(typeid(T), /*throw_if_missing=*/true)->type;
        if (type->tp_dealloc == &dealloc) return;
        next = type->tp_dealloc;
        type->tp_dealloc = &dealloc;
    }
};

void retire(PyObject* view, void* placeholder) {
    auto* inst = reinterpret_cast<py::detail::instance*>(view);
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

const Model& modelOfView(py::handle view) {
    Books& b = books();
    auto it = b.records.find(view.ptr());
    if (it == b.records.end()) raiseStale();
    return *it->second.model;
}

void recordViews(py::handle list, const Model& model, void* placeholder) {
    Books& b = books();
    // The model's entry exists before any record does, so an allocation that
    // fails below leaves every recorded view reachable from its model.
    ViewRecord*& first = b.first_view.try_emplace(&model, nullptr).first->second;
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* view = PyList_GET_ITEM(list.ptr(), i);
        auto [it, fresh] = b.records.try_emplace(view);
        if (!fresh) continue;  // the same element's live view, handed out again
        ViewRecord& r = it->second;
        r.view = view;
        r.model = &model;
        r.placeholder = placeholder;
        r.next = first;
        if (first) first->prev = &r;
        first = &r;
    }
    if (!first) b.first_view.erase(&model);
}

namespace {

void retireViews(const OxaData& data) {
    // No test of Py_IsInitialized() here: it turns false before shutdown
    // clears the modules, and a view that a late __del__ still holds must be
    // retired then too. The books and pybind11's registry outlive the
    // interpreter, and ~OxaF runs only from a deallocation that holds the lock.
    Books& b = books();
    auto first = b.first_view.find(&data.frames);
    if (first == b.first_view.end()) return;
    ViewRecord* r = first->second;
    b.first_view.erase(first);
    while (r) {
        ViewRecord* next = r->next;
        retire(r->view, r->placeholder);
        b.records.erase(r->view);
        r = next;
    }
}

struct LiveViews final : FramesObserver {
    void framesResizing(const OxaData& data) noexcept override { retireViews(data); }
};

}  // namespace

FramesObserver& liveViews() {
    static LiveViews instance;
    return instance;
}

void ReleaseOxaF::operator()(OxaF* oxa) const noexcept {
    oxa->release(liveViews());
    delete oxa;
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
