// The cooking plans: the ranks of an already decomposed model are scaled down by
// a cooking temperature through a RankCooking chef, and the cooked model is
// trained as a whole. CookingPlan cooks once, at its configured temperature.
// BscPlan bisects an evenly spaced grid of temperatures, lowest (most
// compression) first: each probe cooks a fresh clone of the working model,
// skips it when it saves too little over the best model so far, trains it
// through the plan's checkpointed step and moves towards lower temperatures when
// its metric keeps the target, towards higher ones otherwise.
//
// The bisection's upper bound starts at the grid's length and an accepted probe
// moves it below the probed index: with the default 31 temperatures a run
// probes 4 or 5 of them, and the lowest temperature of a grid of more than one
// only bounds the search, it is never cooked.
#include "zorvat/plans/search_tools.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/step_line.hpp"
#include "zorvat/support/unpack.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    py::object RankCooking, Decomposer, Forge;
    py::object Plan, SimpleCheckpoint, LinearGrid, TrainerFactory;
    py::object CookingPlan;  // set by define_cooking_plan
    py::object BscPlan;      // set by define_bsc_plan
};

// Load order: the console log (the module's logger), rank cooking, the
// decomposition transmutation, the operator registry, the plan framework and
// the training sources.
void load_deps(py::module_ &m, Deps &d) {
    d.logger = take_logger(m);
    d.RankCooking = py::module_::import("zorvat.core.transmutation.cooking").attr("RankCooking");
    d.Decomposer = py::module_::import("zorvat.core.transmutation.fission").attr("Decomposer");
    d.Forge = py::module_::import("zorvat.core.forge.forge").attr("Forge");
    py::module_ plan = py::module_::import("zorvat.plans.plan");
    d.Plan = plan.attr("Plan");
    d.SimpleCheckpoint = plan.attr("SimpleCheckpoint");
    d.LinearGrid = plan.attr("LinearGrid");
    d.TrainerFactory = py::module_::import("zorvat.training.training").attr("TrainerFactory");
}

constexpr const char *kNoRecipe = "Cooking Plan cannot be init without a recipe";
constexpr const char *kNoTemperature = "Cooking Plan cannot be init without a temperature";
constexpr const char *kNoDecomposer = "A decomposition based cooking plan needs a decomposer or kwargs for a decomposer";
constexpr const char *kUnknownRecipe = "Unknown recipe";
constexpr const char *kNoResolution = "BSC Plan cannot be init without a 'temperature_resolution";
constexpr const char *kNoTarget = "BSC Plan cannot be init without a 'target'";
constexpr const char *kNoProfiler = "Cannot run BSC if model is not profiler enabled";
constexpr const char *kThresholdNotMet = "Compression threshold not met, moving more to left";
constexpr const char *kEstimation =
    "BSC estimation: %d steps, %d epochs per step, %f estimated epoch time, %f inference time (its first batches timed, scaled to the split), %d eval freq";

// ------------------------------------------------------------ search arithmetic

/// The passes the bisection of bsc_run makes over `points` temperatures, whatever each pass gives: the most
/// (`fewest` false) or the fewest; an empty grid has none. A pass drops its probe and one side, so a grid of
/// length L leaves L/2 - 1 or L - L/2 - 1 points.
long long grid_steps(Py_ssize_t points, bool fewest = false) {
    if (points <= 0) return 0;
    std::vector<long long> count(static_cast<size_t>(points) + 1, 0);
    for (Py_ssize_t length = 1; length <= points; ++length) {
        const Py_ssize_t left = std::max<Py_ssize_t>(length / 2 - 1, 0), right = length - length / 2 - 1;
        const long long a = count[static_cast<size_t>(left)], b = count[static_cast<size_t>(right)];
        count[static_cast<size_t>(length)] = 1 + (fewest ? std::min(a, b) : std::max(a, b));
    }
    return count[static_cast<size_t>(points)];
}

