// `a, b = value` and `a, b, c = value` from C++, with the interpreter's own
// errors, for values that callers may hand in as any iterable (a rank pair, an
// operator's result pair, a plan's prepared triple).
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "zorvat/support/pyclass.hpp"

namespace zorvat {

/// The N items of `value`, iterated once (a generator is unpacked as Python
/// unpacks it); TypeError for a non-iterable, ValueError for another count.
template <std::size_t N> std::array<pybind11::object, N> unpack(pybind11::handle value) {
    namespace py = pybind11;
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        pyx::raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                        py::type::of(value).attr("__name__").cast<std::string>() + " object");
    }
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(it));
    Py_DECREF(it);
    if (!items) throw py::error_already_set();
    if (items.size() > N) pyx::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(N) + ")");
    if (items.size() < N)
        pyx::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(N) + ", got " +
                                         std::to_string(items.size()) + ")");
    std::array<py::object, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = items[i];
    return out;
}

inline std::pair<pybind11::object, pybind11::object> unpack_pair(pybind11::handle value) {
    auto [first, second] = unpack<2>(value);
    return {std::move(first), std::move(second)};
}

inline std::array<pybind11::object, 3> unpack_three(pybind11::handle value) { return unpack<3>(value); }

} // namespace zorvat
