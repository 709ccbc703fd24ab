// The composer: profiles the reference model, turns the allowed loss of metric
// into a target, runs the search plans of the optimisation mode and judges the
// best and the second-best model they leave.
//
// The plan classes, the unit plan and the evaluation-metric function are read
// from this module at call time, not cached at load: the module publishes them
// under their own names, as an import of them would, and tests and users who
// replace one there are heard.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/config_values.hpp"
#include "zorvat/support/left_as_is.hpp"
#include "zorvat/support/metric_direction.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_fingerprint.hpp"
#include "zorvat/support/run_threads.hpp"
#include "zorvat/support/training_failure.hpp"
#include "zorvat/support/unpack.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own class once defined.
struct Deps {
    py::object module;  // this module: the classes below are read from it at call time
    py::object logger, formatter, NoSuitableLayerFound, cast_tuple, update_dict, ZUserError;
    py::object GraphGetter;     // of layer selection: what a search's selection left out at the graph's ends
    py::object clear_preparations;  // the plans' one-entry preparation cache
    py::object search_estimate;     // the search's time as the console says it, from its start to its end
    py::object compose_masterpiece; // Composer's own, set by define_composer: play tells a subclass's from it
    double perf_counter() const { return py::float_(module.attr("perf_counter")()).cast<double>(); }
};

// Load order: the maker's profiler, the console log, cooking, the tools, the
// errors, the plans (cooking, decomposition, pruning) and the unit plan.
void load_deps(py::module_ &m, Deps &d) {
    d.module = m;
    m.attr("ComputeEvalMetric") = py::module_::import("halvorin.profiler").attr("ComputeEvalMetric");
    d.formatter = py::module_::import("zorvat.console_log").attr("console_out_formatter");
    d.NoSuitableLayerFound = py::module_::import("zorvat.core.transmutation.cooking").attr("NoSuitableLayerFound");
    m.attr("NoSuitableLayerFound") = d.NoSuitableLayerFound;
    py::module_ tools = py::module_::import("zorvat.core.tools");
    d.cast_tuple = tools.attr("cast_tuple");
    d.update_dict = tools.attr("update_dict");
    d.ZUserError = error_class("ZUserError");
    m.attr("BscPlan") = py::module_::import("zorvat.plans.cook_bisect_plan").attr("BscPlan");
    m.attr("BsdPlan") = py::module_::import("zorvat.plans.decompose_bisect_plan").attr("BsdPlan");
    m.attr("BspUniformPlan") = py::module_::import("zorvat.plans.prune_bisect_plan").attr("BspUniformPlan");
    m.attr("UnitPlan") = py::module_::import("zorvat.plans.unit_plan").attr("UnitPlan");
    py::module_ layer_select = py::module_::import("zorvat.core.layer_select");
    d.GraphGetter = layer_select.attr("GraphGetter");
    d.clear_preparations = py::module_::import("zorvat.plans.plan").attr("Plan").attr("clear_preparation_cache");
    d.search_estimate = py::module_::import("zorvat.search_estimate");
    // Read at call time: a test hands in its own clock.
    m.attr("perf_counter") = py::module_::import("time").attr("perf_counter");
    d.logger = take_logger(m);
}

py::object published(const Deps &d, const char *name) { return d.module.attr(name); }

void log(const Deps &d, const char *level, const std::string &line) { d.logger.attr(level)(line); }

// ------------------------------------------------------------------- modes

/// What the composer's `optimization` implies. A composer built outside a run
/// may hold any value, which the conductor would have refused: it accelerates.
const ModeFacts &mode_of(py::handle optimization) {
    return mode_facts(parse_optimization_mode(optimization).value_or(OptimizationMode::latency));
}

// -------------------------------------------------------------- construction

// The RunContext this was handed (its threads, its search's estimate, its failure record), or None outside a run.
using run_context::run_of;

void composer_init(const Deps &d, py::object self, py::object framework, py::object ds, py::object model,
                   py::object config, py::object profiler_functions, py::object run) {
    self.attr(PYX_ID(framework)) = framework;
    self.attr(PYX_ID(run)) = run;
    self.attr(PYX_ID(ds)) = ds;
    self.attr(PYX_ID(model)) = model;
    self.attr(PYX_ID(config)) = config;
    self.attr(PYX_ID(final_touch)) = py::none();
    self.attr(PYX_ID(profiler_functions)) = d.cast_tuple(profiler_functions);
}

py::object profiler_batch_size(py::object self) {
    // The default first: the "train" loader is read at every access.
    py::object train = self.attr(PYX_ID(ds))[py::str("train")];
    py::object fallback = py::int_(2) * train.attr(PYX_ID(batch_size));
    py::object config = self.attr(PYX_ID(config));
    if (config.contains(py::str("profiler_batch_size"))) return config[py::str("profiler_batch_size")];
    return fallback;
}

// --------------------------------------------------------- before the search

/// Layers used in more than one place (called twice, tied weights) and frozen ones are left as they are by
/// every mode: said once, before anything is measured or trained, with what would let the engine change
/// them. A model that knows no such notion, or data without a forward pass to make example inputs, says
/// nothing.
void leave_shared_layers(const Deps &d, py::object self) {
    py::object model = self.attr(PYX_ID(model));
    py::object leave = pyx::getattr_or(model, PYX_ID(leave_shared_layers), Py_None);
    py::object ds = self.attr(PYX_ID(ds));
    if (leave.is_none() || !ds.contains(py::str("train"))) return;
    py::object forward_pass = pyx::getattr_or(ds[py::str("train")], PYX_ID(forward_pass), Py_None);
    if (forward_pass.is_none()) return;
    py::list left(leave(forward_pass.attr("create_random_model_inputs")(1)));
    if (py::len(left) == 0) return;
    std::string names;
    for (py::handle line : left) names += (names.empty() ? "" : "; ") + text(line);
    // The remedies follow the causes the model recorded on the layers it named.
    bool shared = false, frozen = false;
    for (py::handle layer : pyx::call_method(model, PYX_ID(flat_view))) {
        py::object meta = pyx::getattr_or(py::reinterpret_borrow<py::object>(layer), PYX_ID(meta), Py_None);
        if (!PyDict_Check(meta.ptr()) || !truthy(meta.attr("get")("left_as_is"))) continue;
        const LeftAsIs why = left_as_is_causes(layer);
        frozen = frozen || why.frozen;
        shared = shared || why.shared;
    }
    // A model that names layers it records no reason on: both remedies may apply.
    if (!shared && !frozen) shared = frozen = true;
    std::string why;
    if (shared)
        why += " Changing one use of a layer used in more than one place (pruning, factorising or quantizing it) "
               "would change the others or break the tie; give each use a module of its own for the engine to "
               "change it.";
    if (frozen)
        why += " A frozen layer is kept as you trained it: the engine fine-tunes every layer it changes, which a "
               "frozen one cannot be; unfreeze it (requires_grad_()) for the engine to change it.";
    log(d, "warning", "These layers are left as they are by every mode: " + names + "." + why);
}

/// The layers a graph getter gives, its groups (a distance view's) taken apart.
std::vector<py::object> flat_layers(py::object chosen) {
    std::vector<py::object> out;
    for (py::handle entry : chosen) {
        if (!PyList_Check(entry.ptr())) {
            out.push_back(py::reinterpret_borrow<py::object>(entry));
            continue;
        }
        for (py::handle layer : entry) out.push_back(py::reinterpret_borrow<py::object>(layer));
    }
    return out;
}

/// The layers the plan's graph getter leaves out, each with why: at the ends of the model's data flow ("first",
/// "last", "only" or "end": the layers the same getter takes without trimming, less those it takes), or by a kind
/// its pattern does not take ("linear" without "il", "grouped" without "ig"), which the user may have turned off
/// without thinking of it. Empty for any other getter.
py::list ends_left_out(const Deps &d, py::object plan) {
    py::list ends;
    py::object getter = pyx::getattr_or(plan, PYX_ID(layer_getter), Py_None);
    py::object model = pyx::getattr_or(plan, PYX_ID(model), Py_None);
    if (model.is_none() || !is_instance(getter, d.GraphGetter)) return ends;
    auto layers_of = [&](py::object linear, py::object groups, bool trim) {
        py::object like = d.GraphGetter(
            getter.attr(PYX_ID(forward_pass)), getter.attr(PYX_ID(strict_parsing)), "include_linear"_a = linear,
            "include_groups"_a = groups, "include_pointwise"_a = getter.attr(PYX_ID(include_pointwise)),
            "trim_io"_a = trim, "view_type"_a = getter.attr(PYX_ID(view_type)),
            "sub_view_type"_a = getter.attr(PYX_ID(sub_view_type)), "run"_a = getter.attr(PYX_ID(run)));
        return flat_layers(pyx::call_method(like, PYX_ID(get_from_model), model));
    };
    auto among = [](const std::vector<py::object> &layers, const py::object &layer) {
        return std::any_of(layers.begin(), layers.end(), [&](const py::object &k) { return k.is(layer); });
    };
    const bool trimmed = truthy(getter.attr(PYX_ID(trim_io)));
    std::vector<py::object> kept = flat_layers(pyx::call_method(getter, PYX_ID(get_from_model), model));
    std::vector<py::object> all =
        trimmed ? layers_of(getter.attr(PYX_ID(include_linear)), getter.attr(PYX_ID(include_groups)), false) : kept;
    const bool in_flow_order = equal(getter.attr(PYX_ID(view_type)), py::str("computational"));
    for (size_t i = 0; i < all.size(); ++i) {
        if (among(kept, all[i])) continue;
        const char *where = !in_flow_order  ? "end"
                            : all.size() == 1 ? "only"
                            : i == 0          ? "first"
                            : i + 1 == all.size() ? "last"
                                                  : "end";
        ends.append(py::make_tuple(all[i], where));
    }
    if (truthy(getter.attr(PYX_ID(include_linear))) && truthy(getter.attr(PYX_ID(include_groups)))) return ends;
    for (const py::object &layer : layers_of(py::bool_(true), py::bool_(true), false)) {
        if (among(all, layer)) continue;
        py::object groups = pyx::getattr_or(layer, PYX_ID(groups), Py_None);
        if (!groups.is_none() && !equal(groups, py::int_(1)))
            ends.append(py::make_tuple(layer, "grouped"));
        else if (groups.is_none())
            ends.append(py::make_tuple(layer, "linear"));
    }
    return ends;
}

