// How long the search takes, as the console says it. Before a step has run, the time is known only from what
// was timed (an epoch of training, a measurement of the model): a point when every training runs its epochs to
// the last, a range when a training may also end at its first evaluation (a target reached, early stopping),
// and nothing at all when the user's own loop trains: the engine cannot tell how long one of its trainings runs
// before one has. The epoch's time carries its own spread: the batches it was timed on range from the quickest
// to the slowest, and the range said is that spread times the steps' (their fewest and most epochs). The first
// epoch the search trains replaces the timed guess as soon as it ends, and once steps have run, what they took
// tells the rest: the time is said again when what is left (the middle of its own range) falls outside the range
// last said (a search of one step too), and a range wider than four times its low end is narrowed as soon as the first training has told
// its pace, not at every step (a user who reads "0:10:00" and then "0:09:12" learns nothing but that the figure
// wobbles). No range starts below what the first step must train: a search always trains it.
//
// The estimate counts the steps that can still come, not those the search could have made: a search runs in
// phases (the factorisation search, then the cooking one), each counted at its most when the search starts, and
// a plan tells with each step line how many of its phase can still follow it; a phase that ends before its most
// leaves only the later phases' steps to come, and once none can come the estimate has ended and says nothing
// more. "after 1 of at most 8 steps" counts the steps done and the most that can still come.
//
// Steps are priced by the work they train, in the units the first estimate was timed in: an epoch of training (a
// fine-tuning's epochs among them) and a measurement of a model. The training loop counts each epoch it trains
// towards the step under way; the pace is the seconds the steps done took for each timed second of their work,
// and the steps to come are that work at that pace: those of the phase under way the work its own steps did,
// no more than its plan tells they can still train (of the steps left, those that can train a candidate not
// judged yet, and the epochs they can train in all), those of a later phase its budget (the epochs one of its
// steps trains, at the soonest and to the last). A factorisation step that fine-tunes after each of 19
// factorisations and trains 31 epochs says nothing of a cooking step that trains 5, but its seconds per epoch do.
// Where the first estimate was not timed (the user's own loop), each step that trains counts as one unit of work.
//
// The estimate is an object of its run: the run's context starts it (`RunContext.start_estimate`), counts each
// epoch trained (`epoch_trained`) and each step line on it (`step_done`), marks the steps taken from the cache
// (`taken_up`) and the end of a phase (`phase_ended`, which also says whether the next phase has anything to
// work on), and ends it with the search (`end`): an estimate that has ended says nothing again, whoever still
// holds it. A change of the run's thread count scales what is left (`rescaled`).
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_owned.hpp"
#include "zorvat/support/training_epochs.hpp"
#include "zorvat/support/typed_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// A change of the run's thread count says the time again once it lies beyond this factor of the last one said:
// a few passes timed in a moment scatter. The steps' own pace says it again once it leaves the range said.
constexpr double kMoved = 2.0;
// A range whose top lies beyond this factor of its bottom is said again, narrowed, once the first training told
// the pace: its width is the search's course still open, not the timing's.
constexpr double kWide = 4.0;

// No search makes more steps than this: the sums of the counts stay far from overflowing.
constexpr long long kMostSteps = 1LL << 40;

/// Seconds as the console shows them: whole, rounded as the formatter rounds (half to even).
double shown_seconds(double seconds) { return std::nearbyint(std::max(0.0, seconds)); }

/// Seconds of the whole search, or of work: low == high for a point.
struct Span {
    double low, high;
};

Span operator+(Span a, Span b) { return {a.low + b.low, a.high + b.high}; }

/// Whether `now` lies more than `factor` times above the top of `said` or below its bottom, and shows as another
/// time on the console: it says whole seconds, and a move within the same whole second shows nothing. A search
/// of seconds is said again as a long one is: a tiny model beside a load takes five times the second it was
/// said to take, which a user waits on.
bool moved(Span said, Span now, double factor = 1.0) {
    return (now.low > factor * said.high && shown_seconds(now.low) > shown_seconds(said.high)) ||
           (now.high * factor < said.low && shown_seconds(now.high) < shown_seconds(said.low));
}

/// Whether the time left, the middle of `now`, falls outside the range `said` and shows as another time: a
/// search that the range said ends before it does is told so even while its own range still reaches into it.
bool left_range(Span said, Span now) {
    const double middle = 0.5 * (now.low + now.high);
    return moved(said, now) || (middle > said.high && shown_seconds(middle) > shown_seconds(said.high)) ||
           (middle < said.low && shown_seconds(middle) < shown_seconds(said.low));
}

/// How many times its bottom the top of `span` lies (infinite for a bottom of none).
double width(Span span) { return span.low > 0 ? span.high / span.low : (span.high > 0 ? INFINITY : 1.0); }

/// Whether `said` is wider than kWide and `now` is narrower: within it, or at most half as wide.
bool narrowed(Span said, Span now) {
    const double was = width(said), is = width(now);
    return was > kWide && (is <= kWide || is <= 0.5 * was) && shown_seconds(now.high) != shown_seconds(said.high);
}

/// Whether a time `now` is said again over `said`: it left the range said, or narrows one too wide.
bool should_say(Span said, Span now) { return left_range(said, now) || narrowed(said, now); }

