// How many epochs one training of a "full_trainer" section runs: all of them, or fewer where the section lets a
// training end early. The search's estimate reads it for the range of its first line, and each plan for the
// work one of its steps trains.
#pragma once
#include "zorvat/support/module.hpp"

#include <algorithm>
#include <optional>

namespace zorvat {

namespace detail {
/// The whole number `section[key]`, `fallback` where the section has no such key, none where its value is no
/// whole number a long long holds.
inline std::optional<long long> whole_setting(py::handle section, const char *key, long long fallback) {
    PyObject *value = PyDict_GetItemString(section.ptr(), key);
    if (!value) return fallback;
    if (!PyLong_Check(value) || PyBool_Check(value)) return std::nullopt;
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) return std::nullopt;
    return whole;
}
} // namespace detail

/// The "epochs" of `section` as a whole number of at least 1, or none where it holds no such number.
inline std::optional<double> section_epochs(py::handle section) {
    if (!PyDict_Check(section.ptr())) return std::nullopt;
    const auto epochs = detail::whole_setting(section, "epochs", 0);
    if (!epochs || *epochs < 1) return std::nullopt;
    return static_cast<double>(*epochs);
}

/// The epochs a training of `section` (a trainer's settings) runs at the soonest, of its `epochs`: up to its
/// first evaluation ("eval_skip" epochs skipped, then one every "eval_freq"), where a target reached or early
/// stopping can end it; all of them when the section is no dict or those settings cannot be read.
inline double soonest_epochs(py::handle section, double epochs) {
    if (!PyDict_Check(section.ptr())) return epochs;
    const auto skip = detail::whole_setting(section, "eval_skip", 0), freq = detail::whole_setting(section, "eval_freq", 1);
    if (!skip || !freq || *skip < 0 || *freq < 1) return epochs;
    return std::min(epochs, static_cast<double>(*freq) * static_cast<double>(*skip / *freq + 1));
}

/// The epochs a training of `section` runs at the fewest where only its own settings can end it early: at its
/// first evaluation when it stops at a target (`at_target`, or an "eval_target" of its own), else once early
/// stopping has seen "early_stopping_patience" evaluations without a better metric after the first, else all
/// of its `epochs`.
inline double fewest_epochs(py::handle section, double epochs, bool at_target) {
    if (!PyDict_Check(section.ptr())) return epochs;
    const double first = soonest_epochs(section, epochs);
    if (at_target || PyDict_GetItemString(section.ptr(), "eval_target")) return first;
    const auto patience = detail::whole_setting(section, "early_stopping_patience", -1);
    const auto freq = detail::whole_setting(section, "eval_freq", 1);
    if (!patience || *patience < 1 || !freq || *freq < 1) return epochs;
    return std::min(epochs, first + static_cast<double>(*patience) * static_cast<double>(*freq));
}

} // namespace zorvat
