// The tools the bisection searches of the plans share: the membership test of
// their configurations, the size gate that skips a probe saving too little, the
// interval of positions still to probe, the evaluation settings every search
// keeps from its trainer's section, and the epochs one of its trainings runs.
#pragma once
#include "zorvat/plans/finetuning_epochs.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/metric_direction.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/step_line.hpp"
#include "zorvat/support/training_epochs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorvat {

/// One epoch of `trainer` timed on `model` (its time_train()), in seconds, and kept by `plan` as its
/// timed_epoch: the search's estimate prices each step's work in the seconds its plan timed. The seconds that
/// timing spent besides its batches (making and starting its loop), where it told them, are kept as the plan's
/// `_timed_setup`: each training of a step pays them again.
inline py::object time_epoch(py::handle plan, py::handle trainer, py::handle model) {
    // A plan handed the timing of an earlier plan of its search (`_given_timing`: that plan's trainer's parameters,
    // its epoch and its set-up), made on the same model, takes it where its own trainer trains as that one did: a
    // deep search's cooking phase is estimated on the reference its factorisation phase just timed, and a second
    // timing would cost as much again and tell nothing new (and its steps are then priced in the one epoch the
    // estimate counts in).
    py::object given = pyx::getattr_or(plan, py::str("_given_timing"), Py_None);
    if (PyTuple_Check(given.ptr()) && py::len(given) == 3) {
        py::object params = pyx::getattr_or(trainer, py::str("params"), Py_None);
        const int same = params.is_none() ? 0 : PyObject_RichCompareBool(params.ptr(), given[py::int_(0)].ptr(), Py_EQ);
        if (same < 0) PyErr_Clear();  // parameters that cannot be compared are not known to be the same
        if (same == 1 && PyFloat_Check(py::object(given[py::int_(1)]).ptr())) {
            plan.attr(PYX_ID(_timed_epoch)) = given[py::int_(1)];
            plan.attr(PYX_ID(_timed_setup)) = given[py::int_(2)];
            return given[py::int_(1)];
        }
    }
    py::object seconds = pyx::call_method(trainer, PYX_ID(time_train), model);
    plan.attr(PYX_ID(_timed_epoch)) = seconds;
    py::object last = pyx::getattr_or(py::module_::import("zorvat.core.loop.helper"), py::str("last_timing"), Py_None);
    // Only a timing that gave this very figure tells its set-up: a trainer of its own times otherwise.
    const bool told = PyTuple_Check(last.ptr()) && py::len(last) >= 4 && py::object(last[py::int_(0)]).is(seconds);
    plan.attr(PYX_ID(_timed_setup)) = told ? py::object(last[py::int_(3)]) : py::object(py::none());
    return seconds;
}

/// The set-up of one training (see time_epoch), in epochs of the plan's timed one; 0 where either is not known.
inline double setup_epochs(py::handle plan) {
    py::object timed = pyx::getattr_or(plan, PYX_ID(_timed_epoch), Py_None);
    py::object setup = pyx::getattr_or(plan, PYX_ID(_timed_setup), Py_None);
    if (!PyFloat_Check(timed.ptr()) || !PyFloat_Check(setup.ptr())) return 0.0;
    const double epoch = PyFloat_AsDouble(timed.ptr()), seconds = PyFloat_AsDouble(setup.ptr());
    if (!(epoch > 0.0) || !std::isfinite(epoch) || !(seconds >= 0.0) || !std::isfinite(seconds)) return 0.0;
    return seconds / epoch;
}