/// `span` within kWide of its bottom: the middle of its course (the geometric one: the course's ends lie a
/// factor apart, not a number of seconds) and a factor of the root of kWide either way. Any time the course
/// holds up to kWide squared wide lies within twice the range said, and the time is said again as soon as the
/// steps show it outside.
Span within_wide(Span span) {
    if (width(span) <= kWide || span.low <= 0) return span;
    const double middle = std::sqrt(span.low * span.high), factor = std::sqrt(kWide);
    return {std::max(span.low, middle / factor), std::min(span.high, middle * factor)};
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

/// `span` as the console says it; `whole`: the whole search's, which trains its first step whatever comes, so
/// that its low end is never shown as none.
std::string span_text(const Deps &d, Span span, bool whole = false) {
    if (whole) span.low = std::max(span.low, std::min(1.0, span.high));
    if (one_time(span)) return duration(d, span.high);
    return "between " + bare_duration(d, span.low) + " and " + duration(d, span.high);
}

std::string steps_text(long long steps) { return std::to_string(steps) + (steps == 1 ? " step" : " steps"); }

// ------------------------------------------------------------------ the work of the steps

/// What the first estimate was timed in, and the budget of each phase's steps: the seconds of one epoch of
/// training and of one measurement of a model as they were timed, and the epochs (fewest, most) one step of
/// each phase trains, its fine-tunings included (none where the phase's plan cannot tell).
struct Prices {
    double epoch = 0.0, measurement = 0.0;
    // The epoch's time from its quickest batch timed to its slowest (the epoch itself where only it is known).
    Span epoch_range{0.0, 0.0};
    // Timed epochs an epoch trained takes in the steps' budgets, a training's evaluation passes and set-up
    // counted: the steps done are counted so, or their pace would count those twice in the steps to come.
    double overhead = 1.0;
    // Seconds the steps work besides training and measuring (the factorisations they compute), the fewest the
    // first step must and the most the run can: the memo of factorisations keeps each for the steps after.
    Span fixed{0.0, 0.0};
    std::vector<std::optional<Span>> step_epochs;
    // The fewest epochs of the search's first step, which it always makes, where that step must train more than
    // any other must (a factorisation search's first probe fine-tunes after every layer of the view).
    std::optional<double> first_step;
    // The most epochs all the steps of each phase can train together, where its plan can tell (a bisection whose
    // later probes factorise fewer layers than its first): below its most steps each at its most.
    std::vector<std::optional<double>> phase_most;
    /// The epoch's spread as factors of its time.
    Span spread() const { return {epoch_range.low / epoch, epoch_range.high / epoch}; }
};

/// A number of seconds or epochs from `value`: finite and at least 0 (above 0 where `positive`).
double amount_arg(py::handle value, const std::string &what, bool positive) {
    const double amount = float_arg(value, what);
    if (!std::isfinite(amount) || amount < 0 || (positive && amount == 0))
        pyx::raise(PyExc_ValueError, what + " must be a finite number " + (positive ? "above 0" : "of at least 0") +
                                         ", got " + repr_text(value));
    return amount;
}

/// The entry `key` of the mapping `work`, or an empty object where it has none.
py::object work_entry(py::handle work, const char *key) {
    PyObject *entry = PyDict_GetItemString(work.ptr(), key);
    return entry ? py::reinterpret_borrow<py::object>(entry) : py::object();
}

/// work[`key`], a pair (`first`, `second`) of seconds (above 0 where `positive`), or none where not given.
std::optional<Span> seconds_pair(py::handle work, const char *key, const char *first, const char *second,
                                 bool positive) {
    py::object pair = work_entry(work, key);
    if (!pair || pair.is_none()) return std::nullopt;
    const std::string name = std::string("work['") + key + "']";
    if ((!PyList_Check(pair.ptr()) && !PyTuple_Check(pair.ptr())) || py::len(pair) != 2)
        pyx::raise(PyExc_TypeError, name + " must be a pair (" + first + ", " + second + ") of seconds, not " +
                                        repr_text(pair));
    py::sequence ends = py::reinterpret_borrow<py::sequence>(pair);
    return Span{amount_arg(ends[0], std::string("the ") + first + " of " + name, positive),
                amount_arg(ends[1], std::string("the ") + second + " of " + name, positive)};
}

/// The prices of `work` (see SearchEstimate), for a search of `phases` phases; none for None.
std::optional<Prices> work_arg(py::handle work, size_t phases) {
    if (work.is_none()) return std::nullopt;
    if (!PyDict_Check(work.ptr()))
        pyx::raise(PyExc_TypeError, "work must be a dict of 'epoch', 'measurement' and 'steps', or None, not " +
                                        type_name(work));
    for (auto item : py::reinterpret_borrow<py::dict>(work)) {
        const std::string key = PyUnicode_Check(item.first.ptr()) ? text(item.first) : "";
        if (key != "epoch" && key != "measurement" && key != "steps" && key != "epoch_range" && key != "overhead" &&
            key != "first_step" && key != "phase_most" && key != "fixed")
            pyx::raise(PyExc_ValueError, "work holds " + repr_text(item.first) +
                                             ": it takes 'epoch', 'epoch_range', 'first_step', 'fixed', "
                                             "'measurement', 'overhead', 'phase_most' and 'steps'");
    }
    Prices prices;
    py::object epoch = work_entry(work, "epoch"), measurement = work_entry(work, "measurement");
    if (!epoch) pyx::raise(PyExc_ValueError, "work must give 'epoch', the seconds of one epoch as timed");
    prices.epoch = amount_arg(epoch, "work['epoch']", /*positive=*/true);
    prices.epoch_range = {prices.epoch, prices.epoch};
    if (const auto range = seconds_pair(work, "epoch_range", "quickest", "slowest", /*positive=*/true)) {
        if (range->low > prices.epoch || prices.epoch > range->high)
            pyx::raise(PyExc_ValueError, "work['epoch_range'] must hold work['epoch'], got " +
                                             repr_text(work_entry(work, "epoch_range")));
        prices.epoch_range = *range;
    }
    if (const auto fixed = seconds_pair(work, "fixed", "fewest", "most", /*positive=*/false)) {
        if (fixed->low > fixed->high)
            pyx::raise(PyExc_ValueError, "the fewest of work['fixed'] must not exceed the most, got " +
                                             repr_text(work_entry(work, "fixed")));
        prices.fixed = *fixed;
    }
    if (measurement && !measurement.is_none())
        prices.measurement = amount_arg(measurement, "work['measurement']", /*positive=*/false);
    py::object overhead = work_entry(work, "overhead");
    if (overhead && !overhead.is_none()) {
        prices.overhead = amount_arg(overhead, "work['overhead']", /*positive=*/true);
        if (prices.overhead < 1.0)
            pyx::raise(PyExc_ValueError, "work['overhead'] must be at least 1, got " + repr_text(overhead));
    }
    py::object steps = work_entry(work, "steps");
    if (!steps || steps.is_none()) steps = py::list(py::make_tuple(py::none()) * py::int_(phases));
    if (!PyList_Check(steps.ptr()) && !PyTuple_Check(steps.ptr()))
        pyx::raise(PyExc_TypeError, "work['steps'] must be a list with one entry a phase, not " + type_name(steps));
    py::sequence each_phase = py::reinterpret_borrow<py::sequence>(steps);
    if (py::len(each_phase) != phases)
        pyx::raise(PyExc_ValueError, "work['steps'] must hold one entry for each of the search's " +
                                         std::to_string(phases) + (phases == 1 ? " phase" : " phases") + ", got " +
                                         std::to_string(py::len(each_phase)));
    for (py::handle budget : each_phase) {
        if (budget.is_none()) {
            prices.step_epochs.emplace_back(std::nullopt);
            continue;
        }
        if ((!PyList_Check(budget.ptr()) && !PyTuple_Check(budget.ptr())) || py::len(budget) != 2)
            pyx::raise(PyExc_TypeError, "each entry of work['steps'] must be None or a pair (fewest, most) of "
                                        "epochs a step trains, not " + repr_text(budget));
        const double fewest = amount_arg(py::reinterpret_borrow<py::sequence>(budget)[0],
                                         "the fewest epochs of work['steps']", false);
        const double most = amount_arg(py::reinterpret_borrow<py::sequence>(budget)[1],
                                       "the most epochs of work['steps']", false);
        if (fewest > most)
            pyx::raise(PyExc_ValueError, "the fewest epochs of work['steps'] must not exceed the most, got " +
                                             repr_text(budget));
        prices.step_epochs.emplace_back(Span{fewest, most});
    }
    prices.phase_most.assign(phases, std::nullopt);
    py::object most = work_entry(work, "phase_most");
    if (most && !most.is_none()) {
        if ((!PyList_Check(most.ptr()) && !PyTuple_Check(most.ptr())) || py::len(most) != phases)
            pyx::raise(PyExc_TypeError, "work['phase_most'] must be a list with one entry for each of the search's " +
                                            std::to_string(phases) + (phases == 1 ? " phase" : " phases") +
                                            ", not " + repr_text(most));
        size_t p = 0;
        for (py::handle each : py::reinterpret_borrow<py::sequence>(most)) {
            if (!each.is_none()) prices.phase_most[p] = amount_arg(each, "each entry of work['phase_most']", false);
            ++p;
        }
    }
    py::object first = work_entry(work, "first_step");
    if (first && !first.is_none()) {
        const double epochs = amount_arg(first, "work['first_step']", /*positive=*/false);
        const auto &budget = prices.step_epochs.front();
        if (!budget || epochs < budget->low || epochs > budget->high)
            pyx::raise(PyExc_ValueError, "work['first_step'] must lie within the first phase's (fewest, most) epochs "
                                         "of work['steps'], got " + repr_text(first));
        prices.first_step = epochs;
    }
    return prices;
}

/// Seconds of the trainings of a search of `phases` whose prices give every phase's budget, from its `least` steps
/// at their fewest epochs (its first step at the fewest it trains), each at the quickest of `epoch`, to every
/// phase's most at their most, each at its slowest.
Span budget_training(const Prices &prices, const std::vector<long long> &phases, double least, Span epoch) {
    const double fewest = prices.step_epochs.front()->low;
    const double first = least >= 1.0 ? prices.first_step.value_or(fewest) - fewest : 0.0;
    Span training{(least * fewest + first) * epoch.low, 0.0};
    for (size_t p = 0; p < phases.size(); ++p) {
        double most = static_cast<double>(phases[p]) * prices.step_epochs[p]->high;
        if (p < prices.phase_most.size() && prices.phase_most[p]) most = std::min(most, *prices.phase_most[p]);
        training.high += most * epoch.high;
    }
    training.high = std::max(training.high, training.low);
    return training;
}

/// The search's time before a step has run, from what was timed, from the fewest steps and epochs it can make
/// to the most. `phases`: each phase's most steps; `fewest`: the fewest steps the first phase can make (one where
/// its first step can end it); a later phase may make none (the first leaves it nothing to work on).
/// `measurement`: seconds of one step's measurement. With `prices` that give each phase's budget, a step is priced
/// by the epochs it trains (its fine-tunings' among them), at the fewest where a target or early stopping ends its
/// training soonest; else by `trainings`, the seconds of the plans' trainings over their most steps, each to its
/// last epoch, the low end having each end at its first evaluation where the full trainer's settings (`section`)
/// let it. `cached`: the cache holds earlier work, which any step may take up in place of its training, so the
/// low end trains nothing. The run log has the parts.
Span timed_span(const Deps &d, double trainings, double measurement, py::handle section,
                const std::vector<long long> &phases, long long fewest, const std::optional<Prices> &prices,
                bool cached) {
    long long most = 0;
    for (long long steps : phases) most += steps;
    const long long first = phases.empty() ? 0 : phases.front();
    const double least = static_cast<double>(std::clamp(fewest, 0LL, first));
    bool budgets = prices.has_value() && prices->step_epochs.size() == phases.size();
    if (budgets)
        for (const auto &budget : prices->step_epochs) budgets = budgets && budget.has_value();
    Span training{0.0, 0.0};
    if (budgets) {
        training = budget_training(*prices, phases, least, prices->epoch_range);
    } else {
        double share = 1.0;
        if (const auto epochs = section_epochs(section)) share = soonest_epochs(section, *epochs) / *epochs;
        training = {most > 0 ? trainings * share * least / static_cast<double>(most) : 0.0, trainings};
        if (prices) training = {training.low * prices->spread().low, training.high * prices->spread().high};
    }
    // Which steps the cache holds shows only as each is made (their keys hold the weights they start from):
    // where it holds any work, each may be read rather than trained.
    if (cached) training.low = 0.0;
    const Span measuring{measurement * least, measurement * static_cast<double>(most)};
    const Span fixed = prices ? prices->fixed : Span{0.0, 0.0};
    d.logger.attr("debug")(text(py::str("Search estimate: {:.3f} s of training at the most ({:.3f} s at the fewest), "
                                        "{:.3f} s measuring the steps' models ({:.3f} s at the fewest), over {} to {} "
                                        "steps, {}")
                                    .format(training.high, training.low, measuring.high, measuring.low,
                                            static_cast<long long>(least), most,
                                            budgets ? "each priced by the epochs it trains"
                                                    : "each priced by the plans' trainings")) +
                           (prices ? text(py::str(", an epoch {:.3f} s to {:.3f} s as its batches were timed")
                                              .format(prices->epoch_range.low, prices->epoch_range.high))
                                   : std::string()) +
                           (fixed.high > 0 ? text(py::str(", {:.3f} s to {:.3f} s computing factorisations")
                                                      .format(fixed.low, fixed.high))
                                           : std::string()) +
                           (cached ? ", none trained at the fewest: the cache holds earlier work" : ""));
    return training + measuring + fixed;
}

// ------------------------------------------------------------------ the state of one search's estimate

/// The typed state of one search's estimate, held by its SearchEstimate (attribute `_state`, a capsule).
struct EstimateState {
    long long steps = 1;       // at most this many steps, as the search started
    long long fewest = 1;      // at the fewest this many, which the first line's low end counts
    // The most steps of each phase, in order, as the search started (a phase found to have nothing to work on
    // counts none); the phase under way, the steps it made and the most it can still make (none told: its most
    // less those made); whether it ended.
    std::vector<long long> phases;
    size_t phase = 0;
    long long phase_done = 0;
    std::optional<long long> phase_left;
    // Of the steps the phase under way can still make, the most that can train (none told: each may): a search
    // that knows which of its candidates it judged already tells how many new ones are left. And the most epochs
    // they can train in all, where its plan can tell (a factorisation search whose later probes factorise fewer
    // layers, and fine-tune after fewer, than its first).
    std::optional<long long> phase_to_train;
    std::optional<double> phase_epochs_left;
    // Of them, the fewest the phase under way can still make, where its plan tells (a bisection whose next probe
    // may end it); none told: all of them.
    std::optional<long long> phase_fewest_left;
    // The fewest steps the next phase must make that train, told as the phase before ended (None: all of them).
    std::optional<long long> next_fewest;
    bool phase_over = false;
    bool ended = false;        // the search has ended: nothing is said again
    std::optional<Span> said;  // seconds of the whole search as last said; none before a time was said
    std::optional<Span> first; // the same as the first line said it (none: it could not be told)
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
    // Of them, those taken from the cache, and the seconds each took from the quickest to the slowest: a rerun
    // whose steps all come from the cache takes its time from them while no step of the search trained.
    long long cached = 0;
    std::optional<Span> cached_seconds;
    double step_at = 0.0;     // when the last step ended
    long long taken_up = 0;   // steps taken from the cache
    bool taking_up = false;   // whether the step under way is
    // The work of the steps, in seconds as the first estimate timed it; none (or `by_work` false) where each step
    // that trains counts as one unit: the first estimate was not timed, or a step trained without its epochs
    // being counted.
    std::optional<Prices> prices;
    bool by_work = false;
    long long epochs_now = 0;        // epochs trained since the last step line
    double work_since_mark = 0.0;    // the work of the steps since the mark that trained
    double phase_work = 0.0;         // the work of the phase under way's steps that trained, and how many did
    long long phase_trained = 0;
    double all_work = 0.0;           // the same over the whole search
    long long all_trained = 0;
    // The step that ended a phase moved the time beyond what was said: it is said once the run has told whether
    // the next phase has anything to work on (phase_ended), for a phase with nothing takes no time.
    bool pending = false;
    // Whether the search's first epoch was timed as it trained: its time replaced the timed guess.
    bool first_epoch = false;
    // The epochs timed before the first step was done: the quickest and the slowest, their seconds and count.
    std::optional<Span> epochs_seen;
    double seconds_seen = 0.0;
    long long count_seen = 0;
    std::optional<double> epoch_began;  // when the epoch under way started, where the loop said so
    // The paces of the steps since the mark that trained (seconds each unit of their work took), fewest and most.
    std::optional<Span> paces;
    // The same of the phase under way's own steps since the mark, and their seconds and work: once one of a later
    // phase's steps has trained, the steps to come are priced at its phase's pace, not at an earlier phase's (a
    // factorisation step's seconds hold its factorisations, which no cooking step makes).
    std::optional<Span> phase_paces;
    double phase_seconds = 0.0, phase_paced_work = 0.0;
};

constexpr const char *kStateCapsule = "zorvat.search_estimate.EstimateState";

/// Held by each method for its whole body (a named local): the callbacks it makes may drop `_state`.
HeldState<EstimateState> state_of(py::handle self) {
    return typed_state<EstimateState>(self, kStateCapsule, "SearchEstimate: this object was not made by SearchEstimate(steps, low, high)");
}

/// The most steps the phase under way can still make.
long long phase_steps_left(const EstimateState &s) {
    if (s.phase_over || s.phase >= s.phases.size()) return 0;
    return s.phase_left ? *s.phase_left : std::max(0LL, s.phases[s.phase] - s.phase_done);
}

/// The most steps that can still come: what the phase under way can still make, and every later phase's most.
long long steps_left(const EstimateState &s) {
    long long left = phase_steps_left(s);
    for (size_t later = s.phase + 1; later < s.phases.size(); ++later) left += s.phases[later];
    return left;
}

/// The work, in timed seconds, one step of phase `p` is taken to do: the mean of the phase's own steps that
/// trained once the phase under way has such a step, else the phase's budget, else the mean of every step that
/// trained. One unit each where the steps' work is not counted.
Span step_work(const EstimateState &s, size_t p) {
    if (!s.by_work) return {1.0, 1.0};
    const bool budget = p < s.prices->step_epochs.size() && s.prices->step_epochs[p].has_value();
    if (p == s.phase && s.phase_trained > 0) {
        // What its steps did, down to the fewest its budget lets a step train (a target or early stopping that
        // ends a training at its first evaluation, no fine-tuning between factorisations) and up to the most: a
        // step that stopped at its first evaluation says nothing of how long the next one trains.
        const double mean = s.phase_work / static_cast<double>(s.phase_trained);
        if (!budget) return {mean, mean};
        const Span epochs = *s.prices->step_epochs[p];
        return {std::min(mean, epochs.low * s.prices->epoch + s.prices->measurement),
                std::max(mean, epochs.high * s.prices->epoch + s.prices->measurement)};
    }
    if (budget) {
        const Span epochs = *s.prices->step_epochs[p];
        return {epochs.low * s.prices->epoch + s.prices->measurement,
                epochs.high * s.prices->epoch + s.prices->measurement};
    }
    const double mean = s.all_trained > 0 ? s.all_work / static_cast<double>(s.all_trained) : 0.0;
    return {mean, mean};
}

/// The work of the steps that can still come: of the phase under way's, those that can still train, and no more
/// than the epochs its plan told they can train in all.
Span work_to_come(const EstimateState &s) {
    long long training = phase_steps_left(s);
    if (s.phase_to_train) training = std::min(training, *s.phase_to_train);
    // At the fewest, the steps the phase must still make (a step that may be skipped still counts its measurement
    // only where its plan tells it trains none).
    const long long fewest = std::min(training, s.phase_fewest_left.value_or(training));
    const Span each = step_work(s, s.phase);
    Span total{static_cast<double>(fewest) * each.low, static_cast<double>(training) * each.high};
    if (s.by_work && s.phase_epochs_left) {
        const double most = *s.phase_epochs_left * s.prices->epoch + static_cast<double>(training) * s.prices->measurement;
        total = {std::min(total.low, most), std::min(total.high, most)};
    }
    // A later phase may find nothing to work on and make no step: the low end counts none of its steps, but the
    // next phase's once the phase under way has ended and that one is known to have work (its own steps tell
    // the fewest they can make as they come).
    for (size_t later = s.phase + 1; later < s.phases.size(); ++later) {
        const Span work = step_work(s, later);
        const bool next_known = s.phase_over && later == s.phase + 1;
        const double least =
            next_known ? static_cast<double>(std::min(s.phases[later], s.next_fewest.value_or(s.phases[later]))) : 0.0;
        total = total + Span{least * work.low, static_cast<double>(s.phases[later]) * work.high};
    }
    return total;
}

/// The fewest and the most steps that can still come, as work_to_come counts them.
Span steps_to_come(const EstimateState &s) {
    const long long most = phase_steps_left(s);
    Span count{static_cast<double>(std::min(most, s.phase_fewest_left.value_or(most))), static_cast<double>(most)};
    for (size_t later = s.phase + 1; later < s.phases.size(); ++later) {
        const bool next_known = s.phase_over && later == s.phase + 1;
        const long long least = next_known ? std::min(s.phases[later], s.next_fewest.value_or(s.phases[later])) : 0;
        count = count + Span{static_cast<double>(least), static_cast<double>(s.phases[later])};
    }
    return count;
}

/// Whether no step of the search trained yet and some were taken from the cache: they tell the low end, each at
/// what it took (a rerun that finds its steps there). Once one trains, the trained ones tell the pace.
bool cached_pace(const EstimateState &s) {
    return s.all_trained == 0 && s.cached > 0 && s.cached_seconds.has_value();
}

/// The seconds the steps that can still come take at the most where each trains, as the first line priced them:
/// their work at the slowest epoch timed, or else that line's top in the share of the search's steps they are;
/// none where the first line had no time.
std::optional<double> training_price(const EstimateState &s) {
    if (s.by_work) return work_to_come(s).high * std::max(1.0, s.prices->spread().high);
    if (!s.first || s.steps < 1) return std::nullopt;
    return s.first->high * steps_to_come(s).high / static_cast<double>(s.steps);
}

/// Whether the steps to come are priced at the phase under way's own pace: it is a later phase, and one of its
/// steps since the mark trained (in the first phase the steps since the mark are its own).
bool own_phase_pace(const EstimateState &s) {
    return s.phase > 0 && s.phase_paces.has_value() && s.phase_seconds > 0 && s.phase_paced_work > 0;
}

/// The search's time, as of its last step: the seconds to it, and the work still to come at the pace of the
/// work the steps since the mark did (seconds each unit of it took), those of the phase under way where one of
/// them trained. None while no step since the mark trained.
std::optional<Span> projection(const EstimateState &s) {
    const long long recent = s.done - s.mark_done - s.idle;
    const double paced = s.step_at - s.mark_at - s.idle_seconds;
    const double work = s.by_work ? s.work_since_mark : static_cast<double>(recent);
    const double elapsed = s.step_at - s.started;
    // A step taken from the cache is a step done at its real cost: a rerun that finds each of its steps there
    // takes seconds where its trainings were priced at minutes. But the cache holds only what an earlier run
    // trained (a run stopped halfway holds its first steps), so a step to come may train: the top prices each
    // as the first line did, and without a price for a training (your own loop's) there is no top to say. A
    // step that trains sets the pace from then on.
    if (cached_pace(s)) {
        const auto trains = training_price(s);
        if (!trains) return std::nullopt;
        const Span count = steps_to_come(s);
        return Span{elapsed + count.low * s.cached_seconds->low,
                    elapsed + std::max(count.high * s.cached_seconds->high, *trains)};
    }
    if (recent < 1 || paced <= 0 || work <= 0) return std::nullopt;
    // At the pace of the work since the mark, spread as the steps' own paces were, each step's a part of it.
    const bool own = own_phase_pace(s);
    const double pace = own ? s.phase_seconds / s.phase_paced_work : paced / work;
    const auto &paces = own ? s.phase_paces : s.paces;
    const Span range = paces ? Span{std::min(pace, paces->low), std::max(pace, paces->high)} : Span{pace, pace};
    const Span come = work_to_come(s);
    return Span{elapsed + range.low * come.low, elapsed + range.high * come.high};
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

/// The fewest steps a search of `phases` can make, from `fewest`: a whole number from 1 to its first phase's most.
long long fewest_arg(py::handle fewest, const std::vector<long long> &phases) {
    const auto least = int_arg<long long>(fewest, "fewest", /*allow_bool=*/false);
    const long long first = phases.empty() ? 0 : phases.front();
    if (least < std::min(1LL, first) || least > first)
        pyx::raise(PyExc_ValueError, "fewest must lie between 1 and the first phase's " + std::to_string(first) +
                                         " steps, got " + std::to_string(least));
    return least;
}

void estimate_init(const Deps &d, py::object self, py::object steps, py::object low, py::object high,
                   py::object work, py::object fewest) {
    std::vector<long long> phases = phases_arg(steps);
    const long long least = fewest.is_none() ? -1 : fewest_arg(fewest, phases);
    const auto bottom = seconds_arg(low, "low"), top = seconds_arg(high, "high");
    if (bottom.has_value() != top.has_value())
        pyx::raise(PyExc_ValueError, "low and high must both be times or both be None");
    if (bottom && *bottom > *top) pyx::raise(PyExc_ValueError, "low must not exceed high");
    auto state = std::make_unique<EstimateState>();
    state->prices = work_arg(work, phases.size());
    state->by_work = state->prices.has_value();
    state->steps = 0;
    for (long long most : phases) state->steps += most;
    // Not told: the first phase's most, a later phase perhaps left nothing to work on.
    state->fewest = least < 0 ? phases.front() : least;
    state->phases = std::move(phases);
    if (bottom) state->said = state->first = Span{*bottom, *top};
    state->now = state->said;
    state->started = state->mark_at = state->step_at = d.monotonic();
    hold_typed_state(self, std::move(state), kStateCapsule);
}

/// The line said before the search; `untold`: why a search without a time has none, in words for the line;
/// `cached`: whether the cache holds an earlier run's work, which steps of this one may take up (the caller's
/// low end then trains nothing: see timed_span).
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
        // Nothing is said at or after the search's last step: a search of one step ("custom", "quantization")
        // is never told. A step taken from the cache tells no time: the steps after it may train, at a pace
        // nothing timed.
        const bool one = steps <= 1;
        const std::string later =
            one ? std::string() : std::string("; it is said once ") + (cached ? "a step has trained" : "that step is done");
        d.logger.attr("userinfo")("Estimated time of the search: it cannot be told" +
                                  std::string(one ? "" : " before its first step has run") +
                                  ", at most " + steps_text(steps) + why + may + later);
        return;
    }
    const std::string fewest =
        s.fewest < steps
            ? "the search makes " + (s.fewest == 1 ? std::string("only its first step") : "its fewest " + steps_text(s.fewest)) +
                  " and "
            : "";
    const std::string all = s.fewest < steps ? "it makes all " + steps_text(steps) + " and " : "";
    const std::string how =
        one_time(*said) ? "timed on one epoch of training and one measurement of the model" + may
        : cached ? "timed on one epoch of training and one measurement of the model: the first if " + fewest +
                       "every step is taken from the cache, which holds earlier work, the second if " + all +
                       "each trains, to its last epoch"
                 : "timed on one epoch of training and one measurement of the model: the first if " + fewest +
                       "every training ends at its first evaluation, the second if " + all +
                       "each runs to its last epoch";
    d.logger.attr("userinfo")("Estimated time of the search: " + span_text(d, *said, true) + ", at most " +
                              steps_text(steps) + " (" + how + "; said again if its training shows it "
                              "outside that range; the run log has the estimate's parts)");
}

