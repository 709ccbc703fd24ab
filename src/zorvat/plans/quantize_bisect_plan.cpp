// The quantization search: two pivots a <= b cut an ordered view of the
// model's layers into three bins (left alone, quantized with the a-bin
// setting, quantized with the b-bin setting), and bisections move one pivot,
// or both tied, towards the start of the view for as long as the quantized,
// fine-tuned model keeps the target. The pattern "ab_pattern" says which
// pivots are searched and in which order.
//
// Every probe quantizes a fresh clone of the working model; its trained
// result is kept in the result cache under the step's pivots.
#include "zorvat/plans/search_tools.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/metric_direction.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_context.hpp"
#include "zorvat/support/unpack.hpp"

#include <string>
#include <tuple>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own class once defined.
struct Deps {
    py::object logger;
    py::object BsdCheckpoint, ABQuantizer, LayersGetter, Plan;
    py::object Forge, TrainerFactory;
    py::object BsqPlan;  // set by define_bsq_plan
};

// Load order: the decomposition plan (its pivot checkpoint), the quantization
// transmutation, layer selection, the plan framework, the console log (the
// module's logger), then the operator registry and the training sources.
void load_deps(py::module_ &m, Deps &d) {
    // Each import runs when the module loads, so a missing module or attribute fails the import of
    // this module itself rather than a later call. The imported checkpoint class becomes BsqPlan's
    // checkpoint_cls.
    d.BsdCheckpoint = py::module_::import("zorvat.plans.decompose_bisect_plan").attr("BsdCheckpoint");
    d.ABQuantizer = py::module_::import("zorvat.core.transmutation.precision").attr("ABQuantizer");
    d.LayersGetter = py::module_::import("zorvat.core.layer_select").attr("LayersGetter");
    d.Plan = py::module_::import("zorvat.plans.plan").attr("Plan");
    d.logger = take_logger(m);
    d.Forge = py::module_::import("zorvat.core.forge.forge").attr("Forge");
    d.TrainerFactory = py::module_::import("zorvat.training.training").attr("TrainerFactory");
}

// Every log line of the search goes to the module logger at debug level; the estimate's notice
// about two-letter patterns is the only warning.
void debug(const Deps &d, const std::string &line) { d.logger.attr("debug")(line); }

// The values "ab_pattern" may take. The empty pattern runs one quantization at the initial pivots,
// a single letter or "a=b" runs one search, and two letters run two searches in that order.
constexpr const char *kPatterns[] = {"", "a", "b", "ab", "ba", "a=b"};

// ------------------------------------------------------------ search arithmetic

/// B - A of a search, refused when the space is empty or too large to index.
long long search_span(long long lowest, long long highest) {
    // The order is checked before subtracting, so the overflow test only sees ordered bounds; for
    // A=0 and B=10 the span is 10, the positions 0..9 standing for the values A..B-1.
    long long span = 0;
    if (highest <= lowest) pyx::raise(PyExc_ValueError, "Cannot create a search space with A >= B");
    if (__builtin_sub_overflow(highest, lowest, &span))
        pyx::raise(PyExc_OverflowError, "the search space from A=" + std::to_string(lowest) + " to B=" +
                                            std::to_string(highest) + " is too large");
    return span;
}

/// The text of a pivot in a log line: a whole number in decimal.
std::string pivot_text(py::handle value, const char *what) { return std::to_string(int_arg<long long>(value, what)); }

/// value[key] of a pivot record, as a whole number.
long long pivot_of(py::handle record, const char *key) {
    // The key is looked up as a Python str and the value converted by int_arg, whose messages then
    // name "pivot a" or "pivot b".
    return int_arg<long long>(py::object(record[py::str(key)]), std::string("pivot ") + key);
}


py::object config_of(py::handle self) { return self.attr(PYX_ID(config)); }

// --------------------------------------------------------------------- set-up

py::object accepted_patterns() {
    // Built anew on each call as a tuple of str, so the membership test in bsq_init compares by
    // Python equality and setting_choices holds an immutable value.
    py::list patterns;
    for (const char *pattern : kPatterns) patterns.append(py::str(pattern));
    return py::tuple(patterns);
}