/// `key in container`; an error of the container's own test goes through.
inline bool has_key(py::handle container, py::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool has_key(py::handle container, const char *key) { return has_key(container, py::str(key)); }

/// The assertion a plan's make_specific_config makes on the run configuration it
/// is handed: a dict holding `key`. The message names the argument.
inline void check_config_holds(py::handle config, const char *key) {
    if (pyx::assertions_disabled()) return;
    if (!PyDict_Check(config.ptr()))
        pyx::raise(PyExc_AssertionError, "config must be a dict (the run configuration), not " + type_name(config));
    pyx::check(has_key(config, key), std::string("config has no '") + key + "'");
}

/// The share of the best model's size that a new model saves; negative when it is larger.
inline double compression_rate(double best_size, double new_size) {
    if (best_size == 0.0)
        pyx::raise(PyExc_ZeroDivisionError, "the best model's 'model_size' is 0: no compression rate can be measured");
    return (best_size - new_size) / best_size;
}

/// The "model_size" status of `model` on `device` as the profiler gives it, measured as the size gate measures it.
inline py::object measured_size(py::handle model, py::handle device) {
    return model.attr(PYX_ID(profiler))
        .attr("compute_status")(py::str("model_size"), "batch_size"_a = 1, "device"_a = device);
}

/// The "model_size" status of `model` on `device`, as a number.
inline double model_size(py::handle model, py::handle device, const char *what) {
    return float_arg(measured_size(model, device), what);
}

/// Whether `model` (`what`, for messages) saves less than `threshold` of `best`'s
/// size: a probe towards more compression that is not worth its training.
inline bool below_threshold(py::handle model, py::handle best, py::handle device, py::handle threshold,
                            const char *what) {
    const double new_size = model_size(model, device, what);
    const double best_size = model_size(best, device, "the best model's model size");
    const double rate = compression_rate(best_size, new_size);
    return !at_least(rate, float_arg(threshold, "compression_rate_threshold"));
}

/// What a trained step of a search comes to against the kept best: what the search made of it, whether its
/// model becomes the best one, and the words that end its step line.
struct StepJudgement {
    StepDecision decision;
    bool used;
    std::string words;
};

/// The model a plan's searches would return now, while they run. A step that meets the target takes its place
/// only when it is smaller by the plan's compression_rate_threshold: a search assumes that one direction
/// compresses more, yet a CP block can hold more parameters than the Tucker block it replaces, and a best
/// carried from an earlier search, run or phase was judged at other pivots. So the result only gets smaller,
/// whichever search found it. A model that is no result yet (the working model a plan starts from) gives way to
/// any step that meets the target.
class KeptBest {
public:
    /// `step`: the step of this run that kept `model`, 0 for one kept before (an earlier run's or phase's).
    KeptBest(py::object model, bool is_result, long long step, py::object device, double threshold)
        : model_(std::move(model)), device_(std::move(device)), step_(step), threshold_(threshold),
          is_result_(is_result) {}

    const py::object &model() const { return model_; }
    long long step() const { return step_; }

    /// Whether `candidate`, which met the target, replaces the best model; when it does not, refusal() says why.
    bool admits(py::handle candidate) {
        if (!is_result_) return true;
        py::object best_size = measured_size(model_, device_);
        const double rate = compression_rate(float_arg(best_size, "the best model's model size"),
                                             model_size(candidate, device_, "the step model's model size"));
        if (at_least(rate, threshold_)) return true;
        refusal_ = not_smaller_text(threshold_, detail::status_number(best_size), step_);
        return false;
    }

    /// What holds of a step that makes again the model an earlier step judged (`earlier`), in words: the earlier
    /// decision where it was not to keep it; else the model is the best so far or larger than it (the best only
    /// gets smaller), and the same model again saves nothing over it: not used, whatever the threshold.
    std::string repeated(const JudgedCandidates::Judgement &earlier, MetricDirection direction) const {
        if (earlier.decision != StepDecision::kept && earlier.decision != StepDecision::not_smaller)
            return step_decision_text(earlier.decision, direction);
        return not_smaller_text(threshold_, detail::status_number(measured_size(model_, device_)), step_,
                                /*same=*/true);
    }

    /// Why the last candidate refused by admits() was not used: the end of its step line.
    const std::string &refusal() const { return refusal_; }

    /// Judges a trained step: `model`, whose `metric` meets the target or not (`meets_target`, read in the
    /// metric's `direction`). A step kept by its metric that is not smaller than the best by the threshold is
    /// `not_smaller` and says why; one that failed (a metric not finite), changed nothing or missed the target
    /// is never used. Either way, one that meets the target moves a search on towards more compression.
    StepJudgement judge(py::handle metric, bool meets_target, py::handle model, MetricDirection direction) {
        const StepDecision decision = trained_decision(metric, meets_target, model);
        if (decision != StepDecision::kept) return {decision, false, step_decision_text(decision, direction)};
        if (admits(model)) return {decision, true, step_decision_text(decision, direction)};
        return {StepDecision::not_smaller, false, refusal_};
    }

    void take(py::object model, long long step) {
        model_ = std::move(model);
        step_ = step;
        is_result_ = true;
    }

    /// Takes `model`, used at `step`, as the best and as the solution of `tracker` (the plan's second-best
    /// tracker), so that a second best is judged against what the run can return.
    void take(py::object model, long long step, py::handle tracker) {
        take(model, step);
        tracker.attr("set_solution")(model_);
    }

private:
    py::object model_, device_;
    long long step_;
    double threshold_;
    bool is_result_;
    std::string refusal_;
};

/// The closed interval [lo, hi] of positions a search still has to probe. Each
/// probe lies `ratio` of the interval's width past lo (0.5: the lower middle, a
/// plain bisection), so it never leaves the interval; a biased search probes lo
/// first. An outcome gives up the probe and every position on one side of it.
///
/// The searches differ only in where they probe: the decomposition search skews
/// its probes by the network's capacity, and the quantization search may probe
/// its first value before bisecting.
class SearchInterval {
public:
    SearchInterval(long long lo, long long hi, double ratio = 0.5, bool biased = false)
        : lo_(lo), hi_(hi), ratio_(ratio), biased_(biased) {}

    bool open() const { return lo_ <= hi_; }

    /// The position of the next probe, counted.
    long long next_probe() {
        ++probes_;
        probed_ = biased_ && probes_ == 1 ? lo_ : lo_ + offset(hi_ - lo_, ratio_);
        return probed_;
    }

    /// Gives up the probed position and every one below it.
    void drop_below() { lo_ = probed_ + 1; }

    /// Gives up the probed position and every one above it.
    void drop_above() { hi_ = probed_ - 1; }

    /// The number of probes so far.
    long long probes() const { return probes_; }

    long long lo() const { return lo_; }
    long long hi() const { return hi_; }
    double ratio() const { return ratio_; }

    /// The offset of a probe past lo in an interval `width` wider than one
    /// position; halving stays exact over the widest spaces a search indexes.
    static long long offset(long long width, double ratio) {
        if (ratio == 0.5) return width / 2;
        return static_cast<long long>(std::trunc(static_cast<double>(width) * ratio));
    }

private:
    long long lo_, hi_, probed_ = -1, probes_ = 0;
    double ratio_;
    bool biased_;
};

/// The most probes a plain bisection of `points` positions makes, whatever each
/// probe gives: floor(log2(points)) + 1, so 2^k - 1 points take exactly k (0 for
/// none). Counted exactly: a floating log2 rounds up just below a power of two.
inline long long bisection_probes(long long points) {
    return points <= 0 ? 0 : static_cast<long long>(std::bit_width(static_cast<unsigned long long>(points)));
}

namespace detail {
/// The probes a search of `interval` makes over the paths its probes can take, `pick` choosing between the two
/// sides a probe leaves (the larger count: the most; the smaller: the fewest).
template <class Pick>
long long probes_of(const SearchInterval &interval, Pick pick) {
    if (!interval.open()) return 0;
    const long long length = interval.hi() - interval.lo() + 1;
    // The probe's offset depends on the length alone, so one table over lengths serves.
    std::vector<long long> count(static_cast<size_t>(length) + 1, 0);
    for (long long n = 1; n <= length; ++n) {
        const long long offset = SearchInterval::offset(n - 1, interval.ratio());
        count[static_cast<size_t>(n)] =
            1 + pick(count[static_cast<size_t>(offset)], count[static_cast<size_t>(n - offset - 1)]);
    }
    return count[static_cast<size_t>(length)];
}
} // namespace detail

/// The most probes a search of `interval` can make, whatever each probe gives:
/// with a skewed first probe (a sixth of the way) that is far more than log2 of
/// the interval's length, and the user is told the real bound.
inline long long worst_case_probes(const SearchInterval &interval) {
    return detail::probes_of(interval, [](long long a, long long b) { return std::max(a, b); });
}

/// The fewest probes a search of `interval` can make, each probe giving what narrows it most: what the low end of
/// the search's first estimate counts.
inline long long fewest_probes(const SearchInterval &interval) {
    return detail::probes_of(interval, [](long long a, long long b) { return std::min(a, b); });
}

/// The most a search of `interval` can spend over the probes it can still make, whatever each probe gives, where
/// a probe at position p costs `cost(p)`: the costliest path down the tree of probes the interval can still
/// take, each probe at its plain place (the first probe of a biased interval aside).
template <class Cost> double worst_case_cost(const SearchInterval &interval, Cost cost) {
    // Each interval probes one position and leaves one of its two sides: a tree of at most as many intervals as
    // positions, walked without recursion, each valued once its sides are.
    using Span = std::pair<long long, long long>;
    auto probe = [&](const Span &span) { return span.first + SearchInterval::offset(span.second - span.first, interval.ratio()); };
    std::vector<Span> order, stack{{interval.lo(), interval.hi()}};
    while (!stack.empty()) {
        const Span span = stack.back();
        stack.pop_back();
        if (span.first > span.second) continue;
        order.push_back(span);
        const long long at = probe(span);
        stack.push_back({span.first, at - 1});
        stack.push_back({at + 1, span.second});
    }
    std::map<Span, double> most;
    auto valued = [&](const Span &span) {
        const auto found = most.find(span);
        return found == most.end() ? 0.0 : found->second;
    };
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const long long at = probe(*it);
        most[*it] = cost(at) + std::max(valued({it->first, at - 1}), valued({at + 1, it->second}));
    }
    return valued({interval.lo(), interval.hi()});
}

