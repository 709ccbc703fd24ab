// How long the search takes, as the console says it. Before a step has run, the time is known only from what
// was timed (an epoch of training, a measurement of the model): a point when every training runs its epochs to
// the last, a range when a training may also end at its first evaluation (a target reached, early stopping),
// and nothing at all when the user's own loop trains: the engine cannot tell how long one of its trainings runs
// before one has. Once steps have run, what they took tells the rest: the time is said again when it has moved
// beyond twice the last time said, or below half of it, and not at every step (a user who reads "0:10:00" and
// then "0:09:12" learns nothing but that the figure wobbles).
//
// The estimate counts the steps that can still come, not those the search could have made: a search runs in
// phases (the factorisation search, then the cooking one), each counted at its most when the search starts, and
// a plan tells with each step line how many of its phase can still follow it; a phase that ends before its most
// leaves only the later phases' steps to come, and once none can come the estimate has ended and says nothing
// more. "after 1 of at most 8 steps" counts the steps done and the most that can still come, and the times on
// the same line are that count at the steps' pace.
//
// The estimate is an object of its run: the run's context starts it (`RunContext.start_estimate`), counts each
// step line on it (`step_done`), marks the steps taken from the cache (`taken_up`) and the end of a phase
// (`phase_ended`), and ends it with the search (`end`): an estimate that has ended says nothing again, whoever
// still holds it. A change of the run's thread count scales what is left (`rescaled`).
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_owned.hpp"
#include "zorvat/support/typed_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own class once defined.
struct Deps {
    py::object module;  // its clock is read at call time: a test hands in its own
    py::object logger, formatter, SearchEstimate;
    double monotonic() const { return py::float_(module.attr("monotonic")()).cast<double>(); }
};

void load_deps(py::module_ &m, Deps &d) {
    d.module = m;
    m.attr("monotonic") = py::module_::import("time").attr("monotonic");
    d.formatter = py::module_::import("zorvat.console_log").attr("console_out_formatter");
    d.logger = take_logger(m);
}

// A time is said again once it lies beyond this factor of the last one said, and the console shows it as
// another time: it says whole seconds, and a move within the same whole second shows nothing. A search of
// seconds is said again as a long one is: a tiny model beside a load takes five times the second it was said
// to take, which a user waits on.
constexpr double kMoved = 2.0;

// No search makes more steps than this: the sums of the counts stay far from overflowing.
constexpr long long kMostSteps = 1LL << 40;

/// Seconds as the console shows them: whole, rounded as the formatter rounds (half to even).
double shown_seconds(double seconds) { return std::nearbyint(std::max(0.0, seconds)); }

/// Seconds of the whole search: low == high for a point.
struct Span {
    double low, high;
};

/// Whether `now` lies more than `kMoved` times above the top of `said` or below its bottom, and shows as another
/// time on the console.
bool moved(Span said, Span now) {
    return (now.low > kMoved * said.high && shown_seconds(now.low) > shown_seconds(said.high)) ||
           (now.high * kMoved < said.low && shown_seconds(now.high) < shown_seconds(said.low));
}

/// The seconds `left` steps still to come take, at the pace of the `recent` steps that took `seconds`.
double still_to_come(long long left, long long recent, double seconds) {
    return static_cast<double>(left) * seconds / static_cast<double>(recent);
}

std::string duration(const Deps &d, double seconds) {
    return text(d.formatter.attr("format_time_float_seconds")(py::float_(std::max(0.0, seconds))));
}

/// "0:00:17" without the unit the formatter adds, for the first time of a range.
std::string bare_duration(const Deps &d, double seconds) {
    std::string shown = duration(d, seconds);
    const std::string unit = " (d, hh:mm:ss)";
    if (shown.size() > unit.size() && shown.compare(shown.size() - unit.size(), unit.size(), unit) == 0)
        shown.resize(shown.size() - unit.size());
    return shown;
}

/// Whether the console shows `span` as one time: its ends round to the same whole second.
bool one_time(Span span) { return std::llround(span.low) == std::llround(span.high); }

std::string span_text(const Deps &d, Span span) {
    if (one_time(span)) return duration(d, span.high);
    return "between " + bare_duration(d, span.low) + " and " + duration(d, span.high);
}

std::string steps_text(long long steps) { return std::to_string(steps) + (steps == 1 ? " step" : " steps"); }

