// The decomposition search: two pivots a <= b cut the ordered view of a model's
// layers into an untouched part [0, a), a Tucker part [a, b) and a CP part
// [b, N) (a linear layer takes SVD in either decomposed part). A binary search
// moves one pivot at a time towards the start of the view, which compresses
// more, while the fine-tuned model keeps the target, and back while it does not.
//
// Every probe decomposes a fresh clone of the working model, so a search
// factorises the same layers at the same ranks again and again: the searches
// of one run go through a memo of factorisations that ends with the run.
#include "zorvat/plans/search_tools.hpp"
#include "zorvat/plans/finetuning_epochs.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/step_line.hpp"
#include "zorvat/support/unpack.hpp"
#include "zorvat/support/with_block.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger, partial;
    py::object Decomposer, LayersGetter, Forge;
    py::object Plan, PlanCheckpoint, NetworkCapacity;
    py::object TrainerFactory, is_internal;
    py::object FactorisationMemo;
    py::object Linear;
    py::object BsdCheckpoint;      // set by define_bsd_checkpoint
    py::object BsdPlan;            // set by define_bsd_plan
};

// Load order: the decomposition transmutation, layer selection, the plan
// framework, the console log (the module's logger), then the operator registry,
// the factorisations (their memo) and the training sources.
void load_deps(py::module_ &m, Deps &d) {
    d.Decomposer = py::module_::import("zorvat.core.transmutation.fission").attr("Decomposer");
    d.LayersGetter = py::module_::import("zorvat.core.layer_select").attr("LayersGetter");
    py::module_ plan = py::module_::import("zorvat.plans.plan");
    d.Plan = plan.attr("Plan");
    d.PlanCheckpoint = plan.attr("PlanCheckpoint");
    d.NetworkCapacity = plan.attr("NetworkCapacity");
    d.logger = take_logger(m);
    d.Forge = py::module_::import("zorvat.core.forge.forge").attr("Forge");
    d.FactorisationMemo = py::module_::import("zorvat.core.forge.primitives._factorisation").attr("FactorisationMemo");
    py::module_ training = py::module_::import("zorvat.training.training");
    d.TrainerFactory = training.attr("TrainerFactory");
    d.is_internal = training.attr("is_internal");
    d.partial = py::module_::import("functools").attr("partial");
    d.Linear = py::module_::import("zorvat.framework.network").attr("Linear");
}

void debug(const Deps &d, const std::string &line) { d.logger.attr("debug")(line); }

constexpr const char *kBadPattern = "Only '', a', 'b', 'ab', 'ba' are accepted values for ab_pattern";
constexpr const char *kPatterns[] = {"", "a", "b", "ab", "ba"};

/// A pivot as a plain Python number: an integer of numpy prints "np.int64(3)"
/// in a log line, and the pivots reach log lines and step signatures.
py::object plain_pivot(py::handle value) {
    if (!PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr())) {
        PyObject *index = PyNumber_Index(value.ptr());
        if (!index) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(index);
    }
    if (PyFloat_Check(value.ptr()) && !PyFloat_CheckExact(value.ptr()))
        return py::float_(PyFloat_AsDouble(value.ptr()));
    return py::reinterpret_borrow<py::object>(value);
}

/// A position in the layer view, or the view's length: a whole number from 0 on.
long long position_arg(py::handle value, const char *what) {
    const auto position = int_arg<int32_t>(value, what, /*allow_bool=*/false);
    if (position < 0)
        pyx::raise(PyExc_ValueError,
                   std::string(what) + " must be a position in the layer view, from 0 on, got " +
                       std::to_string(position));
    return position;
}

// ---------------------------------------------------------------- search arithmetic

/// The searches a pattern asks for, one letter each, in order: "" for an empty
/// value (one forced step), none for a value outside the accepted ones.
std::optional<std::string> searches_of(py::handle pattern) {
    if (!truthy(pattern)) return std::string();
    for (const char *accepted : kPatterns)
        if (equal(pattern, py::str(accepted))) return std::string(accepted);
    return std::nullopt;
}

/// The plan's settings that take one of a few texts, for the run's configuration check.
py::dict setting_choices() {
    py::list patterns;
    for (const char *pattern : kPatterns) patterns.append(py::str(pattern));
    return py::dict("ab_pattern"_a = py::tuple(patterns));
}

/// The settings that a pattern's searches never read, by pattern: {setting: {pattern: why it changes nothing
/// there}}, for the configuration check to refuse a setting that would be ignored.
py::dict idle_settings() {
    py::dict idle;
    idle["protected_layers_ratio"] = py::dict(
        "a"_a = "the a search decides itself how many layers stay untouched, from none on, whatever this share; "
                "give ab_pattern 'b' to keep this share untouched and search where CP takes over");
    idle["tucker_cp_ratio"] = py::dict(
        "b"_a = "the b search decides itself where CP takes over, from the untouched layers on, whatever this share; "
                "give ab_pattern 'a' to keep this share and search how many layers stay untouched");
    idle["compression_rate_threshold"] = py::dict(""_a = "its one forced step is trained whatever it saves");
    idle["capacity"] = py::dict(""_a = "its one forced step has no range of pivots to split");
    return idle;
}

std::string plan_searches(py::handle self) {
    auto searches = searches_of(self.attr(PYX_ID(ab_pattern)));
    if (!searches) pyx::raise(PyExc_ValueError, kBadPattern);
    return *searches;
}

enum class Capacity { high, low, other };

Capacity capacity_of(const Deps &d, py::handle self) {
    py::object capacity = self.attr(PYX_ID(capacity));
    if (equal(capacity, d.NetworkCapacity.attr("HIGH").attr("value"))) return Capacity::high;
    if (equal(capacity, d.NetworkCapacity.attr("LOW").attr("value"))) return Capacity::low;
    return Capacity::other;
}

/// Pivot b, from a to the end of the view (its last position kept off when `skip_last`):
/// a network of high capacity is expected to take a lot of CP, so the first
/// probe lies three quarters of the way (five sixths for a low one).
SearchInterval b_interval(Capacity capacity, long long a, long long n, bool skip_last) {
    const double ratio = capacity == Capacity::high ? 0.75 : capacity == Capacity::low ? 5.0 / 6.0 : 0.5;
    return SearchInterval(a, skip_last ? n - 1 : n, ratio);
}

/// Pivot a, after the probe at 0 failed: a network of high capacity probes again
/// near the start (one sixth of the way from 1), a low one two thirds of the way.
SearchInterval a_interval(Capacity capacity, long long b) {
    if (capacity == Capacity::high) return SearchInterval(1, b, 1.0 / 6.0);
    return SearchInterval(0, b, capacity == Capacity::low ? 2.0 / 3.0 : 0.5);
}

/// floor(log2(n)) for n >= 1.
long long floor_log2(long long n) { return static_cast<long long>(std::bit_width(static_cast<uint64_t>(n))) - 1; }

// ------------------------------------------------------------------ BsdCheckpoint

py::object pivot_signature(const Deps &d, py::object self, py::object model, py::object ab) {
    if (ab.is_none()) pyx::raise(PyExc_TypeError, "the pivot record must be a mapping with 'a' and 'b', not None");
    py::dict entries = keyword_arguments(ab, "the pivot record");
    py::object base = pyx::super(d.BsdCheckpoint, self).attr("_make_signature")(model);
    return base + py::str("__a={a}_b={b}").attr("format")(**entries);
}

py::object define_bsd_checkpoint(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "BsdCheckpoint", pyx::bases(d.PlanCheckpoint))
        .doc("Checkpoint of the pivot searches: a step is stored under the plan's step signature and its pivots.")
        .def("_make_signature", [&d](py::object self, py::object model, py::object ab) {
            return pivot_signature(d, self, model, ab);
        }, "model"_a, "ab"_a,
           "The base signature of `model`, then \"__a={a}_b={b}\" filled with the entries \"a\" and \"b\" of the "
           "pivot record `ab` in their plain text form; other entries are ignored.")
        .finalize();
}

