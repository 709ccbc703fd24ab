// The pruning searches: a bisection over a search space of pruning strengths,
// ordered from the weakest compression to the strongest. At each probed point
// the plan builds a candidate, skips it when it saves too little over the best
// model so far, fine-tunes it through the plan's checkpointed step, and moves
// towards more compression when its metric keeps the target, towards less
// otherwise. The uniform plan prunes every selected layer at one ratio.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"

#include <cstdio>
#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger, linspace;
    py::object LayersGetter, ABRatioBasedPruner, Forge;
    py::object Plan, SimpleCheckpoint, NetworkCapacity;
    py::object TrainerFactory, is_internal;
    py::object ModelRejectionError;  // set by define_model_rejection_error
    py::object BspPlan;              // set by define_bsp_plan
    py::object BspUniformPlan;       // set by define_bsp_uniform_plan
};

// Load order: numpy, the console log (the module's logger), layer selection,
// the pruning transmutation (which loads the decomposition and cooking the
// growth search builds on), the operator registry, the plan framework and the
// training sources.
void load_deps(py::module_ &m, Deps &d) {
    d.linspace = py::module_::import("numpy").attr("linspace");
    d.logger = take_logger(m);
    d.LayersGetter = py::module_::import("zorvat.core.layer_select").attr("LayersGetter");
    d.ABRatioBasedPruner = py::module_::import("zorvat.core.transmutation.surgery").attr("ABRatioBasedPruner");
    d.Forge = py::module_::import("zorvat.core.forge.forge").attr("Forge");
    py::module_ plan = py::module_::import("zorvat.plans.plan");
    d.Plan = plan.attr("Plan");
    d.SimpleCheckpoint = plan.attr("SimpleCheckpoint");
    d.NetworkCapacity = plan.attr("NetworkCapacity");
    py::module_ training = py::module_::import("zorvat.training.training");
    d.TrainerFactory = training.attr("TrainerFactory");
    d.is_internal = training.attr("is_internal");
}

// ------------------------------------------------------------ search arithmetic

/// The bisection over the indices of a search space: [lo, hi] is the interval
/// still open, both ends included. Every probe takes its lower middle and then
/// removes it with one half of the rest, so n points take at most
/// floor(log2 n) + 1 probes, and 2^k - 1 points exactly k.
class Bisection {
public:
    explicit Bisection(Py_ssize_t points) : hi_(points - 1) {}

    bool open() const { return lo_ <= hi_; }

    /// The index of the next probe, counted.
    Py_ssize_t next_probe() {
        ++probes_;
        probed_ = lo_ + (hi_ - lo_) / 2;
        return probed_;
    }

    /// Gives up the probed point and everything weaker.
    void more_compression() { lo_ = probed_ + 1; }

    /// Gives up the probed point and everything stronger.
    void less_compression() { hi_ = probed_ - 1; }

    /// The number of probes so far, 1-based once a probe was taken.
    long long probes() const { return probes_; }

private:
    Py_ssize_t lo_ = 0, hi_, probed_ = -1;
    long long probes_ = 0;
};

/// 2^steps - 1, the points of a search that makes `steps` probes.
long long search_points(py::handle steps) {
    const int k = int_arg<int>(steps, "steps", /*allow_bool=*/false);
    if (k < 0) pyx::raise(PyExc_ValueError, "steps must be at least 0, not " + std::to_string(k));
    if (k > 62) pyx::raise(PyExc_OverflowError, "steps is out of range: " + std::to_string(k));
    return (1LL << k) - 1;
}

