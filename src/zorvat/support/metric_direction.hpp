// The direction in which the run's metric improves. An accuracy grows as a model
// gets better, a loss or an error shrinks: `full_trainer.best_value` says which
// ("greater" or "lower"), and everything that sets a target or judges a model
// against one asks here, so that no comparison reads a loss as if more of it
// were better. A model judged the wrong way round is a failure reported as a
// success, which is why no other word is read as either direction.
#pragma once
#include "zorvat/support/finite_state.hpp"
#include "zorvat/support/module.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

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

// ------------------------------------------------------------------ bounds, judged at equality

// A bound the README states (the target, the reference less twice delta, a threshold) is a figure the user reads
// as exact: an accuracy of 240 of 270 samples lies on the target of 267/270 less 0.1, though the two doubles
// differ in their last place. A figure within a few units in the last place of the operands' largest magnitude
// is on the bound; anything further is judged as it stands. The operands' rounding (the reference's, delta's,
// the subtraction's, the metric's own) is half a unit each.
inline constexpr double kBoundUlps = 8.0;

/// The unit of rounding of a user's figure: single precision's for one a float32 holds exactly, double's for
/// any other. A metric computed in torch's default dtype and read as a Python number is a float32 value, and so
/// is its reference: 70 of 100 samples against 80 of 100 less 0.1 then differ by float32's rounding, not
/// double's. A figure in double precision that a float32 happens to hold (0.75) only widens equality to a few
/// parts in ten million of its magnitude, far below what any metric tells apart.
inline double rounding_unit(double figure) {
    const bool single = std::isfinite(figure) && std::fabs(figure) <= std::numeric_limits<float>::max() &&
                        static_cast<double>(static_cast<float>(figure)) == figure;
    return single ? std::numeric_limits<float>::epsilon() : std::numeric_limits<double>::epsilon();
}

/// How far apart `a` and `b` may lie and still be one figure, for operands of magnitude up to `scale` (the
/// largest among those `b` was computed from; 0 when it was given as it stands), rounded in units of `unit`.
inline double rounding_slack(double a, double b, double scale = 0.0,
                             double unit = std::numeric_limits<double>::epsilon()) {
    const double magnitude = std::max({std::fabs(a), std::fabs(b), std::fabs(scale)});
    return kBoundUlps * unit * magnitude;
}

/// Whether `value` is at least `bound`, equality within the operands' rounding (see rounding_slack). Nothing
/// that is not a number reaches anything; an infinite bound is compared as it stands.
inline bool at_least(double value, double bound, double scale = 0.0,
                     double unit = std::numeric_limits<double>::epsilon()) {
    if (std::isnan(value) || std::isnan(bound)) return false;
    if (value >= bound) return true;
    if (!std::isfinite(value) || !std::isfinite(bound)) return false;
    return bound - value <= rounding_slack(value, bound, scale, unit);
}

/// Whether `value` is at most `bound`, equality within the operands' rounding.
inline bool at_most(double value, double bound, double scale = 0.0,
                    double unit = std::numeric_limits<double>::epsilon()) {
    return at_least(-value, -bound, scale, unit);
}

/// Whether the metric `value` reaches `bound` in `direction`: at least it where greater is better, at most it
/// where lower is better, equality within the operands' rounding, in the metric's own precision.
inline bool reaches_bound(MetricDirection direction, double value, double bound, double scale = 0.0) {
    const double unit = rounding_unit(value);
    return direction == MetricDirection::lower ? at_most(value, bound, scale, unit)
                                               : at_least(value, bound, scale, unit);
}

/// A bound a metric is judged against: its value, and the largest magnitude among the operands it was computed
/// from (0 for a bound given as it stands).
struct MetricBound {
    py::object value;
    double scale = 0.0;
};