// ------------------------------------------------------------------------ BsdPlan

// Settings of the merged configuration kept as attributes of their own names,
// in the order they are read.
constexpr const char *kRatios[] = {"tucker_cp_ratio", "protected_layers_ratio", "device"};

void bsd_init(const Deps &d, py::object self, py::object framework, py::object ds, py::object model,
              py::object config, py::object reference_model, py::object task_type, py::object profiler_batch_size,
              py::object second_best_tracker, py::object ignore_checkpoints, py::object run) {
    pyx::super(d.BsdPlan, self)
        .attr("__init__")(framework, ds, model, config, reference_model, task_type, profiler_batch_size,
                          second_best_tracker, ignore_checkpoints, "run"_a = run);
    py::object merged = self.attr(PYX_ID(config));
    for (const char *key : kRatios) self.attr(key) = merged[py::str(key)];
    py::object trainer_section = merged[py::str("full_trainer")];
    keep_evaluation_settings(self, trainer_section);
    self.attr(PYX_ID(target)) = merged[py::str("target")];
    self.attr(PYX_ID(ab_pattern)) = merged[py::str("ab_pattern")];
    if (!searches_of(self.attr(PYX_ID(ab_pattern)))) pyx::raise(PyExc_ValueError, kBadPattern);
    py::object forward_pass = self.attr(PYX_ID(ds))[py::str("train")].attr("forward_pass");
    self.attr(PYX_ID(layer_getter)) =
        d.LayersGetter.attr("factory")(merged[py::str("layer_getter_pattern")], forward_pass, "run"_a = run);
    self.attr(PYX_ID(best)) = model;
    self.attr(PYX_ID(capacity)) = merged[py::str("capacity")];
    self.attr(PYX_ID(_skip_last_b_hack)) = py::bool_(false);
    self.attr(PYX_ID(compression_rate_threshold)) = merged[py::str("compression_rate_threshold")];
}

py::dict bsd_make_specific_config(const Deps &d, py::object config) {
    check_config_holds(config, "target");
    py::dict defaults;
    defaults["ab_pattern"] = "b";
    defaults["layer_getter_pattern"] = "g_il";
    defaults["linear_rank_estimator"] = py::make_tuple(0.8, 0.1);
    defaults["tucker_cp_ratio"] = 1;
    defaults["protected_layers_ratio"] = 0.1;
    defaults["cp_rank_estimator"] = 32;
    defaults["tucker_rank_estimator"] = "max_evbmf";
    defaults["rank_multiple"] = 2;
    defaults["capacity"] = d.NetworkCapacity.attr("HIGH").attr("value");
    defaults["compression_rate_threshold"] = 0.05;
    return defaults;
}

/// A decomposer of the plan's rank settings and layer getter, with the keywords given.
py::object plan_decomposer(const Deps &d, py::handle self, py::object forge, py::kwargs pivots) {
    py::object config = self.attr(PYX_ID(config));
    pivots["layer_getter"] = self.attr(PYX_ID(layer_getter));
    for (const char *key : {"tucker_rank_estimator", "linear_rank_estimator", "cp_rank_estimator", "rank_multiple"})
        pivots[key] = config[py::str(key)];
    return d.Decomposer(forge, **pivots);
}

py::tuple bsd_prepare_plan(const Deps &d, py::object self) {
    py::object forge = d.Forge(self.attr(PYX_ID(framework)));
    py::kwargs ratios;
    ratios["a"] = self.attr(PYX_ID(protected_layers_ratio));
    ratios["b"] = self.attr(PYX_ID(tucker_cp_ratio));
    py::object decomposer = plan_decomposer(d, self, forge, ratios);
    py::object layers = pyx::call_method(decomposer, PYX_ID(get_layers), self.attr(PYX_ID(model)));
    auto [a, b] = unpack_pair(pyx::call_method(decomposer, PYX_ID(make_a_b), layers));
    // Which layers of the view are linear, by position: they take SVD in either bin, and the step lines say so.
    py::list linear;
    for (py::handle layer : layers) linear.append(py::bool_(is_instance(layer, d.Linear)));
    self.attr(PYX_ID(_linear_positions)) = py::tuple(linear);
    // The weights' shapes of the view, by position, which price the factorisations its steps compute.
    py::list shapes;
    for (py::handle layer : layers) shapes.append(pyx::getattr_or(layer, py::str("weights_shape"), Py_None));
    self.attr("_view_shapes") = py::tuple(shapes);
    py::dict ab;
    ab["a"] = plain_pivot(a);
    ab["b"] = plain_pivot(b);
    py::int_ n(py::len(layers));
    py::dict settings = keyword_arguments(self.attr(PYX_ID(config))[py::str("full_trainer")],
                                        "the 'full_trainer' section");
    py::object full_trainer = d.TrainerFactory(self.attr(PYX_ID(ds)), self.attr(PYX_ID(framework)), **settings,
                                               "run"_a = run_context::of_plan(self));
    return py::make_tuple(n, ab, full_trainer);
}

// ------------------------------------------------------------------ one step

/// The step model: a fresh clone of the working model decomposed at the pivots
/// `ab` holds now, with fine-tuning between the operations when `finetuning`.
py::object bsd_decompose(const Deps &d, py::object self, py::object ab, py::object finetune_policy,
                         py::object finetuning) {
    py::object forge = d.Forge(self.attr(PYX_ID(framework)));
    py::kwargs settings;
    settings["a"] = ab[py::str("a")];
    settings["b"] = ab[py::str("b")];
    settings["finetune_policy"] = truthy(finetuning) ? finetune_policy : py::none();
    settings["absolute_ab"] = true;
    py::object decomposer = plan_decomposer(d, self, forge, settings);
    py::object clone = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
    // The decomposer's own steps, with the operations kept: the step line names what each layer took, and an
    // operator that declined its layer (the executor writes None over it) is not named as applied.
    py::object generator = pyx::call_method(decomposer, PYX_ID(build_generator));
    py::object operations = pyx::call_method(generator, PYX_ID(generate), clone);
    pyx::call_method(decomposer, PYX_ID(_log_operations), operations);
    // A copy: the executor writes None over a declined operation in the list it is given.
    const py::list planned = py::reinterpret_steal<py::list>(PySequence_List(operations.ptr()));
    if (!planned) throw py::error_already_set();
    py::object executor = pyx::call_method(decomposer, PYX_ID(build_executor));
    py::object decomposed = pyx::call_method(executor, PYX_ID(execute), clone, operations,
                                             decomposer.attr(PYX_ID(finetune_policy)));
    py::list entries;
    for (size_t i = 0; i < planned.size(); ++i) {
        py::object op = planned[i];
        if (op.is_none() || op.attr(PYX_ID(name)).is_none()) {
            entries.append(py::none());
            continue;
        }
        py::object params = op.attr(PYX_ID(params));
        py::object rank = PyDict_Check(params.ptr()) ? params.attr("get")("rank") : py::object(py::none());
        const bool applied = !py::object(operations[py::int_(i)]).is_none();
        entries.append(py::make_tuple(op.attr(PYX_ID(name)), rank, py::bool_(applied)));
    }
    self.attr(PYX_ID(_applied_step)) = py::make_tuple(ab[py::str("a")], ab[py::str("b")], entries);
    decomposed.attr(PYX_ID(name)) = "Decomposed Model";
    return decomposed;
}

