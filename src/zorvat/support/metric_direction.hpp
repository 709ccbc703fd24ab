// The direction in which the run's metric improves. An accuracy grows as a model
// gets better, a loss or an error shrinks: `full_trainer.best_value` says which
// ("greater" or "lower"), and everything that sets a target or judges a model
// against one asks here, so that no comparison reads a loss as if more of it
// were better. A model judged the wrong way round is a failure reported as a
// success, which is why no other word is read as either direction.
#pragma once
#include "zorvat/support/finite_state.hpp"
#include "zorvat/support/module.hpp"

#include <array>
#include <optional>
#include <string>

namespace zorvat {

enum class MetricDirection { greater, lower };

/// The words of `full_trainer.best_value`, in the order a refusal offers them.
inline constexpr std::array<const char *, 2> kMetricDirectionWords{"greater", "lower"};

inline const char *direction_word(MetricDirection direction) {
    return kMetricDirectionWords[direction == MetricDirection::lower ? 1 : 0];
}

/// The direction `value` names, compared exactly; none for anything else.
inline std::optional<MetricDirection> parse_metric_direction(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return std::nullopt;
    if (equal(value, py::str(kMetricDirectionWords[0]))) return MetricDirection::greater;
    if (equal(value, py::str(kMetricDirectionWords[1]))) return MetricDirection::lower;
    return std::nullopt;
}

/// The direction of the metric of a run configuration (or a plan's merged one): its
/// `full_trainer.best_value`, "greater" when the configuration gives none (the engine's
/// default, for its accuracy). A value that names neither is refused by its path: the
/// configuration check refuses it first, this stands for a configuration built by hand.
inline MetricDirection metric_direction(py::handle config) {
    if (!PyMapping_Check(config.ptr())) return MetricDirection::greater;
    py::object trainer = py::reinterpret_borrow<py::object>(config).attr("get")("full_trainer");
    if (!PyDict_Check(trainer.ptr())) return MetricDirection::greater;
    py::object value = py::reinterpret_borrow<py::dict>(trainer).attr("get")("best_value");
    if (value.is_none()) return MetricDirection::greater;
    if (auto direction = parse_metric_direction(value)) return *direction;
    std::string words;
    for (const char *word : kMetricDirectionWords) words += std::string(words.empty() ? "'" : ", '") + word + "'";
    pyx::raise(error_class("ZUserError"), "full_trainer.best_value: " + repr_text(value) + " (" + type_name(value) +
                                              ") is not allowed; use one of " + words);
}

/// The worst metric a model may have and still count: the reference's less the allowed
/// loss where greater is better, plus it where lower is better.
inline py::object target_of(MetricDirection direction, py::handle reference, py::handle allowed_loss) {
    PyObject *target = direction == MetricDirection::lower ? PyNumber_Add(reference.ptr(), allowed_loss.ptr())
                                                           : PyNumber_Subtract(reference.ptr(), allowed_loss.ptr());
    if (!target) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(target);
}

/// Whether `metric` reaches `target`: at least it where greater is better, at most it
/// where lower is better. A metric that is not finite reaches nothing.
inline bool keeps_target(MetricDirection direction, py::handle metric, py::handle target) {
    if (metric.is_none() || !metric_is_finite(metric)) return false;
    return compare(metric, target, direction == MetricDirection::lower ? Py_LE : Py_GE);
}

/// How much worse `result` is than `reference` (negative when it is better).
inline double metric_loss(MetricDirection direction, double reference, double result) {
    return direction == MetricDirection::lower ? result - reference : reference - result;
}

/// The side of the target a model that misses it lies on, for the console.
inline const char *missed_side(MetricDirection direction) {
    return direction == MetricDirection::lower ? "above" : "below";
}

/// The side of the target a model that keeps it lies on (or on the target itself).
inline const char *kept_side(MetricDirection direction) {
    return direction == MetricDirection::lower ? "below" : "above";
}

} // namespace zorvat
