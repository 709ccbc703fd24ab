// Shapes, slices and small tuples of the arrays that the factorisations and the
// operators built on them read and make.
#pragma once
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace zorvat {

/// The extents of a shape, each checked to be a whole number.
inline std::vector<int64_t> extents(py::handle shape) {
    std::vector<int64_t> out;
    for (py::handle d : shape) out.push_back(int_arg<int64_t>(d, "an extent of an array's shape"));
    return out;
}

/// The extents of an array's shape.
inline std::vector<int64_t> shape_of(py::handle array) { return extents(array.attr("shape")); }

/// The shape of a layer's weights, None when they are None; AttributeError for a layer
/// without weights. Reading `weights` copies them out of the framework, so the layer's
/// `weights_shape` is read where it has one.
inline py::object layer_weights_shape(py::handle layer) {
    if (PyObject *shape = PyObject_GetAttr(layer.ptr(), PYX_ID(weights_shape).ptr())) {
        if (shape != Py_None) return py::reinterpret_steal<py::object>(shape);
        Py_DECREF(shape);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
    py::object weights = layer.attr(PYX_ID(weights));
    return weights.is_none() ? weights : py::object(weights.attr("shape"));
}

/// The product of the extents from position `from` on (1 when there are none).
inline int64_t product(const std::vector<int64_t> &v, size_t from) {
    int64_t p = 1;
    for (size_t i = from; i < v.size(); ++i) p *= v[i];
    return p;
}

inline py::object slice_to(int64_t stop) {
    return py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(stop).ptr(), nullptr));
}
inline py::object slice_from(int64_t start) {
    return py::reinterpret_steal<py::object>(PySlice_New(py::int_(start).ptr(), nullptr, nullptr));
}
inline py::object slice_all() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }

inline py::tuple int_tuple(const std::vector<int64_t> &v) {
    py::tuple t(v.size());
    for (size_t i = 0; i < v.size(); ++i) t[i] = py::int_(v[i]);
    return t;
}

template <class... T> py::list make_list(T &&...items) {
    py::list l;
    (l.append(std::forward<T>(items)), ...);
    return l;
}

} // namespace zorvat