/// The number of temperatures of the grid, as the configuration gives it.
long long grid_points(py::handle resolution) {
    const long long n = int_arg<long long>(resolution, "temperature_resolution", /*allow_bool=*/false);
    if (n < 0) pyx::raise(PyExc_ValueError, "temperature_resolution must be at least 0, not " + std::to_string(n));
    return n;
}

/// The time the whole search is expected to take: every pass trains `epochs`
/// epochs and evaluates every `eval_freq` epochs.
double search_seconds(double epochs, double steps, double epoch_time, double inference_time, double eval_freq) {
    if (eval_freq == 0.0) pyx::raise(PyExc_ZeroDivisionError, "the 'eval_freq' of the 'full_trainer' section is 0");
    return epochs * (steps * epoch_time + inference_time / eval_freq);
}

/// `mapping.get(key, fallback)`.
py::object get_or(py::handle mapping, const char *key, py::handle fallback) {
    return mapping.attr("get")(key, fallback);
}



py::object full_trainer_section(py::handle self) { return self.attr(PYX_ID(config))[py::str("full_trainer")]; }

/// The plan's trainer: TrainerFactory over the data splits and the framework,
/// with the "full_trainer" section as its keywords.
py::object make_trainer(const Deps &d, py::handle self) {
    py::dict settings = keyword_arguments(full_trainer_section(self), "the 'full_trainer' section");
    return d.TrainerFactory(self.attr(PYX_ID(ds)), self.attr(PYX_ID(framework)), **settings,
                            "run"_a = run_context::of_plan(self));
}

// ------------------------------------------------------------------ CookingPlan

void cooking_init(const Deps &d, py::object self, py::object framework, py::object ds, py::object model,
                  py::object config, py::object reference_model, py::object task_type,
                  py::object profiler_batch_size, py::object second_best_tracker, py::object ignore_checkpoints,
                  py::object run) {
    pyx::super(d.CookingPlan, self)
        .attr("__init__")(framework, ds, model, config, reference_model, "task_type"_a = task_type,
                          "profiler_batch_size"_a = profiler_batch_size, "second_best_tracker"_a = second_best_tracker,
                          "ignore_checkpoints"_a = ignore_checkpoints, "run"_a = run);
    py::object merged = self.attr(PYX_ID(config));
    py::object recipe = get_or(merged, "recipe", Py_None);
    if (recipe.is_none()) pyx::raise(PyExc_TypeError, kNoRecipe);
    py::object temperature = get_or(merged, "temperature", Py_None);
    if (temperature.is_none()) pyx::raise(PyExc_TypeError, kNoTemperature);
    pyx::check(equal(recipe, py::str("slicing")) || equal(recipe, py::str("decomposition")),
               "recipe must be 'slicing' or 'decomposition', not " + repr_text(recipe));
    self.attr(PYX_ID(recipe)) = recipe;
    self.attr(PYX_ID(temperature)) = temperature;
    self.attr(PYX_ID(compression_rate_threshold)) = merged[py::str("compression_rate_threshold")];
}

py::object cooking_make_specific_config() {
    py::dict specific;
    specific["recipe"] = "slicing";
    specific["scaling"] = "same";
    specific["rank_multiple"] = 2;
    specific["compression_rate_threshold"] = 0.05;
    return specific;
}

// The chef cooks without a fine-tuning policy: the cooked model is trained as a
// whole afterwards.
py::object cooking_prepare_config(const Deps &d, py::object self, py::object config) {
    py::object prepared = pyx::super(d.CookingPlan, self).attr("prepare_config")(config);
    if (has_key(prepared, "finetune_policy")) prepared.attr("__delitem__")("finetune_policy");
    return prepared;
}

/// The decomposer of the "decomposition" recipe: the configured Decomposer, or
/// a new one made from the configured keyword arguments.
py::object recipe_decomposer(const Deps &d, py::handle config) {
    py::object given = get_or(config, "decomposer", Py_None);
    if (PyDict_Check(given.ptr())) return d.Decomposer(**keyword_arguments(given, "the 'decomposer' setting"));
    if (!is_instance(given, d.Decomposer)) pyx::raise(PyExc_TypeError, kNoDecomposer);
    return given;
}