/// The epochs a training of `section` (the full trainer's settings) runs at the soonest: up to its first
/// evaluation, where a target reached or early stopping can end it; all of them when that cannot be read.
double soonest_epochs(py::handle section, double epochs) {
    if (!PyDict_Check(section.ptr())) return epochs;
    py::dict settings = py::reinterpret_borrow<py::dict>(section);
    auto whole = [&](const char *key, long long fallback) -> std::optional<long long> {
        if (!settings.contains(key)) return fallback;
        py::object value = settings[key];
        if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return std::nullopt;
        return value.cast<long long>();
    };
    const auto skip = whole("eval_skip", 0), freq = whole("eval_freq", 1);
    if (!skip || !freq || *skip < 0 || *freq < 1) return epochs;
    return std::min(epochs, static_cast<double>(*freq * (*skip / *freq + 1)));
}

/// The search's time before a step has run, from what was timed: `trainings` seconds of its trainings, each to
/// its last epoch, and `measuring` seconds of its steps' measurements. The low end has every training end at its
/// first evaluation, where the full trainer's settings (`section`) let it; the run log has the parts.
Span timed_span(const Deps &d, double trainings, double measuring, py::handle section) {
    py::object epochs = section.is_none() || !PyDict_Check(section.ptr()) ? py::object(py::none())
                                                                           : section.attr("get")("epochs");
    double share = 1.0;
    if (PyLong_Check(epochs.ptr()) && !PyBool_Check(epochs.ptr()) && epochs.cast<long long>() > 0)
        share = soonest_epochs(section, epochs.cast<double>()) / epochs.cast<double>();
    d.logger.attr("debug")(text(py::str("Search estimate: {:.3f} s of training to the last epoch ({:.3f} s to the "
                                        "first evaluation), {:.3f} s measuring the steps' models")
                                    .format(trainings, trainings * share, measuring)));
    return {trainings * share + measuring, trainings + measuring};
}

// ------------------------------------------------------------------ the state of one search's estimate

/// The typed state of one search's estimate, held by its SearchEstimate (attribute `_state`, a capsule).
struct EstimateState {
    long long steps = 1;       // at most this many steps, as the search started
    // The most steps of each phase, in order, as the search started; the phase under way, the steps it made and
    // the most it can still make (none told: its most less those made); whether it ended.
    std::vector<long long> phases;
    size_t phase = 0;
    long long phase_done = 0;
    std::optional<long long> phase_left;
    bool phase_over = false;
    bool ended = false;        // the search has ended: nothing is said again
    std::optional<Span> said;  // seconds of the whole search as last said; none before a time was said
    std::optional<Span> now;   // the same as it stands now, said or not: changes of pace too small to say add up
    double started = 0.0;      // monotonic seconds when the search started
    long long done = 0;        // steps done
    // When the pace of the steps is read from: the start, or the last change of pace (a count of threads that
    // changed).
    double mark_at = 0.0;
    long long mark_done = 0;
    // The steps since the mark that trained nothing (taken from the cache, or the same model as an earlier step)
    // and the seconds they took: kept out of the pace.
    long long idle = 0;
    double idle_seconds = 0.0;
    double step_at = 0.0;     // when the last step ended
    long long taken_up = 0;   // steps taken from the cache
    bool taking_up = false;   // whether the step under way is
};

constexpr const char *kStateCapsule = "zorvat.search_estimate.EstimateState";

/// Held by each method for its whole body (a named local): the callbacks it makes may drop `_state`.
HeldState<EstimateState> state_of(py::handle self) {
    return typed_state<EstimateState>(self, kStateCapsule, "SearchEstimate: this object was not made by SearchEstimate(steps, low, high)");
}

/// The most steps that can still come: what the phase under way can still make, and every later phase's most.
long long steps_left(const EstimateState &s) {
    long long left = 0;
    if (!s.phase_over && s.phase < s.phases.size())
        left = s.phase_left ? *s.phase_left : std::max(0LL, s.phases[s.phase] - s.phase_done);
    for (size_t later = s.phase + 1; later < s.phases.size(); ++later) left += s.phases[later];
    return left;
}

/// The most steps of each phase, from `steps`: a whole number of at least 1 (one phase), or a list or tuple of
/// whole numbers of at least 0, one a phase in the order they run, that come to at least 1.
std::vector<long long> phases_arg(py::handle steps) {
    std::vector<long long> phases;
    if (PyList_Check(steps.ptr()) || PyTuple_Check(steps.ptr())) {
        for (py::handle each : py::reinterpret_borrow<py::sequence>(steps)) {
            const auto most = int_arg<long long>(each, "each phase's steps", /*allow_bool=*/false);
            if (most < 0) pyx::raise(PyExc_ValueError, "each phase's steps must be at least 0, got " + repr_text(each));
            phases.push_back(most);
        }
    } else {
        phases.push_back(int_arg<long long>(steps, "steps", /*allow_bool=*/false));
    }
    long long total = 0;
    for (long long most : phases) {
        total += std::min(most, kMostSteps + 1);
        if (total > kMostSteps) pyx::raise(PyExc_OverflowError, "steps is out of range: a search makes at most 2**40");
    }
    if (total < 1) pyx::raise(PyExc_ValueError, "steps must be at least 1, got " + repr_text(steps));
    return phases;
}

