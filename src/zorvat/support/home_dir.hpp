// Directories under the engine's home directory, created when a module loads.
#pragma once
#include "zorvat/support/module.hpp"

#include <cstdio>
#include <string>

namespace zorvat {

/// Print `line` on standard output and end the process with status 1: this is
/// how a module that cannot set up its home directory fails while it loads,
/// when logging may not exist yet.
[[noreturn]] inline void exit_with_home_error(const std::string &line) {
    py::module_::import("builtins").attr("print")(py::str(line));
    py::module_::import("sys").attr("exit")(1);  // raises SystemExit
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());  // when sys.exit was replaced and returned
    throw py::error_already_set();
}

/// Refuse a directory others may write into: the result cache unpickles what it
/// finds under the home directory, and unpickling rebuilds any class named in
/// the file. One of the current user's is made owner-only; another user's
/// cannot be trusted, so loading ends.
inline void keep_private_or_exit(py::handle path) {
    py::object os = py::module_::import("os");
    py::object st = os.attr("stat")(path);
    long mode = st.attr("st_mode").cast<long>() & 07777;
    if ((mode & 0022) == 0) return;
    py::object owner = st.attr("st_uid"), user = os.attr("geteuid")();
    if (equal(owner, user)) {
        os.attr("chmod")(path, 0700);
        return;
    }
    char shown_mode[8];
    std::snprintf(shown_mode, sizeof shown_mode, "%04lo", static_cast<unsigned long>(mode));
    exit_with_home_error("Error writing to zorvat home directory " + repr_text(path) +
                         ": it is writable by other users (mode " + shown_mode + ") and belongs to user id " +
                         text(owner) + ", not to this user (id " + text(user) +
                         "); make it private (chmod 700) or set ZORVAT_HOME to a directory of your own");
}

/// Create `path` with its missing parents, owner-only, or make an existing one
/// owner-only (see keep_private_or_exit). When that fails, logging may not
/// exist yet: print one line on standard output and end the process with status 1.
inline void make_home_dir_or_exit(py::handle path) {
    try {
        py::module_::import("os").attr("makedirs")(path, "mode"_a = 0700, "exist_ok"_a = true);
        keep_private_or_exit(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        py::module_::import("builtins").attr("print")("Error writing to zorvat home directory", error);
        py::module_::import("sys").attr("exit")(1);  // raises SystemExit
        throw;
    }
}

} // namespace zorvat