/// The step under way counts in the phase it belongs to: the next one with steps to make when the phase before
/// has ended.
void enter_phase(EstimateState &s) {
    if (!s.phase_over || s.phase + 1 >= s.phases.size()) return;
    do ++s.phase;
    while (s.phase + 1 < s.phases.size() && s.phases[s.phase] == 0);
    s.phase_done = 0;
    s.phase_left.reset();
    s.phase_to_train.reset();
    s.phase_epochs_left.reset();
    s.phase_fewest_left = std::exchange(s.next_fewest, std::nullopt);
    s.phase_over = false;
    s.phase_work = 0.0;
    s.phase_trained = 0;
    s.phase_paces.reset();
    s.phase_seconds = s.phase_paced_work = 0.0;
}

/// What the line says the steps to come are priced by; `course`, where `projected` narrows it, the search's
/// course still open, from its fewest steps and epochs to its most.
std::string priced_by(const Deps &d, const EstimateState &s, Span projected, std::optional<Span> course) {
    if (cached_pace(s))
        return one_time(projected) ? "the steps to come taken at the time those taken from the cache took"
                                   : "the steps to come taken from the cache or trained: the first if the search "
                                     "makes the fewest steps it still can, each taken from the cache as quickly as "
                                     "the quickest step taken from it, the second if it makes all it still can and "
                                     "each trains, to its last epoch";
    std::string how = s.by_work ? "the steps to come counted in the epochs each can train and the measurement of its "
                                  "model, at the pace of the work done"
                                : std::string("the steps to come taken at the pace of those ") +
                                      (s.idle > 0 || s.taken_up ? "trained" : "done");
    if (course)
        return how + ": its course still open runs from " + bare_duration(d, course->low) + " in all (the fewest "
               "steps it still can, each training ending as soon as it can) to " + bare_duration(d, course->high) +
               " (all it still can, each to its last epoch), said by its middle within twice either way";
    // Steps that ran at different paces spread the range as well.
    const auto &spread = own_phase_pace(s) ? s.phase_paces : s.paces;
    const bool paces = spread && spread->high > spread->low * 1.0001;
    const std::string quickest = paces ? " at the quickest pace a step showed" : "";
    const std::string slowest = paces ? " at the slowest" : "";
    if (!one_time(projected))
        how += s.by_work ? ": the first if the search makes the fewest steps it still can and every training to come "
                           "ends as soon as it can" + quickest + ", the second if it makes all it still can and each "
                           "runs to its last epoch" + slowest
                         : ": the first if the search makes the fewest steps it still can" + quickest +
                               ", the second if it makes all it still can" + slowest;
    return how;
}

