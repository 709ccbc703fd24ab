// The plans of the "custom" and "quantization" modes: a user's per-layer
// configuration applied once, without a search. CustomPlan runs one named
// operator per configured layer, in the configuration's order, inside one graph
// surgeon session when channels are pruned; QuantArgPlan quantizes with the LSQ
// defaults every 2-D convolution that its rules do not keep in full precision.
// Either trains the changed model once and delivers it, whatever its metric.
// Loading the module enters both in the per-layer configuration's plan-type
// registry, from which the configuration reader picks the plan of a section.
#include "zorvat/plans/search_tools.hpp"
#include "zorvat/plans/finetuning_epochs.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/step_line.hpp"
#include "zorvat/support/training_failure.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"
#include "zorvat/support/with_block.hpp"

#include <string>
#include <utility>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes and rules once defined.
struct Deps {
    py::object logger;
    py::object Convolution2D, LayersGetter, Forge, ForgeExecutor, Quantizer, is_convolution2d;
    py::object Plan, ConfigHelper, TrainerFactory, refuse_shared_layer, refuse_scaling_without_factors;
    py::object update_dict, nullcontext, int_to_tuple;
    py::object GraphParsingError, ZUserError;
    py::object SimpleCheckpoint;
    py::object QuantArgPlan;                                   // set by define_quant_arg_plan
    py::object is_conv11, is_group, is_dilated, is_not_mult8;  // set by define_layer_predicates
    py::object CustomPlan;                                     // set by define_custom_plan
};

// Load order: the package's tools, the layers, layer selection, the operator
// registry, the quantization transmutation, the plan framework, the per-layer
// configuration, the console log (the module's logger) and the training sources.
void load_deps(py::module_ &m, Deps &d) {
    py::module_ tools = py::module_::import("zorvat.core.tools");
    d.update_dict = tools.attr("update_dict");
    d.nullcontext = tools.attr("nullcontext");
    d.int_to_tuple = tools.attr("int_to_tuple");
    d.GraphParsingError = error_class("GraphParsingError");
    d.ZUserError = error_class("ZUserError");
    d.Convolution2D = py::module_::import("zorvat.framework.network").attr("Convolution2D");
    d.LayersGetter = py::module_::import("zorvat.core.layer_select").attr("LayersGetter");
    py::module_ forge = py::module_::import("zorvat.core.forge.forge");
    d.Forge = forge.attr("Forge");
    d.ForgeExecutor = forge.attr("ForgeExecutor");
    py::module_ precision = py::module_::import("zorvat.core.transmutation.precision");
    d.Quantizer = precision.attr("Quantizer");
    d.is_convolution2d = precision.attr("_is_convolution2d");
    d.Plan = py::module_::import("zorvat.plans.plan").attr("Plan");
    d.SimpleCheckpoint = py::module_::import("zorvat.plans.plan").attr("SimpleCheckpoint");
    d.ConfigHelper = py::module_::import("zorvat.plans.layerwise_config").attr("ConfigHelper");
    d.refuse_shared_layer = py::module_::import("zorvat.plans.layerwise_config").attr("refuse_shared_layer");
    d.refuse_scaling_without_factors =
        py::module_::import("zorvat.plans.layerwise_config").attr("refuse_scaling_without_factors");
    d.logger = take_logger(m);
    d.TrainerFactory = py::module_::import("zorvat.training.training").attr("TrainerFactory");
}

constexpr const char *kEstimateLine =
    "%s estimation: %d steps, %d epochs per step, %f estimated epoch time, %f inference time (its first batches timed, scaled to the split), %d eval freq";

/// dict(mapping): a new dictionary of the same entries.
py::dict dict_copy(py::handle mapping) {
    PyObject *copy = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), mapping.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

/// The plan's `custom_compression` section; it must be a dictionary.
py::object custom_section(py::handle config) {
    py::object section = config[py::str("custom_compression")];
    if (!PyDict_Check(section.ptr()))
        pyx::raise(PyExc_TypeError, "custom_compression must be a dictionary, not " + type_name(section));
    return section;
}

py::object train_forward_pass(py::handle self) {
    return self.attr(PYX_ID(ds))[py::str("train")].attr(PYX_ID(forward_pass));
}

// ---------------------------------------------------------- shared plan steps

/// The full trainer: TrainerFactory(ds, framework, **config["full_trainer"]).
py::object make_full_trainer(const Deps &d, py::handle self) {
    py::dict settings =
        keyword_arguments(self.attr(PYX_ID(config))[py::str("full_trainer")], "the 'full_trainer' section");
    return d.TrainerFactory(self.attr(PYX_ID(ds)), self.attr(PYX_ID(framework)), **settings,
                            "run"_a = run_context::of_plan(self));
}

/// What the training's progress lines stand for: "Starting ... [0%]" alone does not tell the user what starts.
void say_training(const Deps &d, const std::string &what) { d.logger.attr("userinfo")(what + how_it_trains()); }

/// The policy of the "finetune_policy" entry, training with the trainer's
/// fine-tuning copy; None without the entry (no training between operations).
py::object make_finetune_policy(py::handle self, py::handle trainer) {
    py::object config = self.attr(PYX_ID(config));
    if (!has_key(config, "finetune_policy")) return py::none();
    py::object settings = config[py::str("finetune_policy")];
    py::dict loop_params = keyword_arguments(settings[py::str("loop_params")], "the 'loop_params' of finetune_policy");
    py::object finetuner = trainer.attr("mutate_for_finetuning")(**loop_params);
    py::object policy_cls = settings[py::str("type")];
    py::dict kwargs = keyword_arguments(settings[py::str("kwargs")], "the 'kwargs' of finetune_policy");
    py::object policy = policy_cls(finetuner, **kwargs);
    // The plan's one training is keyed whole, but each fine-tuning before it is a training of its own that a
    // rerun takes up under the same key as a search step's.
    policy.attr(PYX_ID(keyed_by)) = self;
    return policy;
}