py::tuple bsd_decompose_and_compare(const Deps &d, py::object self, py::object ab, py::object finetune_policy,
                                    py::object full_trainer, py::object best, py::object moving_left) {
    // Reads the pivots when called: the remake of a cache miss decomposes at the
    // same pivots as the model it replaces.
    py::object decompose = d.partial(self.attr("_decompose"), ab, finetune_policy);
    py::object model = decompose(false);
    // A probe whose every factorisation was declined is the working model again: not worth a training.
    if (!holds_change(model)) return py::make_tuple(py::none(), model);
    py::object device = self.attr(PYX_ID(config))[py::str("device")];
    // A step towards more compression that saves too little over the best model is not worth its training.
    if (truthy(moving_left) && below_threshold(model, best, device, self.attr(PYX_ID(compression_rate_threshold)),
                                               "the step model's model size"))
        return py::make_tuple(py::none(), model);
    py::object remake = finetune_policy.is_none() ? py::none() : decompose;
    model = self.attr("checkpoint_step")(model, ab, "full_trainer"_a = full_trainer,
                                         "remake_model_finetuning_fn"_a = remake);
    py::object profiler = model.attr(PYX_ID(profiler));
    profiler.attr("compare")(self.attr(PYX_ID(reference_model)).attr(PYX_ID(profiler)), "device"_a = device,
                             "recompute"_a = false, "print_mode"_a = "debug",
                             "batch_size"_a = self.attr(PYX_ID(profiler_batch_size)), "final"_a = false);
    return py::make_tuple(profiler.attr("status_get")(py::str("eval_metric")), model);
}

// ------------------------------------------------------------------ the searches

/// The search's fine-tuning policy: the configured class over the trainer's
/// fine-tuning copy, or None without a "finetune_policy" entry.
py::object search_finetune_policy(py::handle self, py::handle full_trainer) {
    py::object config = self.attr(PYX_ID(config));
    if (!has_key(config, "finetune_policy")) return py::none();
    py::object section = config[py::str("finetune_policy")];
    py::object policy_cls = section[py::str("type")];
    py::dict loop_params = keyword_arguments(section[py::str("loop_params")], "the 'loop_params' of 'finetune_policy'");
    py::dict kwargs = keyword_arguments(section[py::str("kwargs")], "the 'kwargs' of 'finetune_policy'");
    py::object finetuning_trainer = full_trainer.attr("mutate_for_finetuning")(**loop_params);
    return policy_cls(finetuning_trainer, **kwargs);
}

void log_step(const Deps &d, long long step, py::handle ab, long long n) {
    d.logger.attr("debug")("BSD step %r, Decomposing model with a=%r, b=%r, N=%r", step, ab[py::str("a")],
                           ab[py::str("b")], n);
}

/// "layers 2-5", "layer 3", "layers 0-2 and 5" or "none": positions of the selected layers, in order.
std::string positions_text(const std::vector<long long> &positions) {
    if (positions.empty()) return "none";
    std::vector<std::string> runs;
    for (size_t i = 0; i < positions.size();) {
        size_t j = i;
        while (j + 1 < positions.size() && positions[j + 1] == positions[j] + 1) ++j;
        runs.push_back(std::to_string(positions[i]) + (j > i ? "-" + std::to_string(positions[j]) : ""));
        i = j + 1;
    }
    std::string out = positions.size() == 1 ? "layer " : "layers ";
    for (size_t i = 0; i < runs.size(); ++i) out += (i == 0 ? "" : i + 1 == runs.size() ? " and " : ", ") + runs[i];
    return out;
}

/// What a probe factorises, in the three bins of its pivots, by the operator each layer takes: "Tucker on layers
/// 0-11, CP on none, SVD on layer 12 (of 13 selected layers)". The layers before `a` are left as they are; a
/// linear layer (`linear[i]`) takes SVD in either bin, and an operator the view has no layer for is not named.
std::string bins_text(long long a, long long b, long long n, const std::vector<bool> &linear) {
    a = std::min(a, n);
    b = std::min(std::max(b, a), n);
    std::vector<long long> tucker, cp, svd;
    bool convolutions = false;
    for (long long i = 0; i < n; ++i) {
        const bool is_linear = static_cast<size_t>(i) < linear.size() && linear[static_cast<size_t>(i)];
        convolutions = convolutions || !is_linear;
        if (i < a) continue;
        (is_linear ? svd : i < b ? tucker : cp).push_back(i);
    }
    const bool linears = std::find(linear.begin(), linear.end(), true) != linear.end();
    std::string text;
    if (convolutions) text = "Tucker on " + positions_text(tucker) + ", CP on " + positions_text(cp);
    if (linears) text += (text.empty() ? "" : ", ") + std::string("SVD on ") + positions_text(svd);
    return text + " (of " + std::to_string(n) + (n == 1 ? " selected layer)" : " selected layers)");
}

/// A rank of an operation as the step line shows it: one number, or the pair's two when they differ ("8x4").
std::string rank_text(py::handle rank) {
    if (!PyList_Check(rank.ptr()) && !PyTuple_Check(rank.ptr())) return text(py::str(rank));
    std::vector<std::string> parts;
    for (py::handle value : rank) parts.push_back(text(py::str(value)));
    if (parts.empty()) return "?";
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string &p) -> bool { return p == parts.front(); }))
        return parts.front();
    std::string out;
    for (const auto &part : parts) out += (out.empty() ? "" : "x") + part;
    return out;
}

/// What a probe's decomposition did, by the operations it carried out (`entries`, one per selected layer: None
/// where the layer took no operator, else (operator name, rank, applied)), in the form of bins_text: an
/// operator that declined its layer (a CP block that would hold more weights than the layer) is not named as
/// applied. With `ranks` (a search that moves linear layers into the CP bin, where they take other ranks than
/// in the Tucker bin) the SVD layers say the rank each took: candidates that differ in them alone read apart.
std::string applied_text(long long n, py::handle entries, const std::vector<bool> &linear, bool ranks) {
    std::vector<long long> tucker, cp, svd;
    std::vector<std::string> svd_ranks;
    std::vector<std::pair<std::string, std::vector<long long>>> declined{{"Tucker", {}}, {"CP", {}}, {"SVD", {}}};
    bool convolutions = false;
    py::list listed = py::reinterpret_borrow<py::list>(entries);
    for (long long i = 0; i < n; ++i) {
        convolutions = convolutions || !(static_cast<size_t>(i) < linear.size() && linear[static_cast<size_t>(i)]);
        py::object entry = listed[static_cast<size_t>(i)];
        if (entry.is_none()) continue;
        py::tuple op(entry);
        const std::string name = text(op[0]);
        const size_t kind = name == "cp" ? 1 : name == "svd" ? 2 : 0;
        if (!truthy(op[2])) {
            declined[kind].second.push_back(i);
            continue;
        }
        (kind == 0 ? tucker : kind == 1 ? cp : svd).push_back(i);
        if (kind == 2) svd_ranks.push_back(rank_text(op[1]));
    }
    const bool linears = std::find(linear.begin(), linear.end(), true) != linear.end();
    std::string out;
    if (convolutions) out = "Tucker on " + positions_text(tucker) + ", CP on " + positions_text(cp);
    if (linears) {
        out += (out.empty() ? "" : ", ") + std::string("SVD on ") + positions_text(svd);
        if (ranks && !svd.empty()) {
            out += svd.size() == 1 ? " at rank " : " at ranks ";
            for (size_t i = 0; i < svd_ranks.size(); ++i) out += (i ? ", " : "") + svd_ranks[i];
        }
    }
    for (const auto &[label, positions] : declined)
        if (!positions.empty()) out += (out.empty() ? "" : ", ") + label + " not applied on " + positions_text(positions);
    return out + " (of " + std::to_string(n) + (n == 1 ? " selected layer)" : " selected layers)");
}

