// Writing a result-cache entry on the way: the cache itself passes a write's
// errors on (a pickle written as an export must fail loudly), while a search
// that only keeps a step for a later run goes on without it.
#pragma once
#include "zorvat/support/module.hpp"

#include <cerrno>

namespace zorvat {

/// Whether the OSError `error` says that the folder takes no file at all (a
/// full disk or quota, a read-only file system, no permission), rather than
/// that one entry could not be written (a folder standing at its name).
inline bool folder_takes_no_file(py::handle error) {
    py::object code = py::getattr(error, "errno", py::none());
    if (!PyLong_Check(code.ptr())) return false;
    const long e = code.cast<long>();
    return e == ENOSPC || e == EDQUOT || e == EROFS || e == EACCES || e == EPERM;
}

/// Runs `write`, which stores one cache entry under the home, unless the home
/// was found unwritable already; whether the entry was stored. A full disk, or
/// an entry the file system refuses, costs a later run this result, not this
/// run. A home that takes no file is said once (console_log.home_unwritable),
/// which turns the cache off; one entry refused is warned about by `logger`.
template <class Write> bool kept_in_cache(py::handle logger, Write &&write) {
    py::module_ console_log = py::module_::import("zorvat.console_log");
    if (!console_log.attr("HOME_FAILURE").is_none()) return false;
    try {
        write();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (folder_takes_no_file(e.value())) console_log.attr("home_unwritable")(e.value());
        else logger.attr("warning")("Result not kept in the cache, it will be computed again: " + text(e.value()));
        return false;
    }
}

} // namespace zorvat