void bsq_init(const Deps &d, py::object self, py::object framework, py::object ds, py::object model,
              py::object config, py::object reference_model, py::object task_type, py::object profiler_batch_size,
              py::object second_best_tracker, py::object ignore_checkpoints, py::object run) {
    // The base initializer runs first because config_of reads self.config, and every setting below
    // is taken from it.
    pyx::super(d.BsqPlan, self).attr("__init__")(framework, ds, model, config, reference_model, task_type,
                                                  profiler_batch_size, second_best_tracker, ignore_checkpoints,
                                                  "run"_a = run);
    py::object merged = config_of(self);
    // Each setting becomes an attribute of the same name; the preparation and every step read A, B
    // and the two quantization settings back from these attributes, not from the configuration.
    for (const char *key : {"A", "B", "first_step_bias", "a_bin_quant", "b_bin_quant", "device"})
        self.attr(key) = merged[py::str(key)];
    py::object full_trainer = merged[py::str("full_trainer")];
    keep_evaluation_settings(self, full_trainer);
    self.attr(PYX_ID(target)) = merged[py::str("target")];
    py::object pattern = merged[py::str("ab_pattern")];
    self.attr(PYX_ID(ab_pattern)) = pattern;
    py::object accepted = accepted_patterns();
    // Membership is Python equality against the tuple, so only these exact strings pass; the tuple
    // itself is formatted into the error message.
    if (!has_key(accepted, pattern))
        pyx::raise(PyExc_ValueError, text(py::str("Only {} are accepted values for 'ab_pattern'").format(accepted)));
    // The layer getter is built from the train split's forward pass, and this one object is handed
    // to every quantizer of the plan: the preparation's and each step's.
    py::object forward_pass = ds[py::str("train")].attr(PYX_ID(forward_pass));
    self.attr(PYX_ID(layer_getter)) =
        d.LayersGetter.attr("factory")(merged[py::str("layer_getter_pattern")], forward_pass, "run"_a = run);
    // best starts as the working model itself. binary_search hands it back unchanged when no probe
    // keeps the target, and bsq_run detects that by identity.
    self.attr(PYX_ID(best)) = model;
}

py::object bsq_make_specific_config(py::object config) {
    // Only asserts on `config` (nothing when assertions are disabled); the defaults are a new dict
    // built without reading it.
    check_config_holds(config, "target");
    py::dict defaults;
    defaults["ab_pattern"] = py::str("ba");
    defaults["A"] = py::int_(0);
    defaults["B"] = py::int_(1);
    defaults["first_step_bias"] = py::bool_(true);
    defaults["layer_getter_pattern"] = py::str("g_il_dfo");
    defaults["a_bin_quant"] = py::str("lsq_8");
    defaults["b_bin_quant"] = py::str("lsq_2");
    return defaults;
}

// The quantizer made here only selects the view and places the initial
// pivots on it; every step builds its own.
py::object bsq_prepare_plan(const Deps &d, py::object self) {
    // This quantizer gets the configured A and B without absolute_ab; make_a_b, handed the layer
    // list, returns the pivots the searches start from, which the steps later pass with
    // absolute_ab=True.
    py::object forge = d.Forge(self.attr(PYX_ID(framework)));
    py::object quantizer =
        d.ABQuantizer(forge, "a"_a = self.attr(PYX_ID(A)), "b"_a = self.attr(PYX_ID(B)),
                      "a_bin_q_params"_a = self.attr(PYX_ID(a_bin_quant)),
                      "b_bin_q_params"_a = self.attr(PYX_ID(b_bin_quant)),
                      "layer_getter"_a = self.attr(PYX_ID(layer_getter)));
    py::object layers = pyx::call_method(quantizer, PYX_ID(get_layers), self.attr(PYX_ID(model)));
    auto [a, b] = unpack_pair(pyx::call_method(quantizer, PYX_ID(make_a_b), layers));
    py::dict ab;
    ab["a"] = a;
    ab["b"] = b;
    // N, the length of the view: estimated_steps sizes the two-letter searches from it, and
    // fine_tuning_rounds sizes the fine-tuning.
    py::int_ n(py::len(layers));
    // The section becomes a dict of keyword arguments, named in keyword_arguments' errors, and is
    // passed unpacked to TrainerFactory together with the dataset, framework and run context.
    py::dict settings = keyword_arguments(config_of(self)[py::str("full_trainer")], "the 'full_trainer' section");
    py::object full_trainer = d.TrainerFactory(self.attr(PYX_ID(ds)), self.attr(PYX_ID(framework)), **settings,
                                               "run"_a = run_context::of_plan(self));
    // bsq_estimate_execution unpacks this triple, and bsq_run receives it as its prepare_rval.
    return py::make_tuple(n, ab, full_trainer);
}

