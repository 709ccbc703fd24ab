// Whether a model's weights are all finite. A diverged training or a
// factorisation of a badly conditioned layer leaves NaN or infinite weights
// behind, and such a model still "scores" on a classification metric (every
// row of NaN logits picks the first class): only its weights tell the truth.
#pragma once
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"

#include <cmath>
#include <string>

namespace zorvat {

namespace detail {

class FiniteCheck {
public:
    explicit FiniteCheck(const std::string &what) : walk_(what), np_(py::module_::import("numpy")) {}

    bool finite(py::handle value) {
        PyObject *p = value.ptr();
        if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p)) return true;
        if (PyFloat_Check(p)) return std::isfinite(PyFloat_AS_DOUBLE(p));
        if (PyDict_Check(p)) {
            auto level = walk_.enter(value);
            for (auto item : py::reinterpret_borrow<py::dict>(value))
                if (!finite(item.second)) return false;
            return true;
        }
        if (PyList_Check(p) || PyTuple_Check(p)) {
            auto level = walk_.enter(value);
            for (py::handle item : value)
                if (!finite(item)) return false;
            return true;
        }
        if (!py::hasattr(value, "__array__")) return true;  // not a number: nothing to judge
        py::object array = np_.attr("asarray")(value);
        // Only inexact kinds can hold NaN or infinity (integer buffers, counters, masks cannot).
        if (!truthy(np_.attr("issubdtype")(array.attr("dtype"), np_.attr("inexact")))) return true;
        return truthy(np_.attr("isfinite")(array).attr("all")());
    }

private:
    NestedWalk walk_;
    py::object np_;
};

} // namespace detail

/// Whether every floating-point value of a native state (a model's weights as
/// its dump_native_info() gives them) is finite. `what` names the state in
/// messages about a state that contains itself.
inline bool native_state_is_finite(py::handle state, const std::string &what) {
    return detail::FiniteCheck(what).finite(state);
}

/// Whether the weights of an engine model are all finite.
inline bool model_is_finite(py::handle model) {
    return native_state_is_finite(pyx::call_method(model, PYX_ID(dump_native_info)), "the model's native info");
}

/// Whether a metric is a finite number; a value that is no number passes (a
/// user's evaluation may return any comparable object).
inline bool metric_is_finite(py::handle metric) {
    if (PyFloat_Check(metric.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(metric.ptr()));
    if (PyLong_Check(metric.ptr()) || !PyNumber_Check(metric.ptr())) return true;
    PyObject *as_float = PyNumber_Float(metric.ptr());
    if (!as_float) {
        PyErr_Clear();
        return true;
    }
    const double v = PyFloat_AS_DOUBLE(as_float);
    Py_DECREF(as_float);
    return std::isfinite(v);
}

} // namespace zorvat
