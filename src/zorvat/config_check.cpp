// The check of a run configuration before anything of the run happens. Every key
// a user writes is looked up where the engine declares it: the training trees of
// the trainer, the defaults of the plans, of the per-layer operators and of the
// layer-wise quantization, the signatures of the fine-tuning policies and of the
// model's exports. Every value is held against what its reader can use. A
// configuration that a reader would silently ignore or misread is refused with a
// ZUserError that names the key's path; nothing is trained or written before.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/closest_name.hpp"
#include "zorvat/support/config_values.hpp"
#include "zorvat/support/layer_pattern.hpp"
#include "zorvat/support/metric_direction.hpp"
#include "zorvat/support/module.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load.
struct Deps {
    py::object console_level;  // the maker's reading of a logging level
    py::object logger, ZUserError, ZUserValueError, NotSupportedError;
    py::object signature, var_positional, var_keyword, empty, isabstract;
    py::object Device, Trainer, HelperNestedParameter;
    py::object policies, FineTuner, LayerSizeFineTuner, StandardFineTuner;
    py::object NativeOptimizerFactory, NativeSchedulerFactory;
    py::object ExternalTrainingLoop, RankEstimator, Plan, ConfigHelper, QuantArgPlan;
};

// Load order: the console log (the module's logger) and the error classes, the
// maker's profiler, then the engine pieces whose declarations the check reads:
// the trainer's parameter trees, the fine-tuning policies, the framework
// interfaces, the external loop, the rank estimators and the plans.
Deps load_deps(py::module_ &m) {
    Deps d;
    d.logger = take_logger(m);
    d.ZUserError = error_class("ZUserError");
    d.ZUserValueError = error_class("ZUserValueError");
    d.NotSupportedError = error_class("NotSupportedError");
    py::module_ inspect = py::module_::import("inspect");
    d.signature = inspect.attr("signature");
    d.var_positional = inspect.attr("Parameter").attr("VAR_POSITIONAL");
    d.var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
    d.empty = inspect.attr("Parameter").attr("empty");
    d.isabstract = inspect.attr("isabstract");
    d.Device = py::module_::import("halvorin.profiler").attr("Device");
    d.console_level = py::module_::import("halvorin.logging").attr("console_level");
    py::module_ helper = py::module_::import("zorvat.core.loop.helper");
    d.Trainer = helper.attr("Trainer");
    d.HelperNestedParameter = helper.attr("HelperNestedParameter");
    py::module_ policies = py::module_::import("zorvat.core.forge.finetune_policy");
    d.policies = policies;
    d.FineTuner = policies.attr("FineTuner");
    d.LayerSizeFineTuner = policies.attr("LayerSizeFineTuner");
    d.StandardFineTuner = policies.attr("StandardFineTuner");
    py::module_ network = py::module_::import("zorvat.framework.network");
    d.NativeOptimizerFactory = network.attr("NativeOptimizerFactory");
    d.NativeSchedulerFactory = network.attr("NativeSchedulerFactory");
    d.ExternalTrainingLoop = py::module_::import("zorvat.training.external").attr("ExternalTrainingLoop");
    d.RankEstimator = py::module_::import("zorvat.core.transmutation.fission").attr("RankEstimator");
    py::module_ plans = py::module_::import("zorvat.plans");
    d.Plan = plans.attr("Plan");
    d.ConfigHelper = plans.attr("ConfigHelper");
    d.QuantArgPlan = plans.attr("QuantArgPlan");
    py::module_::import("zorvat.plans.outside_model_plan");  // its plan reads a section of its own
    return d;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// A profiling batch is filled with random inputs in one allocation; far beyond
// a few thousand samples it measures the allocator (or fails in it), not the model.
constexpr long long kMaxProfilerBatch = 4096;

// Top-level keys that have no default and are read when given. The keys with a
// default come from the conductor; the plan sections from the plans' names.
const char *const kTopLevelKeys[] = {"delta", "target", "custom_compression", "profiler_batch_size", "use_horovod",
                                     "full_trainer", "finetune_policy", "console_level"};

// The forms a rank estimator is given in, besides an estimator object.
const char *const kEstimatorNames[] = {"evbmf", "max_evbmf"};

// ----------------------------------------------------------------- messages

/// A value as a message shows it: its repr, cut short; an object whose repr
/// fails by its class name.
std::string shown(py::handle value) {
    try {
        std::string r = repr_text(value);
        return r.size() > 60 ? r.substr(0, 57) + "..." : r;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "<" + type_name(value) + " object>";
    }
}

std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &name : names) out += (out.empty() ? "'" : ", '") + name + "'";
    return out;
}

[[noreturn]] void refuse(const Deps &d, const std::string &path, const std::string &problem) {
    pyx::raise(d.ZUserError, path + ": " + problem);
}

/// "<value> is not allowed; <allowed>", the common form of a refused value.
[[noreturn]] void refuse_value(const Deps &d, const std::string &path, py::handle value, const std::string &allowed) {
    refuse(d, path, shown(value) + " (" + type_name(value) + ") is not allowed; " + allowed);
}

/// The path of `key` inside `path`: dotted for plain names, bracketed for the
/// names of layers, which hold dots themselves.
std::string child(const std::string &path, const std::string &key, bool bracketed = false) {
    if (path.empty()) return key;
    return bracketed ? path + "['" + key + "']" : path + "." + key;
}

/// " did you mean 'x'?" for the known name closest to `key`, or the known names.
std::string suggestion(const std::string &key, const std::vector<std::string> &known) {
    if (std::optional<std::string> meant = closest_name(key, known)) return "did you mean '" + *meant + "'?";
    if (known.empty()) return "this section takes no keys";
    return "the known keys are " + quoted_list(known);
}

// ------------------------------------------------------------------- values

/// The section at `path` as a dictionary; anything else is refused.
py::dict section(const Deps &d, py::handle value, const std::string &path) {
    if (!PyDict_Check(value.ptr()))
        refuse_value(d, path, value, "give a section (a mapping of keys to values)");
    return py::reinterpret_borrow<py::dict>(value);
}

/// `value` as a finite double; refused when it is no number, too large, NaN or infinite.
double finite_number(const Deps &d, py::handle value, const std::string &path, const std::string &allowed) {
    const bool number = !PyBool_Check(value.ptr()) && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
                        (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyNumber_Check(value.ptr()));
    if (!number) refuse_value(d, path, value, allowed);
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        refuse_value(d, path, value, allowed);
    }
    if (!std::isfinite(v)) refuse_value(d, path, value, allowed);
    return v;
}

std::string bound_text(double v) {
    py::object number = std::floor(v) == v && std::fabs(v) < 1e15 ? py::object(py::int_(static_cast<long long>(v)))
                                                                   : py::object(py::float_(v));
    return text(number);
}

/// "a finite number in [lo, hi)" and its like, as the message of a range.
std::string range_text(const char *what, double lo, double hi, bool lo_open, bool hi_open) {
    std::string out = std::string("give ") + what;
    if (lo == -kInf && hi == kInf) return out;
    if (hi == kInf) return out + (lo_open ? " above " : " of at least ") + bound_text(lo);
    if (lo == -kInf) return out + (hi_open ? " below " : " of at most ") + bound_text(hi);
    return out + " in " + (lo_open ? "(" : "[") + bound_text(lo) + ", " + bound_text(hi) + (hi_open ? ")" : "]");
}