// ------------------------------------------------------------------- estimate

/// The steps of the run as the pattern asks for them: none searched, one
/// search between the initial pivots, or a whole search over the view and
/// half of another.
long long estimated_steps(const Deps &d, py::handle pattern, long long n, py::handle ab) {
    // The empty pattern counts as one step: the single quantization at the initial pivots.
    if (equal(pattern, py::str(""))) return 1;
    if (equal(pattern, py::str("a")) || equal(pattern, py::str("b")) || equal(pattern, py::str("a=b"))) {
        // One-letter and tied searches bisect between the initial pivots; for example, a=2 and
        // b=10 give a span of 8, and bisection_probes(8) = 4 steps.
        const long long a = pivot_of(ab, "a"), b = pivot_of(ab, "b");
        if (b <= a)
            pyx::raise(b == a ? PyExc_OverflowError : PyExc_ValueError,
                       "cannot estimate a pivot search between the initial pivots a=" + std::to_string(a) +
                           " and b=" + std::to_string(b) + ": floor(log2(b - a)) is not finite");
        long long span = 0;
        if (__builtin_sub_overflow(b, a, &span))
            pyx::raise(PyExc_OverflowError, "the initial pivots a=" + std::to_string(a) + " and b=" +
                                                std::to_string(b) + " are too far apart");
        return bisection_probes(span);
    }
    // With two letters, the range of the second search depends on how the first one went, so the
    // estimate takes a whole search over the view plus half of one more.
    d.logger.attr("warning")("The 'ab'/'ba' patterns are the hardest to estimate. Defaulting to a full 'b' search "
                             "and half 'a' search estimation");
    if (n <= 0)
        pyx::raise(PyExc_OverflowError, "cannot estimate the searches over an empty layer view: floor(log2(0)) is "
                                        "not finite");
    const long long whole = bisection_probes(n);
    // With n=12, bisection_probes gives 4, and the total is 4 + 3/2 = 5 steps by integer division.
    return whole + (whole - 1) / 2;
}

/// N x floor(log2(N)): the fine-tuning rounds a search interleaves, at most.
long long fine_tuning_rounds(long long n) {
    // n is the layer count; an empty view is refused because the round count rests on floor(log2
    // n).
    if (n <= 0)
        pyx::raise(PyExc_OverflowError, "cannot estimate the fine-tuning over an empty layer view: floor(log2(0)) "
                                        "is not finite");
    long long rounds = 0;
    // bisection_probes(n) - 1 equals floor(log2 n); for example, n=12 gives 12 x 3 = 36 rounds,
    // and the product is checked for overflow before it is returned.
    if (__builtin_mul_overflow(n, bisection_probes(n) - 1, &rounds))
        pyx::raise(PyExc_OverflowError, "the layer view is too long to estimate: " + std::to_string(n));
    return rounds;
}