/// A figure as a double (NaN and infinities included), or none for what is no number (a user's metric may be
/// anything).
inline std::optional<double> as_number(py::handle value) {
    if (value.is_none() || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return std::nullopt;
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    PyObject *number = PyNumber_Float(value.ptr());
    if (!number) {
        PyErr_Clear();
        return std::nullopt;
    }
    const double v = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return v;
}

/// The bound `allowed_loss` away from `reference` on the side the metric gets worse (target_of), with the
/// magnitude of its operands.
inline MetricBound bound_from(MetricDirection direction, py::handle reference, py::handle allowed_loss) {
    double scale = 0.0;
    for (py::handle operand : {reference, allowed_loss})
        if (auto v = as_number(operand); v && std::isfinite(*v)) scale = std::max(scale, std::fabs(*v));
    return {target_of(direction, reference, allowed_loss), scale};
}

/// The run's target `target`, as a run configuration made it (the reference less `delta` widened by
/// `delta_tol`): the reference lies within delta x (1 + delta_tol) of it, which bounds the operands'
/// magnitude. A configuration without those figures gives the target as it stands.
inline MetricBound target_bound(py::handle config, py::handle target) {
    MetricBound bound{py::reinterpret_borrow<py::object>(target), 0.0};
    auto value = as_number(target);
    if (!value || !std::isfinite(*value) || !PyDict_Check(config.ptr())) return bound;
    py::dict settings = py::reinterpret_borrow<py::dict>(config);
    auto figure = [&](const char *key) -> double {
        if (!settings.contains(key)) return 0.0;
        auto v = as_number(settings[key]);
        return v && std::isfinite(*v) ? std::fabs(*v) : 0.0;
    };
    bound.scale = std::fabs(*value) + figure("delta") * (1.0 + figure("delta_tol"));
    return bound;
}

/// Whether `metric` reaches `bound`: at least it where greater is better, at most it where lower is better, a
/// metric on the bound within its operands' rounding included. A metric that is not finite reaches nothing.
inline bool keeps_target(MetricDirection direction, py::handle metric, const MetricBound &bound) {
    if (metric.is_none() || !metric_is_finite(metric)) return false;
    if (compare(metric, bound.value, direction == MetricDirection::lower ? Py_LE : Py_GE)) return true;
    auto value = as_number(metric), limit = as_number(bound.value);
    return value && limit && reaches_bound(direction, *value, *limit, bound.scale);
}

/// `metric` and `bound` as a line shows them side by side, each with `decimals` decimals, so that the figures
/// agree with the judgement `reaches` (whether the metric reaches the bound in `direction`): a metric judged to
/// reach the bound only within the rounding reads as the bound itself, and one judged short of it gets the
/// decimals that tell the two apart ("0.88885, target 0.88889", never "0.8889, target 0.8889 | below").
/// Anything but two floats is shown by `plain`.
template <class Plain>
std::pair<std::string, std::string> figures_against_bound(MetricDirection direction, py::handle metric,
                                                          py::handle bound, bool reaches, Plain &&plain,
                                                          int decimals = 4) {
    if (!PyFloat_Check(metric.ptr()) || !PyFloat_Check(bound.ptr())) return {plain(metric), plain(bound)};
    const double m = PyFloat_AS_DOUBLE(metric.ptr()), b = PyFloat_AS_DOUBLE(bound.ptr());
    auto fixed = [](double value, int places) { return text(py::str("{:.{}f}").format(value, places)); };
    std::string shown = fixed(m, decimals), limit = fixed(b, decimals);
    if (!std::isfinite(m) || !std::isfinite(b) || m == b) return {shown, limit};
    if (reaches) {
        // Reached as the doubles stand, the rounding of the two figures cannot cross: only a tie within the
        // operands' rounding can read as short of the bound.
        const bool plainly = direction == MetricDirection::lower ? m <= b : m >= b;
        return plainly ? std::pair{shown, limit} : std::pair{limit, limit};
    }
    for (int places = decimals + 1; shown == limit && places <= 20; ++places)
        shown = fixed(m, places), limit = fixed(b, places);
    if (shown == limit) shown = repr_text(metric), limit = repr_text(bound);
    return {shown, limit};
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