/// The layers the plan's model leaves out, named with why, as its framework tells them; empty when the
/// model cannot say. Never costs the run its message.
std::string layers_left_out(const Deps &d, py::object plan) {
    py::object model = pyx::getattr_or(plan, PYX_ID(model), Py_None);
    py::object tell = model.is_none() ? py::object(py::none()) : pyx::getattr_or(model, PYX_ID(layers_left_out), Py_None);
    if (tell.is_none()) return "";
    try {
        std::string names;
        for (py::handle line : tell(ends_left_out(d, plan))) names += (names.empty() ? "" : "; ") + text(line);
        return names;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(d, "debug", "The layers left out could not be named: " + type_name(e.value()) + ": " + text(e.value()));
        return "";
    }
}

/// `said` (why a search changes nothing, ending "... Nothing is trained: ...") with the layers the search does
/// not select named before its end, with why: the user reads of every layer left out, not only of those tried.
std::string with_layers_left_out(const Deps &d, py::object plan, std::string said) {
    const std::string named = layers_left_out(d, plan);
    const size_t at = said.rfind(". Nothing is trained");
    if (!named.empty() && at != std::string::npos) said.insert(at, "; the layers it leaves out: " + named);
    return said;
}

/// Why a search plan has nothing to do, in the user's words, after the line that says so: the layers left out
/// by name and why, when the model can tell them.
std::string nothing_to_change(const Deps &d, const ModeFacts &mode, py::object plan) {
    const std::string does = mode.plans == ModePlans::compression ? "factorises" : "prunes the channels of";
    py::object config = pyx::getattr_or(plan, PYX_ID(config), Py_None);
    py::object pattern = PyDict_Check(config.ptr()) ? config.attr("get")("layer_getter_pattern") : py::none();
    const std::string selects =
        pattern.is_none() ? "" : " the layer getter pattern " + repr_text(pattern);
    const std::string named = layers_left_out(d, plan);
    std::string why = named.empty()
                          ? " (layers of a type the engine does not know, layers used in more than one place, frozen "
                            "layers and, unless the pattern holds \"not\", the model's first and last layers are "
                            "left out)"
                          : ": " + named;
    if (!named.empty() && named.find("data flow") != std::string::npos)
        why += " (the ends of the data flow are left out unless the layer getter pattern holds \"not\")";
    return std::string(": \"") + mode.name + "\" " + does + " convolution and linear layers, and" + selects +
           " selects none of this model's" + why + ". Nothing is trained: run() returns the reference model unchanged.";
}

// ------------------------------------------------------------ plan composition

struct Composition {
    py::object best, second_best;
    py::object tracker = py::none();  // the second-best tracker that holds `second_best`, or None
};

/// The section `key` of `plan_config` with a shallow copy of the configuration merged into it.
py::object merged_section(const Deps &d, py::object config, py::object plan_config, const char *key) {
    return d.update_dict(plan_config[py::str(key)], config.attr("copy")());
}

py::object build_plan(py::object self, py::object cls, py::object working, py::object section,
                      py::object task_type) {
    py::object plan = cls(self.attr(PYX_ID(framework)), self.attr(PYX_ID(ds)), working, section,
                          self.attr(PYX_ID(model)), "task_type"_a = task_type,
                          "profiler_batch_size"_a = self.attr(PYX_ID(profiler_batch_size)),
                          // Its trainers, its second-best tracker and its step lines work in the composer's run.
                          "run"_a = run_of(self));
    return plan;
}

/// The model a search works on, a clone of the reference. Its candidates are clones of it: their comparisons in
/// the run log name them as candidates ("Candidate vs Reference Model, ..."), not as the reference they started
/// from.
py::object working_clone(py::object self) {
    py::object working = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
    py::object profiler = pyx::getattr_or(working, PYX_ID(profiler), Py_None);
    if (!profiler.is_none()) profiler.attr(PYX_ID(name)) = "Candidate";
    return working;
}

/// What the first estimate times a search's steps' work in: the seconds of an epoch of training its first plan
/// timed, and the epochs (fewest, most) one step of each phase trains, as each plan tells them (None where one
/// cannot).
struct SearchWork {
    py::object epoch = py::none();
    py::object epoch_range = py::none();  // (quickest, slowest) the timed batches gave the epoch
    py::object overhead = py::none();     // timed epochs an epoch trained takes, passes and set-up counted
    py::list step_epochs;
    py::object fewest = py::none();  // the fewest steps the first phase can make (None: its most)
    py::object first_step = py::none();  // the fewest epochs the search's first step trains, where its plan tells
    py::list phase_most;  // the most epochs each phase's steps can train together, None where its plan cannot tell
    // (fewest, most) seconds the steps work besides training and measuring (the factorisations), or None.
    py::object fixed = py::none();
};

/// Adds `plan`, just estimated, as the next phase of `work`: its step's epochs, and its timed epoch where the
/// work has none yet. A plan that does not tell them (one not made from Plan) leaves them None.
void add_phase(SearchWork &work, py::object plan) {
    py::object epochs = pyx::getattr_or(plan, PYX_ID(step_epochs), Py_None);
    const bool first = py::len(work.step_epochs) == 0;
    work.step_epochs.append(epochs.is_none() ? py::object(py::none()) : epochs());
    if (work.epoch.is_none()) {
        work.epoch = pyx::getattr_or(plan, PYX_ID(timed_epoch), Py_None);
        // The range of the timing that gave that epoch: the last one, where it gave this very figure.
        py::object last = pyx::getattr_or(py::module_::import("zorvat.core.loop.helper"), py::str("last_timing"),
                                          Py_None);
        if (PyTuple_Check(last.ptr()) && py::len(last) >= 3 && !work.epoch.is_none() &&
            py::object(last[py::int_(0)]).is(work.epoch))
            work.epoch_range = py::make_tuple(last[py::int_(1)], last[py::int_(2)]);
        py::object overhead = pyx::getattr_or(plan, py::str("epoch_overhead"), Py_None);
        if (!work.epoch.is_none() && PyCallable_Check(overhead.ptr())) work.overhead = overhead();
    }
    py::object fewest = pyx::getattr_or(plan, PYX_ID(fewest_steps), Py_None);
    if (first && !fewest.is_none()) work.fewest = fewest();
    py::object most = pyx::getattr_or(plan, py::str("most_epochs"), Py_None);
    work.phase_most.append(PyCallable_Check(most.ptr()) ? most() : py::object(py::none()));
    py::object first_step = pyx::getattr_or(plan, py::str("first_step_epochs"), Py_None);
    if (first && PyCallable_Check(first_step.ptr())) work.first_step = first_step();
    py::object fixed = pyx::getattr_or(plan, py::str("factorisation_seconds"), Py_None);
    if (PyCallable_Check(fixed.ptr())) {
        RandomStreamsKept kept;
        try {
            py::object seconds = fixed();
            if (!seconds.is_none()) work.fixed = seconds;
        } catch (py::error_already_set &e) {
            // A layer whose weights' shape tells no SVD (a layer of the user's own kind) leaves the
            // factorisations to the pace the steps show: the search itself is no business of its estimate.
            if (!e.matches(PyExc_Exception)) throw;
            py::module_::import("logging").attr("getLogger")("zorvat.composer").attr("debug")(
                "The estimate could not price the factorisations: " + text(e.value()));
        }
    }
}

/// A plan's (steps, time) estimate, timed at the count of threads the search starts on. It trains an epoch on a clone to time it: the draws that training makes
/// are given back, so the search that follows draws what it would have drawn without the estimate (turning
/// deepsearch on, which estimates a second plan, changes no number of the first phase).
/// `timed`, when not None, is the model the plan times an epoch of (the first candidate its search trains).
std::pair<py::object, py::object> estimate(py::object self, py::object plan, py::object timed = py::none()) {
    // Timed at the count the search starts on.
    run_threads::refit_threads_before(run_of(self), "the estimate of the search");
    RandomStreamsKept kept;
    if (!timed.is_none()) return unpack_pair(plan.attr(PYX_ID(estimate_execution))("timed"_a = timed));
    return unpack_pair(pyx::call_method(plan, PYX_ID(estimate_execution)));
}

/// Seconds a plan gave (a float or a whole number), where they are a finite number.
std::optional<double> finite_seconds(py::handle value) {
    if ((!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) || PyBool_Check(value.ptr())) return std::nullopt;
    const double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();  // a whole number beyond a double: no time
        return std::nullopt;
    }
    return std::isfinite(seconds) ? std::optional<double>(seconds) : std::nullopt;
}

/// The count of threads the run's passes take now, where the run keeps one; nothing outside a run.
std::optional<long long> run_thread_count(py::object self) {
    py::object run = run_of(self);
    py::object counts = run.is_none() ? py::object(py::none()) : pyx::getattr_or(run, py::str("threads"), Py_None);
    if (counts.is_none()) return std::nullopt;
    py::object now = counts.attr("threads");
    if (!PyLong_Check(now.ptr()) || PyBool_Check(now.ptr())) return std::nullopt;
    return std::max(1LL, now.cast<long long>());
}