py::object make_chef(const Deps &d, py::object self) {
    py::object config = self.attr(PYX_ID(config));
    py::object scaling = get_or(config, "scaling", py::str("same"));
    py::object rank_multiple = get_or(config, "rank_multiple", py::int_(2));
    py::object recipe = self.attr(PYX_ID(recipe));
    py::object decomposer = py::none();
    if (equal(recipe, py::str("decomposition")))
        decomposer = recipe_decomposer(d, config);
    else if (!equal(recipe, py::str("slicing")))
        pyx::raise(PyExc_ValueError, kUnknownRecipe);
    return d.RankCooking(d.Forge(self.attr(PYX_ID(framework))), self.attr(PYX_ID(temperature)),
                         "rank_multiple"_a = rank_multiple, "scaling"_a = scaling, "decomposer"_a = decomposer,
                         "finetune_policy"_a = py::none());
}

py::object cooking_prepare_plan(const Deps &d, py::object self) {
    py::object trainer = make_trainer(d, self);
    return py::make_tuple(trainer, pyx::call_method(self, PYX_ID(_make_chef)));
}

py::object cooking_run(py::object self, py::object prepare_rval) {
    auto [trainer, chef] = unpack_pair(prepare_rval);
    py::object cooked = chef.attr("cook")(self.attr(PYX_ID(model)));
    return trainer.attr("train")(cooked);
}

py::object cooking_estimate_execution(py::object self) {
    py::object trainer = unpack_pair(pyx::call_method(self, PYX_ID(prepare_plan))).first;
    py::object epoch_time = time_epoch(self, trainer, pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone)));
    py::object epochs = full_trainer_section(self)[py::str("epochs")];
    const double seconds = float_arg(epochs, "the 'epochs' of the 'full_trainer' section") *
                           float_arg(epoch_time, "the epoch time of time_train");
    return py::make_tuple(1, seconds);
}

py::object define_cooking_plan(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "CookingPlan", pyx::bases(d.Plan))
        .doc("Cooks the working model, an already decomposed one, at the configured \"temperature\" and trains "
             "the cooked model with the full trainer.")
        .def("__init__", [&d](py::object self, py::object framework, py::object ds, py::object model,
                              py::object config, py::object reference_model, py::object task_type,
                              py::object profiler_batch_size, py::object second_best_tracker,
                              py::object ignore_checkpoints, py::object run) {
            cooking_init(d, self, framework, ds, model, config, reference_model, task_type, profiler_batch_size,
                         second_best_tracker, ignore_checkpoints, run);
        }, "framework"_a, "ds"_a, "model"_a, "config"_a, "reference_model"_a, "task_type"_a = "classification",
             "profiler_batch_size"_a = 1, "second_best_tracker"_a = py::none(), "ignore_checkpoints"_a = false,
             py::kw_only(), "run"_a,
             "Plan's construction (in `run`, None outside a run), then `recipe` and `temperature` (TypeError when either is None; the recipe must "
             "be \"slicing\" or \"decomposition\") and `compression_rate_threshold` from the merged configuration.")
        .def_property_readonly("name", [](py::object) { return py::str("bsc"); },
                               "\"bsc\", the cooking plans' configuration section and checkpoint name.")
        .def("make_specific_config", [](py::object, py::object) { return cooking_make_specific_config(); },
             "config"_a,
             "A new dictionary of the cooking defaults: \"recipe\" \"slicing\", \"scaling\" \"same\", "
             "\"rank_multiple\" 2, \"compression_rate_threshold\" 0.05; `config` is not read.")
        .def("prepare_config", [&d](py::object self, py::object config) {
            return cooking_prepare_config(d, self, config);
        }, "config"_a, "Plan.prepare_config without any \"finetune_policy\" entry.")
        .def("estimate_execution", &cooking_estimate_execution,
             "(1, epochs x one epoch's time): the prepared trainer times a clone of the working model.")
        .def("_make_chef", [&d](py::object self) { return make_chef(d, self); },
             "A new RankCooking at the plan's temperature with the configured \"scaling\" and \"rank_multiple\", no "
             "fine-tuning policy, and for the \"decomposition\" recipe the configured Decomposer (or one made from "
             "its keyword arguments).")
        .def("_prepare_plan", [&d](py::object self) { return cooking_prepare_plan(d, self); },
             "(trainer, chef): a TrainerFactory trainer of the \"full_trainer\" section, then _make_chef().")
        .def("_run", &cooking_run, "prepare_rval"_a,
             "Cooks the working model itself (in place) with the chef and returns what the trainer makes of it.")
        .finalize();
}