/// The plan's main training of `model` by `trainer`, said as `what` when it trains, and taken up from the cache
/// as a search step's training is.
py::object train_keyed(const Deps &d, py::object self, py::object model, py::object trainer, const std::string &what,
                       const std::string &named) {
    py::cpp_function train([&d, model, trainer, what]() {
        say_training(d, what);
        return trainer.attr("train")(model, "verbosity"_a = "userinfo");
    });
    return pyx::call_method(self, PYX_ID(keyed_training), model, trainer, py::str(named), train);
}

/// E x (T + I / V): every epoch trained, and an evaluation every V epochs.
double training_time(double epochs, double epoch_time, double inference_time, double eval_freq) {
    if (eval_freq == 0.0) pyx::raise(PyExc_ZeroDivisionError, "the 'eval_freq' of the 'full_trainer' section is 0");
    return epochs * (epoch_time + inference_time / eval_freq);
}

/// The time of the plan's one training (its set-up among it) and the time of one epoch, logged in the estimate
/// line; the epoch is timed on `timed`, a clone of the working model where none is given. The settings are read
/// before the timing run: a missing one costs no training.
std::pair<double, double> estimate_training(const Deps &d, py::handle self, py::handle trainer,
                                            py::object timed = py::object()) {
    py::object inference_time = self.attr(PYX_ID(reference_model))
                                    .attr(PYX_ID(profiler))
                                    .attr("compute_status")(py::str("inference_time"));
    py::object section = self.attr(PYX_ID(config))[py::str("full_trainer")];
    py::object epochs = section[py::str("epochs")];
    py::object eval_freq = section[py::str("eval_freq")];
    if (!timed) timed = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
    py::object epoch_time = time_epoch(self, trainer, timed);
    const double t = float_arg(epoch_time, "the epoch time of time_train");
    const double total =
        training_time(float_arg(epochs, "the 'epochs' of the 'full_trainer' section"), t,
                      float_arg(inference_time, "the inference time"),
                      float_arg(eval_freq, "the 'eval_freq' of the 'full_trainer' section")) +
        setup_epochs(self) * t;
    d.logger.attr("debug")(kEstimateLine, self.attr(PYX_ID(name)), 1, epochs, epoch_time, inference_time, eval_freq);
    return {total, t};
}

/// The time of `operations` fine-tunings of the policy's epochs each, each with its set-up; 0 without a policy.
double finetuning_time(py::handle self, double operations, double epoch_time) {
    py::object config = self.attr(PYX_ID(config));
    if (!has_key(config, "finetune_policy")) return 0.0;
    py::object epochs = config[py::str("finetune_policy")][py::str("loop_params")][py::str("epochs")];
    return operations * (float_arg(epochs, "the 'epochs' of the 'loop_params' of finetune_policy") +
                         setup_epochs(self)) * epoch_time;
}

/// (fewest, most) epochs of the plan's one step: its training with its evaluations, and, where a policy is
/// configured, a fine-tuning after each of `operations` at the most; at the fewest only where the policy trains
/// after every operation (StandardFineTuner): another decides after each, by the layer's size or its operator.
/// None where the "full_trainer" section gives no number of epochs.
py::object layerwise_step_epochs(py::handle self, double operations) {
    py::object training = training_epochs(self, /*at_target=*/false);
    if (training.is_none()) return training;
    auto [fewest, most] = unpack_pair(training);
    const double epochs = float_arg(most, "the 'epochs' of the 'full_trainer' section");
    const double least = float_arg(fewest, "the fewest epochs");
    py::object config = self.attr(PYX_ID(config));
    const std::string policy = policy_name(config);
    // Each fine-tuning sets up a loop of its own, as the training does.
    const double each = finetuning_epochs(config, epochs).value_or(0.0);
    const double tunings = policy == "NoneFineTuner" || each == 0.0 ? 0.0 : operations * (each + setup_epochs(self));
    const double surely = policy == "StandardFineTuner" ? tunings : 0.0;
    return py::make_tuple(least + surely, epochs + tunings);
}

/// `@ConfigHelper.register_plan_type(name)` on a class: the module's name holds what the decorator gives.
py::object register_plan(py::module_ &m, const Deps &d, const char *name, py::object plan_cls) {
    py::object registered = d.ConfigHelper.attr("register_plan_type")(py::str(name))(plan_cls);
    m.attr(plan_cls.attr("__name__")) = registered;
    return registered;
}

// -------------------------------------------------------------- QuantArgPlan

py::dict quant_default_args() {
    py::dict args;
    args["quantize_conv11"] = false;
    args["quantize_group"] = false;
    args["skip_layers"] = py::none();
    args["skip_layers_ratio"] = 0.0;
    return args;
}

/// Refuses, as an assertion, a value that is no dictionary; where assertions are
/// off, the refusal is a TypeError: the value is merged next.
void check_dictionary(py::handle value, const std::string &what) {
    if (PyDict_Check(value.ptr())) return;
    pyx::check(false, what + " must be a dictionary, not " + type_name(value));
    pyx::raise(PyExc_TypeError, what + " must be a dictionary, not " + type_name(value));
}