/// Seconds of one measurement of the reference as a search step measures its candidate (its size, its time,
/// its metric on the evaluation split): what each step pays besides its training, which on a small model is
/// much of the step. The reference's own measurement at the start of the search is one: its seconds serve
/// where the run's thread count has not moved since (timing it again would spend another measurement, a lone
/// timing included, to learn the same figure). None when the model cannot be measured here: the steps' own
/// pace tells it later.
std::optional<double> measurement_seconds(const Deps &d, py::object self) {
    py::object profiler = pyx::getattr_or(self.attr(PYX_ID(model)), PYX_ID(profiler), Py_None);
    if (profiler.is_none()) return std::nullopt;
    py::object measured = pyx::getattr_or(self, PYX_ID(_reference_measured), Py_None);
    if (PyTuple_Check(measured.ptr()) && py::len(measured) == 2) {
        const auto threads = run_thread_count(self);
        const auto seconds = finite_seconds(measured[py::int_(0)]);
        if (threads && seconds && equal(measured[py::int_(1)], py::int_(*threads))) return seconds;
    }
    RandomStreamsKept kept;  // the search that follows draws what it would have drawn without this measurement
    try {
        py::object copy = profiler.attr("clone")();  // the same model and functions, none of its figures
        const double start = d.perf_counter();
        copy.attr("compute_network_status")("batch_size"_a = self.attr(PYX_ID(profiler_batch_size)));
        return d.perf_counter() - start;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(d, "debug", "The estimate could not time a measurement of the model: " + text(e.value()));
        return std::nullopt;
    }
}

/// How far the machine's load may move an epoch from what its batches were timed at, as a share of it: the error
/// the time lines allow a busy machine (a unit of busy moves a time by LOAD_ERROR at one thread, CROWDED_ERROR at
/// more), at how busy the other processes make the machine for the run's threads. The reading the run's thread
/// count took last (before the estimate's timing, where it reads the machine) serves; a run that reads none (one
/// thread, or a count the user chose) reads the run queue once, a few milliseconds. A load that eases after the
/// timing quickens the epochs as surely as one that rises slows them, so it widens both ends. 0 where the system
/// tells nothing.
double load_share(py::object self) {
    py::object run = run_of(self);
    py::object counts = run.is_none() ? py::object(py::none()) : pyx::getattr_or(run, py::str("threads"), Py_None);
    try {
        const long long threads = run_thread_count(self).value_or(1);
        py::object reading = counts.is_none() ? py::object(py::none())
                                              : pyx::getattr_or(counts, py::str("last_reading"), Py_None);
        py::module_ machine = py::module_::import("halvorin.profiler.side_by_side");
        const double busy = py::float_(machine.attr("busy_from_load")(threads, reading)).cast<double>();
        const double error = py::float_(machine.attr(threads > 1 ? "CROWDED_ERROR" : "LOAD_ERROR")).cast<double>();
        const double share = busy * error;
        return std::isfinite(share) && share > 0.0 ? share : 0.0;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return 0.0;
    }
}

/// Whether the cache is on and holds earlier work, some of which this search's steps may take up: which, each
/// step's key tells only once the step is made.
bool cache_holds_work() {
    py::module_ cache = py::module_::import("zorvat.result_cache");
    if (!truthy(cache.attr("ZorvatCache").attr("enabled")())) return false;
    try {
        py::object entries = py::module_::import("os").attr("scandir")(cache.attr("CHECKPOINTS_HOME"));
        py::object first = py::module_::import("builtins").attr("next")(entries, py::none());
        entries.attr("close")();
        return !first.is_none();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;  // no folder yet: nothing kept
    }
}


/// The table in the run log, and on the console the line a user waits on: how long the search may take. The
/// plans time one epoch of training and count every training to its last epoch; each step also measures its
/// model, timed here once. Where a training can end at its first evaluation the time is a range; with the
/// user's own loop, whose trainings run as long as it decides, it cannot be told before a step has run. The
/// first epoch and the steps then say it again as they run, when what is left falls outside the range said (and
/// the run's thread count, when that changes).
/// `phases`: each phase's most steps, in the order they run, where the search has more than one (None: one);
/// `work`: what its steps' work is timed in, by which the estimate said again prices the steps to come.
void log_design_space(const Deps &d, py::object self, py::object config, py::object steps, py::object time,
                      const SearchWork &work, py::object phases = py::none()) {
    const bool own_loop = run_context::engine_loop_trains(run_of(self));
    // The plans' formula counts the engine's epochs, which the user's loop does not train.
    py::object shown = own_loop ? time : py::str("not known before a step has run (the user's loop trains)");
    py::object table = d.formatter.attr("make_design_space_table")(steps, shown, config[py::str("ref_target")],
                                                                  config[py::str("eval_key")]);
    d.logger.attr("info")(table);
    // A plan with no step to make, or a count no search reaches, has no time to say.
    int overflow = 0;
    const long long count = PyLong_Check(steps.ptr()) ? PyLong_AsLongLongAndOverflow(steps.ptr(), &overflow) : 0;
    if (count < 1 || overflow != 0) return;
    py::object low = py::none(), high = py::none(), priced = py::none();
    py::object counted = phases.is_none() ? steps : phases;
    // The fewest steps the first phase can make, where its plan tells them and they lie within its most.
    py::object fewest = work.fewest;
    if (!fewest.is_none()) {
        py::object first = phases.is_none() ? steps : py::object(phases[py::int_(0)]);
        if (!PyLong_Check(fewest.ptr()) || PyBool_Check(fewest.ptr()) || less(first, fewest) ||
            less(fewest, py::int_(1)))
            fewest = py::none();
    }
    // A plan may give its seconds as a whole number; a timing that failed gives none, or not a finite one.
    const bool timed = finite_seconds(time).has_value();
    const bool cached = cache_holds_work();
    if (timed && own_loop) {
        const double trainings = py::float_(time).cast<double>();
        const double measurement = measurement_seconds(d, self).value_or(0.0);
        // The steps' work is priced by the epoch and the measurement timed here; an epoch that timed at nothing
        // prices nothing, and the steps count one unit each.
        const auto epoch = finite_seconds(work.epoch);
        if (epoch && *epoch > 0) {
            priced = py::dict("epoch"_a = *epoch, "measurement"_a = measurement, "steps"_a = work.step_epochs);
            const auto overhead = finite_seconds(work.overhead);
            if (overhead && *overhead >= 1.0) priced[py::str("overhead")] = *overhead;

            // A range the timing gave that holds the epoch and is finite; else the epoch alone.
            const bool pair = PyTuple_Check(work.epoch_range.ptr()) && py::len(work.epoch_range) == 2;
            const auto quickest = pair ? finite_seconds(work.epoch_range[py::int_(0)]) : std::nullopt;
            const auto slowest = pair ? finite_seconds(work.epoch_range[py::int_(1)]) : std::nullopt;
            double low_end = *epoch, high_end = *epoch;
            if (quickest && slowest && *quickest > 0 && *quickest <= *epoch && *epoch <= *slowest)
                std::tie(low_end, high_end) = std::make_pair(*quickest, *slowest);
            const double load = load_share(self);
            low_end /= 1.0 + load;
            high_end *= 1.0 + load;
            if (low_end < high_end) priced[py::str("epoch_range")] = py::make_tuple(low_end, high_end);
            if (PyTuple_Check(work.fixed.ptr()) && py::len(work.fixed) == 2) {
                const auto fewest_fixed = finite_seconds(work.fixed[py::int_(0)]);
                const auto most_fixed = finite_seconds(work.fixed[py::int_(1)]);
                if (fewest_fixed && most_fixed && 0 <= *fewest_fixed && *fewest_fixed <= *most_fixed)
                    priced[py::str("fixed")] = py::make_tuple(*fewest_fixed, *most_fixed);
            }
        }
        // One budget a phase: a search of two plans counted as one phase knows no budget of its steps.
        if (!priced.is_none() && phases.is_none() && py::len(work.step_epochs) != 1) {
            priced[py::str("steps")] = py::make_tuple(py::none());
        } else if (!priced.is_none()) {
            // The first step's fewest, within its phase's budget as the plan counted both.
            const auto first_step = finite_seconds(work.first_step);
            py::object budget = py::len(work.step_epochs) ? py::object(work.step_epochs[0]) : py::object(py::none());
            if (first_step && PyTuple_Check(budget.ptr()) && py::len(budget) == 2) {
                const auto low = finite_seconds(budget[py::int_(0)]), high = finite_seconds(budget[py::int_(1)]);
                if (low && high && *low <= *first_step && *first_step <= *high)
                    priced[py::str("first_step")] = *first_step;
            }
            py::list most;
            for (py::handle each : work.phase_most) {
                const auto epochs = finite_seconds(each);
                most.append(epochs && *epochs >= 0.0 ? py::object(py::float_(*epochs)) : py::object(py::none()));
            }
            priced[py::str("phase_most")] = most;
        }
        std::tie(low, high) = unpack_pair(d.search_estimate.attr("timed_span")(
            trainings, measurement, config.attr("get")("full_trainer"), counted, fewest, priced, cached));
    }
    py::object untold = own_loop ? py::str("an epoch of its training could not be timed")
                                 : py::str("your own training loop sets how long each of its trainings runs");
    // In a run, the run keeps it for the search: its steps count towards it, a change of its thread count says
    // it again. A composer used outside a run says it, and nothing keeps it.
    py::object run = run_of(self);
    if (run.is_none()) d.search_estimate.attr("start")(counted, low, high, untold, cached, priced, fewest);
    else run.attr("start_estimate")(counted, low, high, untold, cached, priced, fewest);
}

py::object second_solution(py::object plan) {
    return plan.attr(PYX_ID(second_best_tracker)).attr(PYX_ID(second_solution));
}

py::object run_cached(py::object plan) { return plan.attr(PYX_ID(run))("use_cache"_a = true); }

bool unchanged(py::object self, py::object best);