/// The evaluation settings of a trainer's section, kept as the plan's attributes of
/// the same names.
inline void keep_evaluation_settings(py::handle self, py::handle section) {
    for (const char *key : {"eval_func", "eval_key", "eval_split"}) self.attr(key) = section[py::str(key)];
}

/// The evaluations a training of `epochs` epochs of `section` (the "full_trainer" settings) makes, one every
/// "eval_freq", each a pass over the evaluation split, in epochs of the plan's timed one: on a small net a pass is
/// a good part of an epoch, and a training evaluates after every one by default. None (0) before the plan timed an
/// epoch, or where the settings or the reference's inference time cannot be read.
inline double evaluation_epochs(py::handle plan, py::handle section, double epochs) {
    py::object timed = pyx::getattr_or(plan, PYX_ID(timed_epoch), Py_None);
    py::object reference = pyx::getattr_or(plan, PYX_ID(reference_model), Py_None);
    if (timed.is_none() || reference.is_none() || !PyDict_Check(section.ptr())) return 0.0;
    const auto every = detail::whole_setting(section, "eval_freq", 1);
    if (!every || *every < 1 || !(PyFloat_Check(timed.ptr()) || PyLong_Check(timed.ptr()))) return 0.0;
    const double epoch = py::float_(timed).cast<double>();
    py::object pass = reference.attr(PYX_ID(profiler)).attr("compute_status")(py::str("inference_time"));
    if (!PyFloat_Check(pass.ptr()) && !(PyLong_Check(pass.ptr()) && !PyBool_Check(pass.ptr()))) return 0.0;
    const double seconds = py::float_(pass).cast<double>();
    if (!(epoch > 0.0) || !std::isfinite(epoch) || !(seconds >= 0.0) || !std::isfinite(seconds)) return 0.0;
    return std::floor(epochs / static_cast<double>(*every)) * seconds / epoch;
}