/// The most epochs one probe of the plan trains, in epochs of its timed one as the estimate's budgets count them:
/// those of its training (its evaluation passes and set-up among them), and those of a fine-tuning after each
/// layer it factorises where the plan has a fine-tuning policy (its "loop_params" epochs, else the training's),
/// each with a set-up of its own.
struct ProbeEpochs {
    double training = 0.0, per_layer = 0.0;
    double most(long long layers) const { return training + per_layer * static_cast<double>(std::max(0LL, layers)); }
};

/// The plan's ProbeEpochs; none where its trainer's section gives no number of epochs.
std::optional<ProbeEpochs> probe_epochs(py::handle self) {
    py::object config = self.attr(PYX_ID(config));
    py::object section = PyDict_Check(config.ptr()) ? config.attr("get")("full_trainer") : py::object(py::none());
    const auto epochs = section_epochs(section);
    py::object training = training_epochs(self, /*at_target=*/false);
    if (!epochs || training.is_none()) return std::nullopt;
    const double tuning = finetuning_epochs(config, *epochs).value_or(0.0);
    return ProbeEpochs{float_arg(py::tuple(training)[1], "the most epochs"),
                       tuning > 0.0 ? tuning + setup_epochs(self) : 0.0};
}

/// What the search of `interval` can still do: its most probes, and the most epochs they train, a probe of the a
/// search factorising every layer from its own position on, one of the b search every layer from `a` on.
StepsToCome probes_to_come(py::handle self, const SearchInterval &interval, bool search_a, long long a, long long n) {
    // At the fewest, the probes this search must still make: a later search may have none to make.
    StepsToCome left{worst_case_probes(interval), std::nullopt, std::nullopt, fewest_probes(interval)};
    if (const auto each = probe_epochs(self))
        left.epochs = worst_case_cost(interval, [&](long long at) { return each->most(n - (search_a ? at : a)); });
    return left;
}

/// The console line of one probe. The probes of the whole run are counted on
/// the plan (`_steps_made`), against the bound bsd_run sets (`_steps_planned`); `left` is what the search
/// under way can still do after it, to which the run counts the most of the searches after it
/// (`_later_probes`, which bsd_run sets, each factorising at most every layer).
void report_step(const Deps &d, py::handle self, py::handle ab, long long n, py::handle model,
                 const std::string &decision, StepsToCome left) {
    const long long made = int_arg<long long>(pyx::getattr_or(self, PYX_ID(_steps_made), py::int_(0).ptr()),
                                              "_steps_made") + 1;
    self.attr(PYX_ID(_steps_made)) = py::int_(made);
    const long long planned =
        int_arg<long long>(pyx::getattr_or(self, PYX_ID(_steps_planned), py::int_(0).ptr()), "_steps_planned");
    py::object linear = pyx::getattr_or(self, PYX_ID(_linear_positions), Py_None);
    std::vector<bool> is_linear;
    if (!linear.is_none())
        for (py::handle flag : linear) is_linear.push_back(truthy(flag));
    const long long a = int_arg<long long>(ab[py::str("a")], "a"), b = int_arg<long long>(ab[py::str("b")], "b");
    // What the decomposition at these pivots carried out, where this plan made it (see bsd_decompose).
    py::object applied = pyx::getattr_or(self, PYX_ID(_applied_step), Py_None);
    const bool told = PyTuple_Check(applied.ptr()) && py::len(applied) == 3 &&
                      equal(applied[py::int_(0)], py::int_(a)) && equal(applied[py::int_(1)], py::int_(b)) &&
                      PyList_Check(py::object(applied[py::int_(2)]).ptr()) &&
                      static_cast<long long>(py::len(applied[py::int_(2)])) == n;
    const std::string candidate =
        told ? applied_text(n, applied[py::int_(2)], is_linear, plan_searches(self).find('b') != std::string::npos)
             : bins_text(a, b, n, is_linear);
    py::object config = self.attr(PYX_ID(config));
    const long long later =
        int_arg<long long>(pyx::getattr_or(self, PYX_ID(_later_probes), py::int_(0).ptr()), "_later_probes");
    left.steps = left.steps.value_or(0) + later;
    const auto each = probe_epochs(self);
    if (left.epochs && each) *left.epochs += static_cast<double>(later) * each->most(n);
    else left.epochs.reset();
    announce_and_count_step(run_context::of_plan(self), d.logger,
                            step_line(made, planned, candidate, model, self.attr(PYX_ID(reference_model)),
                                      config.attr("get")("eval_key", "metric"),
                                      target_bound(config, self.attr(PYX_ID(target))), metric_direction(config),
                                      decision),
                            /*trained=*/!model.is_none(), left);
}

void report_step(const Deps &d, py::handle self, py::handle ab, long long n, py::handle model,
                 StepDecision decision, StepsToCome left) {
    report_step(d, self, ab, n, model, step_decision_text(decision, metric_direction(self.attr(PYX_ID(config)))),
                left);
}

/// The best model a search starts from: the plan's, a result of its own once a step of any search kept it, at
/// the step `_best_step` of this run (0 for one kept before the run).
KeptBest plan_best(py::handle self) {
    py::object best = self.attr(PYX_ID(best));
    const long long step =
        int_arg<long long>(pyx::getattr_or(self, PYX_ID(_best_step), py::int_(0).ptr()), "_best_step");
    return KeptBest(best, !best.is(self.attr(PYX_ID(model))), step, self.attr(PYX_ID(config))[py::str("device")],
                    float_arg(self.attr(PYX_ID(compression_rate_threshold)), "compression_rate_threshold"));
}

/// Reports a trained step and says whether its model becomes the best one: only one that meets the target and
/// is smaller than the best model so far by the threshold does; one that is not says so on its line. The new
/// best is the tracker's solution, so that a second best is judged against what the run can return.
bool judge_step(const Deps &d, py::handle self, py::handle ab, long long n, py::handle metric, py::object model,
                bool kept, KeptBest &best, StepsToCome left) {
    const StepJudgement judgement = best.judge(metric, kept, model, metric_direction(self.attr(PYX_ID(config))));
    report_step(d, self, ab, n, model, judgement.words, left);
    if (!judgement.used) return false;
    best.take(model, int_arg<long long>(self.attr(PYX_ID(_steps_made)), "_steps_made"),
              self.attr(PYX_ID(second_best_tracker)));
    self.attr(PYX_ID(_best_step)) = py::int_(best.step());
    return true;
}

/// The most probes the run's searches can make together; the b search is
/// bounded for the widest interval the a search can leave it.
long long planned_probes(const Deps &d, py::handle self, const std::string &searches, long long a, long long b,
                         long long n, bool skip_last_b) {
    if (searches.empty()) return 1;
    const Capacity capacity = capacity_of(d, self);
    long long planned = 0;
    if (searches.find('a') != std::string::npos) {
        planned += 1 + worst_case_probes(a_interval(capacity, b));
        a = 0;
    }
    if (searches.find('b') != std::string::npos) planned += worst_case_probes(b_interval(capacity, a, n, skip_last_b));
    return planned;
}

/// The trainer of an a search: the own loop stops each training as soon as it
/// reaches the target and evaluates only after half the skipped epochs.
py::object a_search_trainer(const Deps &d, py::handle self, py::object full_trainer) {
    if (!truthy(d.is_internal(full_trainer))) return full_trainer;
    py::object skipped = full_trainer.attr("params").attr("get")("eval_skip", 0);
    py::object half = pyx::detail::steal_or_throw(PyNumber_FloorDivide(skipped.ptr(), py::int_(2).ptr()));
    return full_trainer.attr("clone")("eval_target"_a = self.attr(PYX_ID(target)), "eval_skip"_a = half);
}

