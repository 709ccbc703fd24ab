// Directories under the engine's home directory, created when a module loads.
#pragma once
#include "zorvat/support/module.hpp"

namespace zorvat {

/// Create `path` with its missing parents, owner-only (the result cache unpickles
/// what it finds under the home directory); an existing directory is accepted.
/// When that fails, logging may not exist yet: print one line on standard output
/// and end the process with status 1.
inline void make_home_dir_or_exit(py::handle path) {
    try {
        py::module_::import("os").attr("makedirs")(path, "mode"_a = 0700, "exist_ok"_a = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        py::module_::import("builtins").attr("print")("Error writing to zorvat home directory", error);
        py::module_::import("sys").attr("exit")(1);  // raises SystemExit
        throw;
    }
}

} // namespace zorvat