// ---------------------------------------------------------------------- BscPlan

void bsc_init(const Deps &d, py::object self, py::object framework, py::object ds, py::object model,
              py::object config, py::object reference_model, py::kwargs kwargs) {
    // The search sets the chef's temperature at every probe: the one the
    // cooking plan requires is a placeholder, written into the caller's dictionary.
    if (PyDict_Check(config.ptr()) && !has_key(config, "temperature")) config[py::str("temperature")] = -1;
    pyx::super(d.BscPlan, self).attr("__init__")(framework, ds, model, config, reference_model, **kwargs);
    py::object merged = self.attr(PYX_ID(config));
    py::object resolution = get_or(merged, "temperature_resolution", Py_None);
    if (resolution.is_none()) pyx::raise(PyExc_TypeError, kNoResolution);
    py::object target = get_or(merged, "target", Py_None);
    if (target.is_none()) pyx::raise(PyExc_TypeError, kNoTarget);
    self.attr(PYX_ID(N)) = resolution;
    self.attr(PYX_ID(target)) = target;
    py::object full_trainer = merged[py::str("full_trainer")];
    keep_evaluation_settings(self, full_trainer);
    self.attr(PYX_ID(device)) = merged[py::str("device")];
    self.attr(PYX_ID(max_temp)) = merged[py::str("max_temperature")];
    self.attr(PYX_ID(min_temp)) = merged[py::str("min_temperature")];
}

py::object bsc_make_specific_config(const Deps &d, py::object self, py::object config) {
    check_config_holds(config, "target");
    py::object specific = pyx::super(d.BscPlan, self).attr("make_specific_config")(config);
    specific[py::str("temperature_resolution")] = 31;
    specific[py::str("min_temperature")] = 0.05;
    specific[py::str("max_temperature")] = 0.95;
    return specific;
}

py::object bsc_prepare_plan(const Deps &d, py::object self) {
    const long long points = grid_points(self.attr(PYX_ID(N)));
    py::object temperatures = d.LinearGrid(float_arg(self.attr(PYX_ID(min_temp)), "min_temperature"),
                                           float_arg(self.attr(PYX_ID(max_temp)), "max_temperature"), points);
    auto [trainer, chef] = unpack_pair(pyx::super(d.BscPlan, self).attr("_prepare_plan")());
    return py::make_tuple(temperatures, trainer, chef);
}

py::object bsc_estimate_execution(const Deps &d, py::object self) {
    const auto prepared = unpack_three(pyx::call_method(self, PYX_ID(prepare_plan)));
    const py::object &temperatures = prepared[0], &trainer = prepared[1];
    const long long count = grid_steps(static_cast<Py_ssize_t>(py::len(temperatures)));
    py::object inference_time = pyx::call_method(self.attr(PYX_ID(reference_model)).attr(PYX_ID(profiler)),
                                                 PYX_ID(compute_status), py::str("inference_time"));
    py::object epoch_time = time_epoch(self, trainer, pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone)));
    py::object section = full_trainer_section(self);
    py::object epochs = section[py::str("epochs")];
    py::object eval_freq = section[py::str("eval_freq")];
    const double seconds = search_seconds(
        float_arg(epochs, "the 'epochs' of the 'full_trainer' section"), static_cast<double>(count),
        float_arg(epoch_time, "the epoch time of time_train"), float_arg(inference_time, "the inference time"),
        float_arg(eval_freq, "the 'eval_freq' of the 'full_trainer' section"));
    const py::int_ steps(count);
    d.logger.attr("debug")(kEstimation, steps, epochs, epoch_time, inference_time, eval_freq);
    return py::make_tuple(steps, seconds);
}

