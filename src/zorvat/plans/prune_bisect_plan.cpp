// The pruning searches: a bisection over a search space of pruning strengths,
// ordered from the weakest compression to the strongest. At each probed point
// the plan builds a candidate, skips it when it saves too little over the best
// model so far, fine-tunes it through the plan's checkpointed step, and moves
// towards more compression when its metric keeps the target, towards less
// otherwise. The uniform plan prunes every selected layer at one ratio; the
// growth plan factorises its model once and cuts the inner ranks of the blocks
// at ratios that grow with the probed value and with the depth.
#include "zorvat/plans/search_tools.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/metric_direction.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/step_line.hpp"
#include "zorvat/support/unpack.hpp"
#include "zorvat/support/with_block.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger, LinearGrid;
    py::object LayersGetter, ABRatioBasedPruner, FORGE_MAP, Forge;
    py::object Plan, SimpleCheckpoint, NetworkCapacity;
    py::object TrainerFactory, is_internal;
    py::object ModelRejectionError;  // set by define_model_rejection_error
    py::object BspPlan;              // set by define_bsp_plan
    py::object BspUniformPlan;       // set by define_bsp_uniform_plan
    // What the growth search adds: the getters of its blocks, the factorisation
    // of its pre-decomposition (memoised within a run), the slicing and pruning of
    // its probes.
    py::object PrimitiveGetter, FixedGetter, RankCooking, Decomposer, AlphaSizeRank;
    py::object LayersToRatioFunction, RatioBasedChannelPruner, FactorisationMemo;
    py::object numpy_random;
    py::object BsgPlan;   // set by define_bsg_plan
    py::object BSGGetter; // set by define_bsg_getter
};

// Load order: the console log (the module's logger), layer selection,
// the pruning transmutation (which loads the decomposition and cooking the
// growth search builds on), the operator registry, the plan framework and the
// training sources.
void load_deps(py::module_ &m, Deps &d) {
    d.logger = take_logger(m);
    d.LayersGetter = py::module_::import("zorvat.core.layer_select").attr("LayersGetter");
    py::module_ surgery = py::module_::import("zorvat.core.transmutation.surgery");
    d.ABRatioBasedPruner = surgery.attr("ABRatioBasedPruner");
    d.FORGE_MAP = surgery.attr("_FORGE_MAP");
    d.Forge = py::module_::import("zorvat.core.forge.forge").attr("Forge");
    py::module_ plan = py::module_::import("zorvat.plans.plan");
    d.Plan = plan.attr("Plan");
    d.SimpleCheckpoint = plan.attr("SimpleCheckpoint");
    d.NetworkCapacity = plan.attr("NetworkCapacity");
    d.LinearGrid = plan.attr("LinearGrid");
    py::module_ training = py::module_::import("zorvat.training.training");
    d.TrainerFactory = training.attr("TrainerFactory");
    d.is_internal = training.attr("is_internal");
}

// The growth search's own needs, loaded after those of the other searches.
void load_growth_deps(Deps &d) {
    py::module_ layer_select = py::module_::import("zorvat.core.layer_select");
    d.PrimitiveGetter = layer_select.attr("PrimitiveGetter");
    d.FixedGetter = layer_select.attr("FixedGetter");
    d.RankCooking = py::module_::import("zorvat.core.transmutation.cooking").attr("RankCooking");
    py::module_ fission = py::module_::import("zorvat.core.transmutation.fission");
    d.Decomposer = fission.attr("Decomposer");
    d.AlphaSizeRank = fission.attr("AlphaSizeRank");
    py::module_ surgery = py::module_::import("zorvat.core.transmutation.surgery");
    d.LayersToRatioFunction = surgery.attr("LayersToRatioFunction");
    d.RatioBasedChannelPruner = surgery.attr("RatioBasedChannelPruner");
    d.FactorisationMemo = py::module_::import("zorvat.core.forge.primitives._factorisation").attr("FactorisationMemo");
    d.numpy_random = py::module_::import("numpy").attr("random");
}

// ------------------------------------------------------------ search arithmetic

/// 2^steps - 1, the points of a search that makes `steps` probes.
long long search_points(py::handle steps) {
    const int k = int_arg<int>(steps, "steps", /*allow_bool=*/false);
    if (k < 0) pyx::raise(PyExc_ValueError, "steps must be at least 0, not " + std::to_string(k));
    if (k > 62) pyx::raise(PyExc_OverflowError, "steps is out of range: " + std::to_string(k));
    return (1LL << k) - 1;
}

/// The time a whole search is expected to take: every probe trains `epochs`
/// epochs and evaluates every `eval_freq` epochs.
double exploration_time(double epochs, double steps, double epoch_time, double inference_time, double eval_freq) {
    if (eval_freq == 0.0)
        pyx::raise(PyExc_ZeroDivisionError, "the 'eval_freq' of the 'full_trainer' section is 0");
    return epochs * (steps * epoch_time + inference_time / eval_freq);
}