py::tuple bsd_binary_search(const Deps &d, py::object self, py::object a, py::object b, py::object n_layers,
                            py::object a_or_b, py::object full_trainer) {
    const long long a_pos = position_arg(a, "a"), b_pos = position_arg(b, "b"), n = position_arg(n_layers, "N");
    const MetricBound target = target_bound(self.attr(PYX_ID(config)), self.attr(PYX_ID(target)));
    const MetricDirection direction = metric_direction(self.attr(PYX_ID(config)));
    long long step = 1;
    py::dict ab;
    ab["a"] = a_pos;
    ab["b"] = b_pos;
    ab["skip"] = py::make_tuple(a_pos, b_pos);
    py::dict best_ab = ab.attr("copy")();
    KeptBest best = plan_best(self);
    py::object finetune_policy = search_finetune_policy(self, full_trainer);

    const bool skip = equal(a_or_b, py::str("skip"));
    const bool search_b = !skip && equal(a_or_b, py::str("b"));
    const bool search_a = !skip && !search_b && equal(a_or_b, py::str("a"));
    py::str key(skip ? "skip" : search_b ? "b" : "a");
    SearchInterval interval(0, 0);
    if (skip) {
        debug(d, "Force running BSD with one step");
    } else {
        d.logger.attr("debug")("Running BSD, looking for the best %s value", a_or_b);
        if (search_b) {
            interval = b_interval(capacity_of(d, self), a_pos, n, truthy(self.attr(PYX_ID(_skip_last_b_hack))));
        } else if (search_a) {
            full_trainer = a_search_trainer(d, self, full_trainer);
            // Everything decomposed first: when that keeps the target, nothing less is needed.
            ab["a"] = 0;
            log_step(d, step, ab, n);
            auto [metric, model] = unpack_pair(pyx::call_method(self, PYX_ID(_decompose_and_compare), ab,
                                                                finetune_policy, full_trainer, best.model(), false));
            const bool kept = keeps_target(direction, metric, target);
            // Kept, it ends the search (any a above 0 factorises less), used or not; else the search goes on.
            const Capacity capacity = capacity_of(d, self);
            interval = a_interval(capacity, b_pos);
            const StepsToCome left =
                kept ? StepsToCome{0, std::nullopt, 0.0, 0} : probes_to_come(self, interval, true, 0, n);
            if (metric.is_none()) report_step(d, self, ab, n, py::none(), StepDecision::unchanged, left);
            else if (judge_step(d, self, ab, n, metric, model, kept, best, left)) best_ab = ab.attr("copy")();
            if (kept) {
                d.logger.attr("debug")("Best value for %s value is %r", a_or_b, best_ab[key]);
                return py::make_tuple(best.model(), best_ab[key]);
            }
            if (capacity == Capacity::high) ++step;
        } else {
            pyx::raise(PyExc_ValueError, "a_or_b must be 'a', 'b' or 'skip', not " + repr_text(a_or_b));
        }
    }

    py::object tracker = self.attr(PYX_ID(second_best_tracker));
    bool moving_left = false;
    while (interval.open()) {
        const long long pivot = interval.next_probe();
        ab[key] = pivot;
        log_step(d, step, ab, n);
        auto [metric, model] = unpack_pair(pyx::call_method(self, PYX_ID(_decompose_and_compare), ab,
                                                            finetune_policy, full_trainer, best.model(), moving_left));
        if (metric.is_none()) {
            // Gated, or changing no layer: not trained, so it neither counts as a step nor moves the search right.
            const bool changed = holds_change(model);
            debug(d, changed ? "Compression threshold not met, moving more to left"
                             : "The step changes no layer, moving more to left");
            interval.drop_above();
            report_step(d, self, ab, n, py::none(), changed ? StepDecision::skipped : StepDecision::unchanged,
                        probes_to_come(self, interval, search_a, a_pos, n));
            continue;
        }
        moving_left = keeps_target(direction, metric, target);
        // One that meets the target moves the search on towards more compression, used or not.
        if (moving_left) interval.drop_above();
        else interval.drop_below();
        if (judge_step(d, self, ab, n, metric, model, moving_left, best, probes_to_come(self, interval, search_a, a_pos, n)))
            best_ab = ab.attr("copy")();
        if (!moving_left) tracker.attr("update_2nd_best")(model);
        ++step;
    }
    if (!skip) d.logger.attr("debug")("Best value for %s value is %r", a_or_b, best_ab[key]);
    return py::make_tuple(best.model(), best_ab[key]);
}

/// The fewest probes the run's searches can make together: an a search's first probe, which factorises every
/// layer, ends it where it keeps the target; a b search probes at the fewest over the narrowest interval an a
/// search can leave it (from b on).
long long fewest_planned_probes(const Deps &d, py::handle self, const std::string &searches, long long a, long long b,
                                long long n, bool skip_last_b) {
    if (searches.empty()) return 1;
    const Capacity capacity = capacity_of(d, self);
    long long fewest = 0;
    if (searches.find('a') != std::string::npos) {
        fewest += 1;
        a = std::max(a, b);
    }
    if (searches.find('b') != std::string::npos) fewest += fewest_probes(b_interval(capacity, a, n, skip_last_b));
    return std::max(1LL, fewest);
}

/// planned_probes for the pivots and the view length of a plan's preparation.
long long run_planned_probes(const Deps &d, py::handle self, const std::string &searches, py::handle ab,
                             py::handle n_layers) {
    const long long n = int_arg<long long>(n_layers, "N", /*allow_bool=*/false);
    const long long b = int_arg<long long>(ab[py::str("b")], "b", false);
    // bsd_run moves the b search off the view's end in this case (see there).
    const bool skip_last = truthy(self.attr(PYX_ID(_skip_last_b_hack))) || (searches == "ab" && b == n);
    return planned_probes(d, self, searches, int_arg<long long>(ab[py::str("a")], "a", false), b, n, skip_last);
}

py::object bsd_run(const Deps &d, py::object self, py::object prepare_rval) {
    pyx::check(!self.attr(PYX_ID(model)).attr(PYX_ID(profiler)).is_none(),
               "Cannot run BSD if model is not profiler enabled");
    auto [n, ab, full_trainer] = unpack_three(prepare_rval);
    const std::string searches = plan_searches(self);
    debug(d, "Starting BSD with pattern " + searches);
    self.attr(PYX_ID(_steps_made)) = py::int_(0);
    self.attr(PYX_ID(_best_step)) = py::int_(0);  // a best carried from an earlier run was kept before its steps
    self.attr(PYX_ID(_steps_planned)) = py::int_(run_planned_probes(d, self, searches, ab, n));
    self.attr(PYX_ID(_later_probes)) = py::int_(0);

    with_block(d.FactorisationMemo(), "the factorisation memo", py::none(), [&](py::object) {
        if (searches.empty()) {
            py::tuple found = pyx::call_method(self, PYX_ID(binary_search), ab[py::str("a")], ab[py::str("b")], n,
                                               py::str("skip"), full_trainer);
            self.attr(PYX_ID(best)) = found[0];
            return py::none();
        }
        if (searches == "ab" && equal(ab[py::str("b")], n)) {
            // The b search would probe the view's end first, where the a search left every layer Tucker.
            self.attr(PYX_ID(_skip_last_b_hack)) = py::bool_(true);
            debug(d, "_skip_last_b_hack enabled");
        }

        // Each search's steps tell the run the most the searches after it can make, as the plan counted them.
        const long long planned = int_arg<long long>(self.attr(PYX_ID(_steps_planned)), "_steps_planned");
        const py::dict first = ab.attr("copy")();
        for (size_t k = 0; k < searches.size(); ++k) {
            const char letter = searches[k];
            self.attr(PYX_ID(_later_probes)) =
                py::int_(std::max(0LL, planned - run_planned_probes(d, self, searches.substr(0, k + 1), first, n)));
            py::str pivot_name(std::string(1, letter));
            auto [best, pivot] = unpack_pair(pyx::call_method(self, PYX_ID(binary_search), ab[py::str("a")],
                                                              ab[py::str("b")], n, pivot_name, full_trainer));
            self.attr(PYX_ID(best)) = best;
            ab[pivot_name] = pivot;
        }
        return py::none();
    });
    d.logger.attr("debug")("BSD plan finished, returning decomposed model with a=%r and b=%r", ab[py::str("a")],
                           ab[py::str("b")]);
    return self.attr(PYX_ID(best));
}