py::object bsq_estimate_execution(const Deps &d, py::object self) {
    // The preparation goes through the plan's prepare_plan method, so the estimate sizes the same
    // layer view and trainer that a run would use.
    auto [n_object, ab, full_trainer] = unpack_three(pyx::call_method(self, PYX_ID(prepare_plan)));
    py::object config = config_of(self);
    py::object trainer_section = config[py::str("full_trainer")];
    py::object epochs = trainer_section[py::str("epochs")];
    // One epoch is timed on a clone, which leaves the working model as it was; time_epoch also
    // records that time on the plan as its timed epoch.
    py::object epoch_time = time_epoch(self, full_trainer, pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone)));
    py::object inference_time = pyx::call_method(self.attr(PYX_ID(reference_model)).attr(PYX_ID(profiler)),
                                                 PYX_ID(compute_status), py::str("inference_time"));
    // N comes back as a Python int; int_arg converts it, and its message names where the value
    // came from.
    const long long n = int_arg<long long>(n_object, "the layer count of the preparation");
    py::int_ steps(estimated_steps(d, self.attr(PYX_ID(ab_pattern)), n, ab));
    py::object eval_freq = trainer_section[py::str("eval_freq")];
    // This is Python arithmetic on the configured values; for example, 3 epochs, 5 steps, a 10 s
    // epoch, 2 s inference and eval_freq 1 give 3 x (5 x 10 + 2) = 156 s.
    py::object avg_time = epochs * (steps * epoch_time + inference_time / eval_freq);
    d.logger.attr("debug")(
        "BSQ estimation: %d steps, %d epochs per step, %f estimated epoch time, %f inference time (its first batches timed, scaled to the split), %d eval freq",
        steps, epochs, epoch_time, inference_time, eval_freq);
    // Only with a finetune_policy section: each of the N x floor(log2 N) rounds runs the section's
    // loop epochs at the timed epoch's cost, so 36 rounds x 1 epoch x 10 s adds 360 s.
    if (has_key(config, "finetune_policy")) {
        py::int_ rounds(fine_tuning_rounds(n));
        py::object ft_epochs = config[py::str("finetune_policy")][py::str("loop_params")][py::str("epochs")];
        debug(d, "BSQ estimation adding fine tuning: " +
                     text(py::int_(pyx::detail::steal_or_throw(PyNumber_Long(ft_epochs.ptr())))) +
                     " fine tuning epochs, " + text(rounds) + " nfloor(log2(n))");
        avg_time = avg_time + rounds * ft_epochs * epoch_time;
    }
    return py::make_tuple(steps, avg_time);
}

// ----------------------------------------------------------------------- steps

/// A clone of the working model quantized at the pivots the record holds when
/// called, with the plan's fine-tuning policy between operations when
/// `finetuning`.
py::object quantized_clone(const Deps &d, py::handle self, py::handle ab, py::handle finetune_policy,
                           py::handle finetuning) {
    // A new forge and quantizer on each call; absolute_ab makes the quantizer take the record's
    // values as positions on the view, which is how the searches hold them.
    py::object forge = d.Forge(self.attr(PYX_ID(framework)));
    // The policy is passed only when the caller asks for fine-tuning; otherwise the quantizer gets
    // None.
    py::object policy = truthy(finetuning) ? py::reinterpret_borrow<py::object>(finetune_policy) : py::none();
    py::object quantizer = d.ABQuantizer(
        forge, "a"_a = ab[py::str("a")], "b"_a = ab[py::str("b")],
        "a_bin_q_params"_a = self.attr(PYX_ID(a_bin_quant)), "b_bin_q_params"_a = self.attr(PYX_ID(b_bin_quant)),
        "absolute_ab"_a = true, "layer_getter"_a = self.attr(PYX_ID(layer_getter)), "finetune_policy"_a = policy);
    // The working model itself is never quantized here, so all the probes of a search start from
    // the same model.
    py::object clone = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
    py::object quantized = quantizer.attr("quantize")(clone, "verbose"_a = true);
    quantized.attr(PYX_ID(name)) = "Quantized Model";
    return quantized;
}