/// `value` in fixed-point notation with six decimals, as "%f" writes it.
std::string fixed_six(double value) {
    const int size = std::snprintf(nullptr, 0, "%.6f", value);
    std::string out(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.6f", value);
    out.resize(static_cast<size_t>(size));
    return out;
}

// ----------------------------------------------------------- ModelRejectionError

py::object define_model_rejection_error(py::module_ &m) {
    return pyx::ClassBuilder(m, "ModelRejectionError", pyx::bases(py::handle(PyExc_Exception)))
        .doc("Raised by a pruning plan's step to reject the candidate of the probed point; the search then moves "
             "towards less compression.")
        .finalize();
}

// ---------------------------------------------------------------------- _BspPlan

// Settings of the merged configuration, kept as attributes of their own names.
constexpr const char *kSettings[] = {"method", "multiple", "high_ratio", "low_ratio", "steps", "device"};
constexpr const char *kSearchSettings[] = {"target", "layer_getter_pattern", "capacity", "compression_rate_threshold"};

py::object train_split(py::handle self) { return self.attr(PYX_ID(ds))[py::str("train")]; }

void bsp_init(const Deps &d, py::object self, py::args args, py::kwargs kwargs) {
    pyx::super(d.BspPlan, self).attr("__init__")(*args, **kwargs);
    py::object config = self.attr(PYX_ID(config));
    for (const char *key : kSettings) self.attr(key) = config[py::str(key)];
    py::object full_trainer = config[py::str("full_trainer")];
    keep_evaluation_settings(self, full_trainer);
    for (const char *key : kSearchSettings) self.attr(key) = config[py::str(key)];
    self.attr(PYX_ID(layer_getter)) =
        d.LayersGetter.attr("factory")(self.attr(PYX_ID(layer_getter_pattern)),
                                       train_split(self).attr(PYX_ID(forward_pass)), "run"_a = run_context::of_plan(self));
}

// A pruning plan fine-tunes its candidates with the full trainer of its
// checkpointed step, never with a fine-tuning policy.
py::object bsp_prepare_config(const Deps &d, py::object self, py::object config) {
    py::object prepared = pyx::super(d.BspPlan, self).attr("prepare_config")(config);
    if (has_key(prepared, "finetune_policy")) prepared.attr("__delitem__")("finetune_policy");
    return prepared;
}

py::object bsp_make_specific_config(const Deps &d, py::object self, py::object config) {
    check_config_holds(config, "target");
    py::object specific = pyx::super(d.BspPlan, self).attr("make_specific_config")(config);
    specific[py::str("multiple")] = 2;
    specific[py::str("capacity")] = d.NetworkCapacity.attr("HIGH").attr("value");
    specific[py::str("compression_rate_threshold")] = 0.01;
    return specific;
}

/// The model an epoch is timed on for the estimate: `timed`, the first candidate the search trains as
/// tell_first_unchanged built it (the search's candidates are pruned, and a pruned layer trains in a fraction of
/// the time: the unpruned model made a wide MLP's estimate several times its search), else a clone of the
/// working model.
py::object timed_model(py::object self, py::object timed) {
    if (!timed.is_none()) return timed;
    return pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
}

py::object bsp_estimate_execution(const Deps &d, py::object self, py::object timed) {
    py::object full_trainer = unpack_pair(pyx::call_method(self, PYX_ID(prepare_plan))).second;
    py::object inference_time = pyx::call_method(self.attr(PYX_ID(reference_model)).attr(PYX_ID(profiler)),
                                                 PYX_ID(compute_status), py::str("inference_time"));
    py::object epoch_time = time_epoch(self, full_trainer, timed_model(self, timed));
    py::object section = self.attr(PYX_ID(config))[py::str("full_trainer")];
    py::object epochs = section[py::str("epochs")];
    py::object eval_freq = section[py::str("eval_freq")];
    py::object steps = self.attr(PYX_ID(steps));
    const double avg_time = exploration_time(
        float_arg(epochs, "the 'epochs' of the 'full_trainer' section"), float_arg(steps, "steps"),
        float_arg(epoch_time, "the epoch time of time_train"), float_arg(inference_time, "the inference time"),
        float_arg(eval_freq, "the 'eval_freq' of the 'full_trainer' section"));
    d.logger.attr("debug")(
        "%s estimation: %d steps, %d epochs per step, %f estimated epoch time, %f inference time (its first batches timed, scaled to the split), %d eval freq",
        self.attr(PYX_ID(name)), steps, epochs, epoch_time, inference_time, eval_freq);
    return py::make_tuple(steps, avg_time);
}

/// Whether a candidate saves too little over the best model to be worth its fine-tuning.
bool below_threshold(const Deps &d, py::handle self, py::handle candidate, py::handle best) {
    if (!zorvat::below_threshold(candidate, best, self.attr(PYX_ID(config))[py::str("device")],
                                 self.attr(PYX_ID(compression_rate_threshold)), "the candidate's model size"))
        return false;
    d.logger.attr("debug")("Compression threshold not met, moving to more compression");
    return true;
}

/// Fine-tunes a candidate through the plan's checkpointed step and measures it
/// against the reference model; returns the fine-tuned model.
py::object fine_tune_and_compare(py::handle self, py::handle candidate, py::handle value, py::handle full_trainer) {
    py::object tuned = self.attr("checkpoint_step")(candidate, value, "full_trainer"_a = full_trainer);
    tuned.attr(PYX_ID(profiler))
        .attr("compare")(self.attr(PYX_ID(reference_model)).attr(PYX_ID(profiler)),
                         "device"_a = self.attr(PYX_ID(config))[py::str("device")], "print_mode"_a = "debug",
                         "batch_size"_a = self.attr(PYX_ID(profiler_batch_size)), "short_print"_a = true,
                         "recompute"_a = false, "final"_a = false);
    return tuned;
}

/// Each layer the pruning left as it was, with the reason, as the forge recorded them for the last candidate:
/// "'c2' (pruning it would also prune 'c3': ...)"; empty when none was recorded.
std::string declined_reasons(py::object forge) {
    py::object by_layer = pyx::getattr_or(forge, PYX_ID(declined_layers), Py_None);
    std::string reasons;
    if (!PyDict_Check(by_layer.ptr())) return reasons;
    for (auto item : py::reinterpret_borrow<py::dict>(by_layer))
        reasons += (reasons.empty() ? "" : "; ") + text(item.first) + " (" + text(item.second) + ")";
    return reasons;
}

void say_unchanged(const Deps &d, const std::string &candidate, const std::string &reasons) {
    d.logger.attr("warning")("The candidate of " + candidate + " changes no layer: the pruning left each of its "
                             "layers as it was: " + reasons + ".");
}

/// Why a candidate changes no layer, on the console before its step line. Said again only when the reasons
/// change: a search whose candidates change nothing at first says why once, before anything trains.
void tell_unchanged(const Deps &d, py::object forge, const std::string &candidate, std::string &told) {
    const std::string reasons = declined_reasons(forge);
    if (reasons.empty() || reasons == told) return;
    told = reasons;
    say_unchanged(d, candidate, reasons);
}

/// "0.22" for the probed value, not the 0.22000000000000003 that the grid's arithmetic leaves.
std::string ratio_text(py::handle value) {
    return PyFloat_Check(value.ptr()) ? text(py::str("{:.4g}").format(value)) : text(value);
}

std::string candidate_text(py::handle value) { return "pruning ratio " + ratio_text(value); }

constexpr const char *kToldUnchanged = "_told_unchanged";

/// Builds, untrained, the candidates the search would probe while each changes no layer (a candidate that
/// changes nothing moves the search on without a training, so that path is the whole search when every one of
/// them changes nothing). When the first changes no layer, the user hears why now, before anything trains (the
/// estimate of the search trains an epoch), and the search does not say it again. When none on the path changes
/// a layer, the search can change nothing: returns why, in the user's words (after "nothing in the model to
/// optimize"), and says nothing itself; else None. With it, the first candidate that changes a layer, which the
/// estimate times (None when none was built).
py::object bsp_tell_first_unchanged(const Deps &d, py::object self) {
    auto [search_space, full_trainer] = unpack_pair(pyx::call_method(self, PYX_ID(prepare_plan)));
    if (py::len(search_space) == 0) return py::make_tuple(py::none(), py::none());
    py::object first_trained = py::none();
    SearchInterval search(0, static_cast<long long>(py::len(search_space)) - 1);
    py::object forge = d.Forge(self.attr(PYX_ID(framework)));
    std::string first_text, first_reasons;
    std::vector<std::string> ratios;
    while (search.open()) {
        py::object value = search_space[py::int_(search.next_probe())];
        forge.attr(PYX_ID(declined_layers)) = py::dict();
        py::object candidate;
        try {
            candidate = pyx::call_method(self, PYX_ID(_plan_step), forge, py::int_(search.probes()), value);
        } catch (py::error_already_set &e) {
            if (!e.matches(d.ModelRejectionError)) throw;
            break;  // the search says it at that step
        }
        if (holds_change(candidate)) {
            // The first candidate the search trains: the estimate times an epoch of it, not of the model unpruned.
            first_trained = candidate;
            break;
        }
        if (ratios.empty()) {
            first_text = candidate_text(value);
            first_reasons = declined_reasons(forge);
        }
        ratios.push_back(ratio_text(value));
        search.drop_below();
    }
    if (ratios.empty()) return py::make_tuple(py::none(), first_trained);
    if (!search.open()) {
        std::string probed;
        for (size_t i = 0; i < ratios.size(); ++i)
            probed += (i == 0 ? "" : i + 1 == ratios.size() ? " and " : ", ") + ratios[i];
        const std::string why = first_reasons.empty() ? "" : "; at " + ratios.front() + ": " + first_reasons;
        return py::make_tuple(py::str(": \"" + text(self.attr(PYX_ID(config)).attr("get")("optimization", "latency")) +
                       "\" prunes the channels of convolution and linear layers, and at every pruning ratio its "
                       "search probes (" + probed + ") the pruning leaves each layer it selects as it was" + why +
                       ". Nothing is trained: run() returns the reference model unchanged."), first_trained);
    }
    if (!first_reasons.empty()) say_unchanged(d, first_text, first_reasons);
    self.attr(kToldUnchanged) = py::str(first_reasons);
    return py::make_tuple(py::none(), first_trained);
}

py::object bsp_run(const Deps &d, py::object self, py::object prepare_rval) {
    pyx::check(!self.attr(PYX_ID(model)).attr(PYX_ID(profiler)).is_none(),
               "Cannot run BSP if model is not profiler enabled");
    if (train_split(self).attr(PYX_ID(forward_pass)).is_none())
        pyx::check(false, "Cannot run " + text(self.attr(PYX_ID(name))) +
                              " if the train data split is not forward pass enabled");
    auto [search_space, full_trainer] = unpack_pair(prepare_rval);
    py::object target = self.attr(PYX_ID(target));
    if (truthy(d.is_internal(full_trainer))) full_trainer.attr("params")[py::str("eval_target")] = target;

    // The working model is no result: the first candidate that meets the target replaces it.
    KeptBest best(self.attr(PYX_ID(model)), false, 0, self.attr(PYX_ID(config))[py::str("device")],
                  float_arg(self.attr(PYX_ID(compression_rate_threshold)), "compression_rate_threshold"));
    py::object forge = d.Forge(self.attr(PYX_ID(framework)));
    py::object name = self.attr(PYX_ID(name));
    d.logger.attr("debug")("Starting " + text(name) + " (pruning method=" + text(self.attr(PYX_ID(method))) +
                           ") with " + std::to_string(int_arg<long long>(self.attr(PYX_ID(steps)), "steps")) +
                           " steps");
    py::object tracker = self.attr(PYX_ID(second_best_tracker));

    // The candidates a probe drops (and a best model replaced) are reference
    // cycles: the base's checkpoint_step collects them before the next
    // fine-tuning, so a search holds a few models at a time.
    // Later points of the space compress more: a kept target gives up the earlier ones.
    SearchInterval search(0, static_cast<long long>(py::len(search_space)) - 1);
    // A bisection of 2^k - 1 points makes exactly k probes.
    const long long planned = bisection_probes(static_cast<long long>(py::len(search_space)));
    py::object eval_key = self.attr(PYX_ID(config)).attr("get")("eval_key", "metric");
    py::object reference = self.attr(PYX_ID(reference_model));
    const MetricDirection direction = metric_direction(self.attr(PYX_ID(config)));
    const MetricBound bound = target_bound(self.attr(PYX_ID(config)), target);
    bool towards_compression = true;
    JudgedCandidates judged;
    const py::object run = run_context::of_plan(self);
    // Why an earlier candidate changed nothing, as the console has it (before the search, too).
    std::string told = text(pyx::getattr_or(self, py::str(kToldUnchanged), py::str("")));
    while (search.open()) {
        py::object value = search_space[py::int_(search.next_probe())];
        py::int_ step(search.probes());
        const std::string candidate = candidate_text(value);
        // A step's line is said once the search has taken its outcome: with it goes the most the search can
        // still make, and the last step ends the estimate before a word of it could follow.
        auto say = [&](const std::string &line, bool trained) {
            announce_and_count_step(run, d.logger, line, trained,
                                    {worst_case_probes(search), std::nullopt, std::nullopt, fewest_probes(search)});
        };
        auto report = [&](py::handle model, StepDecision decision) {
            say(step_line(search.probes(), planned, candidate, model, reference, eval_key, bound, decision, direction),
                !model.is_none());  // a step with no model to show trained none
        };
        py::object candidate_model;
        bool rejected = false;
        forge.attr(PYX_ID(declined_layers)) = py::dict();
        try {
            candidate_model = pyx::call_method(self, PYX_ID(_plan_step), forge, step, value);
        } catch (py::error_already_set &e) {
            if (!e.matches(d.ModelRejectionError)) throw;
            rejected = true;
        }
        if (rejected) {
            d.logger.attr("warning")("%s has rejected a model, moving towards decompression", name);
            search.drop_above();
            towards_compression = false;
            report(py::none(), StepDecision::rejected);
            continue;
        }
        // A candidate whose every pruning was refused is the working model again: no training can make it a
        // result, and it saves nothing, as one below the threshold.
        if (!holds_change(candidate_model)) {
            tell_unchanged(d, forge, candidate, told);
            search.drop_below();
            report(py::none(), StepDecision::unchanged);
            continue;
        }
        const std::string key = JudgedCandidates::key_of(candidate_model);
        if (auto earlier = judged.find(key)) {
            towards_compression = earlier->kept;
            if (towards_compression) search.drop_below();
            else search.drop_above();
            say(reused_step_line(search.probes(), planned, candidate, *earlier, best.repeated(*earlier, direction)),
                false);
            continue;
        }
        if (towards_compression && below_threshold(d, self, candidate_model, best.model())) {
            search.drop_below();
            report(py::none(), StepDecision::skipped);
        } else {
            candidate_model = fine_tune_and_compare(self, candidate_model, value, full_trainer);
            py::object metric = candidate_model.attr(PYX_ID(profiler)).attr("status_get")(py::str("eval_metric"));
            towards_compression = keeps_target(direction, metric, bound);
            // One that meets the target moves the search on towards more compression, used or not.
            const StepJudgement judgement = best.judge(metric, towards_compression, candidate_model, direction);
            if (towards_compression) search.drop_below();
            else search.drop_above();
            say(step_line(search.probes(), planned, candidate, candidate_model, reference, eval_key, bound, direction,
                          judgement.words),
                true);
            judged.remember(key, {search.probes(), candidate, judgement.decision, towards_compression});
            if (judgement.used) best.take(candidate_model, search.probes(), tracker);
            if (!towards_compression) tracker.attr("update_2nd_best")(candidate_model);
        }
    }
    return best.model();
}

/// Whether the getter selects no layer of the working model (a distance view's
/// groups all empty counts as none).
bool bsp_is_empty_run(py::object self) {
    py::object selected = pyx::call_method(self.attr(PYX_ID(layer_getter)), PYX_ID(get_from_model),
                                           self.attr(PYX_ID(model)));
    for (py::handle entry : selected) {
        const bool group = PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr());
        if (!group || py::len(entry) > 0) return false;
    }
    return true;
}

