// The console line of one search step. A search runs for minutes to hours;
// the person watching it should see, step by step, what was tried, what it
// gave against the reference and the target, and what the search made of it.
#pragma once
#include "zorvat/support/finite_state.hpp"
#include "zorvat/support/metric_direction.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_context.hpp"
#include "zorvat/support/state_digest.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvat {

namespace detail {
/// A status value as text: floats with four decimals, integers grouped by thousands.
inline std::string status_number(py::handle value) {
    if (value.is_none()) return "n/a";
    if (PyFloat_Check(value.ptr())) return text(py::str("{:.4f}").format(value));
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return text(py::str("{:,}").format(value));
    return text(value);
}

/// The measured status of a model, or an empty dictionary when it has no profiler.
inline py::object measured_status(py::handle model) {
    py::object profiler = pyx::getattr_or(model, PYX_ID(profiler), Py_None);
    if (profiler.is_none()) return py::dict();
    return profiler.attr("status_to_dict")();
}
} // namespace detail

/// What a search made of one step.
enum class StepDecision { kept, missed, not_finite, skipped, rejected, unchanged, not_smaller };

/// What the search made of a step, in words; a missed target is below it or above it as the metric's
/// `direction` has it.
inline std::string step_decision_text(StepDecision decision, MetricDirection direction) {
    switch (decision) {
    case StepDecision::kept: return "kept: meets the target";
    case StepDecision::missed: return std::string("dropped: ") + missed_side(direction) + " the target";
    case StepDecision::not_finite: return "failed: weights or metric not finite";
    case StepDecision::skipped: return "skipped: saves too little over the best model, not trained";
    case StepDecision::rejected: return "rejected by the plan";
    case StepDecision::unchanged: return "nothing to keep: the candidate changes no layer";
    case StepDecision::not_smaller:
        return "not used: meets the target, but is not smaller than the best model so far by the search's "
               "compression_rate_threshold";
    }
    return "";
}

/// What the search made of a step that meets the target but does not replace the best model so far, of
/// `best_size` (as the step line shows a size) and kept at step `best_step` (0: before this run's steps): "not
/// used: meets the target, but is not 5% smaller than the best model so far (989 parameters, step 1)". `same`:
/// the step's model may be the best one itself (a step that makes an earlier step's model again), which a
/// threshold of 0 refuses as no smaller rather than larger.
inline std::string not_smaller_text(double threshold, const std::string &best_size, long long best_step,
                                    bool same = false) {
    const std::string where = best_step > 0 ? "step " + std::to_string(best_step) : "the model the search started from";
    const std::string by = threshold > 0 ? "is not " + text(py::str("{:g}").format(100.0 * threshold)) + "% smaller than"
                           : same        ? "is no smaller than"
                                         : "is larger than";
    return "not used: meets the target, but " + by + " the best model so far (" + best_size + " parameters, " +
           where + ")";
}

/// Whether a candidate holds a change of the layers it was made from (a model without a change log counts as
/// changed): one whose operators all left their layers as they were is no result, whatever its metric.
inline bool holds_change(py::handle model) {
    py::object log = pyx::getattr_or(model, PYX_ID(_changelog), Py_None);
    if (log.is_none()) return true;
    const Py_ssize_t n = PyObject_Length(log.ptr());
    if (n < 0) {
        PyErr_Clear();
        return true;
    }
    return n > 0;
}

/// The decision for a trained candidate `model` whose metric is `metric`.
inline StepDecision trained_decision(py::handle metric, bool kept, py::handle model) {
    if (!metric_is_finite(metric)) return StepDecision::not_finite;
    if (!holds_change(model)) return StepDecision::unchanged;
    return kept ? StepDecision::kept : StepDecision::missed;
}

namespace detail {
/// The metric function of a model whose training failed (plans' NonFiniteMetric: `measured`, `failed`), or None.
inline py::object failed_metric(py::handle model) {
    py::object profiler = pyx::getattr_or(model, PYX_ID(profiler), Py_None);
    if (profiler.is_none() || !py::hasattr(profiler, "profiler_function")) return py::none();
    py::object function = profiler.attr("profiler_function")("eval_metric");
    return py::hasattr(function, "measured") && py::hasattr(function, "failed") ? function : py::none();
}
} // namespace detail

/// `line` and " | accuracy 0.8810, target 0.8570", or " | no accuracy measured, target 0.8570" for a `metric`
/// of None.
inline std::string step_line_with(std::string line, py::handle eval_key, py::handle metric, const MetricBound &target,
                                  MetricDirection direction) {
    const auto [shown, limit] =
        figures_against_bound(direction, metric, target.value, !metric.is_none() && keeps_target(direction, metric, target),
                              [](py::handle value) { return detail::status_number(value); });
    if (metric.is_none()) return line + " | no " + text(eval_key) + " measured, target " + limit;
    return line + " | " + text(eval_key) + " " + shown + ", target " + limit;
}