Composition compose_layerwise(const Deps &d, py::object self, py::object config, py::object plan_config,
                              py::object task_type) {
    py::object section = merged_section(d, config, plan_config, "custom");
    py::object cls = section[py::str("custom_compression")][py::str("plan_type")];
    py::object plan = build_plan(self, cls, working_clone(self), section, task_type);
    // Rules that change no layer train nothing: there is no search to estimate, and no epoch is timed for one.
    py::object idle = pyx::getattr_or(plan, PYX_ID(changes_nothing), Py_None);
    const bool nothing = !idle.is_none() && [&] {
        RandomStreamsKept kept;
        return truthy(idle());
    }();
    if (!nothing) {
        log(d, "info", "Analyzing design space...");
        auto [steps, time] = estimate(self, plan);
        SearchWork work;
        add_phase(work, plan);
        log_design_space(d, self, config, steps, time, work);
    }
    log(d, "info", "Applying config-based optimization");
    // Without the cache: the layer-wise plan prepares again for its run.
    py::object best = pyx::call_method(plan, PYX_ID(run));
    // Every rule declined (the plan said so, and trained nothing): the reference is what the user gets back.
    if (unchanged(self, best)) {
        self.attr(PYX_ID(nothing_to_change)) = true;
        return {self.attr(PYX_ID(model)), py::none()};
    }
    return {best, py::none()};
}

/// Phase 2 of a deep search: rank cooking on phase 1's best model, judged against
/// what phase 1 left in the shared second-best tracker. A model with no layer to
/// cook keeps phase 1's result.
void cook_phase(const Deps &d, py::object self, py::object config, py::object bsd, py::object bsc,
                Composition &out) {
    py::object reference = self.attr(PYX_ID(model));
    // A line of the run log, which decides nothing: it times nothing.
    out.best.attr(PYX_ID(profiler)).attr("compare")(reference.attr(PYX_ID(profiler)),
                                                    "device"_a = config[py::str("device")], "print_mode"_a = "debug",
                                                    "final"_a = false);
    bsc.attr(PYX_ID(model)) = out.best;
    bsc.attr(PYX_ID(second_best_tracker)) = bsd.attr(PYX_ID(second_best_tracker));
    // A first phase that kept no factorised model leaves the cooking nothing to cook: it makes no step, and the
    // estimate counts none of it.
    py::object empty = pyx::getattr_or(bsc, PYX_ID(is_empty_run), Py_None);
    const bool nothing = !empty.is_none() && truthy(empty());
    // Phase 1 is over, however its steps ended it: only phase 2's steps can still come, and of them at the fewest
    // those its plan tells must train (a size gate may skip every one).
    py::object run = run_of(self);
    py::object fewest = pyx::getattr_or(bsc, PYX_ID(fewest_training_steps), Py_None);
    if (!run.is_none()) {
        py::object surely = py::none();
        if (!nothing && !fewest.is_none()) {
            RandomStreamsKept kept;  // it may cook a probe: the search draws what it would have drawn without it
            try {
                surely = fewest();
            } catch (py::error_already_set &e) {
                // A probe the estimate cannot cook is the search's to refuse (no suitable layer, say), in its
                // own words: the estimate counts none of its steps at the fewest.
                if (!e.matches(PyExc_Exception)) throw;
                log(d, "debug", "The estimate could not tell whether the cooking's first step trains: " +
                                    text(e.value()));
                surely = py::int_(0);
            }
        }
        run.attr("end_phase")(py::bool_(!nothing), surely);
    }
    log(d, "userinfo", "Phase 2");
    if (nothing) {
        log(d, "debug", "BSC could not be ran, no suitable layers found");
        return;
    }
    try {
        py::object cooked = run_cached(bsc);
        out.best = cooked;
        out.second_best = second_solution(bsc);
        out.tracker = bsc.attr(PYX_ID(second_best_tracker));
    } catch (py::error_already_set &e) {
        if (!e.matches(d.NoSuitableLayerFound)) throw;
        log(d, "debug", "BSC could not be ran, no suitable layers found");
    }
}

/// None when the decomposition finds nothing to work on: the caller then hands
/// back the reference model itself.
std::optional<Composition> compose_compression(const Deps &d, py::object self, py::object config,
                                                py::object plan_config, py::object task_type) {
    log(d, "info", "This is a compression styled composition");
    const bool deep = truthy(config.attr("get")("deepsearch", false));
    py::object bsd_section = plan_config[py::str("bsd")];
    merged_section(d, config, plan_config, "bsd");
    py::object bsd = build_plan(self, published(d, "BsdPlan"), working_clone(self), bsd_section, task_type);
    if (truthy(pyx::call_method(bsd, PYX_ID(is_empty_run)))) {
        log(d, "warning", "Zorvat cannot detect anything in the model to optimize" +
                              nothing_to_change(d, mode_of(self.attr(PYX_ID(optimization))), bsd));
        return std::nullopt;
    }
    log(d, "info", "Analyzing design space...");
    auto [steps, time] = estimate(self, bsd);
    SearchWork work;
    add_phase(work, bsd);  // while its preparation is the one kept
    py::object bsc, phases = py::none();
    if (deep) {
        log(d, "debug", "BSC is activated");
        py::object bsc_section = plan_config[py::str("bsc")];
        merged_section(d, config, plan_config, "bsc");
        // Built and estimated on the reference model, before phase 1 runs; it
        // works on phase 1's best model once that exists.
        bsc = build_plan(self, published(d, "BscPlan"), self.attr(PYX_ID(model)), bsc_section, task_type);
        // The factorisation phase just timed an epoch of the reference; the cooking phase takes that timing where
        // it trains as that one does (see time_epoch).
        py::object timed = pyx::getattr_or(bsd, PYX_ID(timed_epoch), Py_None);
        if (PyFloat_Check(timed.ptr())) {
            py::object trainer = unpack_three(pyx::call_method(bsd, PYX_ID(prepare_plan)))[2];
            py::object params = pyx::getattr_or(trainer, py::str("params"), Py_None);
            if (!params.is_none())
                bsc.attr("_given_timing") =
                    py::make_tuple(params, timed, pyx::getattr_or(bsd, py::str("_timed_setup"), Py_None));
        }
        auto [bsc_steps, bsc_time] = estimate(self, bsc);
        add_phase(work, bsc);
        // Phase 1 may end long before its most: the estimate counts each phase's steps apart.
        auto whole = [](py::handle count) { return PyLong_Check(count.ptr()) && !PyBool_Check(count.ptr()); };
        if (whole(steps) && whole(bsc_steps)) phases = py::make_tuple(steps, bsc_steps);
        steps = steps + bsc_steps;
        time = time + bsc_time;
    }
    log_design_space(d, self, config, steps, time, work, phases);
    log(d, "userinfo", "Phase 1");
    Composition out{run_cached(bsd), second_solution(bsd), bsd.attr(PYX_ID(second_best_tracker))};
    if (deep) cook_phase(d, self, config, bsd, bsc, out);
    return out;
}

/// None when the pruning finds no layer to work on, as for the decomposition.
std::optional<Composition> compose_acceleration(const Deps &d, py::object self, py::object config,
                                                py::object plan_config, py::object task_type) {
    log(d, "info", "This is an acceleration styled composition");
    py::object section = plan_config[py::str("bsp")];
    merged_section(d, config, plan_config, "bsp");
    py::object plan = build_plan(self, published(d, "BspUniformPlan"), working_clone(self), section, task_type);
    py::object is_empty = pyx::getattr_or(plan, PYX_ID(is_empty_run), Py_None);
    if (!is_empty.is_none() && truthy(is_empty())) {
        log(d, "warning", "Zorvat cannot detect anything in the model to optimize" +
                              nothing_to_change(d, mode_of(self.attr(PYX_ID(optimization))), plan));
        return std::nullopt;
    }
    // A search whose candidates change nothing says why before the estimate trains an epoch; one that can change
    // no layer at any point it probes finds nothing to change, as a model without a layer to select.
    py::object tell = pyx::getattr_or(plan, PYX_ID(tell_first_unchanged), Py_None);
    py::object first_trained = py::none();
    if (!tell.is_none()) {
        RandomStreamsKept kept;
        auto [nothing, first] = unpack_pair(tell());
        first_trained = first;
        if (!nothing.is_none()) {
            log(d, "warning", "Zorvat cannot detect anything in the model to optimize" +
                                  with_layers_left_out(d, plan, text(nothing)));
            return std::nullopt;
        }
    }
    log(d, "info", "Analyzing design space...");
    auto [steps, time] = estimate(self, plan, first_trained);
    SearchWork work;
    add_phase(work, plan);
    log_design_space(d, self, config, steps, time, work);
    log(d, "userinfo", "Phase 1");
    return Composition{run_cached(plan), second_solution(plan), plan.attr(PYX_ID(second_best_tracker))};
}

py::object finished(const Deps &d, py::object self, py::object model) {
    py::object unit = published(d, "UnitPlan")(self.attr(PYX_ID(final_touch)), self.attr(PYX_ID(framework)),
                                               self.attr(PYX_ID(ds)), model, self.attr(PYX_ID(config)),
                                               self.attr(PYX_ID(model)));
    return pyx::call_method(unit, PYX_ID(run));
}

/// Empties the plans' preparation cache when the composition ends, however it
/// ends: the last plan's entry would otherwise keep that plan and its models
/// (working, best, second best) alive after the run, until the next one.
class PreparationsDropped {
  public:
    explicit PreparationsDropped(const Deps &d) : d_(d) {}
    ~PreparationsDropped() {
        py::error_scope keep;  // an error on its way out stays the one raised
        try {
            d_.clear_preparations();
        } catch (py::error_already_set &) {
        }
    }
    PreparationsDropped(const PreparationsDropped &) = delete;
    PreparationsDropped &operator=(const PreparationsDropped &) = delete;

  private:
    const Deps &d_;
};