/// Whether the working model holds no block the chef cooks (a model no earlier search factorised): every
/// temperature would cook the model itself. A chef of another kind than RankCooking cannot tell: not empty.
bool bsc_is_empty_run(const Deps &d, py::object self) {
    py::object chef = unpack_three(pyx::call_method(self, PYX_ID(prepare_plan)))[2];
    if (!is_instance(chef, d.RankCooking)) return false;
    py::object generator = pyx::call_method(chef, PYX_ID(build_generator));
    py::object blocks = pyx::call_method(generator.attr(PYX_ID(layer_getter)), PYX_ID(get_from_model),
                                         self.attr(PYX_ID(model)));
    return py::len(blocks) == 0;
}

/// Whether a cooked model saves too little over the best model to be worth its training.
bool below_threshold(const Deps &d, py::handle self, py::handle cooked, py::handle best, double threshold) {
    if (!zorvat::below_threshold(cooked, best, self.attr(PYX_ID(config))[py::str("device")], py::float_(threshold),
                                 "the cooked model's model size"))
        return false;
    d.logger.attr("debug")(kThresholdNotMet);
    return true;
}

// The ranks of at most this many temperatures are read for one count of the steps that can still train: a wider
// span of the grid is left to the bisection's own bound, and the search's own work stays small beside a training.
constexpr Py_ssize_t kRanksCounted = 256;

/// What the temperatures of the grid cook, as the ranks they give the blocks of the model, read as the search
/// needs them: temperatures of the same ranks cook the same model, which the search judges once, so the steps
/// left can train at most as many models as there are ranks in what is left of the grid that no step judged.
/// Knows nothing for the re-decomposition recipe (whose ranks come from a factorisation of each layer) and for a
/// chef of another kind than RankCooking.
class CookedRanks {
  public:
    CookedRanks(const Deps &d, py::handle chef, py::handle model, py::handle temperatures)
        : temperatures_(py::reinterpret_borrow<py::object>(temperatures)) {
        if (!is_instance(chef, d.RankCooking) || !chef.attr(PYX_ID(_decomposer)).is_none()) return;
        generator_ = pyx::call_method(chef, PYX_ID(build_generator));
        blocks_ = pyx::call_method(generator_.attr(PYX_ID(layer_getter)), PYX_ID(get_from_model), model);
        ranks_.resize(static_cast<size_t>(py::len(temperatures)));
    }

    /// The step at grid index `n` judged the model of its ranks.
    void judged(Py_ssize_t n) {
        if (const std::string *ranks = at(n)) judged_.insert(*ranks);
    }

    /// The most of the temperatures [i, j) of the grid whose models can still train; none where not known.
    std::optional<long long> to_train(Py_ssize_t i, Py_ssize_t j) {
        if (ranks_.empty() || j - i > kRanksCounted) return std::nullopt;
        std::set<std::string> fresh;
        for (Py_ssize_t k = std::max<Py_ssize_t>(i, 0); k < j; ++k)
            if (const std::string *ranks = at(k); ranks && !judged_.count(*ranks)) fresh.insert(*ranks);
        return static_cast<long long>(fresh.size());
    }

  private:
    /// The ranks grid index `k` cooks, in one text (the generator's operations, without cooking a model).
    const std::string *at(Py_ssize_t k) {
        if (k < 0 || static_cast<size_t>(k) >= ranks_.size()) return nullptr;
        std::optional<std::string> &ranks = ranks_[static_cast<size_t>(k)];
        if (!ranks) {
            generator_.attr(PYX_ID(temperature)) = temperatures_[py::int_(k)];
            py::list each;
            for (py::handle operation : pyx::call_method(generator_, PYX_ID(generate_operations), blocks_))
                each.append(operation.attr(PYX_ID(params)).attr("get")("rank"));
            ranks = repr_text(each);
        }
        return &*ranks;
    }

