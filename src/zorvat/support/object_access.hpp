// Object helpers that need nothing but pybind11: truth and the instance mapping.
#pragma once
#include <pybind11/pybind11.h>

namespace zorvat {
namespace py = pybind11;

/// The truth value of an object; an error raised by its __bool__ goes through.
inline bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

/// The instance mapping of an object, read directly, so that a property of the
/// same name as an entry is bypassed.
inline py::dict instance_dict(py::handle self) {
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

/// What a field that may hold its object weakly stands for: the referent of a
/// weak reference (None once it is gone), anything else as it is. A finished
/// training loop is held so by its extensions and publishers, which it holds in
/// turn: a cycle would keep its model alive until a full collection.
inline py::object weakly_held(py::handle entry) {
    if (!PyWeakref_CheckRefExact(entry.ptr())) return py::reinterpret_borrow<py::object>(entry);
    return py::reinterpret_borrow<py::object>(PyWeakref_GetObject(entry.ptr()));
}

} // namespace zorvat
