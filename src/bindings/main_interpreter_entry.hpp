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
// interpreter's import reads what it freed. So every version refuses here,
// with the message the interpreter itself gives, before anything is touched.
#pragma once

#include <Python.h>

#define DUZIV_MAIN_INTERPRETER_ENTRY(NAME, INNER)                                                   \
    extern "C" PyObject* INNER();                                                                    \
    PyMODINIT_FUNC PyInit_##NAME() {                                                                 \
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {                                 \
            PyErr_SetString(PyExc_ImportError, "module " #NAME " does not support loading in subinterpreters"); \
            return nullptr;                                                                          \
        }                                                                                            \
        return INNER();                                                                              \
    }