/// Says the search's time again as `projected` (seconds of the whole search) has it, `now` seconds into the
/// search's clock, and keeps it as said.
void say_again(const Deps &d, EstimateState &s, Span projected, double now, const std::string &when = "",
               std::optional<Span> course = std::nullopt) {
    const bool again = s.said.has_value();
    s.said = projected;
    const double elapsed = now - s.started;
    const long long done = s.done, most = s.done + steps_left(s);
    const std::string from_cache = s.taken_up ? ", " + std::to_string(s.taken_up) + " taken from the cache" : "";
    const std::string how = when.empty() ? priced_by(d, s, projected, course)
                                         : "the steps to come counted in the epochs each can train and the "
                                           "measurement of its model, each epoch at the times those trained took";
    const std::string after = when.empty() ? std::to_string(done) + " of at most " + steps_text(most) + from_cache
                                           : when + ", at most " + steps_text(most);
    d.logger.attr("userinfo")("Estimated time of the search" + std::string(again ? ", said again" : "") + " after " +
                              after + ": " +
                              span_text(d, projected, true) + " in all, " +
                              span_text(d, Span{projected.low - elapsed, projected.high - elapsed}) +
                              " of it from now (" + how + ")");
}

/// The run log's account of the time as the last step left it, said or not.
void log_projection(const Deps &d, const EstimateState &s, Span projected, const char *outcome) {
    d.logger.attr("debug")(text(py::str("Search estimate after {} of at most {}: {:.3f} s to {:.3f} s in all, "
                                        "{:.3f} s to {:.3f} s of it after that step ({})")
                                    .format(s.done, s.done + steps_left(s), projected.low, projected.high,
                                            projected.low - (s.step_at - s.started),
                                            projected.high - (s.step_at - s.started), outcome)));
}

