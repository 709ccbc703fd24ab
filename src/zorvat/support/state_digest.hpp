// A stable digest of a native state (a model's weights, as its dump_native_info()
// gives them), for signatures that must tell apart two models of the same
// architecture with different weights.
//
// Mappings and sequences are walked in their order; array-like leaves (numpy
// arrays, framework tensors exposing __array__) contribute their dtype, shape and
// raw bytes (their exact values when numpy cannot hold their element type); any
// other leaf its repr().
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace zorvat {
namespace py = pybind11;

namespace detail {
inline void digest_feed(py::handle h, py::handle value, py::handle np) {
    auto feed = [&](py::handle bytes) { h.attr("update")(bytes); };
    auto feed_text = [&](const std::string &s) { feed(py::bytes(s)); };
    if (PyDict_Check(value.ptr())) {
        feed_text("{");
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            feed_text(std::string(py::repr(item.first)) + ":");
            digest_feed(h, item.second, np);
        }
        feed_text("}");
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        feed_text("[");
        for (py::handle item : value) digest_feed(h, item, np);
        feed_text("]");
    } else if (PyBytes_Check(value.ptr())) {
        feed_text("b" + std::to_string(PyBytes_GET_SIZE(value.ptr())) + ":");
        feed(value);
    } else if (!PyUnicode_Check(value.ptr()) && py::hasattr(value, "__array__")) {
        py::object arr;
        try {
            arr = np.attr("ascontiguousarray")(np.attr("asarray")(value));
        } catch (py::error_already_set &e) {
            // Element types numpy does not know (bfloat16 weights) still list
            // their values exactly.
            if (!e.matches(PyExc_Exception) || !py::hasattr(value, "tolist")) throw;
            feed_text("l" + std::string(py::str(py::getattr(value, "dtype", py::none()))) +
                      std::string(py::repr(py::getattr(value, "shape", py::none()))) +
                      ":" + std::string(py::repr(value.attr("tolist")())) + ";");
            return;
        }
        feed_text("a" + std::string(py::str(arr.attr("dtype").attr("str"))) +
                  std::string(py::repr(arr.attr("shape"))) + ":");
        feed(arr.attr("tobytes")());
    } else {
        feed_text("r" + std::string(py::repr(value)) + ";");
    }
}
} // namespace detail

/// First 16 hexadecimal digits of the MD5 digest of `state`.
inline std::string native_state_digest(py::handle state) {
    py::object h = py::module_::import("hashlib").attr("md5")();
    detail::digest_feed(h, state, py::module_::import("numpy"));
    return std::string(py::str(h.attr("hexdigest")())).substr(0, 16);
}

} // namespace zorvat
