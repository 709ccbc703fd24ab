// How a path or a name from outside reaches the console and the run log.
#pragma once
#include "zorvat/support/module.hpp"

#include <string>

namespace zorvat {

/// A path or a name from outside as a message shows it: as it is (between single quotes with `quoted`) when
/// every character of it prints, else quoted with its control characters and undecodable bytes escaped (its
/// repr). A name then never starts a line of its own on the console, nor holds a byte the run log cannot write.
inline std::string shown(py::handle name, bool quoted = false) {
    py::object s = py::reinterpret_borrow<py::object>(name);
    if (!PyUnicode_Check(name.ptr()))
        s = PyBytes_Check(name.ptr()) || py::hasattr(name, "__fspath__")
                ? py::module_::import("os").attr("fsdecode")(name)
                : py::str(name);
    if (!truthy(s.attr("isprintable")())) return repr_text(s);
    return quoted ? "'" + text(s) + "'" : text(s);
}

} // namespace zorvat