/// The time said of `projected`: once a step's training told the pace, a course wider than kWide is said by its
/// middle (the steps of an epoch under way tell its pace, not the course, and before a step has trained no pace
/// is known).
Span shown_span(const EstimateState &s, Span projected) {
    return s.all_trained > 0 ? within_wide(projected) : projected;
}

/// `projected` where `shown` narrows it, for the line's words.
std::optional<Span> course_of(Span shown, Span projected) {
    return shown.low != projected.low || shown.high != projected.high ? std::optional<Span>(projected) : std::nullopt;
}

/// An epoch of training ended, of the step under way: it counts towards its work. Until the first step is done,
/// the epochs timed as they trained (`seconds`) replace the guess the first line was timed on: the search's time
/// is priced again at them, each epoch to come from the quickest they showed to the slowest (and within the
/// spread the timed batches showed), and said again where what is left falls outside the range said; a search
/// of one step, whose first step is its last, learns its time here as its load moves.
void estimate_epoch_trained(const Deps &d, py::object self, std::optional<double> seconds) {
    const auto held = state_of(self);
    EstimateState &s = *held;
    if (s.ended) return;
    ++s.epochs_now;
    // An epoch that took no time on the estimate's clock tells nothing of the next.
    if (!seconds || *seconds <= 0 || s.done > 0 || !s.said || !s.by_work) return;
    const bool first = !std::exchange(s.first_epoch, true);
    s.epochs_seen = s.epochs_seen ? Span{std::min(s.epochs_seen->low, *seconds), std::max(s.epochs_seen->high, *seconds)}
                                  : Span{*seconds, *seconds};
    s.seconds_seen += *seconds;
    ++s.count_seen;
    const double now = d.monotonic(), elapsed = now - s.started;
    const Prices &prices = *s.prices;
    // An epoch trained holds its evaluation pass: it counts for `overhead` of the timed epochs the budgets count,
    // which price those passes apart (on a small net a pass is much of the epoch, and counted in both it doubles).
    const double share = prices.overhead;
    const double mean = s.seconds_seen / static_cast<double>(s.count_seen) / share;
    const Span epoch{std::min(mean * prices.spread().low, s.epochs_seen->low / share),
                     std::max(mean * prices.spread().high, s.epochs_seen->high / share)};
    bool budgets = prices.step_epochs.size() == s.phases.size();
    for (const auto &budget : prices.step_epochs) budgets = budgets && budget.has_value();
    Span projected;
    if (budgets) {
        const double least = static_cast<double>(std::clamp(s.fewest, 1LL, std::max(1LL, s.phases.front())));
        // The epochs the search trains at the fewest and the most, less those it trained.
        const Span epochs = budget_training(prices, s.phases, least, Span{1.0, 1.0});
        const double done = static_cast<double>(s.count_seen) * share;
        // The first step's factorisations come before its epochs: those of the steps after may still come.
        projected = {elapsed + std::max(0.0, epochs.low - done) * epoch.low + prices.measurement * least,
                     elapsed + std::max(0.0, epochs.high - done) * epoch.high +
                         prices.measurement * static_cast<double>(s.steps) + prices.fixed.high - prices.fixed.low};
    } else {
        const double factor = mean / prices.epoch;
        projected = {std::max(elapsed, s.said->low * factor), std::max(elapsed, s.said->high * factor)};
    }
    s.now = projected;
    d.logger.attr("debug")(text(py::str("Search estimate after {} epochs ({:.3f} s to {:.3f} s each, timed at {:.3f} "
                                        "s): {:.3f} s to {:.3f} s in all")
                                    .format(s.count_seen, s.epochs_seen->low, s.epochs_seen->high, prices.epoch,
                                            projected.low, projected.high)));
    // Narrowing waits for the first step: the epochs of a step under way tell its pace, not the search's course.
    if (!left_range(*s.said, projected)) return;
    char took[96];
    if (first) std::snprintf(took, sizeof took, "the first epoch of its training (%.2f s, timed at %.2f s)", *seconds,
                             prices.epoch);
    else std::snprintf(took, sizeof took, "%lld epochs of its training (%.2f s each, timed at %.2f s)", s.count_seen,
                       mean * share, prices.epoch);
    say_again(d, s, projected, now, took);
}