py::object quant_make_specific_config(const Deps &d, py::object self, py::object config) {
    check_config_holds(config, "custom_compression");
    py::object section = custom_section(config);
    py::object defaults = self.attr(PYX_ID(default_args));
    // The class's settings are copied: a run's merge must never reach them.
    py::dict settings = dict_copy(defaults);
    // A section without settings takes the defaults (the reader only picks this
    // plan when the section holds "quantization_args").
    if (has_key(section, "quantization_args")) {
        py::object user = section[py::str("quantization_args")];
        check_dictionary(user, "quantization_args");
        for (py::handle key : py::list(user))
            pyx::check(has_key(defaults, key), "quantization_args: unknown setting " + repr_text(key));
        d.update_dict(settings, user);
    }
    py::dict specific_section;
    specific_section["quantization_args"] = settings;
    py::dict specific;
    specific["custom_compression"] = specific_section;
    return specific;
}

/// The rules pick their layers on the model's graph, parsed strictly: a model
/// that cannot be parsed into one is refused, with the parser's own reason. The
/// conductor asks before it exports or trains anything, the plan again before it
/// runs (a plan may be run on its own).
void require_graph(const Deps &d, py::object model, py::object forward_pass) {
    py::object inputs = pyx::call_method(forward_pass, PYX_ID(create_random_model_inputs), 1);
    try {
        pyx::call_method(model, PYX_ID(parse_into_graph), inputs);
    } catch (py::error_already_set &e) {
        if (!e.matches(d.GraphParsingError)) throw;
        py::raise_from(e, d.ZUserError.ptr(),
                       ("The quantization mode chooses its layers on the model's graph, and this model cannot be "
                        "parsed into one: " + text(e.value())).c_str());
        throw py::error_already_set();
    }
}

/// Refuses a `skip_layers` position of the rules that the model's graph does
/// not have: it would skip nothing, without a word.
void refuse_absent_positions(const Deps &d, py::object model, py::object forward_pass, py::object section) {
    if (!PyDict_Check(section.ptr())) return;
    py::object args = has_key(section, "quantization_args") ? py::object(section["quantization_args"]) : py::none();
    py::object skip_layers =
        PyDict_Check(args.ptr()) && has_key(args, "skip_layers") ? py::object(args["skip_layers"]) : py::none();
    if (!truthy(skip_layers)) return;
    // The graph parses (require_graph came first): this getter never falls back, so it has no run to tell in.
    py::object getter =
        d.LayersGetter.attr("factory")("g_not_ig", "forward_pass"_a = forward_pass, "run"_a = py::none());
    const Py_ssize_t count = py::len(pyx::call_method(getter, PYX_ID(get_from_model), model));
    Py_ssize_t at = 0;
    for (py::handle entry : skip_layers) {
        py::object position = pyx::detail::steal_or_throw(PyNumber_Long(entry.ptr()));
        if (less(position, py::int_(count))) {
            ++at;
            continue;
        }
        const std::string held = count == 0   ? std::string("no layer the rules count")
                                 : count == 1 ? std::string("1 layer the rules count, at position 0")
                                              : std::to_string(count) + " layers the rules count, at positions 0 to " +
                                                    std::to_string(count - 1) + " (the first and last included)";
        pyx::raise(d.ZUserError, "custom_compression.quantization_args.skip_layers[" + std::to_string(at) + "]: " +
                                     repr_text(entry) + " is not a position of the model: its graph has " + held);
    }
}

py::object quant_prepare_plan(const Deps &d, py::object self) {
    require_graph(d, self.attr(PYX_ID(model)), train_forward_pass(self));
    py::object trainer = make_full_trainer(d, self);
    py::object getter =
        d.LayersGetter.attr("factory")("g_sp_ig", train_forward_pass(self), "run"_a = run_context::of_plan(self));
    return py::make_tuple(trainer, getter);
}

/// The index of that very layer object in the position list.
Py_ssize_t position_of(const py::list &positions, py::handle layer) {
    for (size_t i = 0; i < positions.size(); ++i)
        if (positions[i].ptr() == layer.ptr()) return static_cast<Py_ssize_t>(i);
    pyx::raise(PyExc_ValueError, repr_text(layer) + " is not in the position list of the quantization rules");
}

/// int(entry) for each entry: a fractional position is truncated toward zero.
py::list integer_positions(py::handle skip_layers) {
    py::list out;
    for (py::handle entry : skip_layers) out.append(pyx::detail::steal_or_throw(PyNumber_Long(entry.ptr())));
    return out;
}

py::object idx_skipper(py::list positions, py::list skipped) {
    return py::cpp_function([positions, skipped](py::object l) {
        return skipped.contains(py::int_(position_of(positions, l)));
    }, py::name("idx_skipper"), py::arg("l"), "Whether the position of `l` is among the skipped positions.");
}

py::object ratio_skipper(py::list positions, long long first) {
    return py::cpp_function([positions, first](py::object l) {
        return position_of(positions, l) + 1 <= first;
    }, py::name("ratio_skipper"), py::arg("l"), "Whether `l` is among the first positions the ratio keeps.");
}

