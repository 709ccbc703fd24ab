// A stable digest of a native state (a model's weights, as its dump_native_info()
// gives them) or of settings (an optimizer's hyperparameters, an extension's
// pickled state), for signatures that must tell apart two runs of the same
// architecture that would train differently.
//
// Mappings and sequences are walked in their order, unordered sets in the order
// of their elements' digests; array-like leaves (numpy arrays, framework tensors
// exposing __array__) contribute their dtype, shape and raw bytes (their exact
// values when numpy cannot hold their element type); classes and functions their
// qualified name; an object that prints only its address its class, so that the
// digest does not change from one process to the next; any other leaf its repr().
#pragma once
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zorvat {

namespace detail {

class StateDigest {
public:
    explicit StateDigest(const std::string &what)
        : walk_(what), hashlib_(py::module_::import("hashlib")), np_(py::module_::import("numpy")) {
        py::module_ abc = py::module_::import("collections.abc");
        mapping_ = abc.attr("Mapping");
        set_ = abc.attr("Set");
        sequence_ = abc.attr("Sequence");
    }

    /// First 16 hexadecimal digits of the MD5 digest of `value`.
    std::string digest(py::handle value) {
        py::object h = hashlib_.attr("md5")();
        feed(h, value);
        return text(h.attr("hexdigest")()).substr(0, 16);
    }

private:
    static void feed_text(py::handle h, const std::string &s) { h.attr("update")(py::bytes(s)); }

    // The class of a container that is not exactly the builtin one (a
    // namedtuple, an OrderedDict) names it: two records of one shape but
    // different kinds must not digest alike.
    static std::string kind_of(py::handle value, PyTypeObject *builtin) {
        return Py_TYPE(value.ptr()) == builtin ? std::string() : qualified_name(py::type::of(value));
    }

    static std::string qualified_name(py::handle obj) {
        py::object module = py::getattr(obj, "__module__", py::none());
        py::object name = py::getattr(obj, "__qualname__", py::none());
        if (name.is_none()) name = py::getattr(obj, "__name__", py::none());
        return (module.is_none() ? std::string() : text(module) + ".") + text(name);
    }

    static bool is_named_code(py::handle value) {
        PyObject *p = value.ptr();
        return PyType_Check(p) || PyFunction_Check(p) || PyCFunction_Check(p) || PyMethod_Check(p) ||
               PyModule_Check(p);
    }

    // Keys are listed first: a mapping changed by the walk itself (a hostile
    // repr) must not be iterated while it changes.
    void feed_items(py::handle h, py::handle mapping) {
        for (py::handle key : py::list(py::reinterpret_borrow<py::object>(mapping))) {
            feed(h, key);
            feed_text(h, ":");
            PyObject *item = PyObject_GetItem(mapping.ptr(), key.ptr());
            if (!item) throw py::error_already_set();
            feed(h, py::reinterpret_steal<py::object>(item));
        }
    }

    void feed_ordered(py::handle h, py::handle value) {
        for (py::handle item : py::iter(value)) feed(h, item);
    }

    // Iteration order of a set is that of its hashes, which for text changes
    // between processes: its elements go in by their own digests.
    void feed_unordered(py::handle h, py::handle value) {
        std::vector<std::string> parts;
        for (py::handle item : py::iter(value)) parts.push_back(digest(item));
        std::sort(parts.begin(), parts.end());
        for (const std::string &part : parts) feed_text(h, part + ",");
    }

    void feed_array(py::handle h, py::handle value) {
        py::object arr;
        try {
            arr = np_.attr("ascontiguousarray")(np_.attr("asarray")(value));
        } catch (py::error_already_set &e) {
            // Element types numpy does not know (bfloat16 weights) still list
            // their values exactly.
            if (!e.matches(PyExc_Exception) || !py::hasattr(value, "tolist")) throw;
            feed_text(h, "l" + text(py::getattr(value, "dtype", py::none())) +
                             repr_text(py::getattr(value, "shape", py::none())) + ":" +
                             repr_text(value.attr("tolist")()) + ";");
            return;
        }
        feed_text(h, "a" + text(arr.attr("dtype").attr("str")) + repr_text(arr.attr("shape")) + ":");
        h.attr("update")(arr.attr("tobytes")());
    }

    void feed(py::handle h, py::handle value) {
        PyObject *p = value.ptr();
        if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
            PyUnicode_CheckExact(p)) {
            feed_text(h, "r" + repr_text(value) + ";");
        } else if (PyBytes_Check(p)) {
            feed_text(h, "b" + std::to_string(PyBytes_GET_SIZE(p)) + ":");
            h.attr("update")(value);
        } else if (PyDict_Check(p)) {
            auto level = walk_.enter(value);
            feed_text(h, kind_of(value, &PyDict_Type) + "{");
            feed_items(h, value);
            feed_text(h, "}");
        } else if (PyList_Check(p) || PyTuple_Check(p)) {
            auto level = walk_.enter(value);
            feed_text(h, kind_of(value, PyList_Check(p) ? &PyList_Type : &PyTuple_Type) + "[");
            feed_ordered(h, value);
            feed_text(h, "]");
        } else if (PyAnySet_Check(p)) {
            auto level = walk_.enter(value);
            feed_text(h, kind_of(value, Py_TYPE(p) == &PyFrozenSet_Type ? &PyFrozenSet_Type : &PySet_Type) + "{");
            feed_unordered(h, value);
            feed_text(h, "}");
        } else if (!PyUnicode_Check(p) && py::hasattr(value, "__array__")) {
            feed_array(h, value);
        } else if (is_named_code(value)) {
            feed_text(h, "q" + qualified_name(value) + ";");
        } else if (PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyRange_Check(p)) {
            feed_text(h, "r" + qualified_name(py::type::of(value)) + ":" + repr_text(value) + ";");
        } else if (is_instance(value, mapping_)) {
            auto level = walk_.enter(value);
            feed_text(h, qualified_name(py::type::of(value)) + "{");
            feed_items(h, value);
            feed_text(h, "}");
        } else if (is_instance(value, set_) || is_instance(value, sequence_)) {
            // An ordered set (the subscribers and triggers of an extension) is
            // a sequence too and keeps its order.
            auto level = walk_.enter(value);
            feed_text(h, qualified_name(py::type::of(value)) + "[");
            if (is_instance(value, sequence_)) feed_ordered(h, value);
            else feed_unordered(h, value);
            feed_text(h, "]");
        } else if (Py_TYPE(p)->tp_repr == PyBaseObject_Type.tp_repr) {
            feed_text(h, "o" + qualified_name(py::type::of(value)) + ";");
        } else {
            feed_text(h, "r" + repr_text(value) + ";");
        }
    }

    NestedWalk walk_;
    py::object hashlib_, np_, mapping_, set_, sequence_;
};

} // namespace detail

/// First 16 hexadecimal digits of the MD5 digest of `state`. `what` names the
/// state in the errors of a walk that cannot end (a container holding itself,
/// nesting past the recursion limit).
inline std::string native_state_digest(py::handle state, const std::string &what = "the native state") {
    return detail::StateDigest(what).digest(state);
}

} // namespace zorvat
