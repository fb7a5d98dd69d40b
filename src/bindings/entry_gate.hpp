#pragma once
// The entry points of the module and of the door on interpreters older than
// 3.12, made by one macro.
//
// From 3.12 on, a module definition declares sub-interpreters unsupported and
// the interpreter refuses such an import itself. Older interpreters have no
// such declaration, and pybind11's entry, run in a sub-interpreter, takes the
// interpreter lock through this thread's state in the main interpreter: it
// waits for good on a lock its own thread holds. So on those interpreters
// PyInit_<module> is made here: it refuses every interpreter but the main one
// with the message the newer interpreters give, before anything can take that
// lock, and otherwise hands over to pybind11's entry, renamed where the module
// is defined:
//
//   #if DUZIV_ENTRY_GUARDED
//   #define PyInit_duziv duzivPybind11Entry
//   #endif
//   PYBIND11_MODULE(duziv, m) { ... }
//
// and, in a file of its own (the rename must not reach it):
//
//   DUZIV_GUARDED_ENTRY(duziv, duzivPybind11Entry)
#include <Python.h>

#define DUZIV_ENTRY_GUARDED (PY_VERSION_HEX < 0x030C0000)

#if DUZIV_ENTRY_GUARDED

namespace duziv::detail {

inline PyObject* enterMainInterpreterOnly(const char* module, PyObject* (*pybind11_entry)()) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", module);
        return nullptr;
    }
    return pybind11_entry();
}

}  // namespace duziv::detail

#define DUZIV_GUARDED_ENTRY(module, pybind11_entry)                                     \
    extern "C" PyObject* pybind11_entry();                                             \
    PyMODINIT_FUNC PyInit_##module() {                                                 \
        return duziv::detail::enterMainInterpreterOnly(#module, pybind11_entry);       \
    }

#else

#define DUZIV_GUARDED_ENTRY(module, pybind11_entry)

#endif