/// One step more is done, and the phase under way can make at most `left` more after it (none: its most less
/// the steps it made; 0: the phase ends with it), of which at most `to_train` train (none: each may; the others
/// take up a candidate judged already), at most `epochs_left` epochs in all (none: not told). The search's time
/// at the pace of the work done since the mark,
/// over the steps that can still come, is said when nothing was said yet or when it has moved beyond a factor of
/// two of what was; once no step can come the estimate ends, before a word is said of it. A step that trained
/// nothing (`trained` false, or taken from the cache) counts as done, and its time as spent, but sets no pace: a
/// step read from the cache in a twentieth of a second says nothing of one that trains for a minute. Until a step
/// of the search has trained, though, those from the cache tell the low end of what the next ones take (a
/// rerun). A step that ends its phase while a later one may follow keeps its line until the run says whether
/// that phase has work.
void estimate_step_done(const Deps &d, py::object self, bool trained, std::optional<long long> left,
                        std::optional<long long> to_train, std::optional<double> epochs_left,
                        std::optional<long long> fewest) {
    if (left && *left < 0) pyx::raise(PyExc_ValueError, "left must be at least 0, got " + std::to_string(*left));
    if (to_train && *to_train < 0)
        pyx::raise(PyExc_ValueError, "to_train must be at least 0, got " + std::to_string(*to_train));
    const auto held = state_of(self);
    EstimateState &s = *held;
    if (s.ended) return;
    enter_phase(s);
    ++s.done;
    ++s.phase_done;
    if (left) {
        s.phase_left = std::min(*left, kMostSteps);
        s.phase_over = *left == 0;
    } else if (s.phase_left) {
        s.phase_left = std::max(0LL, *s.phase_left - 1);
    }
    if (to_train) s.phase_to_train = std::min(*to_train, kMostSteps);
    else if (s.phase_to_train) s.phase_to_train = std::max(0LL, *s.phase_to_train - 1);
    if (fewest) s.phase_fewest_left = std::min(*fewest, kMostSteps);
    else if (s.phase_fewest_left) s.phase_fewest_left = std::max(0LL, *s.phase_fewest_left - 1);
    // An earlier bound still holds of fewer steps.
    if (epochs_left) s.phase_epochs_left = epochs_left;
    const double now = d.monotonic(), took = now - s.step_at;
    s.step_at = now;
    const bool taken_up = s.taking_up;
    s.taking_up = false;
    if (taken_up) ++s.taken_up;
    const long long epochs = std::exchange(s.epochs_now, 0);
    if (!trained || taken_up) {
        ++s.idle;
        s.idle_seconds += took;
        if (taken_up) {
            ++s.cached;
            s.cached_seconds = s.cached_seconds ? Span{std::min(s.cached_seconds->low, took),
                                                       std::max(s.cached_seconds->high, took)}
                                                : Span{took, took};
        }
    } else {
        // A step that trained without its epochs being counted (a training outside the engine's loop) tells no
        // work: the steps are counted one unit each from here on.
        if (s.by_work && epochs == 0) s.by_work = false;
        const double work = s.by_work ? static_cast<double>(epochs) * s.prices->overhead * s.prices->epoch +
                                            s.prices->measurement
                                      : 1.0;
        const double pace = took / work;
        s.paces = s.paces ? Span{std::min(s.paces->low, pace), std::max(s.paces->high, pace)} : Span{pace, pace};
        s.phase_paces = s.phase_paces ? Span{std::min(s.phase_paces->low, pace), std::max(s.phase_paces->high, pace)}
                                      : Span{pace, pace};
        s.phase_seconds += took;
        s.phase_paced_work += work;
        s.work_since_mark += work;
        s.phase_work += work;
        ++s.phase_trained;
        s.all_work += work;
        ++s.all_trained;
    }
    // The search's last step ends it, whatever was said.
    if (steps_left(s) == 0) {
        s.ended = true;
        return;
    }
    // No step trained in some time since the mark tells no pace.
    const auto projected = projection(s);
    if (!projected) return;
    const Span shown = shown_span(s, *projected);
    s.now = shown;
    if (s.said && !should_say(*s.said, shown)) {
        log_projection(d, s, *projected, "within the range said");
        return;
    }
    if (s.phase_over) {
        s.pending = true;
        log_projection(d, s, *projected, "said once the next phase is known to have work");
        return;
    }
    log_projection(d, s, *projected, "said");
    say_again(d, s, shown, now, "", course_of(shown, *projected));
}