/// A time of seconds that is a number of at least none, else no time.
std::optional<double> seconds_arg(py::handle value, const char *name) {
    if (value.is_none()) return std::nullopt;
    if (!PyNumber_Check(value.ptr()) || PyBool_Check(value.ptr()))
        pyx::raise(PyExc_TypeError, std::string(name) + " must be a number of seconds or None, not " +
                                        type_name(value));
    const double seconds = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    if (!std::isfinite(seconds)) return std::nullopt;  // a timing that failed told nothing
    if (seconds < 0) pyx::raise(PyExc_ValueError, std::string(name) + " must not be negative, got " + text(value));
    return seconds;
}

void estimate_init(const Deps &d, py::object self, py::object steps, py::object low, py::object high) {
    std::vector<long long> phases = phases_arg(steps);
    const auto bottom = seconds_arg(low, "low"), top = seconds_arg(high, "high");
    if (bottom.has_value() != top.has_value())
        pyx::raise(PyExc_ValueError, "low and high must both be times or both be None");
    if (bottom && *bottom > *top) pyx::raise(PyExc_ValueError, "low must not exceed high");
    auto state = std::make_unique<EstimateState>();
    state->steps = 0;
    for (long long most : phases) state->steps += most;
    state->phases = std::move(phases);
    if (bottom) state->said = Span{*bottom, *top};
    state->now = state->said;
    state->started = state->mark_at = state->step_at = d.monotonic();
    hold_typed_state(self, std::move(state), kStateCapsule);
}

/// The line said before the search; `untold`: why a search without a time has none, in words for the line;
/// `cached`: whether the cache holds an earlier run's work, which steps of this one may take up.
void say_first(const Deps &d, py::object self, py::object untold, bool cached) {
    const auto held = state_of(self);
    const EstimateState &s = *held;
    if (s.ended) return;
    const long long steps = s.steps;
    const auto said = s.said;
    // Which steps the cache holds shows only as each is made: their keys hold the weights they start from.
    const std::string may = cached ? "; some steps may be taken from the cache, which holds earlier work, and take "
                                     "less"
                                   : "";
    if (!said) {
        const std::string why = untold.is_none() ? "" : " (" + text(untold) + ")";
        const std::string until = cached ? "a step has trained" : "its first step has run";
        d.logger.attr("userinfo")("Estimated time of the search: it cannot be told before " + until + ", at most " +
                                  steps_text(steps) + why + may + "; it is said once " +
                                  (cached ? "one has" : "that step is done"));
        return;
    }
    const std::string how =
        one_time(*said)
            ? "timed on one epoch of training and one measurement of the model"
            : "timed on one epoch of training and one measurement of the model: the first if every training ends "
              "at its first evaluation, the second if each runs to its last epoch";
    d.logger.attr("userinfo")("Estimated time of the search: " + span_text(d, *said) + ", at most " +
                              steps_text(steps) + " (" + how + may + "; said again if its steps show it to be "
                              "more than twice that or less than half; the run log has the estimate's parts)");
}

/// The step under way counts in the phase it belongs to: the next one when the phase before has ended.
void enter_phase(EstimateState &s) {
    if (!s.phase_over || s.phase + 1 >= s.phases.size()) return;
    ++s.phase;
    s.phase_done = 0;
    s.phase_left.reset();
    s.phase_over = false;
}