void check_real(const Deps &d, py::handle value, const std::string &path, double lo, double hi, bool lo_open,
                bool hi_open) {
    const std::string allowed = range_text("a finite number", lo, hi, lo_open, hi_open);
    double v = finite_number(d, value, path, allowed);
    if (v < lo || v > hi || (lo_open && v == lo) || (hi_open && v == hi)) refuse_value(d, path, value, allowed);
}

void check_whole(const Deps &d, py::handle value, const std::string &path, double lo, double hi) {
    const std::string allowed = range_text("a whole number", lo, hi, false, false);
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()) || PyFloat_Check(value.ptr()))
        refuse_value(d, path, value, allowed);
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        refuse_value(d, path, value, allowed);
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || static_cast<double>(v) < lo || static_cast<double>(v) > hi)
        refuse_value(d, path, value, allowed);
}

/// Whether `value`, a text, is one of `options` exactly.
bool is_option(py::handle value, const std::vector<std::string> &options) {
    const std::string given = text(value);
    return std::find(options.begin(), options.end(), given) != options.end();
}

/// "did you mean 'x'? (one of ...)" for the option closest to `value`, a text
/// that is none of them; empty when none is close.
std::string closest_option(py::handle value, const std::vector<std::string> &options) {
    std::optional<std::string> meant = closest_name(text(value), options);
    return meant ? "did you mean '" + *meant + "'? (one of " + quoted_list(options) + ")" : "";
}

void check_choice(const Deps &d, py::handle value, const std::string &path, const std::vector<std::string> &options) {
    if (PyUnicode_Check(value.ptr())) {
        if (is_option(value, options)) return;
        const std::string closest = closest_option(value, options);
        if (!closest.empty()) refuse(d, path, shown(value) + " is not allowed; " + closest);
    }
    refuse_value(d, path, value, "use one of " + quoted_list(options));
}

void check_truth(const Deps &d, py::handle value, const std::string &path) {
    if (!PyBool_Check(value.ptr())) refuse_value(d, path, value, "give true or false");
}

void check_text(const Deps &d, py::handle value, const std::string &path) {
    if (!PyUnicode_Check(value.ptr())) refuse_value(d, path, value, "give a text");
}

/// A device: "cpu" or "gpu" in any letter case, or a member of the profiler's Device.
/// Refused as the run's own lookup refuses it (a ValueError), naming the key.
void check_device(const Deps &d, py::handle value, const std::string &path) {
    if (is_instance(value, d.Device)) return;
    std::vector<std::string> names;
    for (py::handle member : d.Device) names.push_back(text(member.attr("value")));
    if (PyUnicode_Check(value.ptr())) {
        const std::string given = text(value.attr("lower")());
        for (const auto &name : names)
            if (given == name) return;
    }
    pyx::raise(d.ZUserValueError, std::string(kUnknownDevice) + " (any letter case, or a Device member); " + path +
                                      " is " + shown(value) + " (" + type_name(value) + ")");
}

/// The optimisation mode, compared exactly: refused as the run's own check
/// refuses it (a ValueError), with the mode meant when the letter case is off.
void check_mode(const Deps &d, py::handle value) {
    const std::vector<std::string> modes = optimization_mode_names();
    std::string hint;
    if (PyUnicode_Check(value.ptr())) {
        if (is_option(value, modes)) return;
        hint = closest_option(value, modes);
    }
    if (hint.empty()) hint = "use one of " + quoted_list(modes);
    pyx::raise(d.ZUserValueError, kUnknownMode + text(value) + "; " + hint);
}

/// A rank estimator: a name, a fixed rank of at least 1, a size ratio in (0, 1]
/// or an estimator object.
void check_estimator(const Deps &d, py::handle value, const std::string &path) {
    if (is_instance(value, d.RankEstimator)) return;
    std::vector<std::string> names(std::begin(kEstimatorNames), std::end(kEstimatorNames));
    const std::string allowed = "give " + quoted_list(names) + ", a whole rank of at least 1 or a size ratio in (0, 1]";
    if (PyUnicode_Check(value.ptr())) {
        check_choice(d, value, path, names);
        return;
    }
    if (PyBool_Check(value.ptr())) refuse_value(d, path, value, allowed);
    if (PyLong_Check(value.ptr()) || (PyIndex_Check(value.ptr()) && !PyFloat_Check(value.ptr()))) {
        check_whole(d, value, path, 1, kInf);
        return;
    }
    double v = finite_number(d, value, path, allowed);
    if (!(v > 0.0 && v <= 1.0)) refuse_value(d, path, value, allowed);
}

/// A per-layer rank: one whole rank of at least 1, or a pair of them.
void check_rank(const Deps &d, py::handle value, const std::string &path) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
        if (py::len(pair) != 2) refuse_value(d, path, value, "give one whole rank of at least 1 or a pair of them");
        for (size_t i = 0; i < 2; ++i) check_whole(d, pair[i], path + "[" + std::to_string(i) + "]", 1, kInf);
        return;
    }
    check_whole(d, value, path, 1, kInf);
}

/// Layer positions: a list of whole numbers of at least 0, or none.
void check_positions(const Deps &d, py::handle value, const std::string &path) {
    if (value.is_none()) return;
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        refuse_value(d, path, value, "give a list of layer positions (whole numbers of at least 0)");
    Py_ssize_t i = 0;
    for (py::handle position : value) check_whole(d, position, path + "[" + std::to_string(i++) + "]", 0, kInf);
}

/// A layer-getter pattern: tokens the getter factory knows, joined by "_". The
/// factory passes over a word it does not know, and the search would then run
/// on other layers than the user meant.
void check_pattern(const Deps &d, py::handle value, const std::string &path) {
    const std::string allowed = "give tokens of " + quoted_list(layer_pattern_tokens()) +
                                " joined by '_', such as 'g_il' (help(zorvat.core.layer_select.LayersGetter.factory) "
                                "says what each does)";
    if (!PyUnicode_Check(value.ptr())) refuse_value(d, path, value, allowed);
    const std::string unknown = unknown_pattern_token(text(value));
    if (!unknown.empty())
        refuse(d, path, shown(value) + " is not allowed: '" + unknown + "' is no token of a layer getter pattern; " +
                            allowed);
    // The factorisation search hands every layer it selects to Tucker, CP or SVD, none of which takes a grouped
    // convolution: with "ig" it would stop at its first step on any model that has one.
    const std::vector<std::string> tokens = pattern_tokens(text(value));
    if (path == "bsd.layer_getter_pattern" && std::find(tokens.begin(), tokens.end(), "ig") != tokens.end())
        refuse(d, path, shown(value) + " is not allowed: 'ig' selects grouped convolutions, which no factorisation "
                            "takes (Tucker and CP need groups=1); leave 'ig' out (\"latency\" prunes them, with 'ig' "
                            "in bspu.layer_getter_pattern)");
}

enum class Kind { real, whole, truth, text, estimator, rank, device, positions, pattern };

/// What a value under a key name may be, wherever the key appears.
struct Rule {
    const char *key;
    Kind kind;
    double lo = -kInf, hi = kInf;
    bool lo_open = false, hi_open = false;
};