py::object define_bsp_plan(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_BspPlan", pyx::bases(d.Plan))
        .doc("Base of the pruning searches: bisects a search space ordered from the weakest to the strongest "
             "compression for the strongest candidate whose metric keeps the target.")
        .attr("checkpoint_cls", d.SimpleCheckpoint)
        // The pruning methods by the names users know, as the pruning requests look them up.
        .attr("setting_choices", py::dict("method"_a = d.FORGE_MAP))
        .def("__init__", [&d](py::object self, py::args args, py::kwargs kwargs) { bsp_init(d, self, args, kwargs); },
             "Plan(*args, **kwargs), then reads the pruning settings of the merged configuration into attributes "
             "of their names and builds `layer_getter` from \"layer_getter_pattern\" and the train split's forward "
             "pass.")
        .def("prepare_config", [&d](py::object self, py::object config) { return bsp_prepare_config(d, self, config); },
             "config"_a, "Plan.prepare_config without any \"finetune_policy\" entry.")
        .def("make_specific_config", [&d](py::object self, py::object config) {
            return bsp_make_specific_config(d, self, config);
        }, "config"_a,
             "The pruning defaults (\"multiple\" 2, \"capacity\" 2, \"compression_rate_threshold\" 0.01) over the "
             "base's; asserts that `config` holds a \"target\".")
        .def("is_empty_run", &bsp_is_empty_run, "Whether the layer getter selects no layer of the working model.")
        .def("tell_first_unchanged", [&d](py::object self) { return bsp_tell_first_unchanged(d, self); },
             "Builds, untrained, the candidates the search probes while each changes no layer, and returns "
             "(why, first). When none changes a layer, `why` says why the search can change nothing (the text "
             "after \"nothing in the model to optimize\"); else, when the first changes no layer, the console "
             "hears which layers the operator left as they were and why (the search then does not repeat it), "
             "and `why` is None. `first` is the first candidate that changes a layer (for estimate_execution's "
             "`timed`), or None.")
        .def("estimate_execution", [&d](py::object self, py::object timed) {
            return bsp_estimate_execution(d, self, timed);
        }, "timed"_a = py::none(),
             "(steps, estimated exploration time): epochs x (steps x one epoch's time + the reference model's "
             "inference time / eval_freq), an epoch timed on `timed` (the first candidate the search trains, "
             "which that training trains) or, when None, on a clone of the working model.")
        .def("step_epochs", [](py::object self) { return training_epochs(self, /*at_target=*/true); },
             "Plan.step_epochs() of a search whose trainings stop at the target: a step trains to its first "
             "evaluation at the fewest.")
        .def("_plan_step", [](py::object, py::object, py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "forge"_a, "step"_a, "search_space_step"_a,
             "Must return a new candidate Model with a profiler for the value `search_space_step` of probe `step` "
             "(1-based), not fine-tuned, or raise ModelRejectionError to reject the point.")
        .def("_run", [&d](py::object self, py::object prepare_rval) { return bsp_run(d, self, prepare_rval); },
             "prepare_rval"_a,
             "Bisects the search space of the (search space, full trainer) pair; returns the first candidate that "
             "met the target, or a later one that met it and is smaller than the one kept before by "
             "compression_rate_threshold; the working model when none met it.")
        .finalize();
}

// ---------------------------------------------------------------- BspUniformPlan

py::object uniform_make_specific_config(const Deps &d, py::object self, py::object config) {
    py::object specific = pyx::super(d.BspUniformPlan, self).attr("make_specific_config")(config);
    specific[py::str("high_ratio")] = 0.8;
    specific[py::str("low_ratio")] = 0.2;
    specific[py::str("steps")] = 5;
    specific[py::str("method")] = "l2_norm";
    specific[py::str("layer_getter_pattern")] = "g_il";
    return specific;
}

py::object uniform_prepare_plan(const Deps &d, py::object self) {
    const long long points = search_points(self.attr(PYX_ID(steps)));
    py::object ratios = d.LinearGrid(float_arg(self.attr(PYX_ID(low_ratio)), "low_ratio"),
                                     float_arg(self.attr(PYX_ID(high_ratio)), "high_ratio"), points);
    py::dict settings =
        keyword_arguments(self.attr(PYX_ID(config))[py::str("full_trainer")], "the 'full_trainer' section");
    py::object full_trainer = d.TrainerFactory(self.attr(PYX_ID(ds)), self.attr(PYX_ID(framework)), **settings,
                                               "run"_a = run_context::of_plan(self));
    return py::make_tuple(ratios, full_trainer);
}

py::object uniform_plan_step(const Deps &d, py::object self, py::object forge, py::object step, py::object ratio) {
    d.logger.attr("debug")("Step " + std::to_string(int_arg<long long>(step, "step")) +
                           ", Globally pruning model at " + fixed_six(float_arg(ratio, "ratio")) + " ratio");
    py::object pruner = d.ABRatioBasedPruner(forge, "a"_a = 0, "b"_a = 1, "low"_a = ratio,
                                             "high"_a = self.attr(PYX_ID(high_ratio)),
                                             "layer_getter"_a = self.attr(PYX_ID(layer_getter)),
                                             "method"_a = self.attr(PYX_ID(config))[py::str("method")]);
    py::object clone = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
    py::object pruned =
        pruner.attr("prune")("model"_a = clone, "model_args"_a = self.attr(PYX_ID(model_args)), "verbose"_a = false);
    pruned.attr(PYX_ID(name)) = "Pruned Model";
    return pruned;
}

py::object define_bsp_uniform_plan(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "BspUniformPlan", pyx::bases(d.BspPlan))
        .doc("The \"latency\" search: bisects one pruning ratio applied to every selected layer, from "
             "\"low_ratio\" to \"high_ratio\" over 2^steps - 1 points.")
        .def_property_readonly("name", [](py::object) { return py::str("bspu"); },
                               "\"bspu\", the plan's configuration section.")
        .def("make_specific_config", [&d](py::object self, py::object config) {
            return uniform_make_specific_config(d, self, config);
        }, "config"_a,
             "The base's defaults and \"high_ratio\" 0.8, \"low_ratio\" 0.2, \"steps\" 5, \"method\" \"l2_norm\", "
             "\"layer_getter_pattern\" \"g_il\".")
        .def("_prepare_plan", [&d](py::object self) { return uniform_prepare_plan(d, self); },
             "(ratios, full trainer): a LinearGrid of 2^steps - 1 ratios from low_ratio to high_ratio and a "
             "TrainerFactory trainer of the \"full_trainer\" section.")
        .def("_plan_step", [&d](py::object self, py::object forge, py::object step, py::object ratio) {
            return uniform_plan_step(d, self, forge, step, ratio);
        }, "forge"_a, "step"_a, "ratio"_a,
             "A clone of the working model with every layer of the getter pruned at `ratio` by \"method\", named "
             "\"Pruned Model\".")
        .finalize();
}