// ------------------------------------------------------------------ the estimate

/// Its text as an integer (cut towards zero), for the fine-tuning line of the estimate.
std::string whole_text(py::handle value, const char *what) {
    float_arg(value, what);  // a number: int() of a text would read it
    return text(pyx::detail::steal_or_throw(PyNumber_Long(value.ptr())));
}

py::tuple bsd_estimate_execution(const Deps &d, py::object self) {
    auto [n_layers, ab, full_trainer] = unpack_three(pyx::call_method(self, PYX_ID(prepare_plan)));
    py::object config = self.attr(PYX_ID(config));
    py::object epochs = config[py::str("full_trainer")][py::str("epochs")];
    py::object epoch_time = time_epoch(self, full_trainer, pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone)));
    py::object inference_time = self.attr(PYX_ID(reference_model))
                                    .attr(PYX_ID(profiler))
                                    .attr("compute_status")(py::str("inference_time"));
    const std::string searches = plan_searches(self);
    // A search of b alone covers the positions from the initial a to the end.
    long long n = int_arg<long long>(n_layers, "N", /*allow_bool=*/false);
    if (searches.find('a') == std::string::npos) n -= int_arg<long long>(ab[py::str("a")], "a", false);
    if (n < 0) pyx::raise(PyExc_ValueError, "the initial pivot a lies past the end of the layer view");
    // The steps the run can really make: the table and the progress lines show the same bound.
    const long long steps = run_planned_probes(d, self, searches, ab, n_layers);
    py::object eval_freq = config[py::str("full_trainer")][py::str("eval_freq")];
    const double per_epoch = float_arg(epoch_time, "the epoch time of time_train");
    const double freq = float_arg(eval_freq, "the 'eval_freq' of the 'full_trainer' section");
    if (freq == 0.0) pyx::raise(PyExc_ZeroDivisionError, "the 'eval_freq' of the 'full_trainer' section is 0");
    double avg_time = float_arg(epochs, "the 'epochs' of the 'full_trainer' section") *
                      (static_cast<double>(steps) * per_epoch +
                       float_arg(inference_time, "the reference model's inference time") / freq);
    d.logger.attr("debug")(
        "BSD estimation: %d steps, %d epochs per step, %f estimated epoch time, %f inference time (its first batches timed, scaled to the split), %d eval freq",
        steps, epochs, epoch_time, inference_time, eval_freq);
    if (has_key(config, "finetune_policy")) {
        py::int_ nlogn = n == 0 ? py::int_(1) : py::int_(py::int_(n) * py::int_(floor_log2(n)));
        py::object ft_epochs = config[py::str("finetune_policy")][py::str("loop_params")][py::str("epochs")];
        debug(d, "BSD estimation adding fine tuning: " +
                     whole_text(ft_epochs, "the 'epochs' of the fine-tuning 'loop_params'") +
                     " fine tuning epochs, " + text(nlogn) + " nfloor(log2(n))");
        avg_time += float_arg(nlogn, "n log n") * float_arg(ft_epochs, "the fine-tuning epochs") * per_epoch;
    }
    return py::make_tuple(steps, avg_time);
}

/// The epochs of a step's training (the a search's stop at the target) and the fine-tunings a step can make: one
/// after each layer it factorises (of the whole view, or from the initial a on for searches of b alone), of the
/// fine-tuning's epochs each. At the fewest the policy trains after none, unless it trains after every
/// factorisation: then after each layer the step hands over that factorises fewest (`first`: the search's first
/// step, which the search always makes: an a search's first probe factorises every layer, a b search's every one
/// from a on; any step: a probe of a from its position on, at most b, one of b every layer from a on).
py::object bsd_step_epochs(py::object self, bool first) {
    const std::string searches = plan_searches(self);
    const bool search_a = searches.find('a') != std::string::npos;
    py::object training = training_epochs(self, /*at_target=*/search_a);
    const auto each = probe_epochs(self);
    if (training.is_none() || !each || each->per_layer == 0.0) return training;
    auto [n_layers, ab, full_trainer] = unpack_three(pyx::call_method(self, PYX_ID(prepare_plan)));
    const long long n = int_arg<long long>(n_layers, "N", /*allow_bool=*/false);
    const long long a = int_arg<long long>(ab[py::str("a")], "a", false);
    const long long b = int_arg<long long>(ab[py::str("b")], "b", false);
    const long long layers = search_a ? n : n - std::clamp(a, 0LL, n);
    const long long from = first ? (!searches.empty() && searches.front() == 'a' ? 0 : a) : (search_a ? b : a);
    const long long surely =
        finetunes_every_factorisation(self.attr(PYX_ID(config))) ? n - std::clamp(from, 0LL, n) : 0;
    // The training as training_epochs prices it (its evaluation passes and set-up among it), and each fine-tuning
    // with a set-up of its own.
    return py::make_tuple(float_arg(py::tuple(training)[0], "the fewest epochs") +
                              each->per_layer * static_cast<double>(surely),
                          each->most(layers));
}

/// The most epochs a search of `letter` ('a' or 'b') can train over all its probes, whatever each gives, from
/// the pivots `a` and `b` over a view of `n` layers (the b search's last position kept off where `skip_last`):
/// the costliest path down its probes, each priced by the layers it factorises.
double search_most_epochs(const Deps &d, py::handle self, const ProbeEpochs &each, char letter, long long a,
                          long long b, long long n, bool skip_last) {
    const Capacity capacity = capacity_of(d, self);
    if (letter == 'a')
        return each.most(n) + worst_case_cost(a_interval(capacity, b), [&](long long at) { return each.most(n - at); });
    return worst_case_cost(b_interval(capacity, a, n, skip_last), [&](long long) { return each.most(n - a); });
}

/// The most epochs the run's searches can train together, whatever each probe gives; None where a step's epochs
/// are not known. The second search starts from the pivot the first found, which is not known before: it is
/// priced at the costliest of the pivots the first can leave (its start, or any position it can probe).
py::object bsd_most_epochs(const Deps &d, py::object self) {
    const auto each = probe_epochs(self);
    if (!each) return py::none();
    auto [n_layers, ab, full_trainer] = unpack_three(pyx::call_method(self, PYX_ID(prepare_plan)));
    const std::string searches = plan_searches(self);
    const long long n = int_arg<long long>(n_layers, "N", /*allow_bool=*/false);
    const long long a = int_arg<long long>(ab[py::str("a")], "a", false);
    const long long b = int_arg<long long>(ab[py::str("b")], "b", false);
    if (searches.empty()) return py::float_(each->most(n - std::clamp(a, 0LL, n)));
    const bool skip_last = truthy(self.attr(PYX_ID(_skip_last_b_hack))) || (searches == "ab" && b == n);
    double most = search_most_epochs(d, self, *each, searches[0], a, b, n, skip_last);
    if (searches.size() > 1) {
        double second = 0.0;
        if (searches[0] == 'a') {
            // The a search leaves its start, or any position from 0 to b.
            second = search_most_epochs(d, self, *each, 'b', a, b, n, skip_last);
            for (long long at = 0; at <= b; ++at)
                second = std::max(second, search_most_epochs(d, self, *each, 'b', at, b, n, skip_last));
        } else {
            // The b search leaves its start, or any position from a to the view's end.
            second = search_most_epochs(d, self, *each, 'a', a, b, n, skip_last);
            for (long long at = std::max(0LL, a); at <= n; ++at)
                second = std::max(second, search_most_epochs(d, self, *each, 'a', a, at, n, skip_last));
        }
        most += second;
    }
    return py::float_(most);
}