py::object quantize_and_compare(const Deps &d, py::object self, py::object ab, py::object finetune_policy,
                                py::object full_trainer) {
    // remake wraps quantized_clone as a Python callable named _quantize. It holds its own
    // references to self, the record and the policy, and holds Deps by reference; Deps lives as
    // long as the process.
    py::cpp_function remake(
        [&d, self, ab, finetune_policy](py::object finetuning) {
            return quantized_clone(d, self, ab, finetune_policy, finetuning);
        },
        py::name("_quantize"), "finetuning"_a);
    // Made on every step, also when the trained model comes from the result
    // cache: the step's signature is taken from it.
    py::object quantized = remake(false);
    // checkpoint_step receives the untrained quantized model and the record.
    // remake_model_finetuning_fn is the callable only when a policy exists, so without one no
    // fine-tuning remake is offered.
    py::object step_model = self.attr("checkpoint_step")(
        quantized, ab, "full_trainer"_a = full_trainer,
        "remake_model_finetuning_fn"_a = finetune_policy.is_none() ? py::object(py::none()) : py::object(remake));
    py::object profiler = step_model.attr(PYX_ID(profiler));
    // The step model's profiler is compared with the reference's, without recomputing, printed at
    // debug level and at the plan's profiler batch size; the eval metric read next is that
    // profiler's status.
    profiler.attr("compare")(self.attr(PYX_ID(reference_model)).attr(PYX_ID(profiler)),
                             "device"_a = config_of(self)[py::str("device")], "recompute"_a = false,
                             "print_mode"_a = "debug", "batch_size"_a = self.attr(PYX_ID(profiler_batch_size)),
                             "final"_a = false);
    py::object metric = profiler.attr("status_get")(py::str("eval_metric"));
    return py::make_tuple(metric, step_model);
}

/// Moves the searched pivot (or both, tied) of `record` to `value`.
void place_pivot(py::dict record, py::handle a_or_b, long long value) {
    // The selector decides which pivot moves, and the other keeps whatever the record holds; for
    // example, a "b" search over [3, 9) keeps a=3 while b moves.
    py::int_ pivot(value);
    if (equal(a_or_b, py::str("a=b"))) {
        record["a"] = pivot;
        record["b"] = pivot;
    } else if (equal(a_or_b, py::str("a"))) {
        record["a"] = pivot;
    } else if (equal(a_or_b, py::str("b"))) {
        record["b"] = pivot;
    } else {
        // Any other selector raises ValueError before anything is quantized.
        pyx::raise(PyExc_ValueError, "Invalid 'a_or_b': " + text(a_or_b));
    }
}

py::object binary_search(const Deps &d, py::object self, py::object lowest, py::object highest, py::object a_or_b,
                         py::object full_trainer, py::object finetune_policy, py::object biased_flag) {
    // A and B are the pivot values the search lies between; B itself is never probed, because the
    // positions run over [0, span).
    const long long A = int_arg<long long>(lowest, "A"), B = int_arg<long long>(highest, "B");
    pyx::check(A < B, "Cannot create a search space with A >= B");
    const long long span = search_span(A, B);
    const bool biased = truthy(biased_flag);
    py::dict record;
    record["a"] = py::int_(A);
    record["b"] = py::int_(B);
    // best_ab starts as a copy of {a: A, b: B}, which is what the caller gets when no probe keeps
    // the target.
    py::dict best_ab = record.attr("copy")();
    // Starting from the plan's best means a search that accepts nothing returns that very object;
    // bsq_run relies on this identity.
    py::object best = self.attr(PYX_ID(best));
    // Used for logging only: the plain bisection bound, plus one for the extra first probe at A
    // when biased; for example, A=0 and B=8 give 4 + 1 = 5.
    const long long steps = bisection_probes(span) + (biased ? 1 : 0);
    const std::string selector = text(a_or_b);
    debug(d, "Initialized BSQ space over <" + selector + ">, A=" + std::to_string(A) + ", B=" + std::to_string(B) +
                 ", steps=" + std::to_string(steps) + ", biased=" + text(biased_flag));
    // The target and the metric's direction are read once; keeps_target compares each step's
    // metric with them.
    const MetricBound target = target_bound(self.attr(PYX_ID(config)), self.attr(PYX_ID(target)));
    const MetricDirection direction = metric_direction(self.attr(PYX_ID(config)));
    py::object tracker = self.attr(PYX_ID(second_best_tracker));
    // Positions [0, span) of the values [A, B).
    SearchInterval search(0, span - 1, 0.5, biased);
    // With A=0 and B=8 the interval is [0, 7], and an unbiased search probes 3 first. A pass
    // narrows it to [0, 2] and probes 1; a failure narrows it to [4, 7] and probes 5. A biased
    // search probes 0 first, and a pass there closes the interval at once.
    while (search.open()) {
        // The record is changed in place; the copies taken on success keep the accepted values.
        place_pivot(record, a_or_b, A + search.next_probe());
        debug(d, "BSQ " + std::to_string(search.probes()) + "/" + std::to_string(steps) + " over <" + selector +
                     ">, a=" + pivot_text(record["a"], "pivot a") + ", b=" + pivot_text(record["b"], "pivot b"));
        // The call goes through the Python method, so an override of _quantize_and_compare is what
        // runs.
        auto [metric, model] = unpack_pair(
            pyx::call_method(self, PYX_ID(_quantize_and_compare), record, finetune_policy, full_trainer));
        if (keeps_target(direction, metric, target)) {
            best = model;
            best_ab = record.attr("copy")();
            search.drop_above();  // kept the target: only lower values remain
            // The tracker hears of every step: an accepted model as the solution, any other as a
            // second-best candidate.
            tracker.attr("set_solution")(model);
        } else {
            search.drop_below();
            tracker.attr("update_2nd_best")(model);
        }
    }
    return py::make_tuple(best, best_ab);
}