    py::object temperatures_, generator_, blocks_;
    std::vector<std::optional<std::string>> ranks_;  // empty: not known
    std::set<std::string> judged_;
};

/// Trains a cooked model through the plan's checkpointed step and measures it
/// against the reference model; returns the trained model and its metric.
std::pair<py::object, py::object> train_and_measure(py::handle self, py::handle cooked, py::handle temperature,
                                                    py::handle trainer) {
    py::object trained = self.attr("checkpoint_step")(cooked, temperature, "full_trainer"_a = trainer);
    py::object profiler = trained.attr(PYX_ID(profiler));
    profiler.attr("compare")(self.attr(PYX_ID(reference_model)).attr(PYX_ID(profiler)),
                             "device"_a = self.attr(PYX_ID(config))[py::str("device")], "recompute"_a = true,
                             "print_mode"_a = "debug", "batch_size"_a = self.attr(PYX_ID(profiler_batch_size)),
                             "final"_a = false);
    return {trained, profiler.attr("status_get")(py::str("eval_metric"))};
}

/// The fewest steps of the grid's [i, j) that must still train, which the estimate's low end counts (a step that
/// trains nothing costs next to nothing). With a size gate (`threshold` above 0) none must: while the search moves
/// towards lower temperatures, a probe whose cooked model is not smaller than the best's by the threshold is
/// skipped and the search moves on the same way, so every probe to come may be skipped; after a miss the next
/// probe is not gated, but it may cook the ranks the search started from (a higher temperature can leave them
/// as they are), and the one after is gated again. The gate's outcome is the cooked model's size as the profiler
/// measures it, which the ranks alone do not tell ahead. Without the gate, the fewest passes of the bisection.
long long surely_training(Py_ssize_t i, Py_ssize_t j, double threshold) {
    return threshold > 0 ? 0 : grid_steps(j - i, /*fewest=*/true);
}

/// BscPlan.fewest_training_steps(). With the gate, the first probe is the one the search surely makes against
/// the working model itself: cooked here once (a slicing, no training), it tells whether that step trains, which
/// the estimate's low end then counts where the gate could have skipped it.
long long bsc_fewest_training_steps(py::object self) {
    const auto prepared = unpack_three(pyx::call_method(self, PYX_ID(prepare_plan)));
    const py::object &temperatures = prepared[0], &chef = prepared[2];
    const Py_ssize_t points = static_cast<Py_ssize_t>(py::len(temperatures));
    py::object threshold = self.attr(PYX_ID(compression_rate_threshold));
    const long long fewest = surely_training(0, points, float_arg(threshold, "compression_rate_threshold"));
    if (fewest > 0 || points == 0) return fewest;
    py::object model = self.attr(PYX_ID(model));
    if (model.attr(PYX_ID(profiler)).is_none()) return fewest;
    py::object was = chef.attr("temperature");
    chef.attr("temperature") = py::float_(float_arg(temperatures[py::int_(points / 2)], "each temperature of the grid"));
    py::object cooked;
    try {
        cooked = chef.attr("cook")(pyx::call_method(model, PYX_ID(clone)));
    } catch (...) {
        chef.attr("temperature") = was;
        throw;
    }
    chef.attr("temperature") = was;
    const std::string key = JudgedCandidates::key_of(cooked);
    if ((!key.empty() && key == JudgedCandidates::key_of(model)) || !holds_change(cooked)) return 0;
    return zorvat::below_threshold(cooked, model, self.attr(PYX_ID(config))[py::str("device")], threshold,
                                   "the cooked model's model size")
               ? 0
               : 1;
}