/// One step more is done, and the phase under way can make at most `left` more after it (none: its most less
/// the steps it made; 0: the phase ends with it). The search's time at the pace of the steps since the mark that
/// trained, over the steps that can still come, is said when nothing was said yet or when it has moved beyond a
/// factor of two of what was; once no step can come the estimate ends, before a word is said of it. A step that
/// trained nothing (`trained` false, or taken from the cache) counts as done, and its time as spent, but sets no
/// pace: a step read from the cache in a twentieth of a second says nothing of one that trains for a minute.
void estimate_step_done(const Deps &d, py::object self, bool trained, std::optional<long long> left) {
    if (left && *left < 0) pyx::raise(PyExc_ValueError, "left must be at least 0, got " + std::to_string(*left));
    const auto held = state_of(self);
    EstimateState &s = *held;
    if (s.ended) return;
    enter_phase(s);
    const long long done = ++s.done;
    ++s.phase_done;
    if (left) {
        s.phase_left = std::min(*left, kMostSteps);
        s.phase_over = *left == 0;
    } else if (s.phase_left) {
        s.phase_left = std::max(0LL, *s.phase_left - 1);
    }
    const double now = d.monotonic(), took = now - s.step_at;
    s.step_at = now;
    const bool taken_up = s.taking_up;
    s.taking_up = false;
    if (taken_up) ++s.taken_up;
    if (!trained || taken_up) {
        ++s.idle;
        s.idle_seconds += took;
    }
    const long long to_come = steps_left(s);
    // The search's last step ends it, whatever was said.
    if (to_come == 0) {
        s.ended = true;
        return;
    }
    const long long recent = done - s.mark_done - s.idle;
    const double paced = now - s.mark_at - s.idle_seconds;
    // No step trained in some time since the mark tells no pace.
    if (recent < 1 || paced <= 0) return;
    const double elapsed = now - s.started;
    const double still = still_to_come(to_come, recent, paced);
    const Span projected{elapsed + still, elapsed + still};
    s.now = projected;
    const auto said = s.said;
    if (said && !moved(*said, projected)) return;
    s.said = projected;
    const std::string from_cache = s.taken_up ? ", " + std::to_string(s.taken_up) + " taken from the cache" : "";
    d.logger.attr("userinfo")("Estimated time of the search" + std::string(said ? ", said again" : "") +
                              " after " + std::to_string(done) + " of at most " + steps_text(done + to_come) +
                              from_cache + ": " + duration(d, projected.high) + " in all, " + duration(d, still) +
                              " of it from now (the steps to come taken at the pace of those " +
                              (s.idle > 0 || s.taken_up ? "trained" : "done") + ")");
}

/// The phase under way has ended, whatever its steps told: the steps to come are the later phases'.
void estimate_phase_ended(py::object self) {
    const auto held = state_of(self);
    EstimateState &s = *held;
    if (s.ended) return;
    s.phase_over = true;
    if (steps_left(s) == 0) s.ended = true;
}

/// "4 threads", "1 thread".
std::string threads_text(long long n) { return std::to_string(n) + (n == 1 ? " thread" : " threads"); }

/// The pace changed by `factor` from now on, the run's thread count having moved from `then_threads` to
/// `threads` (`probe`: what was timed at both, "a pass" or "a training step"): the time still to come is scaled
/// by it and said when it moved beyond a factor of two of what was said. A search whose time was never told, or
/// that has run past it, is left to its steps to tell.
void estimate_rescaled(const Deps &d, py::object self, py::object factor, long long threads, long long then_threads,
                       const std::string &probe) {
    const double scale = py::float_(factor).cast<double>();
    if (!std::isfinite(scale) || scale <= 0) pyx::raise(PyExc_ValueError, "factor must be a positive number");
    if (threads < 1 || then_threads < 1) pyx::raise(PyExc_ValueError, "threads and then_threads must be at least 1");
    const auto held = state_of(self);
    EstimateState &s = *held;
    if (s.ended) return;
    const auto base = s.now;
    const double now = d.monotonic();
    const double elapsed = now - s.started;
    // From here on the steps' pace is read afresh: those before ran at the pace that changed.
    s.mark_at = now;
    s.mark_done = s.done;
    s.idle = 0;
    s.idle_seconds = 0.0;
    if (!base || base->low <= elapsed) return;
    const Span scaled{elapsed + (base->low - elapsed) * scale, elapsed + (base->high - elapsed) * scale};
    s.now = scaled;
    const auto said = s.said;
    if (said && !moved(*said, scaled)) return;
    s.said = scaled;
    char times[32];
    std::snprintf(times, sizeof times, "%.2f", scale);
    d.logger.attr("userinfo")("Estimated time of the search, said again now that it runs on " +
                              threads_text(threads) + ": " + span_text(d, scaled) + " in all, " +
                              span_text(d, Span{scaled.low - elapsed, scaled.high - elapsed}) + " of it from now (" +
                              probe + " of the model takes " + times + " times what it took at " +
                              threads_text(then_threads) + ")");
}

