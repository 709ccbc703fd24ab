// Python warnings of a block sent to the run log instead of the user's console.
#pragma once

#include "zorvat/support/module.hpp"
#include "zorvat/support/with_block.hpp"

#include <set>
#include <string>
#include <utility>

namespace zorvat {

/// `body()` with every Python warning it raises recorded, whatever the filters
/// say, and written to `logger` at debug level, each distinct one once: the run log keeps them, the
/// console does not show what the user cannot act on. A block that fails loses
/// its warnings to its error.
template <class Body>
py::object warnings_to_debug_log(py::object logger, Body &&body) {
    py::object warnings = py::module_::import("warnings");
    return with_block(warnings.attr("catch_warnings")("record"_a = true), "warnings.catch_warnings", py::none(),
                      [&](py::object records) {
                          warnings.attr("simplefilter")("always");
                          py::object result = std::forward<Body>(body)();
                          // A factorisation repeats one notice at every iteration: each is written once.
                          std::set<std::string> written;
                          for (py::handle w : records) {
                              const std::string line = py::str("{}: {}").format(
                                  w.attr("category").attr("__name__"), w.attr("message")).cast<std::string>();
                              if (written.insert(line).second) logger.attr("debug")(line);
                          }
                          return result;
                      });
}

} // namespace zorvat