/// Ends the search's estimate kept in `run` (the RunContext, or None) when the composition ends, however it
/// ends: no later step line is one of its steps.
class SearchEstimateEnded {
  public:
    explicit SearchEstimateEnded(py::object run) : run_(std::move(run)) {}
    ~SearchEstimateEnded() {
        if (run_.is_none()) return;
        py::error_scope keep;  // an error on its way out stays the one raised
        try {
            run_.attr("end_estimate")();
        } catch (py::error_already_set &) {
        }
    }
    SearchEstimateEnded(const SearchEstimateEnded &) = delete;
    SearchEstimateEnded &operator=(const SearchEstimateEnded &) = delete;

  private:
    py::object run_;
};

/// The composition: the best model, the second best and the tracker that holds it, whose figures the rule
/// check of the second best reads where they still hold.
Composition compose(const Deps &d, py::object self, py::object plan_config) {
    PreparationsDropped dropped(d);
    SearchEstimateEnded estimate_ended(run_of(self));
    py::object config = self.attr(PYX_ID(config));
    py::object task_type = config[py::str("task_type")];
    Composition out;
    switch (mode_of(self.attr(PYX_ID(optimization))).plans) {
    case ModePlans::layerwise: out = compose_layerwise(d, self, config, plan_config, task_type); break;
    case ModePlans::compression:
    case ModePlans::acceleration: {
        std::optional<Composition> composed = mode_of(self.attr(PYX_ID(optimization))).plans == ModePlans::compression
                                                  ? compose_compression(d, self, config, plan_config, task_type)
                                                  : compose_acceleration(d, self, config, plan_config, task_type);
        if (!composed) {
            self.attr(PYX_ID(nothing_to_change)) = true;
            return {self.attr(PYX_ID(model)), py::none()};
        }
        out = *composed;
        break;
    }
    }
    if (!self.attr(PYX_ID(final_touch)).is_none()) {
        // The final touch makes another model of the one trained: a failed training stays noted on what it makes.
        const TrainingFailure failure = training_failure(run_of(self), out.best);
        out.best = finished(d, self, out.best);
        if (failure) note_training_outcome(run_of(self), out.best, failure.why);
        if (!out.second_best.is_none()) out.second_best = finished(d, self, out.second_best);
    }
    return out;
}

/// What play composes: the engine's own composition with its tracker, or what a subclass's
/// compose_masterpiece hands back (a pair, whose second best is judged by the figures measured then).
Composition composed_for_play(const Deps &d, py::object self, py::object plan_config) {
    py::object method = self.attr(PYX_ID(compose_masterpiece));
    if (PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == d.compose_masterpiece.ptr())
        return compose(d, self, plan_config);
    auto [best, second] = unpack_pair(method(plan_config));
    return {best, second};
}

// ------------------------------------------------------------------- play

/// Python's text of a set of keys, in the order given: {'a', 'b'}, or set() when empty.
std::string set_text(const std::vector<py::object> &keys) {
    if (keys.empty()) return "set()";
    std::string out = "{";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += repr_text(keys[i]);
    }
    out += "}";
    return out;
}

void check_status_keys(const Deps &d, py::object profiler, const ModeFacts &mode) {
    const std::vector<const char *> required = {"eval_metric", mode.cost_key};
    bool complete = true;
    for (const char *key : required)
        if (!truthy(profiler.attr("status_contains")(key))) {
            complete = false;
            break;
        }
    if (complete) return;
    py::tuple keys(profiler.attr("status_keys")());
    std::vector<py::object> missing;
    for (const char *key : required)
        if (!keys.contains(py::str(key))) missing.push_back(py::str(key));
    pyx::raise(d.ZUserError, "Zorvat requires status key(s) '" + set_text(missing) +
                                 "' missing from Profiler's keys '" + repr_text(keys) + "'");
}

/// Whether `profiler` times its model side by side with another's (its "execution_time" function can), so that
/// what decides or shows a time takes it in those rounds.
bool timed_side_by_side(py::handle profiler) {
    if (!py::hasattr(profiler, "profiler_function")) return false;
    py::tuple keys(profiler.attr("status_keys")());
    if (!keys.contains(py::str("execution_time"))) return false;
    py::object timing = profiler.attr("profiler_function")("execution_time");
    return PyCallable_Check(pyx::getattr_or(timing, py::str("side_by_side"), Py_None).ptr()) != 0;
}

py::object enable_reference_profiler(const Deps &d, py::object self, py::object config) {
    py::object eval_key = config[py::str("eval_key")];
    // An accuracy is a fraction: printed with a percent sign, 0.89 would read as less than one percent.
    py::object unit = equal(eval_key, py::str("accuracy")) ? py::object(py::str("")) : config[py::str("eval_key")];
    py::object eval_function = published(d, "ComputeEvalMetric")(
        "func"_a = config[py::str("eval_func")], "default_split"_a = config[py::str("eval_split")],
        "key"_a = config[py::str("eval_key")], "unit_name"_a = unit);
    py::object profiler = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(enable_profiler), self.attr(PYX_ID(ds)),
                                           eval_function);
    for (py::handle function : self.attr(PYX_ID(profiler_functions))) {
        log(d, "debug", "Injecting user-defined profiler function '" + text(function) + "'");
        profiler.attr("register_profiler_function")(function, "override"_a = true);
    }
    return profiler;
}

std::string fixed(py::handle value) { return text(py::str("{:f}").format(value)); }

/// Whether `value` is a truth value: a bool, or a numpy or torch scalar of a bool type.
bool is_truth_value(py::handle value) {
    if (PyBool_Check(value.ptr())) return true;
    py::object dtype = pyx::getattr_or(value, PYX_ID(dtype), Py_None);
    if (dtype.is_none()) return false;
    const std::string name = text(py::str(dtype));
    return name == "bool" || name == "torch.bool";
}

/// A reference metric that is not finite comes mostly of a sample of the evaluation split that is not (the
/// reference's weights are checked before it is measured): that split is read then, batch by batch, by its
/// loader's seek_non_finite, which names such a sample in one line (a ZUserError). Paid only on such a
/// failure; a split whose loader cannot be read so, or that holds no such sample, leaves the cause unnamed.
void name_non_finite_eval_sample(py::handle config, py::handle splits, py::handle metric) {
    py::object split = config[py::str("eval_split")];
    // Splits that cannot tell whether they hold it (-1) name nothing either.
    if (PySequence_Contains(splits.ptr(), split.ptr()) <= 0) {
        PyErr_Clear();
        return;
    }
    py::object seek = pyx::getattr_or(splits[split], PYX_ID(seek_non_finite), Py_None);
    if (seek.is_none()) return;
    seek("once the reference's evaluation on it gave " + detail::value_text(metric),
         "cost"_a = "an evaluation on {} judges nothing");
}

/// Refuses a reference metric the targets cannot be computed from: the user's
/// eval_func must give one number (a 0-d tensor or a numpy scalar is one).
void check_reference_metric(const Deps &d, py::handle config, py::handle splits, py::handle metric) {
    // A truth value reads as 1 or 0, a metric of nothing: an eval_func that
    // returns a comparison (accuracy > 0.5) instead of the value itself.
    if (is_truth_value(metric))
        pyx::raise(d.ZUserError, "The evaluation function (eval_func) gave " + detail::value_text(metric) + " (" +
                                     type_name(metric) + ") for the reference on the split '" +
                                     text(config[py::str("eval_split")]) + "', a truth value where the engine "
                                     "compares a measure against its target: return the measure itself (a float "
                                     "such as the accuracy), not a comparison of it");
    bool number_not_finite = false;
    if (!PyUnicode_Check(metric.ptr()) && !PyBytes_Check(metric.ptr())) {
        PyObject *number = PyNumber_Float(metric.ptr());
        // A NaN or an infinity is no measure either: every target and comparison
        // made from it would be false, and the search would train for nothing.
        if (number) {
            const bool finite = std::isfinite(PyFloat_AS_DOUBLE(number));
            Py_DECREF(number);
            if (finite) return;
            number_not_finite = true;
            name_non_finite_eval_sample(config, splits, metric);
        } else {
            PyErr_Clear();
        }
    }
    // The engine's own accuracy gives NaN where the model's scores are not finite: mostly a sample of the split
    // that holds NaN, which the reader should look for before the function.
    pyx::raise(d.ZUserError, "The evaluation function (eval_func) gave " + detail::value_text(metric) + " (" +
                                 type_name(metric) +
                                 ") for the reference on the split '" + text(config[py::str("eval_split")]) +
                                 "': it must return one finite number, or a dict holding it under eval_key '" +
                                 text(config[py::str("eval_key")]) + "'" +
                                 (number_not_finite ? "; a sample or label of that split that holds NaN or "
                                                      "infinity gives one, as does a model that overflows on it"
                                                    : ""));
}

/// Writes `target` and `ref_target` into the configuration: the reference metric less `delta` (plus it where
/// lower is better), the first widened by `delta_tol` when the configuration holds one.
void set_targets(const Deps &d, py::object config, py::object ref_metric, py::object delta) {
    const MetricDirection direction = metric_direction(config);
    config[py::str("target")] = target_of(direction, ref_metric, delta);
    py::object ref_target = config[py::str("target")];
    config[py::str("ref_target")] = ref_target;
    // Below zero only a metric that is not negative at the reference has nothing
    // left to lose; one that is negative by nature (a negated loss) keeps its
    // target below the reference, greater still better. Where lower is better the
    // target lies above the reference, which no delta of zero or more takes below it.
    if (less(ref_target, py::int_(0)) && !less(ref_metric, py::int_(0)))
        pyx::raise(d.ZUserError,
                   "Computed target is negative and there is therefore nothing to optimize. Please provide a lower "
                   "delta.(" + text(config[py::str("eval_split")]) + " " + text(config[py::str("eval_key")]) + "=" +
                       fixed(ref_metric) + ", delta=" + fixed(delta) + ", target=" + fixed(ref_target) + ")");
    if (!config.contains(py::str("delta_tol"))) return;
    py::object delta_tol = config[py::str("delta_tol")];
    py::object widened = delta * delta_tol;
    widened = delta + widened;
    config[py::str("target")] = target_of(direction, ref_metric, widened);
    d.logger.attr("debug")(text(py::str("Target changed from {} to {} with delta tolerance {}")
                                    .format(ref_target, config[py::str("target")], delta_tol)));
}