py::object define_search_estimate(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder builder(m, "SearchEstimate");
    builder
        .doc("The time of one search as the console says it: before the search, then again as its steps run "
             "when it moves beyond a factor of two of what was said.")
        .def("__init__", [&d](py::object self, py::object steps, py::object low, py::object high) {
            estimate_init(d, self, steps, low, high);
        }, "steps"_a, "low"_a, "high"_a,
             "A search of at most `steps` steps (a whole number of at least 1, or a list of each phase's most "
             "steps, in the order the phases run, that come to at least 1) that starts now, estimated to take "
             "between `low` and `high` seconds (equal: a point; both None or not finite: not told before a step "
             "has run).")
        .def("say", [&d](py::object self, py::object untold, bool cached) { say_first(d, self, untold, cached); },
             "untold"_a = py::none(), "cached"_a = false,
             "Says the estimate on the console, as the search starts; `untold` (words, or None) says why a search "
             "without a time has none, `cached` that the cache holds earlier work some steps may take up.")
        .def("step_done", [&d](py::object self, bool trained, py::object left) {
            std::optional<long long> most;
            if (!left.is_none()) most = int_arg<long long>(left, "left", /*allow_bool=*/false);
            estimate_step_done(d, self, trained, most);
        }, "trained"_a = true, "left"_a = py::none(),
             "Counts a step of the search done, of which the phase under way can make at most `left` more (a whole "
             "number of at least 0; None: its most less the steps it made; 0 ends the phase with this step). Says "
             "the search's time again, over the steps that can still come at the pace of the steps done that "
             "trained, when it was not said yet or moved beyond a factor of two; ends the estimate, saying nothing, "
             "when no step can come. `trained` false, or a step taken_up() marked, counts the step without its "
             "time in the pace.")
        .def("phase_ended", &estimate_phase_ended,
             "The phase under way has ended (its plan stopped, whatever its steps told): the steps that can still "
             "come are the later phases'; with none, the estimate ends.")
        .def("end", [](py::object self) { state_of(self)->ended = true; },
             "The search has ended: the estimate says nothing again, whoever still holds it.")
        .def_property_readonly("ended", [](py::object self) { return state_of(self)->ended; },
                               "Whether the search has ended (end(), or its last step counted): nothing is said "
                               "again.")
        .def_property_readonly("steps_left", [](py::object self) {
            const auto held = state_of(self);
            return held->ended ? 0LL : steps_left(*held);
        }, "The most steps that can still come.")
        .def("taken_up", [](py::object self) {
            const auto held = state_of(self);
            if (!held->ended) held->taking_up = true;
        },
             "The step under way was taken from the cache: it trains nothing, and step_done counts it so.")
        .def("rescaled", [&d](py::object self, py::object factor, long long threads, long long then_threads,
                              const std::string &probe) {
            estimate_rescaled(d, self, factor, threads, then_threads, probe);
        }, "factor"_a, "threads"_a, "then_threads"_a, "probe"_a = "a pass",
             "The steps to come run `factor` times as long as before, the run's thread count having moved from "
             "`then_threads` to `threads` (`probe`, timed at both: \"a pass\" or \"a training step\"): says the "
             "time again when that moves it beyond a factor of two.")
        .def_property_readonly("said", [](py::object self) -> py::object {
            const auto said = state_of(self)->said;
            return said ? py::object(py::make_tuple(said->low, said->high)) : py::object(py::none());
        },
                               "(low, high) seconds of the whole search as last said, or None before a time was "
                               "said.");
    // The estimate of its run's search: a copy shares it, a pickle holds none.
    return owned_by_the_run(builder).finalize();
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "timed_span", [&d](py::object trainings, py::object measuring, py::object section) {
        const Span span = timed_span(d, float_arg(trainings, "trainings"), float_arg(measuring, "measuring"), section);
        return py::make_tuple(span.low, span.high);
    }, "trainings"_a, "measuring"_a, "section"_a,
       "(low, high) seconds of a search before a step has run: `trainings` seconds of its trainings to their last "
       "epoch and `measuring` seconds of its steps' measurements; the low end has each training end at its first "
       "evaluation where `section` (the full trainer's settings) lets it. Logs the parts at debug level.");
    pyx::def_function(m, "start", [&d](py::object steps, py::object low, py::object high, py::object untold,
                                       bool cached) {
        py::object estimate = d.SearchEstimate(steps, low, high);
        estimate.attr("say")(untold, cached);
        return estimate;
    }, "steps"_a, "low"_a, "high"_a, "untold"_a = py::none(), "cached"_a = false,
       "The search starts now: a new SearchEstimate(steps, low, high), said on the console (with `untold`, why it "
       "has no time, when it has none; with `cached`, that some steps may come from the cache). The caller keeps "
       "it for the search's steps.");
}

} // namespace

PYBIND11_MODULE(search_estimate, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.SearchEstimate = define_search_estimate(m, deps);
    define_functions(m, deps);
}
