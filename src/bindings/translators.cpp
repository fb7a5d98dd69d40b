#include "bindings/translators.hpp"

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <filesystem>

#include "system/file_error.hpp"

namespace py = pybind11;

namespace duziv::detail {

namespace {

// Native messages can carry a path in any bytes; the undecodable ones are
// shown escaped rather than turning the error into a UnicodeDecodeError.
PyObject* decodeMessage(const char* text) {
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace");
}

// OSError(errno, message, filename), as Python's own file calls raise it: the
// constructor picks the subclass the number stands for. The filename decodes
// as os.fsdecode would, so os.fsencode gives back the bytes that were passed.
void raiseWriteError(const FileWriteError& e) {
    PyObject* filename = PyUnicode_DecodeFSDefaultAndSize(e.path().data(), static_cast<Py_ssize_t>(e.path().size()));
    PyObject* message = filename ? decodeMessage(e.what()) : nullptr;
    PyObject* error = message ? PyObject_CallFunction(PyExc_OSError, "iOO", e.errorNumber(), message, filename)
                              : nullptr;
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_XDECREF(error);
    Py_XDECREF(message);
    Py_XDECREF(filename);
}

void raiseFileSystemError(const std::filesystem::filesystem_error& e) {
    PyObject* message = decodeMessage(e.what());
    if (!message) return;
    PyErr_SetObject(PyExc_RuntimeError, message);
    Py_DECREF(message);
}

}  // namespace

void registerExceptionTranslators() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const FileWriteError& e) {
            raiseWriteError(e);
        } catch (const std::filesystem::filesystem_error& e) {
            raiseFileSystemError(e);
        }
    });
}

}  // namespace duziv::detail