const Rule kRules[] = {
    {"delta", Kind::real, 0, kInf},
    {"delta_tol", Kind::real, 0, kInf},
    {"target", Kind::real},
    {"eval_target", Kind::real},
    {"lr", Kind::real, 0, kInf, true},
    {"decay_rate", Kind::real, 0, 1},
    {"vanish_lr", Kind::real, -1, kInf},
    {"epochs", Kind::whole, 1},
    {"eval_freq", Kind::whole, 1},
    {"eval_skip", Kind::whole, 0},
    {"early_stopping_patience", Kind::whole, 0},
    {"frequency", Kind::whole, 1},
    {"period", Kind::whole, 1},
    {"profiler_batch_size", Kind::whole, 1, static_cast<double>(kMaxProfilerBatch)},
    {"level", Kind::whole, 1, 2},
    {"steps", Kind::whole, 1},
    {"multiple", Kind::whole, 1},
    {"rank_multiple", Kind::whole, 1},
    {"temperature_resolution", Kind::whole, 1},
    {"wbits", Kind::whole, 1, 32},
    {"abits", Kind::whole, 1, 32},
    {"ratio", Kind::real, 0, 1, false, true},
    {"protected_layers_ratio", Kind::real, 0, 1},
    {"tucker_cp_ratio", Kind::real, 0, 1},
    {"high_ratio", Kind::real, 0, 1},
    {"low_ratio", Kind::real, 0, 1},
    {"max_ratio", Kind::real, 0, 1},
    {"min_ratio", Kind::real, 0, 1},
    {"skip_layers_ratio", Kind::real, 0, 1},
    {"compression_rate_threshold", Kind::real, 0, 1},
    {"min_temperature", Kind::real, 0, 1},
    {"max_temperature", Kind::real, 0, 1},
    {"bn_fusion", Kind::truth},
    {"deepsearch", Kind::truth},
    {"include_linear_layer", Kind::truth},
    {"use_horovod", Kind::truth},
    {"quantize_conv11", Kind::truth},
    {"quantize_group", Kind::truth},
    {"eval_on_loss", Kind::truth},
    {"eval_based", Kind::truth},
    {"loop_test", Kind::truth},
    {"model_name", Kind::text},
    {"eval_split", Kind::text},
    {"main_split", Kind::text},
    {"eval_key", Kind::text},
    {"tucker_rank_estimator", Kind::estimator},
    {"cp_rank_estimator", Kind::estimator},
    {"rank", Kind::rank},
    {"device", Kind::device},
    {"skip_layers", Kind::positions},
    {"layer_getter_pattern", Kind::pattern},
    {"threshold", Kind::real, 0, kInf},
    {"batch_size", Kind::whole, 1, static_cast<double>(kMaxProfilerBatch)},
    {"before_n_epoch", Kind::whole, 1},
    {"after_n_epoch", Kind::whole, 1},
    {"before_n_iteration", Kind::whole, 1},
    {"after_n_iteration", Kind::whole, 1},
};

/// The choices of text values that the training loop acts on.
struct Choice {
    const char *key;
    std::vector<std::string> options;
};

const Choice kChoices[] = {
    {"timer", {"iteration", "epoch", "both"}},
    {"best_value", {kMetricDirectionWords.begin(), kMetricDirectionWords.end()}},
    {"interval", {"epoch", "iteration", "eval"}},
    {"scaling", {"same", "uniform", "linear", "exp", "sigmoid"}},
};

/// Checks `value` under `key` by the rule of that key name, if it has one.
void check_leaf(const Deps &d, const std::string &key, py::handle value, const std::string &path) {
    for (const Rule &rule : kRules) {
        if (key != rule.key) continue;
        switch (rule.kind) {
        case Kind::real: check_real(d, value, path, rule.lo, rule.hi, rule.lo_open, rule.hi_open); return;
        case Kind::whole: check_whole(d, value, path, rule.lo, rule.hi); return;
        case Kind::truth: check_truth(d, value, path); return;
        case Kind::text: check_text(d, value, path); return;
        case Kind::estimator: check_estimator(d, value, path); return;
        case Kind::rank: check_rank(d, value, path); return;
        case Kind::device: check_device(d, value, path); return;
        case Kind::positions: check_positions(d, value, path); return;
        case Kind::pattern: check_pattern(d, value, path); return;
        }
    }
    for (const Choice &choice : kChoices)
        if (key == choice.key) return check_choice(d, value, path, choice.options);
}

// --------------------------------------------------------------------- keys

std::vector<std::string> key_names(py::handle keys) {
    std::vector<std::string> names;
    for (py::handle key : keys)
        if (PyUnicode_Check(key.ptr())) names.push_back(text(key));
    return names;
}

bool known(const std::vector<std::string> &names, const std::string &key) {
    for (const auto &name : names)
        if (name == key) return true;
    return false;
}

/// The key `key` at `path` as text; a key that is no text names nothing the engine reads.
std::string key_text(const Deps &d, py::handle key, const std::string &path) {
    if (!PyUnicode_Check(key.ptr()))
        refuse(d, path, "the key " + shown(key) + " (" + type_name(key) + ") is not a name; keys are texts");
    return text(key);
}

/// Refuses the first key of `values` that is not among `names`.
void check_keys(const Deps &d, py::dict values, const std::vector<std::string> &names, const std::string &path,
                bool bracketed = false) {
    for (auto item : values) {
        const std::string key = key_text(d, item.first, path);
        if (!known(names, key)) refuse(d, child(path, key, bracketed), "unknown key; " + suggestion(key, names));
    }
}

/// The keyword parameters a callable names after its first `skip` ones, and
/// whether it also takes any other keyword (**kwargs).
struct Keywords {
    std::vector<std::string> names;
    std::vector<std::string> required;  // the named ones without a default
    bool open = false;
};

/// The keywords of `callable`; open with no names when it has no signature to read.
Keywords keywords_of(const Deps &d, py::handle callable, size_t skip) {
    Keywords out;
    py::object parameters;
    try {
        parameters = d.signature(callable).attr("parameters");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        out.open = true;
        return out;
    }
    size_t position = 0;
    for (py::handle parameter : parameters.attr("values")()) {
        py::object kind = parameter.attr("kind");
        if (equal(kind, d.var_keyword)) out.open = true;
        if (position++ < skip || equal(kind, d.var_positional) || equal(kind, d.var_keyword)) continue;
        out.names.push_back(text(parameter.attr("name")));
        if (py::object(parameter.attr("default")).is(d.empty)) out.required.push_back(out.names.back());
    }
    return out;
}

// ------------------------------------------------------------------ the check

/// One check of one configuration: the user's `config`, read as merged over `defaults`.
struct Check {
    const Deps &d;
    py::dict config;
    py::dict defaults;
    py::object framework;
    py::object network = py::none();
    bool network_tried = false;

    /// The value `key` has once merged: the user's, else the default, else None.
    py::object value(const char *key) const {
        if (config.contains(key)) return config[key];
        if (defaults.contains(key)) return defaults[key];
        return py::none();
    }

    /// The framework's network, made for the check (the run makes its own when
    /// the framework is initialised); None when the framework cannot make one now.
    py::object framework_network() {
        if (network_tried) return network;
        network_tried = true;
        try {
            network = framework.attr("create_network")(config);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            network = py::none();
        }
        return network;
    }
};

