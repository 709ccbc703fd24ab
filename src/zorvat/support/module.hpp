// What every engine module includes: the class builder, the services every
// module needs at load (its logger, the engine's error classes) and the small
// object helpers that C++ bodies share. Define none of these again in a module.
#pragma once
#include "zorvat/support/object_access.hpp"
#include "zorvat/support/pyclass.hpp"

#include <initializer_list>
#include <string>

namespace zorvat {
namespace py = pybind11;
using namespace pybind11::literals;

/// console_log.getLogger(<the module's dotted name>), also published as the
/// module's `logger` attribute. Taken once, when the module loads.
inline py::object take_logger(py::module_ &m) {
    py::object logger = py::module_::import("zorvat.console_log").attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    return logger;
}

namespace detail {
inline std::string utf8_text(const py::str &s) {
    // A file name with a byte that is not UTF-8 reaches Python as a lone
    // surrogate, which strict UTF-8 refuses: escape it rather than fail.
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}
} // namespace detail

/// str(obj) as UTF-8 text, for messages built in C++.
inline std::string text(py::handle obj) { return detail::utf8_text(py::str(obj)); }

/// repr(obj) as UTF-8 text.
inline std::string repr_text(py::handle obj) { return detail::utf8_text(py::repr(obj)); }

/// The __name__ of a class.
inline std::string class_name(py::handle cls) { return text(cls.attr("__name__")); }

/// The __name__ of an object's class (its most derived class).
inline std::string type_name(py::handle obj) { return class_name(py::type::of(obj)); }

/// One of the classes of zorvat.errors, by name.
inline py::object error_class(const char *name) {
    return py::module_::import("zorvat.errors").attr(name);
}

/// collections.namedtuple(type_name, fields, module=<the module>) published as
/// m.<attr>: records that pickle by the module's path. Extra keywords (defaults=)
/// go to namedtuple.
inline py::object define_named_tuple(py::module_ &m, const char *attr, const char *type_name, py::tuple fields,
                                     py::kwargs extra = py::kwargs()) {
    py::object record = py::module_::import("collections").attr("namedtuple")(
        type_name, fields, "module"_a = m.attr("__name__"), **extra);
    m.attr(attr) = record;
    return record;
}

/// `a == b`, `a < b` and `a > b` with the interpreter's rules; an error raised
/// by the comparison goes through.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
inline bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }

/// isinstance(obj, cls); an error raised by a custom __instancecheck__ goes through.
inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

/// [value] * n, a new list (the same object n times).
inline py::list repeated(py::handle value, Py_ssize_t n) {
    py::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(value);
    return out;
}

/// A new dictionary of the entries of `table`: first those whose keys `order`
/// names, in that order, then the others in the order the table holds them. For
/// tables read from a registry whose order of registration is not the order
/// users read them in.
inline py::dict in_order(const py::dict &table, std::initializer_list<const char *> order) {
    py::dict out;
    for (const char *key : order)
        if (table.contains(key)) out[key] = table[key];
    for (auto item : table)
        if (!out.contains(item.first)) out[item.first] = item.second;
    return out;
}

} // namespace zorvat