/// The phase under way has ended, whatever its steps told: the steps to come are the later phases'. The next
/// phase counts none where it has nothing to work on (`next_has_work` false); a time the phase's last step held
/// back is said now, where it still holds.
void estimate_phase_ended(const Deps &d, py::object self, bool next_has_work, py::object next_fewest) {
    std::optional<long long> fewest;
    if (!next_fewest.is_none()) {
        fewest = int_arg<long long>(next_fewest, "next_fewest", /*allow_bool=*/false);
        if (*fewest < 0)
            pyx::raise(PyExc_ValueError, "next_fewest must be at least 0, got " + std::to_string(*fewest));
    }
    const auto held = state_of(self);
    EstimateState &s = *held;
    if (s.ended) return;
    s.phase_over = true;
    s.next_fewest = fewest ? std::optional<long long>(std::min(*fewest, kMostSteps)) : std::nullopt;
    if (!next_has_work) {
        size_t next = s.phase + 1;
        while (next < s.phases.size() && s.phases[next] == 0) ++next;
        if (next < s.phases.size()) s.phases[next] = 0;
    }
    if (steps_left(s) == 0) {
        s.ended = true;
        return;
    }
    if (!std::exchange(s.pending, false)) return;
    const auto projected = projection(s);
    if (!projected) return;
    const Span shown = shown_span(s, *projected);
    s.now = shown;
    if (s.said && !should_say(*s.said, shown)) return;
    say_again(d, s, shown, d.monotonic(), "", course_of(shown, *projected));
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
    s.cached = 0;
    s.cached_seconds.reset();
    s.work_since_mark = 0.0;
    s.paces.reset();
    s.phase_paces.reset();
    s.phase_seconds = s.phase_paced_work = 0.0;
    if (!base || base->low <= elapsed) return;
    const Span scaled{elapsed + (base->low - elapsed) * scale, elapsed + (base->high - elapsed) * scale};
    s.now = scaled;
    const auto said = s.said;
    if (said && !moved(*said, scaled, kMoved)) return;
    s.said = scaled;
    char times[32];
    std::snprintf(times, sizeof times, "%.2f", scale);
    d.logger.attr("userinfo")("Estimated time of the search, said again now that it runs on " +
                              threads_text(threads) + ": " + span_text(d, scaled, true) + " in all, " +
                              span_text(d, Span{scaled.low - elapsed, scaled.high - elapsed}) + " of it from now (" +
                              probe + " of the model takes " + times + " times what it took at " +
                              threads_text(then_threads) + ")");
}