/// The settings' skipping bins: `skip_layers` positions and the first
/// `skip_layers_ratio` share of the position list, counted with the model's
/// heads and tails (which the plan's own getter never quantizes).
void append_skipping_bins(const Deps &d, py::object self, py::object model, py::object settings, py::list &bins,
                          std::vector<std::string> &reasons) {
    py::object skip_layers = settings[py::str("skip_layers")];
    const bool by_position = truthy(skip_layers);
    const double ratio = float_arg(settings[py::str("skip_layers_ratio")], "skip_layers_ratio");
    if (!by_position && !(ratio > 0.0)) return;
    py::object getter = d.LayersGetter.attr("factory")("g_not_ig", "forward_pass"_a = train_forward_pass(self),
                                                       "run"_a = run_context::of_plan(self));
    py::list positions(pyx::call_method(getter, PYX_ID(get_from_model), model));
    if (by_position) {
        py::list skipped = integer_positions(skip_layers);
        settings[py::str("skip_layers")] = skipped;
        bins.append(py::make_tuple(idx_skipper(positions, skipped), py::none()));
        reasons.push_back("its position is in skip_layers");
    }
    if (ratio > 0.0) {
        pyx::check(ratio <= 1.0,
                   "skip_layers_ratio must be at most 1, not " + repr_text(settings[py::str("skip_layers_ratio")]));
        const auto first = static_cast<long long>(static_cast<double>(positions.size()) * ratio);
        bins.append(py::make_tuple(ratio_skipper(positions, first), py::none()));
        reasons.push_back("it lies in the first skip_layers_ratio of the positions");
    }
}

/// The rules' bins, in order, and beside each one that keeps its layers in float the reason, in the user's words.
py::list quant_bins(const Deps &d, py::object self, py::object model, py::object default_args,
                    std::vector<std::string> &reasons) {
    py::object settings = self.attr(PYX_ID(config))[py::str("custom_compression")][py::str("quantization_args")];
    py::list bins;
    append_skipping_bins(d, self, model, settings, bins, reasons);
    bins.append(py::make_tuple(d.is_dilated, py::none()));
    reasons.push_back("a dilated convolution, which the rules keep in float");
    bins.append(py::make_tuple(d.is_not_mult8, py::none()));
    reasons.push_back("a convolution whose input or output channels are not a multiple of 8, which the rules keep "
                      "in float");
    if (!truthy(settings[py::str("quantize_conv11")])) {
        bins.append(py::make_tuple(d.is_conv11, py::none()));
        reasons.push_back("a 1x1 convolution, which the rules keep in float unless quantize_conv11 is true");
    }
    if (!truthy(settings[py::str("quantize_group")])) {
        bins.append(py::make_tuple(d.is_group, py::none()));
        reasons.push_back("a grouped convolution, which the rules keep in float unless quantize_group is true");
    }
    bins.append(py::make_tuple(d.is_convolution2d, dict_copy(default_args)));
    return bins;
}

py::list quant_get_bins(const Deps &d, py::object self, py::object model, py::object default_args) {
    std::vector<std::string> reasons;
    return quant_bins(d, self, model, default_args, reasons);
}

/// For each operation of `operations` that leaves its layer in float, by its position, why the rules keep it so,
/// for the executor's line: the reason of the first bin that takes the layer, or, where none does, that the
/// rules quantize 2-D convolutions only.
py::dict kept_reasons(const Deps &d, py::object self, py::object model, py::handle operations) {
    std::vector<std::string> reasons;
    py::list bins = quant_bins(d, self, model, py::dict(), reasons);
    py::dict kept;
    Py_ssize_t position = -1;
    for (py::handle operation : operations) {
        ++position;
        if (operation.is_none() || !operation.attr(PYX_ID(name)).is_none()) continue;
        py::object layer = operation.attr(PYX_ID(layer));
        std::string why;
        for (size_t i = 0; i < reasons.size() && i < bins.size(); ++i)
            if (truthy(py::tuple(bins[i])[0](layer))) {
                why = reasons[i];
                break;
            }
        if (why.empty()) {
            py::object native = pyx::getattr_or(layer, PYX_ID(native_layer), Py_None);
            why = "a " + type_name(native.is_none() ? py::object(layer) : native) +
                  ", which the rules do not quantize: they take 2-D convolutions only";
        }
        kept[py::int_(position)] = py::str("stays in float: " + why);
    }
    return kept;
}

/// The LSQ operator's defaults as a quantization setting.
py::dict lsq_setting(const Deps &d) {
    py::dict params = d.ConfigHelper.attr("default_params")("lsq");
    params["method"] = "lsq";
    return params;
}

py::object quantizer_for(const Deps &d, py::object self, py::object model, py::object layer_getter,
                         py::object policy) {
    py::object bins = pyx::call_method(self, PYX_ID(_get_quant_bins), model, lsq_setting(d));
    py::object forge = d.Forge(self.attr(PYX_ID(framework)));
    return d.Quantizer(forge, "bins"_a = bins, "layer_getter"_a = layer_getter, "finetune_policy"_a = policy);
}

double named_operations(py::handle operations);

/// The layers of `model` that no rule can take, named with why ("'m1' (a MaskedConv2d, ...)"), as the model's
/// framework tells them; empty when it cannot say. Never costs the run its warning.
std::string never_taken(const Deps &d, py::object model) {
    py::object tell = pyx::getattr_or(model, PYX_ID(layers_left_out), Py_None);
    if (tell.is_none()) return "";
    try {
        std::string names;
        for (py::handle line : tell()) names += (names.empty() ? "" : "; ") + text(line);
        return names;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        d.logger.attr("debug")("The layers left out could not be named: " + text(e.value()));
        return "";
    }
}