/// The run's target, as set_targets made it, judged at equality within its operands' rounding.
MetricBound run_target(py::handle config) { return target_bound(config, config[py::str("target")]); }

/// Whether `metric` meets the run's target in the metric's direction.
bool meets_target(py::handle config, py::handle metric) {
    return keeps_target(metric_direction(config), metric, run_target(config));
}

/// An unchanged model is no result, whatever its measurement says: timing noise
/// alone makes a copy of the reference look faster in about half of the runs.
bool unchanged(py::object self, py::object best) {
    if (best.is(self.attr(PYX_ID(model)))) return true;
    py::object changelog = pyx::getattr_or(best, PYX_ID(_changelog), Py_None);
    return !changelog.is_none() && py::len(changelog) == 0;
}

/// The best model's time against the reference's, taken side by side by the comparison just made
/// (the profiler's `side_by_side`), or None when its profiler could not pair them.
py::object side_by_side_timing(py::object reference, py::object best) {
    py::object profiler = best.attr(PYX_ID(profiler));
    py::object timing = pyx::getattr_or(profiler, PYX_ID(side_by_side), Py_None);
    py::object against = pyx::getattr_or(profiler, PYX_ID(side_by_side_reference), Py_None);
    if (timing.is_none() || !against.is(reference.attr(PYX_ID(profiler)))) return py::none();
    return timing;
}

std::string timing_verdict(py::handle timing) {
    return timing.is_none() ? std::string() : text(timing.attr("verdict"));
}

bool verdict(py::object self, py::object config, const ModeFacts &mode, py::object ref_status, py::object best,
             py::object best_status, py::object timing) {
    // The metric decides in every mode: a model below the target is no success,
    // quantized or custom-built alike.
    py::object metric = best_status[py::str("eval_metric")];
    if (!meets_target(config, metric)) return false;
    if (mode.plans != ModePlans::layerwise) {
        py::str key(mode.cost_key);
        // A time measured side by side is faster only when its ratio is below 1 by more than its
        // spread: a smaller median alone is as often the machine's load as the model.
        if (equal(key, py::str("execution_time")) && !timing.is_none()) {
            if (timing_verdict(timing) != "faster") return false;
        } else if (!less(best_status[key], ref_status[key])) {
            return false;
        }
    }
    return !unchanged(self, best);
}

/// Compares `model` with the reference on the console: with `timing` (keywords of its side-by-side timing, or
/// None) and `beside` (None, or a third model timed in a quarter of the same rounds, whose line comes later).
void compare_with_reference(py::object self, py::object model, py::object config, bool recompute,
                            py::object timing = py::none(), py::object beside = py::none()) {
    py::dict options("device"_a = config[py::str("device")], "print_mode"_a = "info", "recompute"_a = recompute,
                     "short_print"_a = true, "batch_size"_a = self.attr(PYX_ID(profiler_batch_size)));
    if (!timing.is_none()) options["timing"] = timing;
    if (!beside.is_none()) options["beside"] = beside.attr(PYX_ID(profiler));
    model.attr(PYX_ID(profiler)).attr("compare")(self.attr(PYX_ID(model)).attr(PYX_ID(profiler)), **options);
}

// A result's time that no verdict reads (a mode that judges the size, or the user's configuration) is shown
// only: its rounds stop once the spread is within a tenth, which tells the size of a gain, where a "latency"
// verdict needs 3% (a result within a percent of its reference's time had the demo's "compression" run spend
// most of a second of its three on rounds).
constexpr double kShownSpread = 0.10;

/// The keywords of the result's timing: none where the verdict reads the time.
py::object result_timing(const ModeFacts &mode) {
    if (mode.plans != ModePlans::layerwise && std::string(mode.cost_key) == "execution_time") return py::none();
    return py::dict("max_spread"_a = kShownSpread);
}

// The second best's time is shown, never decided on: it is timed in the result's own rounds, a quarter of them,
// against the same readings of the reference, so that it costs at most about a quarter of the result's timing
// and reads the reference no more (the profiler's `beside`).

/// The keywords of the second best's timing where the result's rounds did not take it (`timing`, the result's,
/// None where the result's time was not taken side by side: the second best's is then measured as the profiler
/// measures it): a timing of its own, so that its line never shows a lone time beside one taken side by side.
py::object second_best_timing(py::object reference, py::object second, py::object timing) {
    if (timing.is_none() || !side_by_side_timing(reference, second).is_none()) return py::none();
    return py::dict();
}

void rename(py::object model, const char *name) {
    model.attr(PYX_ID(name)) = name;
    model.attr(PYX_ID(profiler)).attr(PYX_ID(name)) = name;
}

// ------------------------------------------------------------- the outcome

/// What run() hands back, decided here where the verdict is made.
enum class Returned { optimized, configured, reference, untouched, declined, missed, nothing };

const char *returned_text(Returned r) {
    switch (r) {
    case Returned::optimized: return "the optimized model";
    case Returned::configured: return "the model you configured";
    case Returned::reference: return "the reference model, unchanged: no candidate met the target";
    case Returned::untouched: return "the reference model, unchanged: the mode finds no layer it can change";
    case Returned::declined: return "the reference model, unchanged: no rule changed its layer";
    case Returned::missed: return "the best model found, although it does not meet the goal of the mode";
    case Returned::nothing: return "None: the result's weights or metric are not finite";
    }
    return "";
}

struct Outcome {
    const ModeFacts &mode;
    py::object reference_status, result_status;
    py::object timing = py::none();  // the side-by-side time of the result, or None
    bool met = false;
    Returned returned = Returned::nothing;
    std::string failed_training{};  // which training of the result failed, and why; empty when none did
};

/// A model that can be a result at all: finite weights and a finite metric.
bool usable(py::object model, py::object status) {
    py::object metric = status.attr("get")(py::str("eval_metric"));
    return metric_is_finite(metric) && model_is_finite(model);
}

/// The figures of the second best that its rule reads, its metric and its size: the ones its search step
/// measured where `tracker` (the second-best tracker of its search, or None) tells they were measured on these
/// very weights, else measured now, and only those (a lone time would be taken again beside the reference's).
/// Either way its profiler holds them, for its line beside the reference.
py::object second_best_figures(py::object tracker, py::object config, py::object second) {
    // A tracker that cannot tell which weights it measured has its figures measured again.
    py::object ask = tracker.is_none() ? py::object(py::none())
                                       : pyx::getattr_or(tracker, PYX_ID(held_status), Py_None);
    py::object held = ask.is_none() ? py::object(py::none()) : ask(second);
    py::object profiler = second.attr(PYX_ID(profiler));
    py::dict figures;
    for (const char *name : {"eval_metric", "model_size"}) {
        py::str key(name);
        if (!truthy(profiler.attr("status_contains")(key))) continue;
        if (!held.is_none() && PyDict_Check(held.ptr()) && held.contains(key)) figures[key] = held[key];
        else figures[key] = profiler.attr("compute_status")(key, "device"_a = config[py::str("device")]);
    }
    profiler.attr("hold_status")(figures);
    return figures;
}

/// A metric as the console shows it: four decimals for a float, anything else as it prints.
std::string metric_text(py::handle value) {
    return PyFloat_Check(value.ptr()) ? text(py::str("{:.4f}").format(value)) : text(value);
}

/// A time verdict the measurement could not draw: the spread stayed wider than the difference.
bool too_busy_to_tell(const Outcome &outcome) {
    return equal(py::str(outcome.mode.cost_key), py::str("execution_time")) &&
           timing_verdict(outcome.timing) == "undecided";
}

/// Why the measurement could not tell, as the measurement puts it ("too close to the reference's time to
/// tell whether it is faster"), with its figures or without.
std::string why_undecided(const Outcome &outcome, bool figures) {
    return text(outcome.timing.attr("why")("figures"_a = figures));
}

/// "; measured side by side it took 98.0% +/- 3.0% of the reference's time" for a time verdict, else nothing.
std::string timing_text(const Outcome &outcome) {
    if (outcome.timing.is_none() || !equal(py::str(outcome.mode.cost_key), py::str("execution_time"))) return "";
    return "; measured side by side it took " + text(outcome.timing.attr("share_text")()) + "'s time";
}

/// Why the verdict failed, on the console: the user would otherwise take the returned model for a success.
void warn_missed(const Deps &d, py::object config, const Outcome &outcome) {
    py::object metric = outcome.result_status.attr("get")(py::str("eval_metric"));
    py::object target = config[py::str("target")];
    const bool meets = meets_target(config, metric);
    const auto [shown, limit] = figures_against_bound(metric_direction(config), metric, target, meets, metric_text);
    const std::string measured = text(config[py::str("eval_key")]) + " " + shown + " against the target " + limit;
    std::string line;
    if (!outcome.failed_training.empty())
        line = outcome.failed_training + ", so the result does not count as meeting the target (" + measured +
               "); run() returns " + returned_text(outcome.returned);
    else if (outcome.returned == Returned::reference)
        line = std::string("No candidate met the target while being ") + outcome.mode.gain +
               " than the reference (reference " + measured + "); run() returns the reference model unchanged";
    else if (!meets)
        line = "The result misses the target: " + measured + "; run() returns " + returned_text(outcome.returned);
    else if (outcome.mode.plans == ModePlans::layerwise)
        line = "The result holds no change of the reference model's layers (" + measured + "); run() returns " +
               returned_text(outcome.returned);
    else if (too_busy_to_tell(outcome))
        line = "The result keeps the target (" + measured + "); " + why_undecided(outcome, true) +
               " than the reference: measured side by side it took " + text(outcome.timing.attr("share_text")()) +
               "'s time over " + text(outcome.timing.attr("rounds")) + " rounds; run() returns " +
               returned_text(outcome.returned);
    else
        line = std::string("The result keeps the target but is no ") + outcome.mode.gain +
               " than the reference (" + measured + timing_text(outcome) + "); run() returns " +
               returned_text(outcome.returned);
    log(d, "warning", line);
}

