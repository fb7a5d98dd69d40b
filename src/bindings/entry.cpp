// The module's entry point on interpreters older than 3.12.
//
// From 3.12 on, the module definition declares sub-interpreters unsupported
// and the interpreter refuses such an import itself. Older interpreters have
// no such declaration, and pybind11's entry, run in a sub-interpreter, takes
// the interpreter lock through this thread's state in the main interpreter:
// it waits for good on a lock its own thread holds. So on those interpreters
// PyInit_duziv is this function, which refuses every interpreter but the main
// one with the message the newer interpreters give, before anything can take
// that lock, and otherwise hands over to pybind11's entry (renamed in
// module.cpp).
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000

extern "C" PyObject* duzivPybind11Entry();

PyMODINIT_FUNC PyInit_duziv() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module duziv does not support loading in subinterpreters");
        return nullptr;
    }
    return duzivPybind11Entry();
}

#endif