/// An optimizer or scheduler: a factory object, or a dictionary that names a
/// class of the framework and gives its keyword arguments.
void check_factory(Check &c, py::handle value, const std::string &path, py::handle factory_cls, const char *maker,
                   const char *what) {
    if (is_instance(value, factory_cls)) return;
    if (!PyDict_Check(value.ptr()))
        refuse_value(c.d, path, value, std::string("give a ") + what + " section ({'name': ..., 'lr': ...})");
    py::dict settings = py::reinterpret_borrow<py::dict>(value);
    for (auto item : settings) {
        const std::string key = key_text(c.d, item.first, path);
        check_leaf(c.d, key, item.second, child(path, key));
    }
    py::object network = c.framework_network();
    if (network.is_none() || !py::hasattr(network, maker)) return;
    try {
        network.attr(maker)(settings);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        // A factory that knows which setting it refuses says so by the error's `key`.
        py::object key = pyx::getattr_or(e.value(), PYX_ID(key), Py_None);
        if (!PyUnicode_Check(key.ptr())) key = settings.contains("name") ? py::str("name") : py::str("type");
        refuse(c.d, child(path, text(key)), text(e.value()));
    }
}

/// A scheduler steps on its `interval` unless the trainer's own `eval_based` or
/// `triggers` say when: without either the loop could not tell when to step it.
void check_scheduler_interval(const Deps &d, py::dict scheduler, const std::string &path) {
    if (scheduler.contains("eval_based") || scheduler.contains("triggers")) return;
    const std::string where = child(path, "interval");
    py::object interval = scheduler.contains("interval") ? py::object(scheduler["interval"]) : py::object(py::none());
    if (interval.is_none())
        refuse(d, where, "missing; a scheduler steps per 'epoch', 'iteration' or 'eval': give one, as in "
                         "{'name': 'StepLR', 'step_size': 30, 'interval': 'epoch'}");
    for (const char *allowed : {"epoch", "iteration", "eval"})
        if (equal(interval, py::str(allowed))) return;
    refuse_value(d, where, interval, "give 'epoch', 'iteration' or 'eval'");
}

/// A section of the trainer's declared tree `node`, and the keys the conductor
/// adds to it (`extra`).
void check_trainer_section(Check &c, py::handle node, py::dict values, const std::string &path,
                           const std::vector<std::string> &extra) {
    py::dict mapping = py::reinterpret_borrow<py::dict>(node.attr("_mapping"));
    std::vector<std::string> names = key_names(mapping);
    names.insert(names.end(), extra.begin(), extra.end());
    check_keys(c.d, values, names, path);
    for (auto item : values) {
        const std::string key = text(item.first);
        const std::string where = child(path, key);
        py::handle value = item.second;
        if (value.is_none()) continue;  // an undefined training setting is named when the loops are made
        if (key == "optimizer") {
            check_factory(c, value, where, c.d.NativeOptimizerFactory, "native_optimizer_factory_from_dict",
                          "optimizer");
        } else if (key == "factory") {
            check_factory(c, value, where, c.d.NativeSchedulerFactory, "native_scheduler_factory_from_dict",
                          "scheduler");
        } else if (key == "eval_func") {
            if (!PyCallable_Check(value.ptr())) refuse_value(c.d, where, value, "give a function");
        } else if (key == "ema" && PyBool_Check(value.ptr())) {
            continue;  // true is the defaults, false none
        } else if (key == "triggers" && PyDict_Check(value.ptr())) {
            for (auto trigger : py::reinterpret_borrow<py::dict>(value)) {
                const std::string name = key_text(c.d, trigger.first, where);
                check_leaf(c.d, name, trigger.second, child(where, name));
            }
        } else if (!mapping.contains(key) || !is_instance(mapping[py::str(key)], c.d.HelperNestedParameter)) {
            check_leaf(c.d, key, value, where);
        } else if (key == "loss_function") {
            py::dict loss = section(c.d, value, where);
            check_keys(c.d, loss, key_names(py::dict(mapping[py::str(key)].attr("_mapping"))), where);
            // the keyword arguments are the user's loss's own
        } else {
            const std::vector<std::string> more = key == "scheduler" ? std::vector<std::string>{"interval"}
                                                                      : std::vector<std::string>{};
            py::dict values_given = section(c.d, value, where);
            check_trainer_section(c, mapping[py::str(key)], values_given, where, more);
            if (key == "scheduler") check_scheduler_interval(c.d, values_given, where);
        }
    }
}

/// The trainer's declared tree, read from an instance that was never built: the
/// tree does not depend on the trainer's state.
py::object trainer_tree(const Deps &d) {
    py::object bare = d.Trainer.attr("__new__")(d.Trainer);
    return bare.attr("params_parser");
}

/// The fine-tuning between search steps trains at half the full training's
/// rate unless it has an optimizer of its own, so a full-training optimizer
/// without "lr" leaves it none.
void check_finetuning_rate(Check &c, py::dict trainer, const std::string &path) {
    if (!trainer.contains("optimizer") || !PyDict_Check(py::object(trainer["optimizer"]).ptr())) return;
    if (py::dict(trainer["optimizer"]).contains("lr")) return;
    py::object policy = c.value("finetune_policy");
    if (PyDict_Check(policy.ptr()) && py::dict(policy).contains("loop_params")) {
        py::object loop = py::dict(policy)["loop_params"];
        if (PyDict_Check(loop.ptr()) && py::dict(loop).contains("optimizer")) return;
    }
    refuse(c.d, child(child(path, "optimizer"), "lr"),
           "missing; the fine-tuning between search steps trains at half this rate: give it, as in "
           "{'name': 'Adam', 'lr': 0.001}, or give finetune_policy.loop_params.optimizer of its own");
}

void check_full_trainer(Check &c, py::handle value, const std::string &path) {
    py::dict trainer = section(c.d, value, path);
    check_trainer_section(c, trainer_tree(c.d), trainer, path, {"loop_test"});
    check_finetuning_rate(c, trainer, path);
}

/// The policy class the run will build: the user's, else the one of the mode.
py::object policy_class(const Check &c, py::dict policy) {
    const Deps &d = c.d;
    if (policy.contains("type") && !py::object(policy["type"]).is_none()) {
        py::object type = policy["type"];
        return PyUnicode_Check(type.ptr()) ? d.policies.attr(type) : type;
    }
    py::object mode = c.value("optimization");
    if (equal(mode, py::str("latency")) || equal(mode, py::str("compression"))) return d.LayerSizeFineTuner;
    return d.StandardFineTuner;
}

/// The names a configuration may give `finetune_policy.type` as text: the
/// engine's fine-tuning policies that can be built (a YAML file holds no class).
std::vector<std::string> policy_names(const Deps &d) {
    std::vector<std::string> names;
    for (auto item : py::reinterpret_borrow<py::dict>(d.policies.attr("__dict__"))) {
        const std::string name = text(item.first);
        if (name.empty() || name[0] == '_' || !PyType_Check(item.second.ptr()) || item.second.is(d.FineTuner)) continue;
        int derived = PyObject_IsSubclass(item.second.ptr(), d.FineTuner.ptr());
        if (derived < 0) throw py::error_already_set();
        if (derived && !truthy(d.isabstract(item.second))) names.push_back(name);
    }
    return names;
}

void check_policy_type(const Deps &d, py::handle type, const std::string &path) {
    const std::vector<std::string> names = policy_names(d);
    if (PyUnicode_Check(type.ptr())) return check_choice(d, type, path, names);
    int derived = PyType_Check(type.ptr()) ? PyObject_IsSubclass(type.ptr(), d.FineTuner.ptr()) : 0;
    if (derived < 0) throw py::error_already_set();
    if (!derived)
        refuse_value(d, path, type, "give the name of a fine-tuning policy, one of " + quoted_list(names) +
                                        " (the classes of zorvat.core.forge.finetune_policy), or a FineTuner "
                                        "class of your own");
}

