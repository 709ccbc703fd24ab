// The known name a mistyped one most likely meant, for the "did you mean"
// of a refusal.
#pragma once
#include "zorvat/support/module.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zorvat {

/// The name of `known` closest to `given`, as difflib's get_close_matches finds
/// it (similarity of at least 0.6); nothing when none is that close.
inline std::optional<std::string> closest_name(const std::string &given, const std::vector<std::string> &known) {
    py::list names;
    for (const auto &name : known) names.append(py::str(name));
    py::list close = py::module_::import("difflib").attr("get_close_matches")(py::str(given), names, 1, 0.6);
    if (py::len(close) == 0) return std::nullopt;
    return text(close[0]);
}

} // namespace zorvat