// ----------------------------------------------------------------------- BsgPlan

// The growth search factorises its model once (every layer of the depth view at
// about `size_alpha` times its own size, each tagged with its depth), then bisects
// a growth value g from 0 to "growth": a probe prunes the inner ranks of every
// factorised block at its depth's ratio, which runs from low_ratio x g to
// high_ratio x g over the depths, held between min_ratio and max_ratio.

constexpr const char *kGrowthBounds[] = {"max_ratio", "min_ratio", "prune_below_min", "growth"};
constexpr const char *kDeflationSettings[] = {"teacher_deflation", "teacher_deflation_epochs", "size_alpha"};

void bsg_init(const Deps &d, py::object self, py::args args, py::kwargs kwargs) {
    pyx::super(d.BsgPlan, self).attr("__init__")(*args, **kwargs);
    py::object config = self.attr(PYX_ID(config));
    py::object backend = config[py::str("backend")];
    if (!equal(self.attr(PYX_ID(method)), py::str("slice")) && equal(backend, py::str("tensor_slicing"))) {
        d.logger.attr("debug")(
            "Cannot use tensor_slicing backend for another method than slicing, choosing pruning backend");
        backend = py::str("pruning");
    }
    pyx::check(equal(backend, py::str("pruning")) || equal(backend, py::str("tensor_slicing")),
               "backend must be 'pruning' or 'tensor_slicing', not " + repr_text(backend));
    self.attr(PYX_ID(backend)) = backend;
    for (const char *key : kGrowthBounds) self.attr(key) = config[py::str(key)];
    pyx::check(greater(self.attr(PYX_ID(growth)), py::int_(0)),
               "growth must be above 0, not " + repr_text(self.attr(PYX_ID(growth))));
    self.attr(PYX_ID(ratios_function)) = d.LayersToRatioFunction.attr("factory")(
        config[py::str("function")], "lower_bound"_a = self.attr(PYX_ID(min_ratio)),
        "upper_bound"_a = self.attr(PYX_ID(max_ratio)));
    for (const char *key : kDeflationSettings) self.attr(key) = config[py::str(key)];
    // Every run pre-decomposes a clone of this copy: the caller's model is never
    // factorised, and a second run starts from the same unfactorised layers.
    self.attr(PYX_ID(_untouched_given_model)) = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
}