/// "Step 2 of at most 5: <candidate> | parameters 1,234 (45.0% of the reference) | accuracy 0.8810, target
/// 0.8570 | kept: meets the target". `model` may be none (a step that trained nothing); `decision` is what the
/// search made of the step, in words. The metric and the target read as the metric's `direction` judges them.
inline std::string step_line(long long step, long long planned, const std::string &candidate, py::handle model,
                             py::handle reference, py::handle eval_key, const MetricBound &target,
                             MetricDirection direction, const std::string &decision) {
    std::string line = "Step " + std::to_string(step);
    if (planned > 0) line += " of at most " + std::to_string(planned);
    line += ": " + candidate;
    if (!model.is_none()) {
        py::object status = detail::measured_status(model);
        py::object ref_status = detail::measured_status(reference);
        py::object size = status.attr("get")("model_size"), ref_size = ref_status.attr("get")("model_size");
        if (!size.is_none()) {
            line += " | parameters " + detail::status_number(size);
            if (PyNumber_Check(ref_size.ptr()) && PyNumber_Check(size.ptr()) && py::float_(ref_size).cast<double>() > 0)
                line += " (" +
                        text(py::str("{:.1f}").format(100.0 * py::float_(size).cast<double>() /
                                                      py::float_(ref_size).cast<double>())) +
                        "% of the reference)";
        }
        py::object metric = status.attr("get")("eval_metric");
        // A failed model's metric is NaN for every judge; the line shows what it measured instead, and which
        // training failed where that was one between its changes.
        py::object failed = metric_is_finite(metric) ? py::object(py::none()) : detail::failed_metric(model);
        if (!failed.is_none()) {
            metric = failed.attr("measured");
            const std::string named = text(failed.attr("failed"));
            if (!named.empty() && decision == step_decision_text(StepDecision::not_finite, direction))
                return step_line_with(line, eval_key, metric, target, direction) + " | " + named;
        }
        line = step_line_with(line, eval_key, metric, target, direction);
    }
    return line + " | " + decision;
}

/// The same line, the decision in the words step_decision_text gives it.
inline std::string step_line(long long step, long long planned, const std::string &candidate, py::handle model,
                             py::handle reference, py::handle eval_key, const MetricBound &target,
                             StepDecision decision, MetricDirection direction) {
    return step_line(step, planned, candidate, model, reference, eval_key, target, direction,
                     step_decision_text(decision, direction));
}

/// The candidates a search has trained, by their weights before training. Neighbouring points of a search
/// can make the same model (two pruning ratios that round to the same channel counts): it is judged once, and
/// a later step that makes it again takes that judgement instead of a training that may judge it the other way.
/// Holds texts only: the trained models stay the search's to drop.
class JudgedCandidates {
  public:
    struct Judgement {
        long long step;
        std::string candidate;
        StepDecision decision;
        bool kept;
    };

    /// What stands for an untrained candidate: the digest of its weights (its native info); empty for a model
    /// that gives none, which is never taken for another.
    static std::string key_of(py::handle model) {
        py::object info = pyx::call_method(model, PYX_ID(dump_native_info));
        return info.is_none() ? std::string() : native_state_digest(info, "the candidate's weights");
    }

    std::optional<Judgement> find(const std::string &key) const {
        if (key.empty()) return std::nullopt;
        for (const auto &[seen, judgement] : seen_)
            if (seen == key) return judgement;
        return std::nullopt;
    }

    void remember(const std::string &key, Judgement judgement) {
        if (!key.empty()) seen_.emplace_back(key, std::move(judgement));
    }

  private:
    std::vector<std::pair<std::string, Judgement>> seen_;
};

/// "Step 4 of at most 5: pruning ratio 0.24 | the same model as step 2 (pruning ratio 0.26), not trained again |
/// dropped: below the target". `decision`: what holds of this step, in words: the earlier step's decision where
/// it was not to keep the model, else why the same model again is not used (it saves nothing over the best).
inline std::string reused_step_line(long long step, long long planned, const std::string &candidate,
                                    const JudgedCandidates::Judgement &earlier, const std::string &decision) {
    std::string line = "Step " + std::to_string(step);
    if (planned > 0) line += " of at most " + std::to_string(planned);
    return line + ": " + candidate + " | the same model as step " + std::to_string(earlier.step) + " (" +
           earlier.candidate + "), not trained again | " + decision;
}

/// What a plan knows, once it has taken a step's outcome, of the steps its search can still make after it: the
/// most of them (`steps`; 0 ends the plan's phase), the most of those that can train (`training`: the others would
/// take up a candidate judged already) and the most epochs they can train in all, fine-tunings included
/// (`epochs`); each none where the plan cannot tell.
struct StepsToCome {
    std::optional<long long> steps, training;
    std::optional<double> epochs;
    std::optional<long long> fewest;  // the fewest steps the search under way must still make that train
};

/// Shows a step's line on the console through the run `run` (RunContext.say_step: it keeps the line as the
/// run's last step and counts the step towards the search's estimate, which may say its time again; a step
/// that trained nothing, `trained` false, counts without its time), with what the plan knows of the steps to come
/// (`to_come`): the estimate counts and prices those, and a last step (no step to come) ends a phase before any
/// estimate line could follow it. Outside a run (None) only the line is said.
inline void announce_and_count_step(py::handle run, py::handle logger, const std::string &line, bool trained = true,
                                    const StepsToCome &to_come = {}) {
    if (run.is_none()) {
        logger.attr("userinfo")(line);
        return;
    }
    auto told = [](const auto &value) { return value ? py::object(py::cast(*value)) : py::object(py::none()); };
    run.attr("say_step")(logger, line, py::bool_(trained), told(to_come.steps), told(to_come.training),
                         told(to_come.epochs), told(to_come.fewest));
}

} // namespace zorvat