std::string verdict_text(const Outcome &outcome, py::object config) {
    if (outcome.met) return "target met";
    if (outcome.returned == Returned::nothing) return "no usable result";
    if (outcome.returned == Returned::untouched || outcome.returned == Returned::declined) return "nothing to change";
    if (!outcome.failed_training.empty()) return "target NOT met: its training failed";
    if (outcome.returned == Returned::reference) return "target NOT met";  // by any candidate
    py::object metric = outcome.result_status.attr("get")(py::str("eval_metric"));
    if (!meets_target(config, metric)) return "target NOT met";
    if (outcome.mode.plans != ModePlans::layerwise && too_busy_to_tell(outcome))
        return "target kept; " + why_undecided(outcome, false);
    return "nothing gained over the reference";
}

/// Both models' metric on the "test" split, when the run decided on another: the target was met on that
/// one, so only "test" gives an honest figure of the result. None when the run decided on "test" or has no
/// such split; the result's entry is None when it is no usable model. A figure the summary cannot have
/// never costs the user the search: it is left out with a warning.
py::object held_out_metrics(const Deps &d, py::object self, py::object config, py::object reference,
                            py::object result) {
    py::object eval_split = config[py::str("eval_split")];
    py::object splits = self.attr(PYX_ID(ds));
    py::str test("test");
    if (equal(eval_split, test)) return py::none();
    const int has_test = PySequence_Contains(splits.ptr(), test.ptr());
    if (has_test < 0) throw py::error_already_set();
    if (!has_test) return py::none();
    py::object measure = published(d, "ComputeEvalMetric")("func"_a = config[py::str("eval_func")],
                                                           "default_split"_a = test,
                                                           "key"_a = config[py::str("eval_key")]);
    auto metric_of = [&](py::object model) -> py::object {
        if (model.is_none()) return py::none();
        return measure(model.attr(PYX_ID(native_model)), splits, "device"_a = config[py::str("device")]);
    };
    py::dict held_out;
    held_out["split"] = test;
    try {
        held_out["reference"] = metric_of(reference);
        held_out["result"] = metric_of(result);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(d, "warning", "The models could not be measured on the \"test\" split, which the summary reports "
                          "beside the \"" + text(eval_split) + "\" split: " + type_name(e.value()) + ": " +
                          text(e.value()));
        return py::none();
    }
    return held_out;
}

/// A figure as a double, or nothing when it is no number (a user's metric may be anything).
std::optional<double> number_of(py::handle value) {
    const auto v = as_number(value);
    return v && std::isfinite(*v) ? v : std::nullopt;
}

/// The summary's warning when a held-out figure is NaN or infinite (a sample or label of "test" that is, or an
/// evaluation function that gives one there): the line above it shows "nan", which a reader may take for a
/// figure of the model rather than of the data. Nothing when both figures are finite or absent.
std::optional<std::string> non_finite_held_out(py::handle held_out) {
    std::vector<std::string> models;
    for (const char *model : {"reference", "result"}) {
        const auto v = as_number(held_out.attr("get")(model));
        if (v && !std::isfinite(*v)) models.push_back(std::string("the ") + model);
    }
    if (models.empty()) return std::nullopt;
    return "Warning: on \"" + text(held_out.attr("get")("split")) + "\", held out from the decisions, the evaluation "
           "gave a figure that is not finite for " + (models.size() == 2 ? models[0] + " and " + models[1] : models[0]) +
           ", which says nothing of " + (models.size() == 2 ? "either model" : "it") + ": a sample or label of that "
           "split holds NaN or infinity, or the evaluation function gives one on it";
}

/// The summary's warning when the result met the target on the decision split but lost more than `delta` on
/// the held-out split: the decision split was too small, or too unlike the data, to judge by. Whatever the
/// verdict: a result that keeps the target without being faster or smaller is handed back as well. None
/// otherwise.
py::object held_out_warning(py::object config, const Outcome &outcome, py::object held_out) {
    if (!PyDict_Check(held_out.ptr())) return py::none();
    if (auto unjudged = non_finite_held_out(held_out)) return py::str(*unjudged);
    // A result whose training failed met nothing, whatever its figure on the decision split.
    if (outcome.returned == Returned::nothing || !outcome.failed_training.empty()) return py::none();
    const MetricDirection direction = metric_direction(config);
    auto metric = number_of(outcome.result_status.attr("get")(py::str("eval_metric")));
    auto target = number_of(config.attr("get")("target"));
    if (!metric || !target || !keeps_target(direction, py::float_(*metric), target_bound(config, py::float_(*target))))
        return py::none();
    py::dict figures = py::reinterpret_borrow<py::dict>(held_out);
    auto ref = number_of(figures.attr("get")("reference")), result = number_of(figures.attr("get")("result"));
    auto delta = number_of(config.attr("get")("delta"));
    if (!ref || !result || !delta) return py::none();
    const double loss = metric_loss(direction, *ref, *result);
    // A loss of exactly delta, as the figures read (0.93 - 0.88 is 0.05 and a few units of the last place), is
    // within it: only what lies beyond the figures' own rounding, in their own precision, is more than delta.
    const double scale = std::max(std::fabs(*ref), std::fabs(*result));
    if (at_most(loss, *delta, scale, std::max(rounding_unit(*ref), rounding_unit(*result)))) return py::none();
    const std::string key = text(config[py::str("eval_key")]);
    const std::string amount = figures_against_bound(MetricDirection::lower, py::float_(loss), py::float_(*delta),
                                                     false, metric_text).first;
    const std::string worse = direction == MetricDirection::lower ? "the result's " + key + " rose by " + amount
                                                                  : "the result lost " + amount + " of " + key;
    return py::str("Warning: on \"{}\", held out from the decisions, {} (reference {:.4f}, result {:.4f}), more than "
                   "delta {}, although it met the target on \"{}\": the decision split does not stand for the data; "
                   "a larger decision split (full_trainer.eval_split) usually helps")
        .format(figures.attr("get")("split"), worse, *ref, *result, config[py::str("delta")],
                config[py::str("eval_split")]);
}

/// The layers the result changed, as the framework package describes them (one text per layer), with the
/// whole list in the run log: the summary shows the first few. Empty for the reference itself; None when the
/// models cannot say, which costs the run nothing.
py::object changed_layers(const Deps &d, py::object reference, py::object result) {
    if (result.is_none() || result.is(reference)) return py::list();
    py::list changes;
    try {
        changes = py::list(pyx::call_method(result, PYX_ID(describe_changes), reference));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(d, "debug", "The layers the result changed could not be described: " + type_name(e.value()) + ": " +
                            text(e.value()));
        return py::none();
    }
    std::string listed;
    for (py::handle change : changes) listed += "\n  " + text(change);
    if (!listed.empty()) log(d, "debug", "The result changed these layers of the reference:" + listed);
    return changes;
}

/// The outcome as the closing summary reads it (the composer's `outcome`).
void record_outcome(py::object self, py::object config, const Outcome &outcome, py::object held_out,
                    py::object changes) {
    py::dict record;
    record["met"] = outcome.met;
    record["verdict"] = verdict_text(outcome, config);
    record["returned"] = returned_text(outcome.returned);
    record["returns_model"] = outcome.returned != Returned::nothing;
    record["eval_key"] = config[py::str("eval_key")];
    record["eval_split"] = config[py::str("eval_split")];
    record["best_value"] = direction_word(metric_direction(config));
    record["held_out"] = held_out;
    record["held_out_warning"] = held_out_warning(config, outcome, held_out);
    record["changes"] = changes;
    record["target"] = config[py::str("target")];
    // The summary shows the result's figure against the target as this judged it.
    record["result_meets_target"] =
        PyDict_Check(outcome.result_status.ptr()) &&
        meets_target(config, outcome.result_status.attr("get")(py::str("eval_metric")));
    record["reference"] = outcome.reference_status;
    record["result"] = outcome.result_status;
    record["time_side_by_side"] = outcome.timing.is_none() ? py::object(py::none()) : outcome.timing.attr("as_dict")();
    record["batch_size"] = self.attr(PYX_ID(profiler_batch_size));
    self.attr(PYX_ID(outcome)) = record;
}


/// Why the search's second best is none by the rule the user is promised, whatever search found it, or "": it
/// is one when it missed the target, is smaller than the best and its metric is within twice `delta` of the
/// reference's (a search may hand over one larger than the best that a later search kept).
std::string no_second_best(py::object tracker, py::object config, py::object second, py::object ref_metric,
                           py::object delta, py::object best_status) {
    const MetricDirection direction = metric_direction(config);
    py::object status = second_best_figures(tracker, config, second);
    py::object metric = status[py::str("eval_metric")];
    py::object size = status.attr("get")("model_size"), best_size = best_status.attr("get")("model_size");
    if (!usable(second, status)) return "its weights or its metric are not finite";
    if (keeps_target(direction, metric, run_target(config))) return "it meets the target";
    if (size.is_none() || best_size.is_none() || !less(size, best_size))
        return "it holds " + text(size) + " parameters, the best " + text(best_size);
    if (!keeps_target(direction, metric, bound_from(direction, ref_metric, py::int_(2) * delta)))
        return "its metric " + text(metric) + " is further than twice delta from the reference's " + text(ref_metric);
    return "";
}

/// The second best when it is one by that rule (None otherwise: the best is written again as the second best).
/// `why` is what no_second_best found, "" for one that is. Its time was taken in the result's rounds: its line
/// shows it.
py::object surviving_second_best(const Deps &d, py::object self, py::object config, py::object second,
                                 const std::string &why, py::object result_timing) {
    if (!why.empty()) {
        log(d, "debug", "The search's second best is no second best (" + why +
                            "): the best is written again as the second best");
        return py::none();
    }
    log(d, "info", "Zorvat also found a second best model");
    rename(second, "Second Model");
    compare_with_reference(self, second, config, false,
                           second_best_timing(self.attr(PYX_ID(model)), second, result_timing));
    return second;
}