py::object bsg_make_specific_config(const Deps &d, py::object self, py::object config) {
    py::object specific = pyx::super(d.BsgPlan, self).attr("make_specific_config")(config);
    specific[py::str("steps")] = 5;
    specific[py::str("high_ratio")] = 0.8;
    specific[py::str("max_ratio")] = 0.98;
    specific[py::str("low_ratio")] = 0.2;
    specific[py::str("min_ratio")] = 0.05;
    specific[py::str("prune_below_min")] = true;
    specific[py::str("growth")] = 2;
    specific[py::str("function")] = "linear";
    specific[py::str("method")] = "slice";
    specific[py::str("backend")] = "tensor_slicing";
    specific[py::str("layer_getter_pattern")] = "g_il_sp_dfo";
    specific[py::str("teacher_deflation")] = 2;
    specific[py::str("teacher_deflation_epochs")] = 20;
    specific[py::str("size_alpha")] = 1;
    return specific;
}

/// A new trainer of the "full_trainer" section.
py::object section_trainer(const Deps &d, py::handle self) {
    py::dict settings =
        keyword_arguments(self.attr(PYX_ID(config))[py::str("full_trainer")], "the 'full_trainer' section");
    return d.TrainerFactory(self.attr(PYX_ID(ds)), self.attr(PYX_ID(framework)), **settings,
                            "run"_a = run_context::of_plan(self));
}

py::object bsg_prepare_plan(const Deps &d, py::object self) {
    const long long points = search_points(self.attr(PYX_ID(steps)));
    py::object growth = d.LinearGrid(0, float_arg(self.attr(PYX_ID(growth)), "growth"), points);
    return py::make_tuple(growth, section_trainer(d, self));
}

