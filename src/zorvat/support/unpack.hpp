// `a, b = value` from C++, with the interpreter's own errors, for values that
// callers may hand in as any iterable (a rank pair, an operator's result pair).
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "zorvat/support/pyclass.hpp"

namespace zorvat {

inline std::pair<pybind11::object, pybind11::object> unpack_pair(pybind11::handle value) {
    namespace py = pybind11;
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyErr_Clear();
        pyx::raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                        py::type::of(value).attr("__name__").cast<std::string>() + " object");
    }
    Py_DECREF(it);
    py::tuple t(py::reinterpret_borrow<py::object>(value));
    if (t.size() > 2) pyx::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (t.size() < 2)
        pyx::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(t.size()) + ")");
    return {t[0], t[1]};
}

} // namespace zorvat