void check_finetune_policy(Check &c, py::handle value, const std::string &path) {
    py::dict policy = section(c.d, value, path);
    if (policy.contains("type") && !py::object(policy["type"]).is_none())
        check_policy_type(c.d, policy["type"], child(path, "type"));
    py::object type = policy_class(c, policy);
    // A policy that takes any keyword decides itself what it reads.
    const Keywords taken = keywords_of(c.d, type.attr("__init__"), 2);
    // The policy's own settings written beside "type" rather than under "kwargs".
    for (auto item : policy) {
        const std::string key = key_text(c.d, item.first, path);
        if (key != "type" && key != "kwargs" && key != "loop_params" && known(taken.names, key))
            refuse(c.d, child(path, key), "unknown key here; " + class_name(type) + " takes it among its kwargs: "
                                          "did you mean '" + child(child(path, "kwargs"), key) + "'?");
    }
    check_keys(c.d, policy, {"type", "kwargs", "loop_params"}, path);
    const std::string where = child(path, "kwargs");
    py::dict kwargs = policy.contains("kwargs") && !py::object(policy["kwargs"]).is_none()
                          ? section(c.d, policy["kwargs"], where)
                          : py::dict();
    if (!taken.open)
        for (auto item : kwargs) {
            const std::string key = key_text(c.d, item.first, where);
            if (!known(taken.names, key))
                refuse(c.d, child(where, key), "unknown key: " + class_name(type) + " takes " +
                                                   (taken.names.empty() ? std::string("no keyword arguments")
                                                                        : quoted_list(taken.names)));
        }
    for (const auto &name : taken.required)
        if (!kwargs.contains(name.c_str()))
            refuse(c.d, child(where, name), "missing; " + class_name(type) + " needs it");
    for (auto item : kwargs) check_leaf(c.d, text(item.first), item.second, child(where, text(item.first)));
    if (policy.contains("loop_params") && !py::object(policy["loop_params"]).is_none()) {
        const std::string where_loop = child(path, "loop_params");
        check_trainer_section(c, trainer_tree(c.d), section(c.d, policy["loop_params"], where_loop), where_loop,
                              {"loop_test"});
    }
}

// -------------------------------------------------------------------- export

/// The export formats as written: one name, or a list of names.
std::vector<py::object> export_formats(const Deps &d, py::handle formats, const std::string &path) {
    std::vector<py::object> out;
    if (PyUnicode_Check(formats.ptr())) {
        out.push_back(py::reinterpret_borrow<py::object>(formats));
    } else if (PyList_Check(formats.ptr()) || PyTuple_Check(formats.ptr())) {
        for (py::handle format : formats) out.push_back(py::reinterpret_borrow<py::object>(format));
    } else {
        refuse_value(d, path, formats, "give a format name or a list of them");
    }
    return out;
}

// The formats an export run writes: it prepares the arguments of each, and
// writes the model's .pkl copy beside every export itself.
const char *const kExportFormats[] = {"onnx", "jit", "tflite", "native", "kvorx"};

/// The export formats of the framework's model class: those of kExportFormats it has an export_to_<format>
/// method for, less those its check_export_options refuses whatever the options (NotSupportedError).
struct ExportFormats {
    std::vector<std::string> writable;
    std::vector<std::pair<std::string, std::string>> refused;  // format, the class's reason
};