/// Why nothing is quantized, for `selected` layers the rules select: none at all, or each kept in float by a
/// rule (the executor then names each, below this line); `left_out` names the layers no rule can take.
std::string nothing_quantized_line(size_t selected, const std::string &left_out) {
    const std::string check = (left_out.empty() ? "" : "; the engine leaves out " + left_out) +
                              ": nothing is quantized. Check the 'quantization_args' of 'custom_compression' (the "
                              "layers they keep in full precision, the layer kinds they take)";
    if (selected == 0) return "The quantization rules select no layer of the model" + check;
    return std::string(selected == 1 ? "The quantization rules keep the one layer they select in float (named "
                                       "below with the rule that keeps it)"
                                     : "The quantization rules keep each of the " + std::to_string(selected) +
                                           " layers they select in float (each named below with the rule that "
                                           "keeps it)") +
           check;
}

py::object quant_quantize(const Deps &d, py::object self, py::object model, py::object layer_getter,
                          py::object trainer) {
    py::object policy = make_finetune_policy(self, trainer);
    py::object quantizer = quantizer_for(d, self, model, layer_getter, policy);
    // A rule set that keeps every layer in full precision still trains and
    // returns a model: without a word it passes for a quantized one.
    py::object operations = pyx::call_method(quantizer, PYX_ID(build_generator)).attr("generate")(model);
    if (named_operations(operations) == 0)
        d.logger.attr("warning")(nothing_quantized_line(static_cast<size_t>(py::len(operations)), never_taken(d, model)));
    self.attr(PYX_ID(_rules_selected)) = py::bool_(py::len(operations) > 0);
    quantizer.attr(PYX_ID(report_progress)) = true;
    py::object executor = pyx::call_method(quantizer, PYX_ID(build_executor));
    // Each layer the rules keep in float is named on the console with the rule that keeps it.
    executor.attr(PYX_ID(kept_because)) = kept_reasons(d, self, model, operations);
    return executor.attr("execute")(model, operations, quantizer.attr(PYX_ID(finetune_policy)));
}

/// A model none of whose rules changed a layer is the reference again: training it would spend the whole
/// budget for nothing. Says so and gives back the model untrained; `named_above` when the console named each
/// layer a rule was given, with why it stays as it was.
bool changed_nothing(const Deps &d, py::handle model, bool named_above = true) {
    if (holds_change(model)) return false;
    d.logger.attr("warning")(std::string(named_above ? "No rule changed its layer (each is named above with its "
                                                       "reason)"
                                                     : "No rule changed a layer") +
                             ", so nothing is trained: run() returns the reference model unchanged");
    return true;
}

py::object quant_run(const Deps &d, py::object self, py::object prepare_rval) {
    auto [trainer, layer_getter] = unpack_pair(prepare_rval);
    py::object clone = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
    py::object quantized = pyx::call_method(self, PYX_ID(_quantize), clone, layer_getter, trainer);
    // The rules name the layers they keep in float, one line each; where they select none, no line names one.
    const bool named = truthy(pyx::getattr_or(self, PYX_ID(_rules_selected), Py_True));
    if (changed_nothing(d, quantized, named)) return quantized;
    return train_keyed(d, self, quantized, trainer, "Training the quantized model", "the training of the quantized model");
}

/// The operations of a generated list that change their layer.
double named_operations(py::handle operations) {
    double count = 0;
    for (py::handle operation : operations)
        if (!operation.is_none() && !operation.attr(PYX_ID(name)).is_none()) ++count;
    return count;
}

/// The operations the rules give the working model's layers, as its run generates them.
py::object rule_operations(const Deps &d, py::object self, py::object layer_getter) {
    py::object model = self.attr(PYX_ID(model));
    py::object quantizer = quantizer_for(d, self, model, layer_getter, py::none());
    return pyx::call_method(quantizer, PYX_ID(build_generator)).attr("generate")(model);
}

// The debug line shows the training alone; the fine-tuning term is added after it. The epoch is timed on a clone
// quantized by the rules, without fine-tuning: every training the run makes trains LSQ layers, whose epochs take
// a good part longer than the float model's (about 1.3 times on a small net), and quantizing a clone costs far
// less than a batch. The fine-tunings between layers train models quantized in part, so they are priced at the
// most, never below what they take.
py::object quant_estimate_execution(const Deps &d, py::object self) {
    auto [trainer, layer_getter] = unpack_pair(pyx::call_method(self, PYX_ID(prepare_plan)));
    py::object timed = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
    py::object quantizer = quantizer_for(d, self, timed, layer_getter, py::none());
    py::object operations = pyx::call_method(quantizer, PYX_ID(build_generator)).attr("generate")(timed);
    const double changed = named_operations(operations);
    if (changed > 0)
        timed = pyx::call_method(quantizer, PYX_ID(build_executor)).attr("execute")(timed, operations, py::none());
    auto [time, epoch_time] = estimate_training(d, self, trainer, timed);
    time += finetuning_time(self, changed, epoch_time);
    return py::make_tuple(1, time);
}

py::object quant_step_epochs(const Deps &d, py::object self) {
    auto [trainer, layer_getter] = unpack_pair(pyx::call_method(self, PYX_ID(prepare_plan)));
    return layerwise_step_epochs(self, named_operations(rule_operations(d, self, layer_getter)));
}