/// The best's status as the second-best rule reads it before the best is measured again: its size.
py::dict size_status(py::object best, py::object config) {
    py::dict status;
    py::object profiler = best.attr(PYX_ID(profiler));
    py::str key("model_size");
    if (truthy(profiler.attr("status_contains")(key)))
        status[key] = profiler.attr("compute_status")(key, "device"_a = config[py::str("device")]);
    return status;
}

/// Which training of the result failed, and why, or "", by the rule every judge of a trained model reads (a
/// failure noted before the final touch is noted on what it made).
std::string failed_training(py::object self, const ModeFacts &mode, py::object best) {
    if (best.is(self.attr(PYX_ID(model)))) return "";  // the reference was not trained
    const TrainingFailure failure = training_failure(run_of(self), best);
    if (!failure) return "";
    const char *trained = mode.plans != ModePlans::layerwise ? "the search's best model"
                          : equal(self.attr(PYX_ID(optimization)), py::str("quantization"))
                              ? "the quantized model"
                              : "the model with the configured changes";
    // A fine-tuning between the changes that failed is named: the training after it may have gone well.
    if (!failure.what.empty()) return "The " + failure.what + " of " + trained + " failed: " + failure.why;
    return std::string("The training of ") + trained + " failed: " + failure.why;
}

py::tuple play(const Deps &d, py::object self) {
    py::object config = self.attr(PYX_ID(config));
    self.attr(PYX_ID(optimization)) = config[py::str("optimization")];
    const ModeFacts &mode = mode_of(self.attr(PYX_ID(optimization)));

    self.attr(PYX_ID(nothing_to_change)) = false;
    leave_shared_layers(d, self);
    py::object profiler = enable_reference_profiler(d, self, config);
    check_status_keys(d, profiler, mode);

    py::object reference = self.attr(PYX_ID(model));
    run_threads::refit_threads_before(run_of(self), "the reference's measurements");
    self.attr(PYX_ID(_reference_measured)) = py::none();
    const double measuring = d.perf_counter();
    py::dict measure("device"_a = config[py::str("device")], "print_mode"_a = "info", "recompute"_a = true,
                     "short_print"_a = true, "batch_size"_a = self.attr(PYX_ID(profiler_batch_size)));
    // No step's comparison times a model, and the result's takes the reference's time again in its own rounds:
    // a lone timing of the reference here would be shown and never read.
    if (timed_side_by_side(reference.attr(PYX_ID(profiler)))) measure["timed"] = false;
    reference.attr(PYX_ID(profiler)).attr("compute_network_status")(**measure);
    // The search's estimate prices each step's measurement by this one (see measurement_seconds).
    if (const auto threads = run_thread_count(self))
        self.attr(PYX_ID(_reference_measured)) = py::make_tuple(d.perf_counter() - measuring, *threads);
    py::object ref_status = reference.attr(PYX_ID(profiler)).attr("status_to_dict")();
    // The configuration check lets a run through with a `target` alone, but the
    // target is always derived from `delta` here: a bare KeyError would read as
    // an engine fault.
    if (!PySequence_Contains(config.ptr(), py::str("delta").ptr()))
        pyx::raise(d.ZUserError, "The configuration gives no 'delta': the target is the reference metric minus "
                                 "'delta', please give 'delta' (a given 'target' is not used)");
    py::object delta = config[py::str("delta")];
    py::object ref_metric = ref_status[py::str("eval_metric")];
    check_reference_metric(d, config, self.attr(PYX_ID(ds)), ref_metric);
    set_targets(d, config, ref_metric, delta);

    const bool fuse = truthy(config.attr("get")("bn_fusion", false));
    self.attr(PYX_ID(final_touch)) = fuse ? py::object(py::str("bn_fuse")) : py::none();

    py::dict plan_config;
    for (const char *section : {"custom", "bsd", "bsc", "bsp"}) plan_config[section] = py::dict();
    // The tracker lives in this call only: the composer keeps none of the run's models alive after it.
    Composition composed = composed_for_play(d, self, plan_config);
    py::object best = composed.best, second = composed.second_best, tracker = composed.tracker;
    // A search's best model that changes no layer is at most the reference trained some more (the
    // last step of a search may change nothing and still fine-tune): the reference itself is what
    // the user gets back and what the console reports.
    if (mode.plans != ModePlans::layerwise && !best.is(reference) && unchanged(self, best)) best = reference;
    const std::string failed = failed_training(self, mode, best);
    // What a failed training hands back, by the one rule (support/training_failure.hpp): a search counts a step
    // whose training failed as missing the target, so its best is never one; were it one, the reference is the
    // result, as when no candidate met the target. A configured mode hands back the model the user configured,
    // with the weights it had before the training that failed (the trainer undid it), whatever its metric.
    if (!failed.empty() && mode.plans != ModePlans::layerwise) best = reference;

    rename(best, "Optimized Model");
    // Which second best is one is known before the result is measured: it is timed in the result's own rounds.
    const std::string no_second = second.is_none() ? std::string()
                                                   : no_second_best(tracker, config, second, ref_metric, delta,
                                                                    size_status(best, config));
    run_threads::refit_threads_before(run_of(self), "the result's measurements");
    compare_with_reference(self, best, config, true, result_timing(mode),
                           no_second.empty() ? second : py::object(py::none()));
    py::object best_status = best.attr(PYX_ID(profiler)).attr("status_to_dict")();
    // The reference's time is now the one measured beside the best model, in the same rounds.
    ref_status = reference.attr(PYX_ID(profiler)).attr("status_to_dict")();
    Outcome outcome{mode, ref_status, best_status};
    outcome.timing = side_by_side_timing(reference, best);
    if (!usable(best, best_status) && (failed.empty() || !model_is_finite(best))) {
        // Not even the user's own configuration is handed back as NaN weights.
        log(d, "error", "The resulting model has weights or an evaluation metric that are not finite (NaN or "
                        "infinity), so it is no result: run() returns None. " +
                            (failed.empty() ? std::string() : failed + ". ") + "When a training diverged, " +
                            divergence_advice(run_of(self)) + ".");
        outcome.returned = Returned::nothing;
        if (!no_second.empty()) second = py::none();
        record_outcome(self, config, outcome, held_out_metrics(d, self, config, reference, py::none()), py::none());
        return py::make_tuple(py::none(), false, second);
    }
    outcome.failed_training = failed;
    const bool masterpiece =
        failed.empty() && verdict(self, config, mode, ref_status, best, best_status, outcome.timing);
    const bool unchanged_best = best.is(reference) || unchanged(self, best);
    if (!masterpiece && !best.is(reference) && unchanged(self, best))
        log(d, "debug", "The best model holds no change of the reference model");
    if (!second.is_none())
        second = surviving_second_best(d, self, config, second, no_second, outcome.timing);
    outcome.met = masterpiece;
    if (masterpiece) outcome.returned = Returned::optimized;
    else if (truthy(pyx::getattr_or(self, PYX_ID(nothing_to_change), Py_False)))
        outcome.returned = mode.plans == ModePlans::layerwise ? Returned::declined : Returned::untouched;
    else if (mode.plans == ModePlans::layerwise) outcome.returned = Returned::configured;
    else outcome.returned = unchanged_best ? Returned::reference : Returned::missed;
    // A mode with nothing to change said so before the search, a plan whose every rule was declined after them.
    if (!masterpiece && outcome.returned != Returned::untouched && outcome.returned != Returned::declined)
        warn_missed(d, config, outcome);
    record_outcome(self, config, outcome, held_out_metrics(d, self, config, reference, best),
                   changed_layers(d, reference, best));
    return py::make_tuple(best, masterpiece, second);
}

void define_composer(py::module_ &m, Deps &d) {
    py::object composer = pyx::ClassBuilder(m, "Composer")
        .doc("Runs one optimisation: profiles the reference model, runs the plans of the mode and judges the result.")
        .def("__init__", [&d](py::object self, py::object framework, py::object ds, py::object model,
                              py::object config, py::object profiler_functions, py::object run) {
            composer_init(d, self, framework, ds, model, config, profiler_functions, run);
        }, "framework"_a, "ds"_a, "model"_a, "config"_a, "profiler_functions"_a = py::none(), py::kw_only(),
           "run"_a,
           "Keeps the run's framework, data splits, reference model and shared configuration (not copied), and "
           "`run`, the RunContext of the run (its threads; the search's estimate is kept on it while the search "
           "runs), None outside a run (given as such).")
        .def_property_readonly("profiler_batch_size", [](py::object self) { return profiler_batch_size(self); },
                               "The configured \"profiler_batch_size\", else twice the \"train\" loader's batch "
                               "size.")
        .def("play", [&d](py::object self) { return play(d, self); },
             "Profiles the reference, sets the targets, runs the plans and returns (best model, masterpiece, "
             "second best or None); a best model whose weights or metric are not finite comes back as None. "
             "Keeps the verdict, both statuses, what run() returns and, for a run that decided on a split "
             "other than \"test\", both models' metric on \"test\" as `outcome`.")
        .def("compose_masterpiece", [&d](py::object self, py::object plan_config) {
            Composition out = compose(d, self, plan_config);
            return py::make_tuple(out.best, out.second_best);
        }, "plan_config"_a, "Builds, estimates and runs the plans of the mode; returns (best model, second best or "
                            "None).")
        .finalize();
    // The function an instance's compose_masterpiece is bound to unless a subclass or the instance has its own.
    d.compose_masterpiece = composer.attr("compose_masterpiece");
}

} // namespace

PYBIND11_MODULE(composer, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_composer(m, deps);
}