ExportFormats export_formats_of(const Deps &d, py::handle model_cls) {
    ExportFormats out;
    const bool checks = py::hasattr(model_cls, "check_export_options");
    for (const char *format : kExportFormats) {
        if (!py::hasattr(model_cls, (std::string("export_to_") + format).c_str())) continue;
        try {
            if (checks) model_cls.attr("check_export_options")(format, py::dict());
        } catch (py::error_already_set &e) {
            if (e.matches(d.NotSupportedError)) {
                out.refused.emplace_back(format, text(e.value()));
                continue;
            }
            // A judgement of options, though none were given: the options' own check comes later.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
        out.writable.emplace_back(format);
    }
    return out;
}

/// Refuses `name`, a format of `export.format` the model class does not write, with the formats it writes.
[[noreturn]] void refuse_format(const Deps &d, py::handle name, const std::string &where, py::handle model_cls,
                                const ExportFormats &formats) {
    const std::string owner = PyType_Check(model_cls.ptr()) ? class_name(model_cls) : shown(model_cls);
    if (formats.writable.empty() && formats.refused.empty())
        refuse_value(d, where, name, "the framework's model class " + owner +
                                         " offers no export format: it has no export_to_<format> method");
    const std::string formats_text = formats.writable.empty()
                                         ? "the framework's model class " + owner + " writes no other format"
                                         : "use one of " + quoted_list(formats.writable);
    if (PyUnicode_Check(name.ptr())) {
        const std::string given = text(name);
        for (const auto &[format, reason] : formats.refused)
            if (given == format) refuse_value(d, where, name, reason + "; " + formats_text);
        if (given == "pkl")
            refuse_value(d, where, name, formats_text + "; the model's .pkl copy is written beside every export");
        if (!formats.writable.empty()) check_choice(d, name, where, formats.writable);
    }
    refuse_value(d, where, name, formats_text);
}

/// Refuses `key`, an option at `path` that no export of the run takes: one the
/// exporter sets itself (`decided`) is said to be so, with the options it takes.
[[noreturn]] void refuse_option(const Deps &d, const std::string &path, const std::string &key,
                                const std::vector<std::string> &names, const std::vector<std::string> &decided) {
    if (known(decided, key))
        refuse(d, path, "the onnx export sets this option of torch.onnx.export itself (the input and output names, "
                        "the dynamic axes that 'dynamic_input' gives, the weights in the file, the inference "
                        "mode); the options it takes are " + quoted_list(names));
    refuse(d, path, "unknown key; " + suggestion(key, names));
}

/// The judgement of the exporter of `format` on `options`, refused at `path` (the
/// option's own path when the exporter names it, by `name_path`).
template <typename NamePath>
void check_export_values(const Deps &d, py::handle model_cls, py::handle format, py::dict options,
                         const std::string &path, NamePath name_path) {
    if (!py::hasattr(model_cls, "check_export_options")) return;
    try {
        model_cls.attr("check_export_options")(format, options);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        py::object key = pyx::getattr_or(e.value(), PYX_ID(key), Py_None);
        refuse(d, PyUnicode_Check(key.ptr()) ? name_path(text(key)) : path, text(e.value()));
    }
}

/// The export section as the run will merge it, and the top-level "onnx_" keys,
/// which become options of the "onnx" export when the run writes one.
void check_export(Check &c, const std::string &path) {
    py::object value = c.config.contains("export") ? py::object(c.config["export"]) : py::object(py::dict());
    py::dict exports = section(c.d, value, path);
    check_keys(c.d, exports, {"format", "kwargs"}, path);
    py::object model_cls = pyx::getattr_or(c.framework, PYX_ID(mdl_cls), Py_None);
    std::vector<py::object> formats;
    py::object format = exports.contains("format") ? py::object(exports["format"]) : py::object(py::none());
    py::object default_export = c.defaults.contains("export") ? py::object(c.defaults["export"]) : py::object(py::none());
    if (format.is_none() && PyDict_Check(default_export.ptr()) && py::dict(default_export).contains("format"))
        format = py::dict(default_export)["format"];
    if (!format.is_none()) formats = export_formats(c.d, format, child(path, "format"));
    std::vector<std::string> names{"root_path"}, onnx_names, decided;
    bool writes_onnx = false;
    if (!model_cls.is_none()) {
        const ExportFormats offered = export_formats_of(c.d, model_cls);
        for (const py::object &name : formats) {
            if (!PyUnicode_Check(name.ptr()) || !known(offered.writable, text(name)))
                refuse_format(c.d, name, child(path, "format"), model_cls, offered);
            // The named options, and those the exporter hands on to the library
            // beneath it; what else it takes (**kwargs) it may drop unread.
            std::vector<std::string> taken = keywords_of(c.d, model_cls.attr(("export_to_" + text(name)).c_str()), 1).names;
            if (py::hasattr(model_cls, "export_passes_on"))
                for (py::handle option : model_cls.attr("export_passes_on")(name))
                    if (PyUnicode_Check(option.ptr())) taken.push_back(text(option));
            if (py::hasattr(model_cls, "export_decides"))
                for (py::handle option : model_cls.attr("export_decides")(name))
                    if (PyUnicode_Check(option.ptr())) decided.push_back(text(option));
            names.insert(names.end(), taken.begin(), taken.end());
            if (text(name) == "onnx") {
                writes_onnx = true;
                onnx_names = taken;
            }
        }
    }
    for (auto item : c.config) {
        if (!PyUnicode_Check(item.first.ptr()) || text(item.first).rfind("onnx_", 0) != 0) continue;
        const std::string key = text(item.first);
        if (model_cls.is_none()) continue;
        if (!writes_onnx)
            refuse(c.d, key, "the run writes no 'onnx' export (export.format is " + shown(format) + "), and this key "
                             "sets an option of that export: add 'onnx' to export.format, or leave the key out");
        const std::string option = text(item.first.attr("replace")("onnx_", ""));
        if (!known(onnx_names, option)) refuse_option(c.d, key, option, onnx_names, decided);
        check_leaf(c.d, option, item.second, key);
        py::dict options;
        options[py::str(option)] = item.second;
        check_export_values(c.d, model_cls, py::str("onnx"), options, key, [&](const std::string &) { return key; });
    }
    if (!exports.contains("kwargs")) return;
    const std::string where = child(path, "kwargs");
    py::dict kwargs = section(c.d, exports["kwargs"], where);
    if (model_cls.is_none()) return;
    for (auto item : kwargs) {
        const std::string key = key_text(c.d, item.first, where);
        if (!known(names, key)) refuse_option(c.d, child(where, key), key, names, decided);
    }
    for (auto item : kwargs) check_leaf(c.d, text(item.first), item.second, child(where, text(item.first)));
    // Each exporter's own judgement of the values: its files come after the whole search.
    for (const py::object &name : formats)
        check_export_values(c.d, model_cls, name, kwargs, where,
                            [&](const std::string &key) { return child(where, key); });
}

// --------------------------------------------------------------------- plans

/// What a plan section takes: its settings with their defaults, and for the
/// settings that take one of a few texts, those texts.
struct PlanSection {
    py::dict defaults;
    py::dict choices;  // setting name -> the texts it takes (an iterable of them)
    py::dict idle;     // setting name -> {search pattern: why the setting changes nothing under it}
};

/// The settings each plan section takes, by the section's name: the defaults
/// of every plan class that reads it (the first class's value of a key), and the
/// classes' `setting_choices`. A plan class that cannot tell its defaults
/// without a run leaves its section unchecked (absent here).
std::vector<std::pair<std::string, PlanSection>> plan_sections(const Deps &d) {
    py::dict probe;
    probe["target"] = 0.0;
    py::dict custom;
    custom["layers"] = py::dict();
    custom["quantization_args"] = py::dict();
    probe["custom_compression"] = custom;
    std::vector<std::pair<std::string, PlanSection>> sections;
    std::unordered_set<PyObject *> seen;
    std::vector<py::object> pending{d.Plan};
    while (!pending.empty()) {
        py::object cls = pending.back();
        pending.pop_back();
        for (py::handle sub : cls.attr("__subclasses__")())
            if (seen.insert(sub.ptr()).second) pending.push_back(py::reinterpret_borrow<py::object>(sub));
        if (cls.is(d.Plan)) continue;
        try {
            py::object bare = cls.attr("__new__")(cls);
            py::object name = bare.attr("name");
            py::object defaults = bare.attr("make_specific_config")(probe.attr("copy")());
            if (!PyUnicode_Check(name.ptr()) || !PyDict_Check(defaults.ptr())) continue;
            auto at = std::find_if(sections.begin(), sections.end(),
                                   [&](const auto &entry) { return entry.first == text(name); });
            if (at == sections.end()) at = sections.insert(sections.end(), {text(name), PlanSection{}});
            for (auto item : py::reinterpret_borrow<py::dict>(defaults))
                if (!at->second.defaults.contains(item.first)) at->second.defaults[item.first] = item.second;
            py::object choices = pyx::getattr_or(cls, PYX_ID(setting_choices), Py_None);
            if (PyDict_Check(choices.ptr()))
                for (auto item : py::reinterpret_borrow<py::dict>(choices))
                    if (!at->second.choices.contains(item.first)) at->second.choices[item.first] = item.second;
            py::object idle = pyx::getattr_or(cls, PYX_ID(idle_settings), Py_None);
            if (PyDict_Check(idle.ptr()))
                for (auto item : py::reinterpret_borrow<py::dict>(idle))
                    if (!at->second.idle.contains(item.first)) at->second.idle[item.first] = item.second;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return sections;
}

/// Settings that bound a search's range from below and from above.
const std::pair<const char *, const char *> kOrderedPairs[] = {
    {"low_ratio", "high_ratio"}, {"min_ratio", "max_ratio"}, {"min_temperature", "max_temperature"}};

/// The search pattern a "compression" run's "bsd" section ends with: its own "ab_pattern", else the level's
/// (1: "a", 2: "ab"; detection and segmentation search at level 1), as the conductor merges them.
std::string search_pattern(const Check &c, py::dict settings, py::handle task_types) {
    if (settings.contains("ab_pattern")) return text(settings["ab_pattern"]);
    py::object task = c.value("task_type");
    const bool level_one = equal(task, task_types.attr("OD").attr("value")) ||
                           equal(task, task_types.attr("SEG").attr("value"));
    return !level_one && equal(c.value("level"), py::int_(2)) ? "ab" : "a";
}

/// "<path>: changes nothing under <given>: <why>; or leave it out": a setting the run never reads, which the
/// user would believe it did. Not refused: the engine's own defaults, written back, hold such settings.
void warn_of_idle_setting(const Deps &d, const std::string &path, const std::string &given, const std::string &why) {
    d.logger.attr("warning")(path + ": changes nothing under " + given + ": " + why + "; or leave it out");
}

/// Warns of a setting that the section's search pattern never reads.
void warn_of_idle_settings(Check &c, py::dict settings, const std::string &path, const PlanSection &plan,
                          py::handle task_types) {
    if (py::len(plan.idle) == 0 || !equal(c.value("optimization"), py::str("compression"))) return;
    const std::string pattern = search_pattern(c, settings, task_types);
    for (auto item : settings) {
        if (!plan.idle.contains(item.first)) continue;
        py::dict idle = plan.idle[item.first];
        if (!idle.contains(py::str(pattern))) continue;
        const std::string given = settings.contains("ab_pattern")
                                      ? "ab_pattern '" + pattern + "'"
                                      : "ab_pattern '" + pattern + "', the search of level " + text(c.value("level"));
        warn_of_idle_setting(c.d, child(path, text(item.first)), given, text(idle[py::str(pattern)]));
    }
}

void check_plan_section(Check &c, py::handle value, const std::string &path, const PlanSection &plan,
                        py::handle task_types) {
    py::dict defaults = plan.defaults;
    py::dict settings = section(c.d, value, path);
    check_keys(c.d, settings, key_names(defaults), path);
    for (auto item : plan.choices)
        if (settings.contains(item.first))
            check_choice(c.d, settings[item.first], child(path, text(item.first)), key_names(item.second));
    // The EVBMF scale reads a layer's weights, and the cooking's blocks are groups of the
    // factorised layers, which have none: the run would stop in its second phase.
    if (settings.contains("scaling") && equal(settings["scaling"], py::str("evbmf")))
        refuse(c.d, child(path, "scaling"),
               "'evbmf' cannot scale the cooking's blocks: they are groups of factorised layers, and the EVBMF "
               "scale reads one layer's weights; use one of 'same', 'linear', 'exp', 'sigmoid'");
    for (auto item : settings) check_leaf(c.d, text(item.first), item.second, child(path, text(item.first)));
    // A range upside down would run a search over nothing, without a word.
    for (const auto &[low_key, high_key] : kOrderedPairs) {
        if (!settings.contains(low_key) && !settings.contains(high_key)) continue;
        py::object low = settings.contains(low_key) ? settings[low_key] : defaults.attr("get")(low_key);
        py::object high = settings.contains(high_key) ? settings[high_key] : defaults.attr("get")(high_key);
        if (low.is_none() || high.is_none() || !greater(low, high)) continue;
        const char *given = settings.contains(low_key) ? low_key : high_key;
        refuse(c.d, child(path, given), std::string(low_key) + " " + shown(low) + " is above " + high_key + " " +
                                            shown(high) + ": the search runs from " + low_key + " up to " +
                                            high_key + ", and this range is empty");
    }
    warn_of_idle_settings(c, settings, path, plan, task_types);
}

// ------------------------------------------------------- per-layer section

constexpr const char *kQuantizationExample =
    "for example\n  custom_compression:\n    quantization_args: {quantize_conv11: false}\nor, layer by layer,\n"
    "  custom_compression:\n    layers: {conv1: {precision: 8}}";

void check_layer_entry(const Deps &d, py::handle value, const std::string &path) {
    py::dict entry = section(d, value, path);
    check_keys(d, entry, {"precision", "operator", "params"}, path);
    if (entry.contains("precision")) {
        py::object precision = entry["precision"];
        if (!supported_precision(precision)) {
            std::string bits;
            for (int b : kLayerPrecisions) bits += (bits.empty() ? "" : ", ") + std::to_string(b);
            refuse_value(d, child(path, "precision"), precision,
                         "use one of " + bits + " bits (32 keeps the layer as it is)");
        }
        return;
    }
    py::dict operators = py::reinterpret_borrow<py::dict>(d.ConfigHelper.attr("defaults"));
    const std::vector<std::string> names = key_names(operators);
    py::object op = entry.contains("operator") ? py::object(entry["operator"]) : py::object(py::str("lsq"));
    if (entry.contains("operator")) check_choice(d, op, child(path, "operator"), names);
    const std::string where = child(path, "params");
    const std::vector<std::string> keys = key_names(operators[op]);
    if (!entry.contains("params")) {
        if (py::len(entry) == 0) return;  // an empty entry leaves its layer as it is
        // An operator without its parameters is more likely a line lost in editing
        // than a wish for the defaults, which an empty mapping asks for plainly.
        refuse(d, where, "missing; an entry of the operator '" + text(op) + "' needs its parameters: a mapping of "
                         "any of " + quoted_list(keys) + " ({} takes the operator's defaults)");
    }
    py::dict params = section(d, entry["params"], where);
    check_keys(d, params, keys, where);
    for (auto item : params) check_leaf(d, text(item.first), item.second, child(where, text(item.first)));
}

void check_custom_compression(Check &c, const std::string &path) {
    py::object mode = c.value("optimization");
    py::object value = c.config.contains("custom_compression") ? py::object(c.config["custom_compression"])
                                                                : py::object(py::none());
    if (value.is_none()) {
        if (equal(mode, py::str("quantization")) || equal(mode, py::str("custom")))
            refuse(c.d, path, "missing; the '" + text(mode) + "' mode reads its work from this section, " +
                                  kQuantizationExample);
        return;
    }
    if (PyUnicode_Check(value.ptr()))
        refuse_value(c.d, path, value, "give the section itself (a mapping with 'layers' or 'quantization_args'), "
                                       "not the path of a file");
    py::dict custom = section(c.d, value, path);
    check_keys(c.d, custom, {"layers", "quantization_args"}, path);
    // The run reads one of the two forms: the other one would be dropped unread.
    if (custom.contains("layers") && custom.contains("quantization_args"))
        refuse(c.d, path, "holds both 'layers' and 'quantization_args'; give one of the two forms: the rules of "
                          "'quantization_args' for every convolution, or 'layers', one entry per layer");
    if (custom.contains("quantization_args")) {
        const std::string where = child(path, "quantization_args");
        py::dict args = section(c.d, custom["quantization_args"], where);
        check_keys(c.d, args, key_names(c.d.QuantArgPlan.attr("default_args")), where);
        for (auto item : args) check_leaf(c.d, text(item.first), item.second, child(where, text(item.first)));
    }
    if (custom.contains("layers")) {
        const std::string where = child(path, "layers");
        for (auto item : section(c.d, custom["layers"], where))
            check_layer_entry(c.d, item.second, child(where, key_text(c.d, item.first, where), true));
    }
}

// ---------------------------------------------------------------- top level

/// Whether the class of `loop` keeps the ExternalTrainingLoop's own `method`.
bool keeps_own(const Deps &d, py::handle loop, const char *method) {
    return py::type::of(loop).attr(method).is(d.ExternalTrainingLoop.attr(method));
}

/// The argument set of an ExternalTrainingLoop as the loop's own methods read it: a dict or an
/// argparse.Namespace holding the entries they write before each training. A subclass that overrides a
/// method lays its set out as it wants, and that method is not checked.
void check_loop_args(const Deps &d, py::handle loop) {
    if (!is_instance(loop, d.ExternalTrainingLoop)) return;
    py::object args = py::getattr(loop, "train_args", py::none());
    const bool mapping = PyDict_Check(args.ptr());
    const bool names = is_instance(args, py::module_::import("argparse").attr("Namespace"));
    if (!mapping && !names) {
        if (keeps_own(d, loop, "copy_args"))
            refuse_value(d, "external_training_loop.train_args", args,
                         "give the arguments of your training function as a dict or an argparse.Namespace");
        return;
    }
    struct Entry {
        const char *name, *method, *holds;
    };
    for (const Entry &e : {Entry{"validation", "modify_args_for_validation",
                                "whether your function evaluates the model (True or False)"},
                           Entry{"epochs", "modify_args_for_epochs", "how many epochs it trains"}}) {
        if (!keeps_own(d, loop, e.method)) continue;
        const bool held = mapping ? py::reinterpret_borrow<py::dict>(args).contains(e.name) : py::hasattr(args, e.name);
        if (held) continue;
        refuse(d, "external_training_loop.train_args",
               std::string("no entry '") + e.name + "', into which the engine writes " + e.holds +
                   " before each training; add it to the arguments you give ExternalTrainingLoop (such as \"" +
                   e.name + "\": " + (e.name == std::string("validation") ? "False" : "1") +
                   "), or override " + e.method + " in a subclass of it");
    }
}

void check_top_values(Check &c, py::handle task_types) {
    const Deps &d = c.d;
    for (const char *key : {"delta", "delta_tol", "target", "device", "model_name", "bn_fusion", "deepsearch",
                            "include_linear_layer", "level", "profiler_batch_size", "use_horovod"}) {
        if (!c.config.contains(key)) continue;
        check_leaf(d, key, c.config[key], key);
    }
    if (c.config.contains("task_type")) {
        std::vector<std::string> tasks;
        for (py::handle member : task_types) tasks.push_back(text(member.attr("value")));
        check_choice(d, c.config["task_type"], "task_type", tasks);
    }
    // Detection and segmentation search at level 1 whatever is asked.
    py::object task = c.value("task_type");
    if (c.config.contains("level") && !equal(c.config["level"], py::int_(1)) &&
        (equal(task, task_types.attr("OD").attr("value")) || equal(task, task_types.attr("SEG").attr("value"))))
        refuse_value(d, "level", c.config["level"], "the " + shown(task) + " task searches at level 1 only");
    if (c.config.contains("optimization")) check_mode(d, c.config["optimization"]);
    // Only the "compression" search has levels: elsewhere a level other than the default is read by nothing.
    py::object mode = c.value("optimization");
    if (c.config.contains("level") && !equal(c.config["level"], py::int_(1)) && !equal(mode, py::str("compression")))
        warn_of_idle_setting(d, "level", "optimization " + shown(mode),
                             "only the \"compression\" search has levels (where Tucker gives way to CP)");
    if (c.config.contains("console_level")) {
        try {
            d.console_level(c.config["console_level"], "console_level");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            refuse_value(d, "console_level", c.config["console_level"],
                         "give a logging level: DEBUG, INFO, USERINFO, WARNING, ERROR or CRITICAL, or its number");
        }
    }
    if (c.config.contains("external_training_loop")) {
        py::object loop = c.config["external_training_loop"];
        // The engine asks a loop first whether it can fine-tune: a loop of the
        // user's own making that answers that is taken as one.
        if (!loop.is_none() && !is_instance(loop, d.ExternalTrainingLoop) &&
            !py::hasattr(loop, "is_finetuning_enabled"))
            refuse_value(d, "external_training_loop", loop, "give an external training loop (an "
                                                            "ExternalTrainingLoop) or none");
        check_loop_args(d, loop);
    }
}

/// A delta the engine's accuracy cannot lose: the accuracy is a share from 0 to
/// 1, so a delta of 1 or more leaves a target no model can miss (and, below
/// zero, none to search for), found only after the reference is measured.
void check_delta_of_accuracy(Check &c, py::handle eval_func, py::handle task_types) {
    if (!eval_func.is_none() || !c.config.contains("delta")) return;
    if (!equal(c.value("task_type"), task_types.attr("CLS").attr("value"))) return;
    py::object delta = c.config["delta"];
    if (!less(delta, py::int_(1)))
        refuse_value(c.d, "delta", delta, "the accuracy runs from 0 to 1, so a delta of 1 or more lets any model "
                                          "pass: give the share of it the result may lose, below 1, such as 0.02 "
                                          "for two points (or an eval_func of your own, whose metric runs wider)");
}

/// The engine's own accuracy grows as a model gets better: judged as a metric where lower is better, a
/// search would keep its worst candidates and report them as meeting the target.
void check_direction_of_accuracy(Check &c, py::handle eval_func, py::handle task_types) {
    if (!eval_func.is_none() || !equal(c.value("task_type"), task_types.attr("CLS").attr("value"))) return;
    py::object trainer = c.value("full_trainer");
    if (!PyDict_Check(trainer.ptr())) return;
    py::object given = py::reinterpret_borrow<py::dict>(trainer).attr("get")("best_value");
    if (parse_metric_direction(given) != MetricDirection::lower) return;
    refuse_value(c.d, "full_trainer.best_value", given, "the engine's accuracy grows as the model gets better: "
                                                        "give 'greater', or an eval_func of your own for a metric "
                                                        "where lower is better");
}

/// Refuses the first top-level key that no part of the engine reads. A training
/// setting written at the top level is pointed to its section.
void check_top_keys(Check &c, const std::vector<std::string> &names) {
    std::vector<std::string> trainer = key_names(trainer_tree(c.d).attr("_mapping"));
    for (auto item : c.config) {
        const std::string key = key_text(c.d, item.first, "the configuration");
        if (known(names, key) || key.rfind("onnx_", 0) == 0) continue;
        if (known(trainer, key)) refuse(c.d, key, "unknown key at the top level; did you mean 'full_trainer." + key + "'?");
        refuse(c.d, key, "unknown key; " + suggestion(key, names));
    }
}

void check_config(const Deps &d, py::object config, py::object defaults, py::object framework,
                  py::object task_types, py::object eval_func) {
    if (!PyDict_Check(config.ptr()))
        pyx::raise(PyExc_TypeError, "config must be the user's configuration dictionary, not " + type_name(config));
    if (!PyDict_Check(defaults.ptr()))
        pyx::raise(PyExc_TypeError, "defaults must be the dictionary of the run's defaults, not " + type_name(defaults));
    if (!PyType_Check(task_types.ptr()))
        pyx::raise(PyExc_TypeError, "task_types must be the enumeration of task types, not " + type_name(task_types));
    Check c{d, py::reinterpret_borrow<py::dict>(config), py::reinterpret_borrow<py::dict>(defaults), framework};
    std::vector<std::string> names = key_names(defaults);
    names.insert(names.end(), std::begin(kTopLevelKeys), std::end(kTopLevelKeys));
    const auto plans = plan_sections(d);
    for (const auto &[name, plan] : plans) names.push_back(name);
    check_top_keys(c, names);
    check_top_values(c, task_types);
    check_delta_of_accuracy(c, eval_func, task_types);
    check_export(c, "export");
    if (c.config.contains("full_trainer")) check_full_trainer(c, c.config["full_trainer"], "full_trainer");
    check_direction_of_accuracy(c, eval_func, task_types);
    if (c.config.contains("finetune_policy")) check_finetune_policy(c, c.config["finetune_policy"], "finetune_policy");
    for (const auto &[name, plan] : plans)
        if (c.config.contains(name.c_str())) check_plan_section(c, c.config[name.c_str()], name, plan, task_types);
    check_custom_compression(c, "custom_compression");
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "check_config", [&d](py::object config, py::object defaults, py::object framework,
                                              py::object task_types, py::object eval_func) {
        check_config(d, config, defaults, framework, task_types, eval_func);
    }, "config"_a, "defaults"_a, "framework"_a, "task_types"_a, "eval_func"_a = py::none(),
       "Checks the user's run configuration as it will be merged over `defaults`, before anything of the run "
       "happens: an unknown key, a value its reader cannot use, or a mode without the section it needs raises "
       "ZUserError naming the key's path. `framework` tells the optimizers and export formats it offers; "
       "`task_types` is the enumeration of task types; `eval_func` is the run's evaluation function as the "
       "user gave it (none: a classification measures the engine's accuracy, which no delta of 1 or more "
       "fits). Neither dictionary is changed.");
}

} // namespace

PYBIND11_MODULE(config_check, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    const Deps &deps = *new Deps(load_deps(m));
    define_functions(m, deps);
}