/// Whether the rules quantize no layer: the run then trains nothing, and there is no search to estimate.
bool quant_changes_nothing(const Deps &d, py::object self) {
    auto [trainer, layer_getter] = unpack_pair(pyx::call_method(self, PYX_ID(prepare_plan)));
    return named_operations(rule_operations(d, self, layer_getter)) == 0;
}

py::object define_quant_arg_plan(py::module_ &m, const Deps &d) {
    py::object cls =
        pyx::ClassBuilder(m, "QuantArgPlan", pyx::bases(d.Plan))
            .doc("The \"quantization\" mode's plan: LSQ quantization, with the operator's defaults, of every 2-D "
                 "convolution its rules do not keep in full precision, then one full training.")
            .attr("default_args", quant_default_args())
            .attr("checkpoint_cls", d.SimpleCheckpoint)
            .attr("_trains_to_target", py::bool_(false))
            .def_property_readonly("name", [](py::object) { return py::str("custom"); },
                                   "\"custom\", the plan's configuration section.")
            .def("make_specific_config", [&d](py::object self, py::object config) {
                return quant_make_specific_config(d, self, config);
            }, "config"_a,
                 "{'custom_compression': {'quantization_args': <default_args updated with the user's>}}; "
                 "AssertionError without custom_compression, for quantization_args that is no dictionary or "
                 "holds a key default_args lacks.")
            .def_staticmethod("refuse_unfit_model", [&d](py::object model, py::object forward_pass,
                                                         py::object section) {
                require_graph(d, model, forward_pass);
                if (!section.is_none()) refuse_absent_positions(d, model, forward_pass, section);
            }, "model"_a, "forward_pass"_a, "section"_a = py::none(),
                 "Raises ZUserError, with the parser's reason, for a model that cannot be parsed into the graph the "
                 "rules choose their layers on, and, given the custom_compression `section`, for a skip_layers "
                 "position the graph does not have; `forward_pass` makes the example inputs of the parse.")
            .def("_prepare_plan", [&d](py::object self) { return quant_prepare_plan(d, self); },
                 "(full trainer, layer getter \"g_sp_ig\" on the train split's forward pass): the model's heads "
                 "and tails are never quantized.")
            .def("_run", [&d](py::object self, py::object prepare_rval) { return quant_run(d, self, prepare_rval); },
                 "prepare_rval"_a,
                 "A clone of the working model quantized by the rules and trained once (untrained when the rules "
                 "changed no layer); the working model stays unchanged.")
            .def("_quantize", [&d](py::object self, py::object model, py::object layer_getter,
                                   py::object trainer) { return quant_quantize(d, self, model, layer_getter, trainer); },
                 "model"_a, "layer_getter"_a, "trainer"_a,
                 "Quantizes `model` in place by the rule bins, with the fine-tuning policy when one is configured; "
                 "returns the quantizer's result.")
            .def("estimate_execution", [&d](py::object self) { return quant_estimate_execution(d, self); },
                 "(1, epochs x (epoch time + inference time / eval_freq)), plus one fine-tuning per quantized "
                 "layer when a policy is configured; nothing is quantized.")
            .def("step_epochs", [&d](py::object self) { return quant_step_epochs(d, self); },
                 "(fewest, most) epochs of the plan's step: its training (at the fewest where its own target or "
                 "early stopping ends it soonest) and, with a policy, a fine-tuning after each quantized layer; "
                 "None where the full trainer gives no number of epochs.")
            .def("changes_nothing", [&d](py::object self) { return quant_changes_nothing(d, self); },
                 "Whether the rules quantize no layer of the working model (none selected, or each kept in float): "
                 "its run then trains nothing. Nothing is quantized.")
            .def("_get_quant_bins", [&d](py::object self, py::object model, py::object default_args) {
                return quant_get_bins(d, self, model, default_args);
            }, "model"_a, "default_args"_a,
                 "The ordered (classifier, params) bins for `model`: skipped positions, the first ratio of "
                 "positions, dilated, not a multiple of 8, 1x1 and grouped convolutions keep full precision; "
                 "every other Convolution2D takes a copy of `default_args`.")
            .finalize();
    return register_plan(m, d, "quant", cls);
}

// ----------------------------------------------------------- layer predicates

bool not_multiple_of_8(py::handle channels) {
    py::object rest = pyx::detail::steal_or_throw(PyNumber_Remainder(channels.ptr(), py::int_(8).ptr()));
    return !equal(rest, py::int_(0));
}

bool conv11(const Deps &d, py::object l) {
    return is_instance(l, d.Convolution2D) && truthy(pyx::call_method(l, PYX_ID(is_fully_pointwise)));
}

bool grouped(const Deps &d, py::object l) {
    return is_instance(l, d.Convolution2D) && !equal(l.attr(PYX_ID(groups)), py::int_(1));
}

bool dilated(const Deps &d, py::object l) {
    if (!is_instance(l, d.Convolution2D)) return false;
    py::object dilation = d.int_to_tuple(l.attr(PYX_ID(dilation)), "n"_a = l.attr(PYX_ID(DIM)));
    for (py::handle entry : dilation)
        if (!equal(entry, py::int_(1))) return true;
    return false;
}

bool not_mult8(const Deps &d, py::object l) {
    if (!is_instance(l, d.Convolution2D)) return false;
    return not_multiple_of_8(l.attr(PYX_ID(in_channels))) || not_multiple_of_8(l.attr(PYX_ID(out_channels)));
}

