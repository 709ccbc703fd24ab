// What every engine module includes: the class builder plus the two services
// every module needs at load, its logger and the engine's error classes.
#pragma once
#include "zorvat/support/pyclass.hpp"

#include <string>

namespace zorvat {
namespace py = pybind11;
using namespace pybind11::literals;

/// console_log.getLogger(<dotted module name>): taken once when a module loads.
inline py::object module_logger(const char *module_name) {
    return py::module_::import("zorvat.console_log").attr("getLogger")(module_name);
}

/// str(obj) as UTF-8 text, for messages built in C++.
inline std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

/// One of the classes of zorvat.errors, by name.
inline py::object error_class(const char *name) {
    return py::module_::import("zorvat.errors").attr(name);
}

} // namespace zorvat