py::object bsc_run(const Deps &d, py::object self, py::object prepare_rval) {
    py::object model = self.attr(PYX_ID(model));
    pyx::check(!model.attr(PYX_ID(profiler)).is_none(), kNoProfiler);
    auto [temperatures, trainer, chef] = unpack_three(prepare_rval);
    const Py_ssize_t points = static_cast<Py_ssize_t>(py::len(temperatures));
    const long long planned = grid_steps(points);
    d.logger.attr("debug")("Starting BSC with %d steps", py::int_(planned));
    py::object eval_key = self.attr(PYX_ID(config)).attr("get")("eval_key", "metric");
    const double threshold =
        float_arg(self.attr(PYX_ID(compression_rate_threshold)), "compression_rate_threshold");
    const MetricBound target = target_bound(self.attr(PYX_ID(config)), self.attr(PYX_ID(target)));
    const MetricDirection direction = metric_direction(self.attr(PYX_ID(config)));
    py::object tracker = self.attr(PYX_ID(second_best_tracker));
    const py::object run = run_context::of_plan(self);

    // [i, j) narrows over the grid's indices; the candidates a pass drops are
    // collected by the base's checkpoint_step before the next training. Not a
    // SearchInterval: this search probes the upper middle of what remains, and a
    // kept target gives up the temperature just below the probe as well.
    // The model it cooks is a result already (the first phase's): a cooking replaces it only when smaller by the
    // threshold, as a later step replaces an earlier one.
    KeptBest best(model, true, 0, self.attr(PYX_ID(config))[py::str("device")], threshold);
    Py_ssize_t i = 0, j = points;
    long long step = 0;
    bool moving_left = true;
    // Temperatures close together can cook the same ranks: such a model is judged once. One that cooks no
    // rank is the model the search starts from.
    JudgedCandidates judged;
    const std::string start_key = JudgedCandidates::key_of(model);
    // The estimate prices the steps left by those that can still train a model of ranks not judged yet.
    CookedRanks cooked_ranks(d, chef, model, temperatures);
    while (i < j) {
        ++step;
        const Py_ssize_t n = (i + j) / 2;
        cooked_ranks.judged(n);
        // A plain float: the step signature writes it "%.5f" and the logs as a number.
        const py::float_ t(float_arg(temperatures[py::int_(n)], "each temperature of the grid"));
        d.logger.attr("debug")(pyx::detail::steal_or_throw(PyUnicode_Format(
            py::str("Step %d, Cooking model at %f temperature").ptr(), py::make_tuple(step, t).ptr())));
        chef.attr("temperature") = t;
        py::object cooked = chef.attr("cook")(pyx::call_method(model, PYX_ID(clone)));
        cooked.attr(PYX_ID(name)) = "Cooked Model";
        const std::string candidate = "cooking temperature " + text(py::str("{:.4f}").format(t));
        // A step's line is said once the search has taken its outcome: with it goes the most the search can
        // still make, and the last step ends the estimate before a word of it could follow.
        auto say = [&](const std::string &line, bool trained) {
            announce_and_count_step(run, d.logger, line, trained,
                                    {grid_steps(j - i), cooked_ranks.to_train(i, j), std::nullopt,
                                     surely_training(i, j, threshold)});
        };
        auto report = [&](py::handle model, StepDecision decision) {
            say(step_line(step, planned, candidate, model, self.attr(PYX_ID(reference_model)), eval_key, target,
                          decision, direction),
                !model.is_none());  // a step with no model to show trained none
        };
        const std::string key = JudgedCandidates::key_of(cooked);
        if ((!key.empty() && key == start_key) || !holds_change(cooked)) {
            j = n - 1;
            report(py::none(), StepDecision::unchanged);
            continue;
        }
        if (auto earlier = judged.find(key)) {
            moving_left = earlier->kept;
            if (moving_left) j = n - 1;
            else i = n + 1;
            say(reused_step_line(step, planned, candidate, *earlier, best.repeated(*earlier, direction)), false);
            continue;
        }
        if (moving_left && threshold > 0 && below_threshold(d, self, cooked, best.model(), threshold)) {
            j = n - 1;
            report(py::none(), StepDecision::skipped);
            continue;
        }
        auto [trained, metric] = train_and_measure(self, cooked, t, trainer);
        moving_left = keeps_target(direction, metric, target);
        // One that meets the target moves the search on towards more compression, used or not.
        const StepJudgement judgement = best.judge(metric, moving_left, trained, direction);
        if (moving_left) j = n - 1;
        else i = n + 1;
        say(step_line(step, planned, candidate, trained, self.attr(PYX_ID(reference_model)), eval_key, target,
                      direction, judgement.words),
            true);
        judged.remember(key, {step, candidate, judgement.decision, moving_left});
        if (judgement.used) best.take(trained, step, tracker);
        if (!moving_left) tracker.attr("update_2nd_best")(trained);
    }
    return best.model();
}