void define_layer_predicates(py::module_ &m, Deps &d) {
    d.is_conv11 = pyx::def_function(m, "is_conv11", [&d](py::object l) { return conv11(d, l); }, "l"_a,
                                    "Whether `l` is a Convolution2D with kernel and stride 1 and padding 0.");
    d.is_group = pyx::def_function(m, "is_group", [&d](py::object l) { return grouped(d, l); }, "l"_a,
                                   "Whether `l` is a Convolution2D of more than one channel group.");
    d.is_dilated = pyx::def_function(m, "is_dilated", [&d](py::object l) { return dilated(d, l); }, "l"_a,
                                     "Whether `l` is a Convolution2D with a dilation other than 1.");
    d.is_not_mult8 = pyx::def_function(m, "is_not_mult8", [&d](py::object l) { return not_mult8(d, l); }, "l"_a,
                                       "Whether `l` is a Convolution2D whose input or output channels are not a "
                                       "multiple of 8.");
}

// ---------------------------------------------------------------- CustomPlan

py::object layers_of(py::handle config) { return custom_section(config)[py::str("layers")]; }

// An operator that removes channels changes the layers around the pruned one
// only through an open graph surgeon session; its class, as `forge` finds it, says so.
bool removes_channels(py::handle forge, py::handle op) {
    py::object cls = forge.attr(PYX_ID(OPERATORS)).attr("get")(op);
    return !cls.is_none() && truthy(pyx::getattr_or(cls, PYX_ID(REMOVES_CHANNELS), Py_False));
}

py::object custom_make_specific_config(const Deps &d, py::object config) {
    check_config_holds(config, "custom_compression");
    py::object layers = layers_of(config);
    check_dictionary(layers, "the 'layers' of custom_compression");
    py::list names(layers);
    for (py::handle name : names) {
        py::object entry = layers[name];
        pyx::check(PyDict_Check(entry.ptr()) && has_key(entry, "operator") && has_key(entry, "params"),
                   "custom_compression.layers[" + repr_text(name) + "] must be a dict with an 'operator' and its "
                   "'params', not " + repr_text(entry));
    }
    for (py::handle name : names) {
        py::object entry = layers[name];
        if (PyDict_Check(entry.ptr()) && has_key(entry, "operator") && has_key(entry, "params"))
            d.refuse_scaling_without_factors(name, entry);
    }
    return py::dict();
}

/// The position `flat_idx` names in a flat view of `size` layers.
Py_ssize_t flat_position(py::handle flat_idx, py::handle name, Py_ssize_t size) {
    const std::string what = "the flat_idx of layer " + repr_text(name);
    if (PyBool_Check(flat_idx.ptr()) || !PyIndex_Check(flat_idx.ptr()))
        pyx::raise(PyExc_TypeError, what + " must be an integer, not " + type_name(flat_idx));
    py::object index = pyx::detail::steal_or_throw(PyNumber_Index(flat_idx.ptr()));
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clipped: far out is out all the same
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A negative position would name a layer from the end: never one the reader meant.
    if (i < 0 || i >= size)
        pyx::raise(PyExc_IndexError, what + " is " + text(index) + ", outside the model's flat view of " +
                                         std::to_string(size) + " layers");
    return i;
}

// A layer found to be called more than once only once the run had example inputs
// (after the configuration was checked) is refused here, before any training.
void map_zorvat_layers(const Deps &d, py::object self) {
    py::list view(pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(flat_view)));
    py::object layers = layers_of(self.attr(PYX_ID(config)));
    for (py::handle name : py::list(layers)) {
        py::object entry = layers[name];
        const Py_ssize_t i = flat_position(entry[py::str("flat_idx")], name, static_cast<Py_ssize_t>(view.size()));
        d.refuse_shared_layer(name, view[static_cast<size_t>(i)]);
        entry[py::str("zorvat_layer")] = view[static_cast<size_t>(i)];
    }
}

py::object custom_prepare_plan(const Deps &d, py::object self) {
    py::object trainer = make_full_trainer(d, self);
    pyx::call_method(self, PYX_ID(map_zorvat_layers));
    return trainer;
}

// A per-layer file cannot hold example inputs; pruning without a session would
// change the pruned layer alone and break the model, so the plan's own inputs
// open one.
py::object session_inputs(py::handle self, py::handle section, bool prunes) {
    py::object model_args = section.attr("get")(py::str("model_args"));
    if (model_args.is_none() && prunes) model_args = self.attr(PYX_ID(model_args));
    return model_args;
}

void custom_apply_operators(const Deps &d, py::object self, py::object trainer) {
    py::object forge = d.Forge(self.attr(PYX_ID(framework)));
    py::object executor = d.ForgeExecutor(forge);
    executor.attr(PYX_ID(report_progress)) = true;
    py::object policy = make_finetune_policy(self, trainer);
    py::object section = custom_section(self.attr(PYX_ID(config)));
    py::object layers = section[py::str("layers")];
    py::list operations;
    bool prunes = false;
    for (py::handle name : py::list(layers)) {
        py::object entry = layers[name];
        py::object op = entry[py::str("operator")];
        operations.append(forge.attr("make_operator")(op, entry[py::str("zorvat_layer")], entry[py::str("params")]));
        prunes = prunes || removes_channels(forge, op);
    }
    py::object model = self.attr(PYX_ID(model));
    py::object model_args = session_inputs(self, section, prunes);
    py::object context = model_args.is_none()
                             ? d.nullcontext()
                             : pyx::call_method(model, PYX_ID(graph_surgeon_session), model_args);
    with_block(context, "the graph surgeon session", py::none(), [&](py::object) {
        return pyx::call_method(executor, PYX_ID(execute), model, operations, policy);
    });
}