py::object define_search_estimate(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder builder(m, "SearchEstimate");
    builder
        .doc("The time of one search as the console says it: before the search, then again as its first epoch and "
             "its steps run when what is left falls outside the range said, or a range too wide can be narrowed.")
        .def("__init__", [&d](py::object self, py::object steps, py::object low, py::object high, py::object work,
                              py::object fewest) {
            estimate_init(d, self, steps, low, high, work, fewest);
        }, "steps"_a, "low"_a, "high"_a, "work"_a = py::none(), "fewest"_a = py::none(),
             "A search of at most `steps` steps (a whole number of at least 1, or a list of each phase's most "
             "steps, in the order the phases run, that come to at least 1) that starts now, estimated to take "
             "between `low` and `high` seconds (equal: a point; both None or not finite: not told before a step "
             "has run). `work`, where the first estimate was timed, prices the steps by the work they train: a "
             "dict of 'epoch' (the seconds of one epoch of training as timed, above 0), 'measurement' (of one "
             "measurement of a model, at least 0), 'epoch_range' (the epoch's (quickest, slowest) seconds), "
             "'overhead' (timed epochs one epoch trained counts for in the steps done, its training's evaluation "
             "passes and set-up among them; at least 1, 1 where not given), 'steps' (one entry a phase: None, "
             "or the epochs (fewest, most) one of its steps trains, fine-tunings included), 'first_step' (the "
             "fewest epochs the search's first step trains, within the first phase's budget; that budget's fewest "
             "where not given) and 'phase_most' (one entry a phase: None, or the most epochs all its steps can "
             "train together, which caps its most steps at their most) and 'fixed' (the (fewest, most) seconds the steps "
             "work besides training and measuring: the factorisations they compute); None counts each step "
             "that trains as one "
             "unit. `fewest`: the fewest steps the search can make, which its first line's low end counts (None: "
             "its most).")
        .def("say", [&d](py::object self, py::object untold, bool cached) { say_first(d, self, untold, cached); },
             "untold"_a = py::none(), "cached"_a = false,
             "Says the estimate on the console, as the search starts; `untold` (words, or None) says why a search "
             "without a time has none, `cached` that the cache holds earlier work some steps may take up.")
        .def("epoch_started", [&d](py::object self) {
            const auto held = state_of(self);
            if (!held->ended) held->epoch_began = d.monotonic();
        }, "An epoch of training starts: the epoch_trained() that ends it is timed from here.")
        .def("epoch_trained", [&d](py::object self) {
            std::optional<double> took;
            {
                const auto held = state_of(self);
                if (held->epoch_began) took = d.monotonic() - *std::exchange(held->epoch_began, std::nullopt);
            }
            estimate_epoch_trained(d, self, took);
        }, "Counts an epoch of training (a fine-tuning's among them) towards the work of the step under way; the "
             "search's first, timed from its epoch_started(), prices the search again at the time it took and "
             "says it again where what is left fell outside the range said.")
        .def("step_done", [&d](py::object self, bool trained, py::object left, py::object to_train,
                               py::object epochs_left, py::object fewest) {
            std::optional<long long> most, training, least;
            std::optional<double> epochs;
            if (!left.is_none()) most = int_arg<long long>(left, "left", /*allow_bool=*/false);
            if (!to_train.is_none()) training = int_arg<long long>(to_train, "to_train", /*allow_bool=*/false);
            if (!epochs_left.is_none()) epochs = amount_arg(epochs_left, "epochs_left", /*positive=*/false);
            if (!fewest.is_none()) {
                least = int_arg<long long>(fewest, "fewest", /*allow_bool=*/false);
                if (*least < 0) pyx::raise(PyExc_ValueError, "fewest must be at least 0, got " + std::to_string(*least));
            }
            estimate_step_done(d, self, trained, most, training, epochs, least);
        }, "trained"_a = true, "left"_a = py::none(), "to_train"_a = py::none(), "epochs_left"_a = py::none(),
             "fewest"_a = py::none(),
             "Counts a step of the search done, of which the phase under way can make at most `left` more (a whole "
             "number of at least 0; None: its most less the steps it made; 0 ends the phase with this step), at "
             "most `to_train` of them training (None: each may; the others take up a candidate judged already), "
             "at most `epochs_left` epochs in all (a number of at least 0, fine-tunings included; None: not told), "
             "at the fewest `fewest` steps (a whole number of at least 0; None: not told, all of them). "
             "Says "
             "the search's time again, over the work of the steps that can still come at the pace of the work done "
             "(each step one unit without `work`), when it was not said yet or left the range said (or narrows "
             "one too wide), but holds it back at a step that ends its phase until phase_ended(); ends the estimate, saying nothing, "
             "when no step can come. `trained` false, or a step taken_up() marked, counts the step without its "
             "time in the pace, but while no step has trained the steps taken up price those to come at what they "
             "took.")
        .def("phase_ended", [&d](py::object self, bool next_has_work, py::object next_fewest) {
            estimate_phase_ended(d, self, next_has_work, next_fewest);
        }, "next_has_work"_a = true, "next_fewest"_a = py::none(),
             "The phase under way has ended (its plan stopped, whatever its steps told): the steps that can still "
             "come are the later phases', the next counting none when `next_has_work` is false, and at the fewest "
             "`next_fewest` steps that train (a whole number of at least 0; None: all of its steps); with none, "
             "the estimate ends. A time the phase's last step held back is said now where it moved.")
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
    pyx::def_function(m, "timed_span", [&d](py::object trainings, py::object measurement, py::object section,
                                            py::object steps, py::object fewest, py::object work, bool cached) {
        const std::vector<long long> phases = phases_arg(steps);
        const long long least = fewest.is_none() ? phases.front() : fewest_arg(fewest, phases);
        const Span span = timed_span(d, float_arg(trainings, "trainings"), float_arg(measurement, "measurement"),
                                     section, phases, least, work_arg(work, phases.size()), cached);
        return py::make_tuple(span.low, span.high);
    }, "trainings"_a, "measurement"_a, "section"_a, "steps"_a, "fewest"_a = py::none(), "work"_a = py::none(),
       "cached"_a = false,
       "(low, high) seconds of a search before a step has run, from its fewest steps and epochs to its most: "
       "`trainings` seconds of its trainings over its most steps, each to its last epoch, `measurement` seconds of "
       "one step's measurement, `steps` its most steps (a whole number, or a list of each phase's), `fewest` the "
       "fewest its first phase can make (None: its most; a later phase may make none); with `work` (see "
       "SearchEstimate) giving each phase's budget, a step is priced by the epochs it trains, else the low end has "
       "each training end at its first evaluation where `section` (the full trainer's settings) lets it; with "
       "`cached` (the cache holds earlier work, which any step may take up) it trains nothing. Logs the parts at "
       "debug level.");
    pyx::def_function(m, "start", [&d](py::object steps, py::object low, py::object high, py::object untold,
                                       bool cached, py::object work, py::object fewest) {
        py::object estimate = d.SearchEstimate(steps, low, high, "work"_a = work, "fewest"_a = fewest);
        estimate.attr("say")(untold, cached);
        return estimate;
    }, "steps"_a, "low"_a, "high"_a, "untold"_a = py::none(), "cached"_a = false, "work"_a = py::none(),
       "fewest"_a = py::none(),
       "The search starts now: a new SearchEstimate(steps, low, high, work, fewest), said on the console (with `untold`, "
       "why it has no time, when it has none; with `cached`, that some steps may come from the cache). The caller "
       "keeps it for the search's steps.");
}

} // namespace

PYBIND11_MODULE(search_estimate, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.SearchEstimate = define_search_estimate(m, deps);
    define_functions(m, deps);
}
