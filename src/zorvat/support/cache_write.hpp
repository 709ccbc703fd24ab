// Writing a result-cache entry on the way: the cache itself passes a write's
// errors on (a pickle written as an export must fail loudly), while a search
// that only keeps a step for a later run goes on without it.
#pragma once
#include "zorvat/support/module.hpp"

namespace zorvat {

/// Runs `write`, which stores one cache entry under the home, unless the home
/// was found unwritable already; whether the entry was stored. A full disk, or
/// an entry the file system refuses, costs a later run this result, not this
/// run: the home is said to be unwritable once (console_log.home_unwritable),
/// which turns the cache off; `logger` notes each entry lost at debug level.
template <class Write> bool kept_in_cache(py::handle logger, Write &&write) {
    py::module_ console_log = py::module_::import("zorvat.console_log");
    if (!console_log.attr("HOME_FAILURE").is_none()) return false;
    try {
        write();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        logger.attr("debug")("Result not kept in the cache, it will be computed again: " + text(e.value()));
        console_log.attr("home_unwritable")(e.value());
        return false;
    }
}

} // namespace zorvat