/// {"custom_compression": the layers section as the user wrote it}: what each operator does decides every
/// training after it, and the plan's defaults do not hold it. The working model's layer an entry was given is the
/// model's, which the key holds by its weights, and is left out.
py::object custom_keyed_sections(py::object self) {
    py::object layers = layers_of(self.attr(PYX_ID(config)));
    py::dict written;
    for (py::handle name : py::list(layers)) {
        py::object entry = layers[name];
        if (!PyDict_Check(entry.ptr())) {
            written[name] = entry;
            continue;
        }
        py::dict kept = dict_copy(entry);
        if (kept.contains("zorvat_layer")) kept.attr("pop")("zorvat_layer");
        written[name] = kept;
    }
    return py::dict("custom_compression"_a = py::dict("layers"_a = written));
}

py::object custom_run(const Deps &d, py::object self, py::object trainer) {
    pyx::call_method(self, PYX_ID(_apply_operators), trainer);
    if (changed_nothing(d, self.attr(PYX_ID(model)))) return pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
    py::object configured = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(clone));
    // A fine-tuning between the operators that failed fails the model they made.
    carry_training_failure(run_context::of_plan(self), self.attr(PYX_ID(model)), configured);
    return train_keyed(d, self, configured, trainer, "Training the model with the configured changes",
                       "the training of the model with the configured changes");
}

// One fine-tuning is charged for every configured layer, whatever the policy decides.
py::object custom_estimate_execution(const Deps &d, py::object self) {
    py::object trainer = pyx::call_method(self, PYX_ID(prepare_plan));
    auto [time, epoch_time] = estimate_training(d, self, trainer);
    const auto entries = static_cast<double>(py::len(layers_of(self.attr(PYX_ID(config)))));
    time += finetuning_time(self, entries, epoch_time);
    return py::make_tuple(1, time);
}

py::object define_custom_plan(py::module_ &m, const Deps &d) {
    py::object cls =
        pyx::ClassBuilder(m, "CustomPlan", pyx::bases(d.Plan))
            .doc("The \"custom\" mode's plan: one named operator per configured layer, applied to the working "
                 "model in the configuration's order, then one full training of a clone of it.")
            .attr("checkpoint_cls", d.SimpleCheckpoint)
            .attr("_trains_to_target", py::bool_(false))
            .def_property_readonly("name", [](py::object) { return py::str("custom"); },
                                   "\"custom\", the plan's configuration section.")
            .def("make_specific_config",
                 [&d](py::object, py::object config) { return custom_make_specific_config(d, config); }, "config"_a,
                 "An empty dictionary, once custom_compression holds a dictionary of 'layers' whose entries each "
                 "name an 'operator' and its 'params' (AssertionError otherwise; KeyError without 'layers'), and "
                 "no 'abscale' entry lacks its 'alpha' (ZUserValueError).")
            .def("_prepare_plan", [&d](py::object self) { return custom_prepare_plan(d, self); },
                 "The full trainer, once every layer entry holds the working model's layer at its flat_idx.")
            .def("map_zorvat_layers", [&d](py::object self) { map_zorvat_layers(d, self); },
                 "Sets each layer entry's 'zorvat_layer' to the working model's flat-view layer at its 'flat_idx' "
                 "(IndexError outside the view; ZUserError for a layer used in more than one place).")
            .def("_apply_operators", [&d](py::object self, py::object trainer) {
                custom_apply_operators(d, self, trainer);
            }, "trainer"_a,
                 "Applies the entries' operations to the working model in configuration order, fine-tuning with "
                 "the configured policy, inside one graph surgeon session when 'model_args' are given or an entry "
                 "prunes channels.")
            .def("_run", [&d](py::object self, py::object prepare_rval) { return custom_run(d, self, prepare_rval); },
                 "prepare_rval"_a,
                 "Applies the operations, then returns the full trainer's training of a clone of the working model; "
                 "an untrained clone when no operation changed its layer.")
            .def("estimate_execution", [&d](py::object self) { return custom_estimate_execution(d, self); },
                 "(1, epochs x (epoch time + inference time / eval_freq)), plus one fine-tuning per configured "
                 "layer when a policy is configured.")
            .def("step_epochs", [](py::object self) {
                return layerwise_step_epochs(self, static_cast<double>(py::len(layers_of(self.attr(PYX_ID(config))))));
            }, "(fewest, most) epochs of the plan's step: its training (at the fewest where its own target or early "
               "stopping ends it soonest) and, with a policy, a fine-tuning after each configured layer; None where "
               "the full trainer gives no number of epochs.")
            .def("_keyed_sections", &custom_keyed_sections,
                 "{'custom_compression': {'layers': ...}}: each layer entry as configured, without the working "
                 "model's layer, for the key of every training the plan makes.")
            .def("changes_nothing", [](py::object self) {
                return py::len(layers_of(self.attr(PYX_ID(config)))) == 0;
            }, "Whether the configuration gives no layer an operator: the run then trains nothing.")
            .finalize();
    return register_plan(m, d, "custom", cls);
}

} // namespace

PYBIND11_MODULE(layerwise_plan, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.QuantArgPlan = define_quant_arg_plan(m, deps);
    define_layer_predicates(m, deps);
    deps.CustomPlan = define_custom_plan(m, deps);
}
