// A Python `with` statement written in C++.
#pragma once

#include "zorvat/support/module.hpp"
#include "zorvat/support/object_access.hpp"

#include <utility>

namespace zorvat {

namespace detail {
/// The special method `name` of a context manager's class, found as a `with` statement finds it.
inline py::object context_method(py::handle manager, const char *name, const char *what) {
    PyObject *found = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())), name);
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error("'" + type_name(manager) + "' object does not support the context manager protocol (" +
                         what + " must be a context manager)");
}
} // namespace detail

/// `with manager as entered: return body(entered)`. An error of the block goes
/// to __exit__ and passes on unless __exit__ suppresses it; then `suppressed`
/// is what the block gives. A C++ error that is no Python error (memory ran
/// out) still leaves the block through __exit__, as a completed one.
/// `what` names the manager in the TypeError for an object that is none.
template <class Body>
py::object with_block(py::object manager, const char *what, py::object suppressed, Body &&body) {
    py::object enter = detail::context_method(manager, "__enter__", what);
    py::object exit = detail::context_method(manager, "__exit__", what);
    py::object entered = enter(manager);
    py::object result;
    try {
        result = std::forward<Body>(body)(entered);
    } catch (py::error_already_set &e) {
        py::object trace = e.trace() ? py::object(e.trace()) : py::none();
        if (truthy(exit(manager, e.type(), e.value(), trace))) return suppressed;
        throw;
    } catch (...) {
        exit(manager, py::none(), py::none(), py::none());
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

} // namespace zorvat
