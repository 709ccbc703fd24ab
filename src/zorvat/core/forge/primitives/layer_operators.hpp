// What the layer transforms (_layer_transforms) and channel pruning (_channel_pruning) both read of a
// layer and both check of an operator: its kind, its weights' shape, the counts a width multiple
// leaves, and the line of a declined operator.
#pragma once
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/array_shapes.hpp"
#include "zorvat/support/module.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvat::layer_ops {

/// What both modules take from elsewhere at load: each loads them itself, in its own order.
struct LayerKinds {
    py::object logger, Linear, BaseConvolution, BaseTransposedConvolution, Integral, register_operator;
};

/// Round to nearest, halves to the even neighbour (the host's round()).
inline int64_t round_half_even(double x) { return static_cast<int64_t>(std::nearbyint(x)); }

/// v mod m, taken in [0, m).
inline int64_t modulo(int64_t v, int64_t m) {
    const int64_t r = v % m;
    return r < 0 ? r + m : r;
}

/// (c - n) mod m, taken in [0, m). Each count is reduced first: their difference
/// need not fit in 64 bits.
inline int64_t extra_from_multiple(int64_t width, int64_t n_to_prune, int64_t m) {
    if (m < 1) pyx::raise(PyExc_ValueError, "multiple_of must be an integer of at least 1, got " + std::to_string(m));
    return modulo(modulo(width, m) - modulo(n_to_prune, m), m);
}

/// Lower the count so that the remaining width is a multiple of m (never below 0).
inline int64_t fix_amount_to_prune(int64_t width, int64_t k0, int64_t m) {
    if (m < 2) return k0;
    const int64_t extra = extra_from_multiple(width, k0, m);
    const int64_t shortfall = (m - extra) % m;
    return k0 < shortfall ? 0 : k0 - shortfall;
}

inline void debug(const LayerKinds &d, const std::string &line) { d.logger.attr("debug")(line); }

/// An operator that leaves its layer alone keeps why in `declined`, for the console line of the rule; the
/// run log has the technical line. Returns None, the transform's "no new layers".
inline py::object decline(const LayerKinds &d, py::handle self, const std::string &log_line,
                          const std::string &reason) {
    debug(d, log_line);
    self.attr(PYX_ID(declined)) = py::str(reason);
    return py::none();
}

inline bool is_transposed(const LayerKinds &d, py::handle layer) {
    return is_instance(layer, d.BaseTransposedConvolution);
}
inline bool is_integral(const LayerKinds &d, py::handle value) { return is_instance(value, d.Integral); }

/// (input-size name, output-size name) of a layer.
inline py::tuple sin_sout(const LayerKinds &d, py::handle layer) {
    if (is_instance(layer, d.Linear)) return py::make_tuple("in_dimensions", "out_dimensions");
    return py::make_tuple("in_channels", "out_channels");
}

/// "Tucker ('tucker')": an operator (or its class) as messages name it.
inline std::string operator_label(py::handle op) {
    py::handle cls = PyType_Check(op.ptr()) ? op : py::handle(reinterpret_cast<PyObject *>(Py_TYPE(op.ptr())));
    std::string label = class_name(cls);
    py::object name = pyx::getattr_or(cls, PYX_ID(NAME), Py_None);
    if (PyUnicode_Check(name.ptr())) label += " ('" + text(name) + "')";
    return label;
}

inline bool is_convolution(const LayerKinds &d, py::handle layer) { return is_instance(layer, d.BaseConvolution); }
inline bool is_linear(const LayerKinds &d, py::handle layer) { return is_instance(layer, d.Linear); }

/// The shape of a layer's weights, refused unless it has the axes of the layer's
/// kind: (out, in) for a linear layer, two channel axes and DIM kernel axes for a
/// convolution. Extents are read from it by position.
inline std::vector<int64_t> weight_shape(const LayerKinds &d, py::handle layer) {
    auto shape = extents(layer_weights_shape(layer));
    int64_t expected = 2;
    std::string axes = "output and input features";
    if (is_convolution(d, layer)) {
        const int64_t dims = int_arg<int64_t>(layer.attr("DIM"), "DIM");
        if (dims < 0)
            pyx::raise(PyExc_ValueError, "DIM of a convolution must be at least 0, got " + std::to_string(dims));
        expected = dims + 2;
        axes = "two channel axes and " + std::to_string(dims) + " kernel axes";
    }
    if (static_cast<int64_t>(shape.size()) != expected)
        pyx::raise(PyExc_ValueError, "the weights of a " + type_name(layer) + " must have " + std::to_string(expected) +
                                     " dimensions (" + axes + "), got shape " + text(int_tuple(shape)));
    return shape;
}

/// The weight shape of a linear or convolution layer; any other layer is refused.
inline std::vector<int64_t> channel_layer_shape(const LayerKinds &d, py::handle op, py::handle layer) {
    if (!is_convolution(d, layer) && !is_linear(d, layer))
        pyx::raise(PyExc_TypeError,
                   operator_label(op) + " works on linear and convolution layers, not on " + type_name(layer));
    return weight_shape(d, layer);
}

/// The class, once entered into the operator registry under its NAME.
inline py::object registered(const LayerKinds &d, py::object cls) {
    d.register_operator(cls);
    return cls;
}

} // namespace zorvat::layer_ops