/// The share of the best model's size that a candidate saves; negative when the
/// candidate is larger.
double compression_rate(double best_size, double new_size) {
    if (best_size == 0.0)
        pyx::raise(PyExc_ZeroDivisionError, "the best model's size is 0: no compression rate can be measured");
    return (best_size - new_size) / best_size;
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

/// The keyword arguments `section` stands for, as `f(**section)` would take them.
py::dict keywords_of(py::handle section, const std::string &what) {
    if (!PyMapping_Check(section.ptr()) || PySequence_Check(section.ptr()))
        pyx::raise(PyExc_TypeError, what + " must be a mapping of keyword arguments, not " + type_name(section));
    py::dict kwargs(py::reinterpret_borrow<py::object>(section));
    for (auto item : kwargs)
        if (!PyUnicode_Check(item.first.ptr())) pyx::raise(PyExc_TypeError, "keywords must be strings");
    return kwargs;
}

bool has_key(py::handle mapping, const char *key) {
    int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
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
constexpr const char *kEvaluationSettings[] = {"eval_func", "eval_key", "eval_split"};
constexpr const char *kSearchSettings[] = {"target", "layer_getter_pattern", "capacity", "compression_rate_threshold"};

py::object train_split(py::handle self) { return self.attr(PYX_ID(ds))[py::str("train")]; }

void bsp_init(const Deps &d, py::object self, py::args args, py::kwargs kwargs) {
    pyx::super(d.BspPlan, self).attr("__init__")(*args, **kwargs);
    py::object config = self.attr(PYX_ID(config));
    for (const char *key : kSettings) self.attr(key) = config[py::str(key)];
    py::object full_trainer = config[py::str("full_trainer")];
    for (const char *key : kEvaluationSettings) self.attr(key) = full_trainer[py::str(key)];
    for (const char *key : kSearchSettings) self.attr(key) = config[py::str(key)];
    self.attr(PYX_ID(layer_getter)) = d.LayersGetter.attr("factory")(self.attr(PYX_ID(layer_getter_pattern)),
                                                                     train_split(self).attr(PYX_ID(forward_pass)));
}

// A pruning plan fine-tunes its candidates with the full trainer of its
// checkpointed step, never with a fine-tuning policy.
py::object bsp_prepare_config(const Deps &d, py::object self, py::object config) {
    py::object prepared = pyx::super(d.BspPlan, self).attr("prepare_config")(config);
    if (has_key(prepared, "finetune_policy")) prepared.attr("__delitem__")("finetune_policy");
    return prepared;
}

py::object bsp_make_specific_config(const Deps &d, py::object self, py::object config) {
    pyx::check(has_key(config, "target"));
    py::object specific = pyx::super(d.BspPlan, self).attr("make_specific_config")(config);
    specific[py::str("multiple")] = 2;
    specific[py::str("capacity")] = d.NetworkCapacity.attr("HIGH").attr("value");
    specific[py::str("compression_rate_threshold")] = 0.01;
    return specific;
}

py::object bsp_estimate_execution(const Deps &d, py::object self) {
    py::object full_trainer = unpack_pair(pyx::call_method(self, PYX_ID(prepare_plan))).second;
    py::object inference_time = pyx::call_method(self.attr(PYX_ID(reference_model)).attr(PYX_ID(profiler)),
                                                 PYX_ID(compute_status), py::str("inference_time"));
    py::object epoch_time =
        pyx::call_method(full_trainer, PYX_ID(time_train), pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone)));
    py::object section = self.attr(PYX_ID(config))[py::str("full_trainer")];
    py::object epochs = section[py::str("epochs")];
    py::object eval_freq = section[py::str("eval_freq")];
    py::object steps = self.attr(PYX_ID(steps));
    const double avg_time = exploration_time(
        float_arg(epochs, "the 'epochs' of the 'full_trainer' section"), float_arg(steps, "steps"),
        float_arg(epoch_time, "the epoch time of time_train"), float_arg(inference_time, "the inference time"),
        float_arg(eval_freq, "the 'eval_freq' of the 'full_trainer' section"));
    d.logger.attr("debug")(
        "%s estimation: %d steps, %d epochs per step, %f estimated epoch time, %f inference time, %d eval freq",
        self.attr(PYX_ID(name)), steps, epochs, epoch_time, inference_time, eval_freq);
    return py::make_tuple(steps, avg_time);
}

/// The "model_size" status of `model`, measured as the size gate measures it.
double model_size(py::handle self, py::handle model, const char *what) {
    py::object size = model.attr(PYX_ID(profiler))
                          .attr("compute_status")(py::str("model_size"), "batch_size"_a = 1,
                                                  "device"_a = self.attr(PYX_ID(config))[py::str("device")]);
    return float_arg(size, what);
}