/// (fewest, most) epochs one training of the plan's "full_trainer" section runs (see training_epochs.hpp), its
/// evaluation passes and its set-up priced as epochs of the timed one, None where the section gives no number of
/// epochs; `at_target`: the plan's trainings stop once they reach the target.
inline py::object training_epochs(py::handle plan, bool at_target) {
    py::object config = plan.attr(PYX_ID(config));
    py::object section = PyDict_Check(config.ptr()) ? config.attr("get")("full_trainer") : py::object(py::none());
    const auto epochs = section_epochs(section);
    if (!epochs) return py::none();
    const double fewest = fewest_epochs(section, *epochs, at_target), setup = setup_epochs(plan);
    return py::make_tuple(fewest + evaluation_epochs(plan, section, fewest) + setup,
                          *epochs + evaluation_epochs(plan, section, *epochs) + setup);
}

/// How many timed epochs one epoch a step trains takes, at the step's most: its training's evaluation passes and
/// every set-up counted (the step's most of step_epochs over the bare epochs that make it up: the training's, and
/// each fine-tuning's, which evaluates nothing but sets up a loop of its own); None where the epochs are not
/// known. The steps done tell the search's pace in these units, as their budgets count them: a pace read on bare
/// epochs would count the passes and set-ups twice in the steps to come.
inline py::object epoch_overhead(py::handle plan) {
    py::object config = plan.attr(PYX_ID(config));
    py::object section = PyDict_Check(config.ptr()) ? config.attr("get")("full_trainer") : py::object(py::none());
    const auto epochs = section_epochs(section);
    py::object training = training_epochs(plan, /*at_target=*/false);
    py::object step = pyx::call_method(plan, PYX_ID(step_epochs));
    if (!epochs || training.is_none() || step.is_none() || !(*epochs > 0.0)) return py::none();
    const double trained = py::float_(py::tuple(training)[1]).cast<double>();
    const double most = py::float_(py::tuple(step)[1]).cast<double>();
    // What the step prices beyond its training is its fine-tunings, each of its epochs with a set-up.
    double bare = *epochs;
    if (most > trained) {
        const double each = finetuning_epochs(config, *epochs).value_or(0.0), setup = setup_epochs(plan);
        if (!(each > 0.0)) return py::none();
        bare += (most - trained) * each / (each + setup);
    }
    if (!(most >= bare) || !std::isfinite(most)) return py::none();
    return py::float_(most / bare);
}

} // namespace zorvat