/// The arithmetic of the SVD of an m x n matrix (its thin factors): m n min(m, n).
double svd_work(double m, double n) { return m * n * std::min(m, n); }

/// The SVD work of factorising a weight of `shape` once: its ranks are estimated from its first two unfoldings
/// and its factors computed from them again (one matrix for a linear layer's two axes). 0 for no shape.
double factorisation_work(py::handle shape) {
    if (shape.is_none() || !PySequence_Check(shape.ptr())) return 0.0;
    std::vector<double> axes;
    for (py::handle axis : py::reinterpret_borrow<py::sequence>(shape)) {
        // A shape of the user's own layer kind may hold anything: what is no extent prices nothing.
        if (!PyNumber_Check(axis.ptr()) || PyBool_Check(axis.ptr())) return 0.0;
        const double extent = float_arg(axis, "a weight axis");
        if (!std::isfinite(extent) || extent < 1) return 0.0;
        axes.push_back(extent);
    }
    if (axes.size() < 2) return 0.0;
    double rest = 1.0;
    for (size_t k = 2; k < axes.size(); ++k) rest *= axes[k];
    if (axes.size() == 2) return 2.0 * svd_work(axes[0], axes[1]);
    return 2.0 * (svd_work(axes[0], axes[1] * rest) + svd_work(axes[1], axes[0] * rest));
}

/// Seconds of each unit of svd_work as the factorisations compute an SVD of an m x n matrix of weights (their
/// own routine, within the threads they hold for it). Its own random generator: the search's draws are not touched.
double timed_svd(double m, double n) {
    // A matrix of a large layer takes seconds to factorise: one of its shape scaled down to this much
    // arithmetic tells the seconds of each unit as well (a larger one computes no slower per unit).
    constexpr double kMostTimed = 2e9;
    if (svd_work(m, n) > kMostTimed) {
        const double scale = std::cbrt(kMostTimed / svd_work(m, n));
        m = std::max(1.0, std::floor(m * scale));
        n = std::max(1.0, std::floor(n * scale));
    }
    // The first SVD of a process loads what the routine needs (its libraries, their thread pools). An SVD of as
    // many elements (the factorisations choose their backend and threads by the count), of the same orientation
    // but at most this short, pays that for a small share of the arithmetic before the timed one is computed once.
    constexpr double kWarmUpSide = 8.0;
    const double short_side = std::min(m, n), warm_short = std::min(short_side, kWarmUpSide);
    const double warm_long = std::ceil(m * n / warm_short);
    const double warm_m = m <= n ? warm_short : warm_long, warm_n = m <= n ? warm_long : warm_short;
    py::module_ np = py::module_::import("numpy");
    py::module_ factorisation = py::module_::import("zorvat.core.forge.primitives._factorisation");
    py::object clock = py::module_::import("time").attr("perf_counter");
    const long long rows = static_cast<long long>(m), columns = static_cast<long long>(n);
    py::object matrix = np.attr("random").attr("default_rng")(0).attr("standard_normal")(py::make_tuple(rows, columns))
                            .attr("astype")(np.attr("float32"));
    // The timed matrix's values, repeated to the warm-up's shape: no second draw to pay for.
    py::object warm = np.attr("resize")(matrix, py::make_tuple(static_cast<long long>(warm_m),
                                                              static_cast<long long>(warm_n)));
    double seconds = 0.0;
    with_block(factorisation.attr("bounded_threads")(py::int_(rows * columns)), "the thread bound", py::none(),
               [&](py::object) {
                   factorisation.attr("truncated_svd")(warm, py::int_(static_cast<long long>(std::min(warm_m, warm_n))));
                   const double start = clock().cast<double>();
                   factorisation.attr("truncated_svd")(matrix, py::int_(std::min(rows, columns)));
                   seconds = clock().cast<double>() - start;
                   return py::none();
               });
    return seconds / svd_work(m, n);
}

/// (fewest, most) seconds of the factorisations the run's steps compute besides their trainings: the first step
/// factorises every layer it hands over (the whole view for a search of a, those from a on for one of b), and
/// the run at most each layer of the view once for each method it can take (the factorisation memo keeps what a
/// step computed for the next: Tucker and CP both where a search of b moves the boundary, SVD for a linear
/// layer). Priced by one SVD timed here at the largest unfolding, each factorisation at its share of that one's
/// arithmetic. None where the view tells no shape.
py::object bsd_factorisation_seconds(py::object self) {
    auto [n_layers, ab, full_trainer] = unpack_three(pyx::call_method(self, PYX_ID(prepare_plan)));
    py::object shapes = pyx::getattr_or(self, py::str("_view_shapes"), Py_None);
    py::object linear = pyx::getattr_or(self, PYX_ID(_linear_positions), Py_None);
    if (!PyTuple_Check(shapes.ptr()) || py::len(shapes) == 0) return py::none();
    const std::string searches = plan_searches(self);
    const long long n = static_cast<long long>(py::len(shapes));
    const long long a = std::clamp(int_arg<long long>(ab[py::str("a")], "a", false), 0LL, n);
    const bool search_a = searches.find('a') != std::string::npos;
    const long long first_from = !searches.empty() && searches.front() == 'a' ? 0 : a;
    double first = 0.0, most = 0.0, largest = 0.0;
    std::pair<double, double> timed{0.0, 0.0};
    for (long long k = 0; k < n; ++k) {
        py::object shape = shapes[py::int_(k)];
        const double work = factorisation_work(shape);
        if (work <= 0) continue;
        const bool is_linear = PyTuple_Check(linear.ptr()) && k < static_cast<long long>(py::len(linear)) &&
                               truthy(linear[py::int_(k)]);
        if (k >= first_from) first += work;
        if (search_a || k >= a) most += is_linear ? work : 2.0 * work;
        if (work > largest) {
            largest = work;
            py::sequence axes = py::reinterpret_borrow<py::sequence>(shape);
            double rest = 1.0;
            for (Py_ssize_t x = 2; x < py::len(axes); ++x) rest *= float_arg(axes[x], "a weight axis");
            timed = {float_arg(axes[0], "a weight axis"), float_arg(axes[1], "a weight axis") * rest};
        }
    }
    if (largest <= 0) return py::none();
    const double per_work = timed_svd(timed.first, timed.second);
    return py::make_tuple(first * per_work, std::max(first, most) * per_work);
}