// ------------------------------------------------------------------------- run

/// The policy of the "finetune_policy" section, trained by a fine-tuning clone
/// of the full trainer; None without the section.
py::object make_finetune_policy(py::handle self, py::handle full_trainer) {
    // Without the section there is no policy, and the steps train without fine-tuning remakes.
    py::object config = config_of(self);
    if (!has_key(config, "finetune_policy")) return py::none();
    py::object section = config[py::str("finetune_policy")];
    // The section's "type" is called as the policy class, with the fine-tuning trainer and the
    // "kwargs" section as keywords.
    py::object policy_cls = section[py::str("type")];
    py::dict loop_params = keyword_arguments(section[py::str("loop_params")], "the 'loop_params' of 'finetune_policy'");
    // The fine-tuning trainer is derived from the full trainer, with the loop_params as keywords.
    py::object trainer = full_trainer.attr("mutate_for_finetuning")(**loop_params);
    py::dict kwargs = keyword_arguments(section[py::str("kwargs")], "the 'kwargs' of 'finetune_policy'");
    return policy_cls(trainer, **kwargs);
}

py::object bsq_run(const Deps &d, py::object self, py::object prepare_rval) {
    auto [layer_count, ab, full_trainer] = unpack_three(prepare_rval);
    // Refused before any work when the working model has no profiler.
    pyx::check(!self.attr(PYX_ID(model)).attr(PYX_ID(profiler)).is_none(),
               "Cannot run BSQ if model is not profiler enabled");
    // Built once and shared by every step of every search in the run.
    py::object policy = make_finetune_policy(self, full_trainer);
    py::object pattern = self.attr(PYX_ID(ab_pattern));
    debug(d, text(py::str("Starting BSQ with pattern '{}'").format(pattern)));
    // Kept to tell afterwards whether any search accepted a model, since binary_search returns
    // this same object when none did.
    py::object initial_best = self.attr(PYX_ID(best));
    py::object first_step_bias = self.attr(PYX_ID(first_step_bias));
    py::object candidate, pivots;
    // Stays true for the searches, because their candidate is either the initial best or a model
    // that kept the target.
    bool kept_target = true;
    if (equal(pattern, py::str(""))) {
        debug(d, "BSQ hack: one-shot quantization with a=" + pivot_text(ab[py::str("a")], "pivot a") + ", b=" +
                     pivot_text(ab[py::str("b")], "pivot b"));
        auto [metric, model] =
            unpack_pair(pyx::call_method(self, PYX_ID(_quantize_and_compare), ab, policy, full_trainer));
        candidate = model;
        pivots = ab;
        // The one-shot model is delivered whatever its metric; only the closing
        // report tells whether it keeps the target.
        py::object config = self.attr(PYX_ID(config));
        kept_target = keeps_target(metric_direction(config), metric, target_bound(config, self.attr(PYX_ID(target))));
    } else if (equal(pattern, py::str("a")) || equal(pattern, py::str("b")) || equal(pattern, py::str("a=b"))) {
        // A single search between the initial pivots, biased by first_step_bias.
        std::tie(candidate, pivots) = unpack_pair(
            self.attr("binary_search")(ab[py::str("a")], ab[py::str("b")], pattern, full_trainer,
                                       "finetune_policy"_a = policy, "biased"_a = first_step_bias));
    } else {
        // The two letters of "ab" or "ba". The first search is biased; the second, further below,
        // runs unbiased from the pivots the first one returned.
        py::object first = pattern[py::int_(0)], second = pattern[py::int_(1)];
        std::tie(candidate, pivots) = unpack_pair(
            self.attr("binary_search")(ab[py::str("a")], ab[py::str("b")], first, full_trainer,
                                       "finetune_policy"_a = policy, "biased"_a = first_step_bias));
        // Two-letter patterns tell the outcome of the first search by identity:
        // a search that accepted nothing hands back the plan's best itself.
        const bool unchanged = candidate.is(self.attr(PYX_ID(best)));
        bool search_again = true;
        // An "a" search that accepted nothing skips the second search, and so does a "b" search
        // that accepted something. For example, "ba" whose b search fails goes on to search a over
        // the initial range, because the failed search returned {a: A, b: B}.
        if (equal(first, py::str("a")) && unchanged) {
            debug(d, "Search over `a` failed, `b` search cannot be done");
            search_again = false;
        } else if (equal(first, py::str("b")) && !unchanged) {
            debug(d, "Search over `b` succeeded, `a` has nothing to search");
            search_again = false;
        }
        // Stored before the second search, so the second search starts from the first one's result
        // and its identity test compares against it.
        self.attr(PYX_ID(best)) = candidate;
        if (search_again)
            std::tie(candidate, pivots) = unpack_pair(self.attr("binary_search")(
                pivots[py::str("a")], pivots[py::str("b")], second, full_trainer, "finetune_policy"_a = policy));
    }
    // Both cases return without the found-model log line: either no search accepted a model, or
    // the one-shot model missed the target.
    if (candidate.is(initial_best) || !kept_target) {
        debug(d, text(py::str("BsqPlan did not find a model satisfying target {}, returning as is")
                          .format(self.attr(PYX_ID(target)))));
        // A one-shot model still becomes best even when it missed the target; an unchanged best
        // needs no update.
        if (!candidate.is(initial_best)) self.attr(PYX_ID(best)) = candidate;
        return candidate;
    }
    self.attr(PYX_ID(best)) = candidate;
    debug(d, "BsqPlan found a model with a=" + pivot_text(pivots[py::str("a")], "pivot a") + ", b=" +
                 pivot_text(pivots[py::str("b")], "pivot b"));
    return candidate;
}

