// The door's entry point on interpreters older than 3.12: the same refusal of
// sub-interpreters as the module's own (entry.cpp says why).
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000

extern "C" PyObject* duzivToolsPybind11Entry();

PyMODINIT_FUNC PyInit__duziv_tools() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module _duziv_tools does not support loading in subinterpreters");
        return nullptr;
    }
    return duzivToolsPybind11Entry();
}

#endif