// The whole search runs inside one memo of factorisations: a probe that needs a
// new pre-decomposition factorises the same layers at the same ranks as the
// run's first one, and gets copies of its factors instead of computing them.
py::object bsg_run(const Deps &d, py::object self, py::object prepare_rval) {
    py::object full_trainer = unpack_pair(prepare_rval).second;
    return with_block(d.FactorisationMemo(), "the factorisation memo", py::none(), [&](py::object) {
        py::object given = pyx::call_method(self.attr(PYX_ID(_untouched_given_model)), PYX_ID(clone));
        self.attr(PYX_ID(model)) =
            self.attr("_pre_decompose_model")(given, "full_trainer"_a = full_trainer,
                                              "epochs"_a = self.attr(PYX_ID(teacher_deflation_epochs)));
        return pyx::super(d.BsgPlan, self).attr("_run")(prepare_rval);
    });
}

/// The reference model's metric, measured now when nothing measured it before
/// (only the composer profiles a reference ahead of its plans).
py::object reference_metric(py::handle self) {
    py::object profiler = self.attr(PYX_ID(reference_model)).attr(PYX_ID(profiler));
    try {
        return profiler.attr("status_get")(py::str("eval_metric"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    return profiler.attr("compute_status")(py::str("eval_metric"), "device"_a = self.attr(PYX_ID(device)));
}

/// Fine-tunes a factorised model once when its metric misses the reference's
/// by more than the teacher deflation; gives the model to keep.
py::object deflation_fine_tune(const Deps &d, py::handle self, py::object model, py::handle full_trainer,
                               py::handle epochs) {
    py::object deflation = self.attr(PYX_ID(teacher_deflation));
    if (full_trainer.is_none() || deflation.is_none()) return model;
    const MetricDirection direction = metric_direction(self.attr(PYX_ID(config)));
    const MetricBound dt_target = bound_from(direction, reference_metric(self), deflation);
    // An accuracy cannot fall below zero: a deflated target there asks for nothing.
    if (direction == MetricDirection::greater && !greater(dt_target.value, py::int_(0))) return model;
    py::object device = self.attr(PYX_ID(device));
    py::object metric =
        model.attr(PYX_ID(profiler)).attr("compute_status")(py::str("eval_metric"), "device"_a = device);
    const bool kept = keeps_target(direction, metric, dt_target);
    const auto [shown, target] = figures_against_bound(
        direction, py::float_(float_arg(metric, "the decomposed model's eval metric")),
        py::float_(float_arg(dt_target.value, "the deflated target")), kept,
        [](py::handle value) { return repr_text(value); }, 6);
    if (kept) {
        d.logger.attr("debug")("Decomposed model has an eval metric (" + shown + ") " + kept_side(direction) +
                               " target (" + target + "), will not fine-tune");
        return model;
    }
    d.logger.attr("debug")("Decomposed model has an eval metric (" + shown + ") " + missed_side(direction) +
                           " target (" + target + "), will trigger fine-tuning");
    py::object trainer = pyx::call_method(full_trainer, PYX_ID(clone));
    model = trainer.attr("train")(model, "epochs"_a = epochs, "validation"_a = false);
    metric = model.attr(PYX_ID(profiler))
                 .attr("compute_status")(py::str("eval_metric"), "device"_a = device, "recompute"_a = true);
    d.logger.attr("debug")("Post fine-tuning eval metric is now (%f)", metric);
    return model;
}

/// The seed of the pre-decomposition's random draws.
constexpr int kFactorisationSeed = 0;

/// `body()` with numpy's global generator (the random initialisation of the
/// Tucker factorisation draws from it) seeded, then put back as it was: every
/// run factorises the same layers into the same blocks, and the caller's own
/// stream of draws is left where it was.
template <class Body> py::object with_fixed_draws(const Deps &d, Body &&body) {
    py::object state = d.numpy_random.attr("get_state")();
    d.numpy_random.attr("seed")(kFactorisationSeed);
    py::object result;
    try {
        result = body();
    } catch (...) {
        d.numpy_random.attr("set_state")(state);
        throw;
    }
    d.numpy_random.attr("set_state")(state);
    return result;
}

py::object bsg_pre_decompose(const Deps &d, py::object self, py::object model, py::object blocked_depth,
                             py::object full_trainer, py::object epochs) {
    d.logger.attr("debug")("Pre decomposing model for BSG at size alpha=%f", self.attr(PYX_ID(size_alpha)));
    py::object by_depth = pyx::call_method(self.attr(PYX_ID(layer_getter)), PYX_ID(get_from_model), model);
    py::object blocked = blocked_depth.is_none() ? py::object(py::set()) : blocked_depth;
    // Positions of blocked depths are skipped, not reused: a block's tag is its depth wherever it lies.
    std::vector<std::pair<py::int_, py::list>> depths;
    py::list layers;
    long long position = 0;
    for (py::handle group : by_depth) {
        py::int_ depth(position++);
        if (has_key(blocked, depth)) continue;
        if (!PyList_Check(group.ptr()) && !PyTuple_Check(group.ptr()))
            pyx::raise(PyExc_TypeError,
                       "The growth plan needs its layers grouped by depth: the getter of \"layer_getter_pattern\" " +
                           repr_text(self.attr(PYX_ID(layer_getter_pattern))) + " gives a " + type_name(group) +
                           " where a list of layers was expected (a distance view such as \"g_il_sp_dfo\" groups "
                           "them)");
        py::list members;
        for (py::handle layer : group) members.append(layer);
        for (py::handle layer : members) layers.append(layer);
        depths.emplace_back(depth, members);
    }
    for (auto &[depth, members] : depths)
        for (py::handle layer : members) layer.attr(PYX_ID(meta))[py::str("inheritance")] = depth;
    py::object estimator = d.AlphaSizeRank(self.attr(PYX_ID(size_alpha)));
    py::object decomposer = d.Decomposer(d.Forge(self.attr(PYX_ID(framework))), "a"_a = 0, "b"_a = 1,
                                         "tucker_rank_estimator"_a = estimator,
                                         "linear_rank_estimator"_a = estimator, "mixing"_a = py::none(),
                                         "layer_getter"_a = d.FixedGetter(layers));
    model = with_fixed_draws(d, [&]() { return decomposer.attr("decompose")(model); });
    return deflation_fine_tune(d, self, model, full_trainer, epochs);
}

// ------------------------------------------------------------------ growth probe

/// A block's pruning ratio as a ratio function gives it: one share for the whole
/// block, or a pair (one per side of its inner ranks).
struct BlockRatio {
    double first, second;
    bool pair;
};

BlockRatio block_ratio(py::handle ratio) {
    if (PyTuple_Check(ratio.ptr()) || PyList_Check(ratio.ptr())) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(ratio);
        if (items.size() < 2)
            pyx::raise(PyExc_ValueError, "a pair of pruning ratios must hold two items, got " + repr_text(ratio));
        return {float_arg(items[0], "a block's pruning ratio"), float_arg(items[1], "a block's pruning ratio"), true};
    }
    const double r = float_arg(ratio, "a block's pruning ratio");
    return {r, r, false};
}

/// `ratio` as plain Python numbers: the ratios reach log lines and operations.
py::object plain_ratio(const BlockRatio &r) {
    if (r.pair) return py::make_tuple(r.first, r.second);
    return py::float_(r.first);
}

/// Which blocks sit at the minimum ratio: a pair is there when either side is,
/// and every block is there only when every side of every block is.
struct MinimumRatios {
    std::vector<size_t> blocks;
    bool every_side = true;
};

MinimumRatios minimum_ratios(const std::vector<BlockRatio> &ratios, double min_ratio) {
    MinimumRatios at_min;
    for (size_t k = 0; k < ratios.size(); ++k) {
        const bool first = ratios[k].first <= min_ratio, second = ratios[k].second <= min_ratio;
        if (first || second) at_min.blocks.push_back(k);
        at_min.every_side = at_min.every_side && first && second;
    }
    return at_min;
}

/// The ratios, blocks and operations of one probe: one of each per factorised
/// block, in depth order. Read through the probe's pruner as it is when called.
struct ProbeRatios {
    std::vector<BlockRatio> ratios;
    py::list groups;
    py::object operations;

    py::list plain_ratios() const {
        py::list out;
        for (const BlockRatio &r : ratios) out.append(plain_ratio(r));
        return out;
    }
};

ProbeRatios probe_ratios(py::handle pruner, py::handle getter, py::handle model) {
    py::object generator = pyx::call_method(pruner, PYX_ID(build_generator));
    py::object by_depth = pyx::call_method(getter, PYX_ID(get_from_model), model);
    ProbeRatios probe;
    probe.operations = pyx::call_method(generator, PYX_ID(generate_operations), by_depth);
    for (py::handle ratio : pyx::call_method(pruner, PYX_ID(get_ratios), probe.operations))
        probe.ratios.push_back(block_ratio(ratio));
    for (py::handle depth : by_depth)
        for (py::handle group : depth) probe.groups.append(group);
    pyx::check(probe.ratios.size() == py::len(probe.groups));
    return probe;
}

/// The blocks of `ratios` at the minimum left unfactorised: a new pre-decomposition
/// of the given model that blocks their depths.
py::object rebuild_without_minimum(const Deps &d, py::handle self, const ProbeRatios &probe,
                                   const std::vector<size_t> &at_min) {
    py::set blocked;
    for (size_t k : at_min)
        if (k < py::len(probe.groups))
            blocked.add(probe.groups[k].attr(PYX_ID(meta))[py::str("inheritance")]);
    py::object given = pyx::call_method(self.attr(PYX_ID(_untouched_given_model)), PYX_ID(clone));
    return self.attr("_pre_decompose_model")(given, "blocked_depth"_a = blocked,
                                             "full_trainer"_a = section_trainer(d, self),
                                             "epochs"_a = self.attr(PYX_ID(teacher_deflation_epochs)));
}

/// Slices every block's ranks down to the share its ratio keeps.
py::object slice_blocks(const Deps &d, py::object forge, py::object model, const ProbeRatios &probe) {
    py::list temperatures;
    for (const BlockRatio &r : probe.ratios) temperatures.append(py::make_tuple(1.0 - r.first, 1.0 - r.second));
    py::object cooker = d.RankCooking(forge, py::none());
    return cooker.attr("lazy_cook")(model, temperatures, probe.groups, "verbose"_a = true);
}

/// Prunes the output channels of every block's inner layers (the first, and the
/// second of a three-layer block), so the block keeps its own output channels.
py::object prune_blocks(const Deps &d, py::handle self, py::object pruner, py::object model,
                        const ProbeRatios &probe) {
    py::list methods(pyx::call_method(pruner, PYX_ID(get_methods_names), probe.operations));
    py::list flat_layers, flat_ratios, flat_methods;
    const size_t n = std::min({probe.ratios.size(), py::len(probe.groups), py::len(methods)});
    for (size_t k = 0; k < n; ++k) {
        py::object group = probe.groups[k];
        py::object ratio = plain_ratio(probe.ratios[k]);
        const Py_ssize_t size = py::len(group);
        for (Py_ssize_t layer = 0; layer < std::min<Py_ssize_t>(size == 3 ? 2 : 1, size); ++layer) {
            flat_layers.append(group[py::int_(layer)]);
            flat_ratios.append(ratio);
            flat_methods.append(methods[k]);
        }
    }
    py::object model_args =
        train_split(self).attr(PYX_ID(forward_pass)).attr("create_random_model_inputs")(1);
    py::object pruned = pruner.attr("lazy_prune")(model, model_args, "ratios"_a = flat_ratios,
                                                  "methods"_a = flat_methods,
                                                  "layer_select"_a = d.FixedGetter(flat_layers),
                                                  "finetune_policy"_a = py::none());
    pruned.attr(PYX_ID(name)) = "Pruned Model";
    return pruned;
}

py::object bsg_plan_step(const Deps &d, py::object self, py::object forge, py::object step, py::object growth) {
    const double g = float_arg(growth, "growth");
    d.logger.attr("debug")("Step " + std::to_string(int_arg<long long>(step, "step")) + ", BSG at " + fixed_six(g) +
                           " growth");
    py::float_ low(float_arg(self.attr(PYX_ID(low_ratio)), "low_ratio") * g);
    py::float_ high(float_arg(self.attr(PYX_ID(high_ratio)), "high_ratio") * g);
    py::object getter = d.BSGGetter(py::make_tuple("tucker", "svd"));
    py::object min_ratio = self.attr(PYX_ID(min_ratio));
    py::object pruner = d.RatioBasedChannelPruner(
        forge, low, high, "low_to_high_fn"_a = self.attr(PYX_ID(ratios_function)), "low_bound"_a = min_ratio,
        "high_bound"_a = self.attr(PYX_ID(max_ratio)), "method"_a = self.attr(PYX_ID(method)),
        "multiple_of"_a = self.attr(PYX_ID(multiple)), "layer_getter"_a = getter);

    py::object model = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
    ProbeRatios probe = probe_ratios(pruner, getter, model);
    const MinimumRatios at_min = minimum_ratios(probe.ratios, float_arg(min_ratio, "min_ratio"));
    if (!truthy(self.attr(PYX_ID(prune_below_min))) && !at_min.blocks.empty()) {
        if (at_min.every_side) {
            d.logger.attr("debug")("All ratios are at minimum, rejecting model");
            pyx::raise(d.ModelRejectionError);
        }
        d.logger.attr("debug")("Some ratios are at minimum. Re-fetching a decomposed model excluding those.");
        model = rebuild_without_minimum(d, self, probe, at_min.blocks);
        // The depths left to prune now run from the minimum up.
        pruner.attr(PYX_ID(low)) = min_ratio;
        probe = probe_ratios(pruner, getter, model);
        d.logger.attr("debug")("True new ratios considering exclusion " + text(probe.plain_ratios()));
    }
    if (equal(self.attr(PYX_ID(backend)), py::str("tensor_slicing"))) return slice_blocks(d, forge, model, probe);
    return prune_blocks(d, self, pruner, model, probe);
}

py::object define_bsg_plan(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "BsgPlan", pyx::bases(d.BspPlan))
        .doc("The growth search: factorises a copy of the model once (Tucker and SVD blocks tagged with their "
             "depth), then bisects a growth value whose per-depth ratios slice or prune the blocks' inner ranks.")
        .def("__init__", [&d](py::object self, py::args args, py::kwargs kwargs) { bsg_init(d, self, args, kwargs); },
             "_BspPlan(*args, **kwargs), then the growth settings: the backend (\"pruning\" for a method other "
             "than \"slice\"), the ratio bounds, growth > 0, the ratio function, the teacher deflation, and a clone "
             "of the working model that every run pre-decomposes.")
        .def_property_readonly("name", [](py::object) { return py::str("bsg"); },
                               "\"bsg\", the plan's configuration section.")
        .def("make_specific_config", [&d](py::object self, py::object config) {
            return bsg_make_specific_config(d, self, config);
        }, "config"_a,
             "The base's defaults and \"steps\" 5, \"high_ratio\" 0.8, \"max_ratio\" 0.98, \"low_ratio\" 0.2, "
             "\"min_ratio\" 0.05, \"prune_below_min\" True, \"growth\" 2, \"function\" \"linear\", \"method\" "
             "\"slice\", \"backend\" \"tensor_slicing\", \"layer_getter_pattern\" \"g_il_sp_dfo\", "
             "\"teacher_deflation\" 2, \"teacher_deflation_epochs\" 20, \"size_alpha\" 1.")
        .def("_prepare_plan", [&d](py::object self) { return bsg_prepare_plan(d, self); },
             "(growth values, full trainer): a LinearGrid of 2^steps - 1 values from 0 to growth and a "
             "TrainerFactory trainer of the \"full_trainer\" section.")
        .def("_run", [&d](py::object self, py::object prepare_rval) { return bsg_run(d, self, prepare_rval); },
             "prepare_rval"_a,
             "Pre-decomposes a clone of the given model into the working model, then bisects the growth values; "
             "returns the candidate the search keeps (the first to meet the target, a later one only when smaller "
             "by compression_rate_threshold), or the pre-decomposed model. Factorisations are memoised for the "
             "run.")
        .def("_plan_step", [&d](py::object self, py::object forge, py::object step, py::object growth) {
            return bsg_plan_step(d, self, forge, step, growth);
        }, "forge"_a, "step"_a, "growth"_a,
             "A clone of the working model whose blocks are sliced (or channel-pruned) at their depth's ratio for "
             "`growth`; without prune_below_min, depths at min_ratio are rebuilt unfactorised, and a probe whose "
             "every depth is there is rejected (ModelRejectionError).")
        .def("_pre_decompose_model", [&d](py::object self, py::object model, py::object blocked_depth,
                                          py::object full_trainer, py::object epochs) {
            return bsg_pre_decompose(d, self, model, blocked_depth, full_trainer, epochs);
        }, "model"_a, "blocked_depth"_a = py::none(), "full_trainer"_a = py::none(), "epochs"_a = 50,
             "Tags every layer of the depth view outside `blocked_depth` with its depth and factorises it in place "
             "(Tucker or SVD at size_alpha); fine-tunes the result once for `epochs` with a clone of "
             "`full_trainer` when its metric misses the reference's minus teacher_deflation.")
        .finalize();
}

// -------------------------------------------------------------------- _BSGGetter

/// Depth tags come from the positions of a layer view, a few hundred at most;
/// beyond this a tag is not a depth, and its list of lists would not fit.
constexpr long long kMaxDepthTag = 1 << 16;
constexpr const char *kNoBlock = "BSGGetter found 0 layers, was the model pre-processed correctly?";

py::list bsg_getter_layers(const Deps &d, py::object self, py::object model) {
    py::list groups(pyx::super(d.BSGGetter, self).attr("get_from_model")(model));
    std::vector<long long> tags;
    long long max_tag = -1;
    for (py::handle group : groups) {
        const auto tag = int_arg<long long>(group.attr(PYX_ID(meta))[py::str("inheritance")],
                                            "the \"inheritance\" tag of a block", /*allow_bool=*/false);
        if (tag >= kMaxDepthTag)
            pyx::raise(PyExc_ValueError, "the \"inheritance\" tag of a block must be below " +
                                             std::to_string(kMaxDepthTag) + ", got " + std::to_string(tag));
        tags.push_back(tag);
        max_tag = std::max(max_tag, tag);
    }
    py::list by_depth;
    if (max_tag < 0) {
        pyx::check(false, kNoBlock);
        return by_depth;
    }
    for (long long depth = 0; depth <= max_tag; ++depth) by_depth.append(py::list());
    for (size_t k = 0; k < tags.size(); ++k)
        if (tags[k] >= 0) by_depth[static_cast<size_t>(tags[k])].attr("append")(groups[k]);
    return by_depth;
}

py::object define_bsg_getter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_BSGGetter", pyx::bases(d.PrimitiveGetter))
        .doc("The growth search's blocks regrouped by the depth tag (\"inheritance\") they inherited from the "
             "layer they replaced, without parsing the graph again.")
        .def("get_from_model", [&d](py::object self, py::object model) { return bsg_getter_layers(d, self, model); },
             "model"_a,
             "One list per depth from 0 to the largest tag found (empty where no block has that tag), each holding "
             "the blocks of that tag in the order of the layer tree.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(prune_bisect_plan, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.ModelRejectionError = define_model_rejection_error(m);
    deps.BspPlan = define_bsp_plan(m, deps);
    deps.BspUniformPlan = define_bsp_uniform_plan(m, deps);
    load_growth_deps(deps);
    deps.BsgPlan = define_bsg_plan(m, deps);
    deps.BSGGetter = define_bsg_getter(m, deps);
}