py::object define_bsc_plan(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "BscPlan", pyx::bases(d.CookingPlan))
        .doc("The cooking temperature search: bisects a grid of \"temperature_resolution\" temperatures from "
             "\"min_temperature\" to \"max_temperature\" for the lowest one whose cooked and trained model keeps "
             "the target.")
        .attr("checkpoint_cls", d.SimpleCheckpoint)
        .def("__init__", [&d](py::object self, py::object framework, py::object ds, py::object model,
                              py::object config, py::object reference_model, py::kwargs kwargs) {
            bsc_init(d, self, framework, ds, model, config, reference_model, kwargs);
        }, "framework"_a, "ds"_a, "model"_a, "config"_a, "reference_model"_a,
             "Writes \"temperature\" -1 into `config` when it has none, builds the cooking plan (other keywords go "
             "to Plan), then reads `N`, `target` (TypeError when either is None), the evaluation settings of "
             "\"full_trainer\", `device`, `max_temp` and `min_temp`.")
        .def("make_specific_config", [&d](py::object self, py::object config) {
            return bsc_make_specific_config(d, self, config);
        }, "config"_a,
             "The cooking defaults and \"temperature_resolution\" 31, \"min_temperature\" 0.05, "
             "\"max_temperature\" 0.95; asserts that `config` holds a \"target\".")
        .def("estimate_execution", [&d](py::object self) { return bsc_estimate_execution(d, self); },
             "(steps, estimated exploration time): steps = the most passes the bisection can make over the grid "
             "of temperatures, whatever each pass gives (0 for an empty grid), time = epochs x (steps x one "
             "epoch's time + the reference model's inference time / eval_freq).")
        .def("fewest_training_steps", [](py::object self) { return bsc_fewest_training_steps(self); },
             "The fewest steps of the search that must train, which the estimate's low end counts: with a size gate "
             "(compression_rate_threshold above 0), one where the first probe cooks new ranks into a model smaller "
             "than the working model by the threshold (it trains, whatever follows), else none; without the gate, "
             "the bisection's fewest passes over the grid.")
        .def("is_empty_run", [&d](py::object self) { return bsc_is_empty_run(d, self); },
             "Whether the working model holds no block the chef cooks (the layers an earlier factorisation made): "
             "a search of it would cook the model itself at every temperature.")
        .def("_prepare_plan", [&d](py::object self) { return bsc_prepare_plan(d, self); },
             "(temperatures, trainer, chef): a LinearGrid of N temperatures from min_temp to max_temp, then the "
             "cooking plan's trainer and chef.")
        .def("_run", [&d](py::object self, py::object prepare_rval) { return bsc_run(d, self, prepare_rval); },
             "prepare_rval"_a,
             "Bisects the grid of the (temperatures, trainer, chef) triple; returns the trained model of the last "
             "accepted temperature that is smaller than the model kept before it (the working model first) by "
             "compression_rate_threshold, or the working model itself when none is.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(cook_bisect_plan, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.CookingPlan = define_cooking_plan(m, deps);
    deps.BscPlan = define_bsc_plan(m, deps);
}