/// Whether a candidate saves too little over the best model to be worth its fine-tuning.
bool below_threshold(const Deps &d, py::handle self, py::handle candidate, py::handle best) {
    const double new_size = model_size(self, candidate, "the candidate's model size");
    const double best_size = model_size(self, best, "the best model's model size");
    const double rate = compression_rate(best_size, new_size);
    if (rate >= float_arg(self.attr(PYX_ID(compression_rate_threshold)), "compression_rate_threshold")) return false;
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
                         "recompute"_a = false);
    return tuned;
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

    py::object best = self.attr(PYX_ID(model));
    py::object forge = d.Forge(self.attr(PYX_ID(framework)));
    py::object name = self.attr(PYX_ID(name));
    d.logger.attr("debug")("Starting " + text(name) + " (pruning method=" + text(self.attr(PYX_ID(method))) +
                           ") with " + std::to_string(int_arg<long long>(self.attr(PYX_ID(steps)), "steps")) +
                           " steps");
    py::object tracker = self.attr(PYX_ID(second_best_tracker));

    // The candidates a probe drops (and a best model replaced) are reference
    // cycles: the base's checkpoint_step collects them before the next
    // fine-tuning, so a search holds a few models at a time.
    Bisection search(static_cast<Py_ssize_t>(py::len(search_space)));
    bool towards_compression = true;
    while (search.open()) {
        py::object value = search_space[py::int_(search.next_probe())];
        py::int_ step(search.probes());
        d.logger.attr("userinfo")("Step %d", step);
        py::object candidate;
        bool rejected = false;
        try {
            candidate = pyx::call_method(self, PYX_ID(_plan_step), forge, step, value);
        } catch (py::error_already_set &e) {
            if (!e.matches(d.ModelRejectionError)) throw;
            rejected = true;
        }
        if (rejected) {
            d.logger.attr("warning")("%s has rejected a model, moving towards decompression", name);
            search.less_compression();
            towards_compression = false;
        } else if (towards_compression && below_threshold(d, self, candidate, best)) {
            search.more_compression();
        } else {
            candidate = fine_tune_and_compare(self, candidate, value, full_trainer);
            py::object metric = candidate.attr(PYX_ID(profiler)).attr("status_get")(py::str("eval_metric"));
            towards_compression = compare(metric, target, Py_GE);
            if (towards_compression) {
                best = candidate;
                search.more_compression();
                tracker.attr("set_solution")(candidate);
            } else {
                search.less_compression();
                tracker.attr("update_2nd_best")(candidate);
            }
        }
    }
    return best;
}

py::object define_bsp_plan(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_BspPlan", pyx::bases(d.Plan))
        .doc("Base of the pruning searches: bisects a search space ordered from the weakest to the strongest "
             "compression for the strongest candidate whose metric keeps the target.")
        .attr("checkpoint_cls", d.SimpleCheckpoint)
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
        .def("estimate_execution", [&d](py::object self) { return bsp_estimate_execution(d, self); },
             "(steps, estimated exploration time): epochs x (steps x one epoch's time + the reference model's "
             "inference time / eval_freq).")
        .def("_plan_step", [](py::object, py::object, py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "forge"_a, "step"_a, "search_space_step"_a,
             "Must return a new candidate Model with a profiler for the value `search_space_step` of probe `step` "
             "(1-based), not fine-tuned, or raise ModelRejectionError to reject the point.")
        .def("_run", [&d](py::object self, py::object prepare_rval) { return bsp_run(d, self, prepare_rval); },
             "prepare_rval"_a,
             "Bisects the search space of the (search space, full trainer) pair; returns the last candidate that "
             "kept the target, or the working model when none did.")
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
    py::object ratios = d.linspace(self.attr(PYX_ID(low_ratio)), self.attr(PYX_ID(high_ratio)), points);
    py::dict settings = keywords_of(self.attr(PYX_ID(config))[py::str("full_trainer")], "the 'full_trainer' section");
    py::object full_trainer = d.TrainerFactory(self.attr(PYX_ID(ds)), self.attr(PYX_ID(framework)), **settings);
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
             "(ratios, full trainer): numpy.linspace(low_ratio, high_ratio, 2^steps - 1) and a TrainerFactory "
             "trainer of the \"full_trainer\" section.")
        .def("_plan_step", [&d](py::object self, py::object forge, py::object step, py::object ratio) {
            return uniform_plan_step(d, self, forge, step, ratio);
        }, "forge"_a, "step"_a, "ratio"_a,
             "A clone of the working model with every layer of the getter pruned at `ratio` by \"method\", named "
             "\"Pruned Model\".")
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
}
