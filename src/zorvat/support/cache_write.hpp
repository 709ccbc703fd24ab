// Writing a result-cache entry on the way: the cache itself passes a write's
// errors on (a pickle written as an export must fail loudly), while a search
// that only keeps a step for a later run goes on without it.
#pragma once
#include "zorvat/support/module.hpp"

namespace zorvat {

/// Runs `write`, which stores one cache entry. A full disk, or an entry the file
/// system refuses, costs a later run this result, not this run: it is warned
/// about and the answer is false.
template <class Write> bool kept_in_cache(py::handle logger, Write &&write) {
    try {
        write();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        logger.attr("warning")("Result not kept in the cache, it will be computed again: " + text(e.value()));
        return false;
    }
}

} // namespace zorvat
