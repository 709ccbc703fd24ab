// Reading values that came from Python into C++ types. pybind11's own casts
// report a failure as "Unable to cast Python instance ... to C++ type '?'",
// which tells a user neither which argument was wrong nor what was expected;
// these name both, and raise the exception class Python itself would.
#pragma once
#include "zorvat/support/module.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace zorvat {

namespace detail {
inline std::string value_text(py::handle value) {
    std::string shown = repr_text(value);
    return shown.size() > 80 ? shown.substr(0, 77) + "..." : shown;
}
} // namespace detail

/// `value` as a C++ integer. Anything Python accepts as an index (int, numpy
/// integers) is taken; bool only when `allow_bool`. A value of another type
/// raises TypeError, one outside T's range OverflowError; both name `what`.
template <class T> T int_arg(py::handle value, const std::string &what, bool allow_bool = true) {
    static_assert(std::is_integral_v<T>);
    if ((!allow_bool && PyBool_Check(value.ptr())) || !PyIndex_Check(value.ptr()))
        pyx::raise(PyExc_TypeError, what + " must be an integer, not " + type_name(value));
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<T>::max())))
        pyx::raise(PyExc_OverflowError, what + " is out of range: " + detail::value_text(value));
    return static_cast<T>(v);
}

/// `value` as a double: int, float and anything with __float__ / __index__.
inline double float_arg(py::handle value, const std::string &what) {
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                                       PyIndex_Check(value.ptr()) || py::hasattr(value, "__float__")))
        pyx::raise(PyExc_TypeError, what + " must be a number, not " + type_name(value));
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

/// `value` as UTF-8 text; it must be a str. Characters that UTF-8 cannot hold
/// (lone surrogates, as a file name with a byte that is not UTF-8 gives) are
/// written as backslash escapes, which keeps the text readable in a message.
inline std::string str_arg(py::handle value, const std::string &what) {
    if (!PyUnicode_Check(value.ptr()))
        pyx::raise(PyExc_TypeError, what + " must be a str, not " + type_name(value));
    return text(value);
}

/// `value` as a file-system path object (os.fspath of it): str or os.PathLike
/// only. An int would otherwise be taken as a file descriptor, and bytes are
/// refused so that every path the engine writes in a message is text.
inline py::object path_arg(py::handle value, const std::string &what) {
    py::object os = py::module_::import("os");
    if (!PyUnicode_Check(value.ptr()) && !is_instance(value, os.attr("PathLike")))
        pyx::raise(PyExc_TypeError, what + " must be a str or an os.PathLike, not " + type_name(value));
    py::object path = os.attr("fspath")(value);
    if (!PyUnicode_Check(path.ptr()))
        pyx::raise(PyExc_TypeError, what + " must name a text path, not " + type_name(path));
    return path;
}

/// The keyword arguments `section` stands for, as `f(**section)` takes them: a
/// new dictionary of the entries of a dictionary or of any object with keys().
/// TypeError naming `what` for anything else and for a key that is no text.
inline py::dict keyword_arguments(py::handle section, const std::string &what) {
    if (!PyDict_Check(section.ptr()) && !py::hasattr(section, "keys"))
        pyx::raise(PyExc_TypeError, what + " must be a mapping of keyword arguments, not " + type_name(section));
    py::dict kwargs;
    if (PyDict_Merge(kwargs.ptr(), section.ptr(), 1) < 0) throw py::error_already_set();
    for (auto item : kwargs)
        if (!PyUnicode_Check(item.first.ptr()))
            pyx::raise(PyExc_TypeError, what + ": keywords must be strings, not " + type_name(item.first));
    return kwargs;
}

} // namespace zorvat