py::object define_bsd_plan(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "BsdPlan", pyx::bases(d.Plan))
        .doc("The \"compression\" search: bisects the pivots a <= b that leave the layers before a untouched and "
             "factorise those from a (Tucker) and from b (CP) on, for the most compressed model that keeps the "
             "target.")
        .attr("checkpoint_cls", d.BsdCheckpoint)
        .attr("setting_choices", setting_choices())
        .attr("idle_settings", idle_settings())
        .def("__init__", [&d](py::object self, py::object framework, py::object ds, py::object model,
                              py::object config, py::object reference_model, py::object task_type,
                              py::object profiler_batch_size, py::object second_best_tracker,
                              py::object ignore_checkpoints, py::object run) {
            bsd_init(d, self, framework, ds, model, config, reference_model, task_type, profiler_batch_size,
                     second_best_tracker, ignore_checkpoints, run);
        }, "framework"_a, "ds"_a, "model"_a, "config"_a, "reference_model"_a, "task_type"_a = "classification",
             "profiler_batch_size"_a = 1, "second_best_tracker"_a = py::none(), "ignore_checkpoints"_a = false,
             py::kw_only(), "run"_a,
             "Plan(...) in `run` (None outside a run), then reads the search settings of the merged "
             "configuration into attributes of their names, refuses an \"ab_pattern\" other than '', 'a', 'b', 'ab', 'ba' (ValueError), builds "
             "`layer_getter` and starts with the working model as `best`.")
        .def_property_readonly("name", [](py::object) { return py::str("bsd"); },
                               "\"bsd\", the plan's configuration section.")
        .def("make_specific_config", [&d](py::object, py::object config) {
            return bsd_make_specific_config(d, config);
        }, "config"_a,
           "The search defaults, a new dictionary: ab_pattern \"b\", layer_getter_pattern \"g_il\", "
           "linear_rank_estimator (0.8, 0.1), tucker_cp_ratio 1, protected_layers_ratio 0.1, cp_rank_estimator 32, "
           "tucker_rank_estimator \"max_evbmf\", rank_multiple 2, capacity 2, compression_rate_threshold 0.05; "
           "asserts that `config` holds a \"target\".")
        .def("is_empty_run", [](py::object self) {
            return equal(unpack_three(pyx::call_method(self, PYX_ID(prepare_plan)))[0], py::int_(0));
        }, "Whether the prepared layer view holds no layer.")
        .def("estimate_execution", [&d](py::object self) { return bsd_estimate_execution(d, self); },
             "(steps, estimated time): steps = the most passes the run's searches can make, whatever each pass "
             "gives (the a search's first probe and its bisection, then the b search over the widest interval the "
             "a search can leave it; 1 for the empty pattern), the bound the progress lines show; time = epochs x "
             "(steps x epoch time + inference time / eval_freq), plus N floor(log2(N)) fine-tuning epochs with a "
             "\"finetune_policy\", N counted from the initial a for the searches of b alone.")
        .def("fewest_steps", [&d](py::object self) {
            auto [n_layers, ab, full_trainer] = unpack_three(pyx::call_method(self, PYX_ID(prepare_plan)));
            const std::string searches = plan_searches(self);
            const long long n = int_arg<long long>(n_layers, "N", /*allow_bool=*/false);
            const long long b = int_arg<long long>(ab[py::str("b")], "b", false);
            const bool skip_last = truthy(self.attr(PYX_ID(_skip_last_b_hack))) || (searches == "ab" && b == n);
            const long long fewest = fewest_planned_probes(d, self, searches, int_arg<long long>(ab[py::str("a")], "a", false),
                                                           b, n, skip_last);
            return std::min(fewest, run_planned_probes(d, self, searches, ab, n_layers));
        },
             "The fewest steps the run's searches can make: one for an a search whose first probe (every layer "
             "factorised) keeps the target, and the fewest probes of a b search over the narrowest interval it "
             "can be left; at least one, and no more than estimate_execution's steps.")
        .def("step_epochs", [](py::object self) { return bsd_step_epochs(self, /*first=*/false); },
             "Plan.step_epochs(), a training of the a search ending as soon as its first evaluation finds the "
             "target; with a \"finetune_policy\", at the most one fine-tuning of its \"loop_params\" epochs (else "
             "the full trainer's) after each layer a step can factorise: every layer of the view, or those from the "
             "initial a on for the searches of b alone; at the fewest too where the policy trains after every "
             "factorisation (the standard one, or a layer-size threshold of at least 1), after each layer the "
             "step that factorises fewest hands over (from b on with an a search, else from a on).")
        .def("most_epochs", [&d](py::object self) { return bsd_most_epochs(d, self); },
             "The most epochs (as step_epochs counts them) the run's searches can train together, whatever each "
             "probe gives: the costliest path down each search's probes, each probe priced by the layers it "
             "factorises, the second search at the costliest pivot the first can leave; None where a step's epochs "
             "are not known.")
        .def("factorisation_seconds", &bsd_factorisation_seconds,
             "(fewest, most) seconds of the factorisations the run's steps compute besides their trainings: the "
             "first step's (every layer it hands over) and each layer of the view once for each method it can "
             "take, priced by one SVD timed now at the largest of their unfoldings; None where the view tells no "
             "weight shape.")
        .def("first_step_epochs", [](py::object self) {
            py::object epochs = bsd_step_epochs(self, /*first=*/true);
            return epochs.is_none() ? epochs : py::object(py::tuple(epochs)[0]);
        }, "The fewest epochs of the search's first step, which it always makes: step_epochs()'s fewest, but where "
           "the policy trains after every factorisation, a fine-tuning after each layer that step hands over (an a "
           "search's first probe factorises every layer, a b search's those from a on); None where step_epochs "
           "is.")
        .def("_prepare_plan", [&d](py::object self) { return bsd_prepare_plan(d, self); },
             "(N, {\"a\": a, \"b\": b}, full trainer): the length of the getter's view of the working model, the "
             "ratios protected_layers_ratio and tucker_cp_ratio as positions in it, and a TrainerFactory trainer; "
             "keeps which layers of the view are linear (`_linear_positions`) for the step lines.")
        .def("_run", [&d](py::object self, py::object prepare_rval) { return bsd_run(d, self, prepare_rval); },
             "prepare_rval"_a,
             "Runs the searches of \"ab_pattern\" in order (one forced step for the empty pattern), each from the "
             "pivots and best model the previous one left, inside one factorisation memo; returns the best model.")
        .def("binary_search", [&d](py::object self, py::object a, py::object b, py::object n, py::object a_or_b,
                                   py::object full_trainer) {
            return bsd_binary_search(d, self, a, b, n, a_or_b, full_trainer);
        }, "a"_a, "b"_a, "N"_a, "a_or_b"_a, "full_trainer"_a,
           "Bisects pivot `a_or_b` (\"a\" or \"b\"; \"skip\" makes one step at the given pivots) over a view of "
           "`N` layers; returns (best model, its pivot), the plan's best and the starting pivot when no step "
           "replaces it. A step that meets the target replaces a best that a step of any search kept only when it "
           "is smaller by compression_rate_threshold; the working model, by any such step.")
        .def("_decompose_and_compare", [&d](py::object self, py::object ab, py::object finetune_policy,
                                            py::object full_trainer, py::object best, py::object moving_left) {
            return bsd_decompose_and_compare(d, self, ab, finetune_policy, full_trainer, best, moving_left);
        }, "ab"_a, "finetune_policy"_a, "full_trainer"_a, "best"_a, "moving_left"_a = false,
           "One step at the pivots of `ab`: (None, model) when, `moving_left`, it saves less than "
           "compression_rate_threshold of `best`'s size; else (metric, model) of the model trained through "
           "checkpoint_step and compared with the reference model; (None, model), untrained, when the model "
           "changes no layer.")
        .def("_decompose", [&d](py::object self, py::object ab, py::object finetune_policy, py::object finetuning) {
            return bsd_decompose(d, self, ab, finetune_policy, finetuning);
        }, "ab"_a, "finetune_policy"_a, "finetuning"_a,
           "A new clone of the working model decomposed at the absolute pivots ab[\"a\"] and ab[\"b\"], with "
           "`finetune_policy` between the operations when `finetuning`; named \"Decomposed Model\".")
        .finalize();
}

} // namespace

PYBIND11_MODULE(decompose_bisect_plan, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.BsdCheckpoint = define_bsd_checkpoint(m, deps);
    deps.BsdPlan = define_bsd_plan(m, deps);
}
