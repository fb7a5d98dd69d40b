// The entry point of each of the project's extension modules: it refuses
// every interpreter but the main one, then hands over to pybind11's entry
// (renamed to INNER where the module is defined).
//
// The modules keep state for the process, not for an interpreter: pybind11's
// type records, the shared caches and the live views' books outlive a
// sub-interpreter that made them. Before 3.12 pybind11's entry, run in a
// sub-interpreter, takes the interpreter lock through this thread's state in
// the main interpreter and waits for good on a lock its own thread holds.
// From 3.12 the module definition declares sub-interpreters unsupported, but
// the interpreter enforces that for isolated interpreters only: a legacy one
// (Py_NewInterpreter) takes the module, and once it is gone the main
// interpreter's import reads what it freed. From 3.13 the init function may
// run once, in the main interpreter, for every interpreter after: so the
// refusal is made again where each interpreter creates its module object,
// in front of pybind11's create slot, before anything of pybind11 is touched.
#pragma once

#include <Python.h>

namespace duziv::detail {

// True, with the interpreter's own ImportError set, outside the main interpreter.
inline bool refusedOutsideMainInterpreter(const char* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", module);
    return true;
}

using CreateSlot = PyObject* (*)(PyObject*, PyModuleDef*);

// Puts `guard` in front of the definition's create slot, keeping the slot it
// replaces in `inner` (once: the definition is static and may come back).
inline void guardCreateSlot(PyObject* made, CreateSlot guard, CreateSlot& inner) {
    if (made == nullptr || !PyObject_TypeCheck(made, &PyModuleDef_Type)) return;
    auto* def = reinterpret_cast<PyModuleDef*>(made);
    for (PyModuleDef_Slot* slot = def->m_slots; slot != nullptr && slot->slot != 0; ++slot) {
        if (slot->slot == Py_mod_create && slot->value != reinterpret_cast<void*>(guard)) {
            inner = reinterpret_cast<CreateSlot>(slot->value);
            slot->value = reinterpret_cast<void*>(guard);
        }
    }
}

}  // namespace duziv::detail

#define DUZIV_MAIN_INTERPRETER_ENTRY(NAME, INNER)                                                  \
    extern "C" PyObject* INNER();                                                                   \
    static duziv::detail::CreateSlot duzivCreate_##NAME = nullptr;                                  \
    static PyObject* duzivGuardedCreate_##NAME(PyObject* importing, PyModuleDef* def) {             \
        if (duziv::detail::refusedOutsideMainInterpreter(#NAME)) return nullptr;                    \
        return duzivCreate_##NAME(importing, def);                                                  \
    }                                                                                               \
    PyMODINIT_FUNC PyInit_##NAME() {                                                                \
        if (duziv::detail::refusedOutsideMainInterpreter(#NAME)) return nullptr;                    \
        PyObject* made = INNER();                                                                   \
        duziv::detail::guardCreateSlot(made, &duzivGuardedCreate_##NAME, duzivCreate_##NAME);       \
        return made;                                                                                \
    }