py::object define_bsq_plan(py::module_ &m, const Deps &d) {
    // Returns the class object, which the module stores so that bsq_init's super call can name it.
    return pyx::ClassBuilder(m, "BsqPlan", pyx::bases(d.Plan))
        .doc("The quantization search: pivots a <= b over the layer view leave [0, a) alone and quantize [a, b) "
             "with \"a_bin_quant\" and [b, N) with \"b_bin_quant\"; bisections look for the lowest pivots whose "
             "fine-tuned model keeps the target, in the order \"ab_pattern\" gives.")
        .attr("checkpoint_cls", d.BsdCheckpoint)
        .attr("setting_choices", py::dict("ab_pattern"_a = accepted_patterns()))
        .def("__init__", [&d](py::object self, py::object framework, py::object ds, py::object model,
                              py::object config, py::object reference_model, py::object task_type,
                              py::object profiler_batch_size, py::object second_best_tracker,
                              py::object ignore_checkpoints, py::object run) {
            // The bound methods capture Deps by reference, which holds because it is allocated
            // once and never freed.
            bsq_init(d, self, framework, ds, model, config, reference_model, task_type, profiler_batch_size,
                     second_best_tracker, ignore_checkpoints, run);
        }, "framework"_a, "ds"_a, "model"_a, "config"_a, "reference_model"_a, "task_type"_a = "classification",
             "profiler_batch_size"_a = 1, "second_best_tracker"_a = py::none(), "ignore_checkpoints"_a = false,
             py::kw_only(), "run"_a,
             "Plan.__init__ with every argument (`run`: None outside a run), then the settings of the merged configuration as attributes of "
             "their names, \"ab_pattern\" checked (ValueError outside '', 'a', 'b', 'ab', 'ba', 'a=b'), "
             "`layer_getter` from \"layer_getter_pattern\" and the train split's forward pass, and `best` the "
             "working model.")
        .def_property_readonly("name", [](py::object) { return py::str("bsq"); },
                               "\"bsq\", the plan's configuration section.")
        .def("make_specific_config", [](py::object, py::object config) { return bsq_make_specific_config(config); },
             "config"_a,
             "A new dictionary of the defaults: \"ab_pattern\" \"ba\", \"A\" 0, \"B\" 1, \"first_step_bias\" True, "
             "\"layer_getter_pattern\" \"g_il_dfo\", \"a_bin_quant\" \"lsq_8\", \"b_bin_quant\" \"lsq_2\"; asserts "
             "that `config` holds a \"target\".")
        .def("estimate_execution", [&d](py::object self) { return bsq_estimate_execution(d, self); },
             "(steps, estimated time): the steps the pattern asks for, and epochs x (steps x one epoch's time + the "
             "reference inference time / eval_freq), plus N x floor(log2 N) fine-tuning epochs with a "
             "\"finetune_policy\".")
        .def("_prepare_plan", [&d](py::object self) { return bsq_prepare_plan(d, self); },
             "(N, {\"a\", \"b\"}, full trainer): the length of the working model's layer view, \"A\" and \"B\" "
             "placed on it as positions, and a TrainerFactory trainer of the \"full_trainer\" section.")
        .def("_run", [&d](py::object self, py::object prepare_rval) { return bsq_run(d, self, prepare_rval); },
             "prepare_rval"_a,
             "Runs the searches of \"ab_pattern\" (one quantization at the initial pivots for '') and returns the "
             "best model found, or `best` unchanged when no step kept the target.")
        .def("binary_search", [&d](py::object self, py::object A, py::object B, py::object a_or_b,
                                   py::object full_trainer, py::object finetune_policy, py::object biased) {
            return binary_search(d, self, A, B, a_or_b, full_trainer, finetune_policy, biased);
        }, "A"_a, "B"_a, "a_or_b"_a, "full_trainer"_a, "finetune_policy"_a = py::none(), "biased"_a = false,
             "Bisects the pivot \"a\", \"b\" or both tied (\"a=b\") over [A, B), lower middle first (A first when "
             "`biased`); returns the model and a copy of the pivot record of the lowest accepted value, or `best` "
             "and {\"a\": A, \"b\": B} when none kept the target.")
        .def("_quantize_and_compare", [&d](py::object self, py::object ab, py::object finetune_policy,
                                           py::object full_trainer) {
            return quantize_and_compare(d, self, ab, finetune_policy, full_trainer);
        }, "ab"_a, "finetune_policy"_a, "full_trainer"_a,
             "One step: a clone quantized at the pivots of `ab`, trained through the checkpointed step (remade with "
             "the policy's fine-tuning when there is one) and compared with the reference; (metric, model).")
        .finalize();
}

} // namespace

// Dependencies are loaded before the class is defined, because the class names Plan as its base
// and BsdCheckpoint as its checkpoint_cls.
PYBIND11_MODULE(quantize_bisect_plan, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    // Stored after the class is defined; bsq_init reads it for the super call, and that call only
    // happens once the module import has finished.
    deps.BsqPlan = define_bsq_plan(m, deps);
}
