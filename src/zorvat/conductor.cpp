// The conductor: one optimisation run in stages. It completes the user's
// configuration (its own defaults, the task type's, the training loops'),
// sets up the framework, the reference model and the data splits, proves that
// they can be used, hands the search to the composer and exports the results.
// Beside it: the task-type enumeration that every stage below it receives.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/config_values.hpp"
#include "zorvat/support/export_root.hpp"
#include "zorvat/support/kind_in_words.hpp"
#include "zorvat/support/memory_failure.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"
#include "zorvat/support/run_fingerprint.hpp"
#include "zorvat/support/run_threads.hpp"
#include "zorvat/support/shown.hpp"
#include "zorvat/support/unpack.hpp"
#include "zorvat/support/yaml_file.hpp"

#include <algorithm>
#include <cerrno>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    py::object Enum, os_path, getcwd, mkdir, isclass, deepcopy;
    py::object update_dict, nested_dict_get;
    py::object Device, formatter, ZorvatCache, copy_stored;
    py::object console_root, set_console_level;  // a run's "console_level" applies to the engine's console
    py::object NetworkCapacity, CustomConfig, LossFunction, KnowledgeDistillation, CheckpointManager;
    py::object policies, LayerSizeFineTuner, StandardFineTuner, isquantized, on_horovod_thread_code;
    py::object ZUserError, ZUserValueError, ExportFailedError;
    py::object UnrecognizedInputError;  // batches the default forward pass cannot read: the user's data
    py::module_ config_check;  // read at each call, like the validation: a caller may put a check of its own there
    py::module_ argument_check;  // the kinds of the run's arguments, checked before the configuration
    py::module_ training;  // the training sources, read at each call: the source is process-wide state
    py::module_ validation;  // read at each call as well: a user may put a checker of their own there
    py::object Forge;
    py::object Task;       // set by define_task
    py::object Conductor;  // set by define_conductor
};

// Load order: the package's tools, the console log (the module's logger), the
// result cache, the maker's profiler, then the engine below the conductor: the
// framework services, the operator registry and fine-tuning policies, the loop
// checkpoints, the training sources, the interface validation, the plans and
// the configuration check.
void load_deps(py::module_ &m, Deps &d) {
    d.Enum = py::module_::import("enum").attr("Enum");
    py::module_ os = py::module_::import("os");
    d.os_path = os.attr("path");
    d.getcwd = os.attr("getcwd");
    d.mkdir = os.attr("mkdir");
    d.isclass = py::module_::import("inspect").attr("isclass");
    d.deepcopy = py::module_::import("copy").attr("deepcopy");
    py::module_ tools = py::module_::import("zorvat.core.tools");
    d.update_dict = tools.attr("update_dict");
    d.nested_dict_get = tools.attr("nested_dict_get");
    d.logger = take_logger(m);
    py::module_ console_log = py::module_::import("zorvat.console_log");
    d.formatter = console_log.attr("console_out_formatter");
    d.console_root = console_log.attr("getLogger");
    d.set_console_level = console_log.attr("set_console_level");
    d.ZorvatCache = py::module_::import("zorvat.result_cache").attr("ZorvatCache");
    d.copy_stored = py::module_::import("halvorin.encryption").attr("copy");
    d.Device = py::module_::import("halvorin.profiler").attr("Device");
    py::module_ functions = py::module_::import("zorvat.framework.functions");
    d.LossFunction = functions.attr("LossFunction");
    d.KnowledgeDistillation = functions.attr("KnowledgeDistillation");
    d.isquantized = py::module_::import("zorvat.framework.network").attr("isquantized");
    d.on_horovod_thread_code = py::module_::import("zorvat.framework.distributed").attr("on_horovod_thread_code");
    d.Forge = py::module_::import("zorvat.core.forge").attr("Forge");
    py::module_ policies = py::module_::import("zorvat.core.forge.finetune_policy");
    d.policies = policies;
    d.LayerSizeFineTuner = policies.attr("LayerSizeFineTuner");
    d.StandardFineTuner = policies.attr("StandardFineTuner");
    d.CheckpointManager = py::module_::import("zorvat.core.loop.checkpoint").attr("CheckpointManager");
    d.training = py::module_::import("zorvat.training.training");
    d.validation = py::module_::import("zorvat.validation");
    d.NetworkCapacity = py::module_::import("zorvat.plans.plan").attr("NetworkCapacity");
    d.CustomConfig = py::module_::import("zorvat.plans.layerwise_config").attr("CustomConfig");
    d.ZUserError = error_class("ZUserError");
    d.UnrecognizedInputError = error_class("UnrecognizedInputError");
    d.ZUserValueError = error_class("ZUserValueError");
    d.ExportFailedError = error_class("ExportFailedError");
    d.config_check = py::module_::import("zorvat.config_check");
    d.argument_check = py::module_::import("zorvat.argument_check");
}

void info(const Deps &d, const std::string &line) { d.logger.attr("info")(line); }

constexpr const char *kDryRun = "--***-- THIS IS A DRYRUN --***--";
constexpr const char *kNoTrain = "'train' keyword in data_split dict should be present";
constexpr const char *kBadInterval = "Scheduler interval must be 'epoch', 'iteration', or 'eval'";
constexpr const char *kNoInterval = "Scheduler params must define interval of 'epoch', 'iteration', or 'eval'";
constexpr const char *kBadEma = "'ema' argument must be dict or bool";
constexpr const char *kSuccess = "The engine successfully optimized your reference model, enjoy!";
constexpr const char *kFailure = "Unfortunately Zorvat was not able to optimize the reference model";
constexpr const char *kNotPickled = "Unfortunately this model cannot be pickled";

// ------------------------------------------------------------- small helpers

/// `key in container`; an error of the container's own test goes through.
bool contains(py::handle container, const char *key) {
    int r = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

/// dictionary.get(key): the stored object, or None when the key is missing.
py::object get(py::handle dictionary, const char *key) {
    PyObject *found = PyDict_GetItemWithError(dictionary.ptr(), py::str(key).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(found);
}

/// dictionary.pop(key, None).
void discard(py::handle dictionary, const char *key) {
    if (PyDict_Contains(dictionary.ptr(), py::str(key).ptr()) == 1) PyDict_DelItemString(dictionary.ptr(), key);
    if (PyErr_Occurred()) throw py::error_already_set();
}

/// `value` itself when it is a dictionary (edits reach the stored section), else
/// TypeError naming `what`.
py::dict as_dict(py::handle value, const std::string &what) {
    if (!PyDict_Check(value.ptr()))
        pyx::raise(PyExc_TypeError, what + " must be a dictionary, not " + type_name(value));
    return py::reinterpret_borrow<py::dict>(value);
}

/// A new dictionary with the entries of `dictionary` (py::dict(d) would be d itself).
py::dict shallow_copy(py::handle dictionary) {
    PyObject *copy = PyDict_Copy(dictionary.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

/// The section `key` of `dictionary` as the user wrote it: the stored dictionary,
/// or a new empty one when the key is missing.
py::dict user_section(py::handle dictionary, const char *key, const std::string &where) {
    if (!contains(dictionary, key)) return py::dict();
    return as_dict(get(dictionary, key), where + "'" + key + "'");
}

// The RunContext showtime() handed this (its threads, its search's estimate, its failure record), or None, as
// the constructor sets it: a stage called on its own runs outside a run.
using run_context::run_of;

/// The conductor's run configuration, which every stage after prepare_config edits in place.
py::dict run_config(py::handle self) {
    return as_dict(self.attr(PYX_ID(config)), "the run configuration (config)");
}

/// What the run's `optimization` mode implies; prepare_config refuses any other value.
const ModeFacts &run_mode(py::handle self) {
    py::object value = run_config(self)["optimization"];
    std::optional<OptimizationMode> mode = parse_optimization_mode(value);
    if (!mode) pyx::raise(error_class("ZUserValueError"), kUnknownMode + text(value));
    return mode_facts(*mode);
}



/// raise <type>(msg) while `caught` is being handled: the caught error stays
/// attached as the new one's context, as an `except` block would leave it.
[[noreturn]] void raise_in_handler(py::handle type, const std::string &msg, py::error_already_set &caught) {
    py::object context = caught.value();
    py::object error = type(py::str(msg));
    PyException_SetContext(error.ptr(), context.release().ptr());  // steals the reference
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// ------------------------------------------------------------------------ Task

py::object define_task(py::module_ &m, const Deps &d) {
    py::object task = d.Enum("Task",
                             py::make_tuple(py::make_tuple("CLS", "classification"),
                                            py::make_tuple("OD", "object_detection"),
                                            py::make_tuple("SEG", "segmentation"),
                                            py::make_tuple("CUSTOM", "__custom__")),
                             "module"_a = m.attr("__name__"), "qualname"_a = "Task");
    task.attr("__doc__") = "The task types of a run, looked up by the configuration's `task_type` string.";
    m.attr("Task") = task;
    return task;
}

// ------------------------------------------------------------ run configuration

/// The export section the user wrote, with the top-level "onnx_" keys folded into
/// a copy of its keyword arguments; the user's own dictionaries stay as they were.
py::dict folded_onnx_export(py::dict config, py::dict export_section) {
    py::dict kwargs;
    py::object user_kwargs = get(export_section, "kwargs");
    if (PyDict_Check(user_kwargs.ptr())) kwargs = shallow_copy(user_kwargs);
    for (auto item : config) {
        if (!PyUnicode_Check(item.first.ptr())) continue;
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        if (!truthy(key.attr("startswith")("onnx_"))) continue;
        kwargs[key.attr("replace")("onnx_", "")] = item.second;
    }
    py::dict folded = shallow_copy(export_section);
    folded["kwargs"] = kwargs;
    return folded;
}

/// Whether the run writes an "onnx" export: its format, or one of its formats,
/// is "onnx", the default one.
bool writes_onnx(py::handle export_format) {
    if (export_format.is_none()) return true;
    if (PyUnicode_Check(export_format.ptr())) return equal(export_format, py::str("onnx"));
    if (PyList_Check(export_format.ptr()) || PyTuple_Check(export_format.ptr()))
        for (py::handle format : export_format)
            if (PyUnicode_Check(format.ptr()) && equal(format, py::str("onnx"))) return true;
    return false;
}

bool holds_onnx_keys(py::dict config) {
    for (auto item : config)
        if (PyUnicode_Check(item.first.ptr()) && text(item.first).rfind("onnx_", 0) == 0) return true;
    return false;
}

/// The trainer's own scheduler keys; the other keys of a scheduler section in
/// its short form are the keyword arguments of the class it names.
const char *const kSchedulerOwnKeys[] = {"factory", "triggers", "eval_based", "vanish_lr", "interval"};

/// A scheduler section in its short form ({"name": "StepLR", "step_size": 1,
/// "interval": "epoch"}) in the trainer's: the class and its keywords under
/// "factory". None when the section is in the trainer's form already.
py::object folded_scheduler(py::handle section) {
    if (!PyDict_Check(section.ptr()) || !contains(section, "name") || contains(section, "factory")) return py::none();
    py::dict folded, factory;
    for (auto item : py::reinterpret_borrow<py::dict>(section)) {
        const bool own = PyUnicode_Check(item.first.ptr()) &&
                         std::find(std::begin(kSchedulerOwnKeys), std::end(kSchedulerOwnKeys), text(item.first)) !=
                             std::end(kSchedulerOwnKeys);
        (own ? folded : factory)[item.first] = item.second;
    }
    folded["factory"] = factory;
    return folded;
}

/// A training section with its short forms spelled out: a scheduler in its
/// short form, and `checkpoint: N` for a checkpoint every N epochs. None when
/// nothing is to change.
py::object spelled_out_training(py::handle section) {
    if (!PyDict_Check(section.ptr())) return py::none();
    py::object scheduler = folded_scheduler(get(section, "scheduler"));
    py::object checkpoint = get(section, "checkpoint");
    const bool every = PyLong_Check(checkpoint.ptr()) && !PyBool_Check(checkpoint.ptr());
    if (scheduler.is_none() && !every) return py::none();
    py::dict out = shallow_copy(section);
    if (!scheduler.is_none()) out["scheduler"] = scheduler;
    if (every) out["checkpoint"] = py::dict("frequency"_a = checkpoint);
    return out;
}

/// The configuration with the training sections' short forms spelled out, in
/// new dictionaries: the user's own stay as they were.
py::dict spelled_out(py::dict config) {
    py::object trainer = spelled_out_training(get(config, "full_trainer"));
    py::object policy = get(config, "finetune_policy");
    py::object loop = PyDict_Check(policy.ptr()) ? spelled_out_training(get(policy, "loop_params")) : py::none();
    if (trainer.is_none() && loop.is_none()) return config;
    py::dict out = shallow_copy(config);
    if (!trainer.is_none()) out["full_trainer"] = trainer;
    if (!loop.is_none()) {
        py::dict spelled_policy = shallow_copy(policy);
        spelled_policy["loop_params"] = loop;
        out["finetune_policy"] = spelled_policy;
    }
    return out;
}

/// The configuration the user gave: the dictionary, or the one the YAML file at
/// that path holds.
py::dict loaded_config(py::object given) {
    // A pathlib.Path (any os.PathLike) names a file as a text does.
    if (!PyUnicode_Check(given.ptr()) && !PyDict_Check(given.ptr()) && py::hasattr(given, "__fspath__")) {
        PyObject *path = PyOS_FSPath(given.ptr());
        if (!path) throw py::error_already_set();
        given = py::reinterpret_steal<py::object>(path);
        if (PyBytes_Check(given.ptr())) given = py::module_::import("os").attr("fsdecode")(given);
    }
    if (PyUnicode_Check(given.ptr())) given = read_yaml_file(given);
    if (!PyDict_Check(given.ptr()))
        pyx::raise(error_class("ZUserError"), "config: " + kind_in_words(given) + ", not a dictionary or the path of a "
                                              "YAML file holding one: give one, such as {'delta': 0.01}");
    return py::reinterpret_borrow<py::dict>(given);
}

/// Sets the run's console level before the run's first line: the configuration's
/// "console_level" holds for every line of its run. A file is read here, once,
/// and the configuration it holds kept; a configuration that cannot be read, or
/// a level that is none, is left to prepare_config, which refuses it by its key.
void settle_console_level(const Deps &d, py::object self) {
    py::dict config;
    try {
        config = loaded_config(self.attr(PYX_ID(config)));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    self.attr(PYX_ID(config)) = config;
    if (!config.contains("console_level")) return;
    try {
        d.set_console_level(d.console_root(), config["console_level"], "console_level");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
}

void prepare_config(const Deps &d, py::object self) {
    py::object cwd = d.os_path.attr("abspath")(d.getcwd());
    py::dict export_kwargs("root_path"_a = cwd, "batch_size"_a = 1);
    py::dict defaults;
    defaults["export"] = py::dict("format"_a = "onnx", "kwargs"_a = export_kwargs);
    defaults["delta_tol"] = 0.1;
    defaults["device"] = d.Device.attr("CPU");
    defaults["model_name"] = "Reference Model";
    defaults["task_type"] = "classification";
    defaults["optimization"] = "compression";
    defaults["bn_fusion"] = false;
    defaults["deepsearch"] = false;
    defaults["include_linear_layer"] = true;
    defaults["level"] = 1;
    defaults["external_training_loop"] = py::none();

    py::dict config = spelled_out(loaded_config(self.attr(PYX_ID(config))));

    py::object export_format = py::none();
    py::object export_section = get(config, "export");
    if (PyDict_Check(export_section.ptr()))  // anything else is refused by the check below
        export_format = get(as_dict(export_section, "the configuration's 'export'"), "format");
    if (PyUnicode_Check(export_format.ptr()) && equal(export_format, py::str("native")))
        defaults["export"]["kwargs"] = py::dict("root_path"_a = cwd);
    // Checked as it will merge, but before the merge: a section the merge cannot
    // take (one that holds itself) is refused by its key too.
    d.config_check.attr("check_config")(config, defaults, self.attr(PYX_ID(framework)), d.Task,
                                        "eval_func"_a = self.attr(PYX_ID(eval_func)));
    // The run edits its configuration as it completes it: it works on its own copy, and what the user passed
    // is never changed (a second run, or the user's own code, reads it as it was). Copied once checked: a
    // nesting too deep to copy is refused by its key.
    config = py::reinterpret_borrow<py::dict>(copy_containers(config));
    if (writes_onnx(export_format) && holds_onnx_keys(config)) {
        config = shallow_copy(config);  // a shallow copy: the user's dictionary keeps its export section
        config["export"] = folded_onnx_export(config, PyDict_Check(export_section.ptr())
                                                          ? py::reinterpret_borrow<py::dict>(export_section)
                                                          : py::dict());
    }
    if (config.contains("console_level"))
        d.set_console_level(d.console_root(), config["console_level"], "console_level");
    d.update_dict(defaults, config);
    self.attr(PYX_ID(config)) = defaults;

    py::object device = defaults["device"];
    if (PyUnicode_Check(device.ptr())) device = device.attr("lower")();
    try {
        defaults["device"] = d.Device(device);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        pyx::raise(d.ZUserValueError, kUnknownDevice);
    }

    info(d, "Entering " + std::string(run_mode(self).name) + " optimization mode");
}

// -------------------------------------------------------------- task type, level

/// Python's "%d" of `level`, or its repr when it is no number that "%d" takes.
std::string level_text(py::handle level) {
    try {
        return text(py::str("%d").attr("__mod__")(level));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return repr_text(level);
    }
}

py::dict get_config_level(const Deps &d, py::object self, py::object level) {
    const char *ab_pattern = nullptr;
    if (equal(level, py::int_(1))) ab_pattern = "a";
    else if (equal(level, py::int_(2))) ab_pattern = "ab";
    else pyx::raise(PyExc_ValueError, "Invalid level value " + level_text(level) + " should be 1 or 2");
    py::dict bsd;
    bsd["ab_pattern"] = ab_pattern;
    bsd["layer_getter_pattern"] = "g_il";
    bsd["tucker_cp_ratio"] = 1;
    bsd["capacity"] = self.attr(PYX_ID(capacity));
    d.logger.attr("debug")("Parsed level=" + level_text(level) + " in config");
    return py::dict("bsd"_a = bsd);
}

/// Whether the user's loss class is to be replaced by the framework's distillation:
/// none given, or a distillation class (which needs the reference as its teacher).
bool default_loss(const Deps &d, py::handle loss_cls) {
    if (loss_cls.is_none()) return true;
    if (!PyType_Check(loss_cls.ptr())) return false;
    int r = PyObject_IsSubclass(loss_cls.ptr(), d.KnowledgeDistillation.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

/// The level that the configuration asks for.
py::object configured_level(py::dict config) {
    return contains(config, "level") ? py::object(config["level"]) : py::object(py::none());
}

/// An evaluation every `eval_freq` epochs: 0 or a fraction would make every
/// plan's estimate of its search time meaningless (or divide by zero).
void check_eval_freq(py::dict config) {
    py::object freq = as_dict(config["full_trainer"], "'full_trainer'")["eval_freq"];
    if (PyBool_Check(freq.ptr()) || !PyLong_Check(freq.ptr()) || less(freq, py::int_(1)))
        pyx::raise(PyExc_ValueError,
                   "'eval_freq' of 'full_trainer' must be a positive integer, got " + repr_text(freq));
}

void parse_task_type(const Deps &d, py::object self, py::object model, py::object dryrun) {
    py::dict config = run_config(self);
    py::object task = d.Task(config["task_type"]);
    self.attr(PYX_ID(task_type)) = task;
    py::object level = py::none();
    if (task.is(d.Task.attr("CLS"))) {
        self.attr(PYX_ID(capacity)) = d.NetworkCapacity.attr("HIGH").attr("value");
        level = configured_level(config);
        py::object framework = self.attr(PYX_ID(framework));
        if (self.attr(PYX_ID(eval_func)).is_none()) self.attr(PYX_ID(eval_func)) = framework.attr("get_accuracy");
        if (default_loss(d, self.attr(PYX_ID(loss_function_cls)))) {
            if (model.is_none()) pyx::raise(PyExc_AssertionError);
            self.attr(PYX_ID(loss_function_cls)) = framework.attr("knowledge_distillation_cls");
            self.attr(PYX_ID(loss_function_kwargs)) = py::dict("teacher"_a = model, "device"_a = config["device"]);
        }
    } else if (task.is(d.Task.attr("OD")) || task.is(d.Task.attr("SEG"))) {
        level = py::int_(1);
    } else {
        level = configured_level(config);
    }
    if (!level.is_none()) {
        // The level's settings are the defaults of the user's 'bsd' section, whose
        // own values hold over them: a section, even an empty one, changes only
        // what it says.
        py::object settings = pyx::call_method(self, PYX_ID(get_config_level), level);
        py::dict bsd = as_dict(settings["bsd"], "the level's 'bsd'");
        py::object linear = get(config, "include_linear_layer");
        if (contains(config, "include_linear_layer") && !truthy(linear)) bsd["layer_getter_pattern"] = "g";
        py::object user_bsd = get(config, "bsd");
        if (PyDict_Check(user_bsd.ptr())) d.update_dict(bsd, user_bsd);
        config["bsd"] = bsd;
        discard(config, "level");
    }
    if (run_mode(self).plans == ModePlans::layerwise) {
        py::object custom = d.CustomConfig("reference_model"_a = model);
        if (contains(config, "custom_compression"))
            config["custom_compression"] = custom.attr("parse")(config["custom_compression"]);
        if (!contains(config, "delta")) config["delta"] = 0.0;
    }
    discard(config, "include_linear_layer");
    // The engine measures a classifier by its accuracy; any other task by the user's metric alone.
    if (self.attr(PYX_ID(eval_func)).is_none())
        pyx::raise(d.ZUserError, "eval_func: missing; the task_type " + shown(task.attr("value"), true) +
                                     " has no metric of the engine's own: give Zorvat(..., eval_func=...) your "
                                     "function eval_func(model, data_loader, device=...) that returns the metric "
                                     "(named by 'eval_key' in 'full_trainer')");
    // The framework reads the user's metric as a number: a tensor computed with
    // gradients on would carry its graph into the engine's records.
    py::object numeric = pyx::getattr_or(self.attr(PYX_ID(framework)), PYX_ID(numeric_eval_func), Py_None);
    if (!numeric.is_none()) self.attr(PYX_ID(eval_func)) = numeric(self.attr(PYX_ID(eval_func)));
    if (self.attr(PYX_ID(loss_function_cls)).is_none())
        pyx::raise(d.ZUserError, "loss_function_cls: missing; the task_type " + shown(task.attr("value"), true) +
                                     " has no loss of the engine's own: give Zorvat(..., loss_function_cls=...) "
                                     "the class of your loss");
    if (!contains(config, "delta") && !contains(config, "target"))
        pyx::raise(d.ZUserError, std::string("delta: missing; the '") + run_mode(self).name +
                                     "' mode searches for a model within the metric loss you accept, for example "
                                     "delta: 0.01 (or give a 'target' metric)");

    py::object completed = self.attr("make_loop_config")("dryrun"_a = dryrun);
    self.attr(PYX_ID(config)) = completed;
    config = run_config(self);
    check_eval_freq(config);
    py::object trainer = as_dict(config["full_trainer"], "'full_trainer'");
    py::dict eval_keys;
    for (const char *key : {"eval_func", "eval_split", "eval_key"}) eval_keys[key] = trainer[key];
    d.update_dict(config, eval_keys);
    info(d, "Parsed task type " + repr_text(task));
}

// ------------------------------------------------------ training-loop settings

/// The fine-tuning optimizer taken from the user's full-training one: a copy of
/// a dictionary at half its learning rate (at least 0.001), any other value as it is.
py::object finetune_optimizer(py::object optimizer) {
    if (!PyDict_Check(optimizer.ptr())) return optimizer;
    py::dict copy = shallow_copy(optimizer);
    py::object half = py::object(copy["lr"]) * py::float_(0.5);
    py::float_ floor(0.001);
    copy["lr"] = greater(floor, half) ? py::object(floor) : half;
    return copy;
}

/// Turns the user's scheduler `interval` into the trainer's `eval_based` and `triggers`.
void normalise_scheduler(py::object found, const std::string &where) {
    if (found.is_none()) return;  // no scheduler at all: the undefined-key check names it
    py::dict s = as_dict(found, "the scheduler section " + where);
    if (!get(s, "eval_based").is_none() || !get(s, "triggers").is_none()) {
        discard(s, "interval");
        return;
    }
    py::object interval = get(s, "interval");
    if (!truthy(interval)) pyx::raise(PyExc_ValueError, kNoInterval);
    if (equal(interval, py::str("eval"))) {
        s["eval_based"] = true;
    } else if (equal(interval, py::str("epoch"))) {
        s["eval_based"] = false;
        s["triggers"] = py::dict("after_epoch"_a = true);
    } else if (equal(interval, py::str("iteration"))) {
        s["eval_based"] = false;
        s["triggers"] = py::dict("after_iteration"_a = true);
    } else {
        pyx::raise(PyExc_ValueError, kBadInterval);
    }
    discard(s, "interval");
}

/// The trainer's moving-average entry from the user's: true is the defaults, false none.
void normalise_ema(py::dict user_trainer) {
    py::object e = get(user_trainer, "ema");
    if (e.is(py::bool_(true))) user_trainer["ema"] = py::dict();
    else if (e.is(py::bool_(false))) discard(user_trainer, "ema");
    else if (!e.is_none() && truthy(e) && !PyDict_Check(e.ptr())) pyx::raise(PyExc_ValueError, kBadEma);
}

enum class TaskKind { cls, od_seg, custom };

/// What both training sections take from the run: the task's kind of defaults
/// (a custom task gets none: the user must give them), the loss and the device.
struct TrainingBasis {
    TaskKind kind;
    py::dict loss_function;  // each section takes its own copy of it
    py::object device, dryrun;
};

TrainingBasis training_basis(const Deps &d, py::object self, py::dict config, py::object dryrun) {
    py::object task = self.attr(PYX_ID(task_type));
    TaskKind kind = TaskKind::custom;
    if (equal(task, d.Task.attr("CLS"))) kind = TaskKind::cls;
    else if (equal(task, d.Task.attr("OD")) || equal(task, d.Task.attr("SEG"))) kind = TaskKind::od_seg;
    py::dict loss_function("type"_a = self.attr(PYX_ID(loss_function_cls)),
                           "kwargs"_a = self.attr(PYX_ID(loss_function_kwargs)));
    return {kind, loss_function, config["device"], dryrun};
}

py::dict sgd(double lr) { return py::dict("name"_a = "SGD", "lr"_a = lr); }

/// `value` for a task with defaults; none, which the user must fill, for a custom task.
py::object task_default(const TrainingBasis &t, py::object value) {
    return t.kind == TaskKind::custom ? py::none() : value;
}

/// The framework's default scheduler of the task type; none for a custom task.
py::object default_scheduler(py::object self, const TrainingBasis &t) {
    if (t.kind == TaskKind::custom) return py::none();
    return self.attr(PYX_ID(framework)).attr("network").attr("loop_scheduler_cls")
        .attr("get_default_scheduler_dict")(self.attr(PYX_ID(task_type)));
}

/// The policy class the user names in `finetune_policy.type`, a class or the
/// name of one of the engine's (the configuration check has refused any other);
/// none when the user names none.
py::object user_policy_type(const Deps &d, py::dict user_policy) {
    py::object type = get(user_policy, "type");
    if (PyUnicode_Check(type.ptr())) return d.policies.attr(type);
    return type;
}

/// The fine-tuning policy between search steps: the one the user names, with
/// its own defaults; else a search fine-tunes by layer size, and the other
/// modes by the standard policy. Its optimizer follows the user's
/// full-training one when the user gave that one and not one of the policy's own.
py::dict policy_defaults(const Deps &d, py::object self, const TrainingBasis &t, py::dict user_trainer,
                         py::dict user_policy, py::dict user_loop) {
    py::object policy_type = user_policy_type(d, user_policy);
    py::dict policy_kwargs;
    if (!policy_type.is_none()) {
        // The search's threshold is the layer-size policy's setting: another policy takes none.
    } else if (run_mode(self).searches) {
        policy_type = d.LayerSizeFineTuner;
        policy_kwargs["threshold"] = 0.15;
    } else {
        policy_type = d.StandardFineTuner;
    }
    const bool cls = t.kind == TaskKind::cls;
    py::object optimizer = task_default(t, sgd(cls ? 0.01 : 0.001));
    if (!get(user_trainer, "optimizer").is_none() && get(user_loop, "optimizer").is_none())
        optimizer = finetune_optimizer(user_trainer["optimizer"]);

    py::dict loop_params;
    loop_params["optimizer"] = optimizer;
    loop_params["loss_function"] = shallow_copy(t.loss_function);
    loop_params["timer"] = "both";
    loop_params["device"] = t.device;
    loop_params["epochs"] = task_default(t, py::int_(cls ? 2 : 1));
    loop_params["loop_test"] = t.dryrun;
    return py::dict("type"_a = policy_type, "kwargs"_a = policy_kwargs, "loop_params"_a = loop_params);
}

/// Turns the user's scheduler sections into the trainer's form; true when the
/// user gave any, which then replaces the default scheduler.
bool normalise_user_schedulers(const Deps &d, py::dict config) {
    const std::array<std::pair<py::tuple, const char *>, 2> scheduler_paths{{
        {py::make_tuple("full_trainer", "scheduler"), "full_trainer/scheduler"},
        {py::make_tuple("finetune_policy", "loop_params", "scheduler"), "finetune_policy/loop_params/scheduler"},
    }};
    bool given = false;
    for (const auto &[path, where] : scheduler_paths) {
        auto [section, found] = unpack_pair(d.nested_dict_get(config, path));
        if (!truthy(found)) continue;
        given = true;
        normalise_scheduler(section, where);
    }
    return given;
}

/// The full training of the reference model and of every candidate.
py::dict trainer_defaults(py::object self, const TrainingBasis &t, py::object scheduler, py::object manager) {
    const bool cls = t.kind == TaskKind::cls;
    py::dict trainer;
    trainer["optimizer"] = task_default(t, sgd(cls ? 0.1 : 0.001));
    trainer["loss_function"] = shallow_copy(t.loss_function);
    trainer["eval_func"] = self.attr(PYX_ID(eval_func));
    trainer["eval_split"] = "test";
    trainer["eval_freq"] = task_default(t, py::int_(cls ? 1 : 2));
    trainer["eval_skip"] = task_default(t, py::int_(cls ? 5 : 10));
    trainer["eval_key"] = task_default(t, py::str(cls ? "accuracy" : "mAP"));
    trainer["epochs"] = task_default(t, py::int_(100));
    trainer["best_value"] = "greater";
    trainer["early_stopping_patience"] = task_default(t, py::int_(cls ? 31 : 15));
    trainer["timer"] = "both";
    trainer["device"] = t.device;
    trainer["scheduler"] = scheduler;
    trainer["checkpoint"] = py::dict("manager"_a = manager, "frequency"_a = t.kind == TaskKind::od_seg ? 2 : 5);
    trainer["loop_test"] = t.dryrun;
    return trainer;
}

/// An optimizer dictionary names its class under "name" or "type": when the
/// user's names it under "type", the default's "name" would stand beside it after
/// the merge and the two would contradict each other, so the default's goes.
void keep_one_class_name(py::handle defaults, py::dict user) {
    py::object given = get(user, "optimizer");
    py::object fallback = get(defaults, "optimizer");
    if (!PyDict_Check(given.ptr()) || !PyDict_Check(fallback.ptr())) return;
    py::dict user_optimizer = py::reinterpret_borrow<py::dict>(given);
    if (user_optimizer.contains("type") && !user_optimizer.contains("name"))
        py::reinterpret_borrow<py::dict>(fallback).attr("pop")("name", py::none());
}

/// The training settings of `section` (at `path`) that are still none once the
/// user's values are merged, a custom task's, refused by their keys in one
/// line. A scheduler that is none means "no scheduler" where the user wrote
/// None (`user`, the user's section) or the custom task gives none: the section
/// then has none, and the optimizer keeps its learning rate.
void require_defined(const Deps &d, py::dict section, py::dict user, const std::string &path, py::handle task,
                     bool custom) {
    if (section.contains("scheduler") && section["scheduler"].is_none() &&
        (custom || (user.contains("scheduler") && user["scheduler"].is_none())))
        discard(section, "scheduler");
    std::vector<py::object> missing;
    for (auto item : section)
        if (item.second.is_none()) missing.push_back(py::reinterpret_borrow<py::object>(item.first));
    if (missing.empty()) return;
    const std::string where = " in the configuration's '" + path + "'";
    std::string why = "the " + repr_text(task.attr("value")) + " task has no default for ";
    if (!custom && missing.size() == 1 && text(missing[0]) == "scheduler")
        pyx::raise(d.ZUserError, path + ".scheduler: missing; a scheduler given for the other training section "
                                        "alone replaces the task's default in both: give one" + where +
                                        " too, or None for none");
    if (missing.size() == 1)
        pyx::raise(d.ZUserError, path + "." + text(missing[0]) + ": missing; " + why + "it: give it" + where +
                                     " (see the README's Training table)");
    std::string names;
    for (const auto &name : missing) names += (names.empty() ? "" : ", ") + repr_text(name);
    pyx::raise(d.ZUserError, path + ": " + names + " are missing; " + why + "them: give them" + where +
                                 " (see the README's Training table)");
}

void require_defined(const Deps &d, py::dict config, py::dict user_trainer, py::dict user_loop, py::handle task,
                     bool custom) {
    require_defined(d, as_dict(config["full_trainer"], "'full_trainer'"), user_trainer, "full_trainer", task, custom);
    py::dict policy = as_dict(config["finetune_policy"], "'finetune_policy'");
    require_defined(d, as_dict(policy["loop_params"], "'finetune_policy' 'loop_params'"), user_loop,
                    "finetune_policy.loop_params", task, custom);
}

py::dict make_loop_config(const Deps &d, py::object self, py::object dryrun) {
    py::dict config = run_config(self);
    py::object manager = d.CheckpointManager();
    py::dict user_trainer = user_section(config, "full_trainer", "the configuration's ");
    py::dict user_policy = user_section(config, "finetune_policy", "the configuration's ");
    py::dict user_loop = user_section(user_policy, "loop_params", "'finetune_policy' ");
    const TrainingBasis basis = training_basis(d, self, config, dryrun);

    py::object scheduler = default_scheduler(self, basis);
    py::dict policy = policy_defaults(d, self, basis, user_trainer, user_policy, user_loop);
    if (normalise_user_schedulers(d, config)) scheduler = py::none();
    normalise_ema(user_trainer);
    py::dict trainer = trainer_defaults(self, basis, scheduler, manager);

    py::dict defaults("finetune_policy"_a = policy, "full_trainer"_a = trainer);
    keep_one_class_name(trainer, user_trainer);
    keep_one_class_name(policy["loop_params"], user_loop);
    py::object policy_type = policy["type"];
    d.update_dict(defaults, config);
    // The class itself, where the user named it (or wrote none for the default).
    as_dict(defaults["finetune_policy"], "'finetune_policy'")["type"] = policy_type;
    require_defined(d, defaults, user_trainer, user_loop, self.attr(PYX_ID(task_type)),
                    basis.kind == TaskKind::custom);
    return defaults;
}

// --------------------------------------------------------------- sanity checks

/// A plan that cannot run on this model refuses it now, before the reference is
/// exported or anything trains (the quantization rules need the model's graph).
void refuse_unfit_model(py::object self, py::object model, py::object data_splits) {
    py::object custom = get(run_config(self), "custom_compression");
    if (!PyDict_Check(custom.ptr())) return;
    py::object plan = get(py::reinterpret_borrow<py::dict>(custom), "plan_type");
    py::object refuse = pyx::getattr_or(plan, PYX_ID(refuse_unfit_model), Py_None);
    if (!refuse.is_none()) refuse(model, data_splits[py::str("train")].attr(PYX_ID(forward_pass)), custom);
}

/// "'train', 'test'": the names of the data's splits, as the user keyed them.
std::string split_names(py::handle data_splits) {
    std::string names;
    for (py::handle key : data_splits) {
        if (!names.empty()) names += ", ";
        names += repr_text(key);
    }
    return names.empty() ? "none" : names;
}

/// A pass on the training split that ran out of memory is the user's batch
/// size to lower: said so, by the split and its batch size.
void refuse_memory_failure(const Deps &d, py::error_already_set &e, py::handle loader) {
    if (is_memory_failure(e))
        pyx::raise(d.ZUserError, memory_failure_text(e, loader, "train", "for a forward pass of the model"));
}

/// `message` of the split `split`, opened with its name unless it names it already (a check of the split's
/// batches names the split it read).
std::string in_split(py::handle split, const std::string &message) {
    const std::string name = "data_splits[" + repr_text(split) + "]";
    return message.rfind(name, 0) == 0 ? message : name + ": " + message;
}

/// Refuses a split that gives no batch, by its key. A loader without a length
/// is read at its first pass.
void refuse_empty_split(const Deps &d, py::object data_splits, py::object split) {
    py::object loader = data_splits[split];
    const Py_ssize_t batches = PyObject_Length(loader.ptr());
    if (batches < 0) PyErr_Clear();
    if (batches != 0 || !py::hasattr(loader, "first_batch")) return;
    try {
        loader.attr("first_batch")();
    } catch (py::error_already_set &e) {
        if (!e.matches(d.ZUserError)) throw;
        pyx::raise(d.ZUserError, in_split(split, text(e.value())));
    }
}

/// Whether the framework tells that the model holds no parameter (buffers
/// only): there is nothing to train, and no plan finds a layer to change.
bool without_parameters(py::object framework, py::object model) {
    py::object has = pyx::getattr_or(framework, PYX_ID(has_parameters), Py_None);
    return !has.is_none() && !truthy(has(model));
}

/// Whether the model gains from threads, found before anything else runs on them (on a crowded machine one pass
/// on too many threads can take a thousand times its time on one): the run's thread count times a training
/// step of the model (what the run spends its time on) on random inputs of a training batch on one thread and
/// on the cores free, or a forward pass (the checks' second pass) where the loader makes no step or the model
/// has none to make. A model the pass fails on is not weighed; the checks then say why.
void weigh_threads(py::object run, py::object native, py::object loader, py::object device) {
    py::object threads = run_threads::of(run);
    if (threads.is_none()) return;
    // Nothing to time: the count the readings allow, as the checks' one thread ends.
    if (!py::hasattr(loader, "sample_random_forward")) return void(threads.attr("weigh")(py::none()));
    auto on_random_inputs = [&](const char *name) -> py::object {
        if (!py::hasattr(loader, name)) return py::none();
        py::object run = loader.attr(name);
        return py::cpp_function([run, native, device]() {
            return run("model"_a = native, "batch_size"_a = py::none(), "device"_a = device);
        });
    };
    threads.attr("weigh")(on_random_inputs("sample_random_forward"),
                          "step"_a = on_random_inputs("sample_random_training_step"));
}

void sanity_check(const Deps &d, py::object self, py::object model, py::object data_splits) {
    py::dict config = run_config(self);
    if (!contains(data_splits, "train"))
        pyx::raise(d.ZUserError, std::string("data: ") + kNoTrain + "; the splits given are " + split_names(data_splits));
    py::object eval_split = as_dict(config["full_trainer"], "'full_trainer'")["eval_split"];
    int has_eval = PySequence_Contains(data_splits.ptr(), eval_split.ptr());
    if (has_eval < 0) throw py::error_already_set();
    if (!has_eval)
        pyx::raise(d.ZUserError, "full_trainer.eval_split: " + repr_text(eval_split) +
                                     " names no split of the data, which has " + split_names(data_splits) +
                                     "; add that loader to the data or evaluate on one of these");
    // A training or evaluation split without a batch would stop the run at its
    // first pass or measurement, in words that do not name it. Its length tells
    // without starting the loader's workers; the loader words the refusal.
    refuse_empty_split(d, data_splits, py::str("train"));
    if (!equal(eval_split, py::str("train"))) refuse_empty_split(d, data_splits, eval_split);
    // What the framework can tell of the user's model, labels and functions is
    // refused now, in the user's terms, before a pass or a test loop meets it in
    // torch's words.
    py::object framework = self.attr(PYX_ID(framework));
    py::object loader = data_splits[py::str("train")];
    // What the framework refuses without a pass comes first, then the count of threads (a run refused before
    // computes nothing on any thread), then what it finds from a pass of the model: the passes before the
    // weighing run on one thread, the rest at the count the weighing found.
    py::object run = run_of(self);
    const bool keyed = !run.is_none() && truthy(run.attr("keys"));
    auto refuse_by = [&](py::handle name) {
        py::object refuse = pyx::getattr_or(framework, name, Py_None);
        if (refuse.is_none()) return;
        py::dict options("trains"_a = d.training.attr("training_source_is_zorvat")());
        try {
            refuse(model, data_splits, self.attr(PYX_ID(eval_func)), self.attr(PYX_ID(loss_function_cls)),
                   eval_split, **options);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            refuse_memory_failure(d, e, loader);
            throw;
        }
    };
    refuse_by(PYX_ID(refuse_unfit_run));
    // What a user's own loop reaches of the data is held as the run starts, before its check below trains one
    // epoch: the generators there by their state then, whatever that epoch draws from them.
    if (keyed) hold_loop_data(framework, data_splits, get(config, "external_training_loop"), run);
    run_threads::refit_threads_before_checks(run);
    refuse_by(PYX_ID(refuse_unfit_outputs));
    py::object native = model.attr("native_model");
    py::object device = config["device"];
    weigh_threads(run_of(self), native, loader, device);
    info(d, "Trying forward passes on training data...");
    try {
        loader.attr("sample_forward")(native, device);
    } catch (py::error_already_set &e) {
        if (e.matches(d.ZUserError) || e.matches(d.UnrecognizedInputError))
            pyx::raise(d.ZUserError, in_split(py::str("train"), text(e.value())));
        if (!e.matches(PyExc_Exception)) throw;
        refuse_memory_failure(d, e, loader);
        raise_in_handler(PyExc_RuntimeError,
                         "Ill defined ForwardPass object, unable to perform a pass. An Exception was raised:\n" +
                             text(e.value()), e);
    }
    try {
        loader.attr("sample_random_forward")("model"_a = native, "batch_size"_a = py::none(), "device"_a = device);
    } catch (py::error_already_set &e) {
        // The loader says in the user's terms where a model runs on no example inputs it can make.
        if (e.matches(d.ZUserError)) pyx::raise(d.ZUserError, in_split(py::str("train"), text(e.value())));
        if (!e.matches(PyExc_Exception)) throw;
        refuse_memory_failure(d, e, loader);
        raise_in_handler(PyExc_RuntimeError,
                         "Ill defined ForwardPass object, unable to perform a random pass. An Exception was raised:\n" +
                             text(e.value()), e);
    }
    refuse_unfit_model(self, model, data_splits);
    if (without_parameters(framework, model)) {
        // A test loop would stop at the optimizer's empty parameter list; the
        // search finds nothing to change and hands the model back as it is.
        d.logger.attr("warning")("The model has no parameters (its weights, if any, are buffers): there is "
                                 "nothing to train or change, and run() returns it unchanged");
    } else if (truthy(d.training.attr("training_source_is_zorvat")())) {
        run_threads::refit_threads_before(run_of(self), "the training-loop check");
        py::object results = d.validation.attr("validate_interface")(model, data_splits, framework, config);
        // The validation said why a test failed; the search would train with the
        // same components and fail the same way, after the reference's export.
        for (auto item : results.attr("items")()) {
            auto [test, ok] = unpack_pair(item);
            if (!truthy(ok))
                pyx::raise(d.ZUserError, "Training interface test failed: " + text(test) +
                                             " (the line above says why); the run stops before the search");
        }
    } else {
        info(d, "Validating usability of external training loop by running one epoch...");
        // A check, not one of the run's trainings: nothing of it is noted in the run's record.
        py::object trainer = d.training.attr("TrainerFactory")(data_splits, framework, "run"_a = py::none());
        trainer.attr("train")(model, "epochs"_a = 1, "validation"_a = true);
    }
    info(d, "...Success");
}

// --------------------------------------------------------------------- exports

/// The export formats: one name, or a list or tuple of names in their order, each once (a name listed
/// twice would write its files twice, and then find its own fresh files in the way).
py::list format_list(py::handle formats) {
    py::list out;
    if (PyUnicode_Check(formats.ptr())) out.append(formats);
    else if (PyList_Check(formats.ptr()) || PyTuple_Check(formats.ptr())) {
        for (auto format : py::reinterpret_borrow<py::sequence>(formats)) {
            const int seen = PySequence_Contains(out.ptr(), format.ptr());
            if (seen < 0) throw py::error_already_set();
            if (!seen) out.append(format);
        }
    } else pyx::raise(PyExc_TypeError, "the export 'format' must be a format name or a list of names, not " +
                                           type_name(formats));
    return out;
}

/// Example inputs of the model, kept in its pickle: replaying a channel prune
/// needs a graph-surgeon session, which needs them. None when the training split
/// has no forward pass to make them.
py::object pickle_model_args(py::object data_splits) {
    if (!PyDict_Check(data_splits.ptr()) || !contains(data_splits, "train")) return py::none();
    py::object forward_pass = pyx::getattr_or(data_splits[py::str("train")], PYX_ID(forward_pass), Py_None);
    if (forward_pass.is_none()) return py::none();
    return forward_pass.attr("create_random_model_inputs")(1);
}

bool has_quantized_layer(const Deps &d, py::object model) {
    for (auto layer : model.attr("flat_view")())
        if (truthy(d.isquantized(layer))) return true;
    return false;
}

/// The user asked for formats that a quantized model cannot be written in: the
/// console says which were replaced, so that no one looks for a missing file.
void tell_kvorx_replacement(const Deps &d, const std::string &name, const py::list &formats) {
    std::string replaced;
    for (auto format : formats) {
        if (PyUnicode_Check(format.ptr()) && text(format) == "kvorx") continue;
        replaced += (replaced.empty() ? "'" : ", '") + text(format) + "'";
    }
    if (replaced.empty()) return;
    d.logger.attr("warning")(name + " has quantized layers, which only the kvorx runtime executes: it is exported "
                             "as the kvorx stand-in bundle in place of " + replaced);
}

/// The keyword arguments of one format's export: a copy of the configured ones
/// without the export root, with what that format needs set or removed.
py::dict format_kwargs(const Deps &d, py::object self, const std::string &format, py::dict kwargs,
                       py::object data_splits, bool is_ref) {
    py::dict kw = shallow_copy(kwargs);
    discard(kw, "root_path");
    py::object task = self.attr(PYX_ID(task_type));
    const bool outputs = task.is(d.Task.attr("OD")) || task.is(d.Task.attr("CUSTOM"));
    const char *dynamic = outputs ? "bchw_o" : "bchw";
    auto device = [&]() -> py::object { return run_config(self)["device"]; };
    auto train = [&]() -> py::object { return data_splits[py::str("train")]; };
    // The dynamic axes the user asked for hold over the task's default: a model
    // may export only with the axes its user knows it can take.
    auto dynamic_axes = [&](const char *by_task) {
        if (!contains(kwargs, "dynamic_input")) kw["dynamic_input"] = by_task;
    };
    if (format == "onnx") {
        kw["device"] = device();
        kw["dataloader"] = train();
        dynamic_axes(dynamic);
        if (is_ref) {
            kw["precision"] = "fp32";
            kw["simplify_model"] = false;
            discard(kw, "resolutions");
        }
    } else if (format == "jit") {
        kw["device"] = device();
        kw["dataloader"] = train();
    } else if (format == "native") {
        // Not needed to write the file: a model torch.save refuses is refused with the formats that export it,
        // tried on inputs like the training split's.
        kw["device"] = device();
        if (PyDict_Check(data_splits.ptr()) && contains(data_splits, "train")) kw["dataloader"] = train();
    } else if (format == "tflite") {
        kw["device"] = device();
        kw["dataloader"] = train();
        dynamic_axes("bchw");
        if (is_ref) kw["precision"] = "fp32";
    } else if (format == "kvorx") {
        kw["dataloader"] = train();
        dynamic_axes(dynamic);
        if (is_ref) {
            kw["simplify_model"] = false;
            discard(kw, "resolutions");
        }
        kw["prepare_quantization"] = true;
        discard(kw, "precision");
        kw["encrypt_files"] = true;
    }
    return kw;
}

/// Every ending an export of one name can have, the model's pickle included.
constexpr std::array<const char *, 5> kExportExtensions{"onnx", "pt", "tflite", "h5", "pkl"};

/// The file extension of a format's export; none for a name the model does not know.
const char *format_extension(const std::string &format) {
    if (format == "onnx") return "onnx";
    if (format == "jit") return "pt";
    if (format == "tflite") return "tflite";
    if (format == "native") return "h5";
    if (format == "kvorx") return "";
    return nullptr;
}

/// The export root refused as the user's error, with the cause the system gave.
[[noreturn]] void refuse_export_root(const Deps &d, py::handle root, const std::string &cause) {
    pyx::raise(d.ZUserError, "export.kwargs.root_path: the exports cannot be written into " + shown(root, true) + ": " +
                                 cause);
}

/// Creates the export root and the parents it lacks, each readable by the
/// running user alone: the exports hold pickles that the engine and the user
/// load again. Directories that exist are left as they are. A root that cannot
/// be a directory (a file stands in its way, a parent is read-only) is the
/// user's error, named by its key.
void make_export_root(const Deps &d, py::object root) {
    std::vector<py::object> missing;
    py::object path = d.os_path.attr("abspath")(root);
    while (!truthy(d.os_path.attr("isdir")(path))) {
        if (truthy(d.os_path.attr("lexists")(path)))
            refuse_export_root(d, root, shown(path, true) + " is a file, not a directory");
        missing.push_back(path);
        py::object parent = d.os_path.attr("dirname")(path);
        if (equal(parent, path)) break;
        path = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        try {
            d.mkdir(*it, 0700);
        } catch (py::error_already_set &e) {
            // Another process made it meanwhile: fine, as long as it is a directory.
            if (e.matches(PyExc_FileExistsError) && truthy(d.os_path.attr("isdir")(*it))) continue;
            if (!e.matches(PyExc_OSError)) throw;
            refuse_export_root(d, root, "cannot create " + shown(*it, true) + ": " + text(e.value().attr("strerror")));
        }
    }
}

/// Removes what an interrupted export of `file_name` left in `root`: the
/// hidden temporary files an export writes beside its target
/// (".<file name>.<8 random characters>.tmp") and renames when done. A writer
/// holds its temporary's lock until then, so only those whose writer is gone
/// go; anything else is the user's.
void remove_stale_temporaries(py::object root, const std::string &file_name) {
    py::module_::import("halvorin.encryption").attr("remove_abandoned_temporaries")(root, py::str(file_name));
}

/// Records a written export for the closing summary.
void note_export(py::object self, py::object path) {
    py::object written = pyx::getattr_or(self, PYX_ID(exported), Py_None);
    if (PyList_Check(written.ptr())) written.attr("append")(path);
}

/// What the user reads of a failed export: the file, then the error.
std::string export_failure(const std::string &file, py::error_already_set &e) {
    return "The export of " + file + " failed: " + type_name(e.value()) + ": " + text(e.value());
}

/// After the search, one failed file must not cost the user the others, nor the
/// model the search found: the failure is reported and the next export goes on.
void report_failed_export(const Deps &d, const std::string &file, py::error_already_set &e) {
    d.logger.attr("error")(export_failure(file, e));
}

/// The reference export comes before the search, where a failure stops the run
/// early instead of after hours of training: an ExportFailedError saying so,
/// raised from the error. A user error goes on as it is: it says what to change.
[[noreturn]] void stop_at_reference_export(const Deps &d, const std::string &failure, py::error_already_set &e) {
    if (e.matches(d.ZUserError) || !e.matches(PyExc_Exception)) throw;
    py::raise_from(e, d.ExportFailedError.ptr(), (failure + "; the run stops before the search").c_str());
    throw py::error_already_set();
}

/// A root that refuses files (no permission, a read-only file system) is the
/// user's to mend: the failure says so by the root's key.
bool root_refuses_files(py::error_already_set &e) {
    if (e.matches(PyExc_PermissionError)) return true;
    if (!e.matches(PyExc_OSError)) return false;
    py::object code = py::getattr(e.value(), "errno", py::none());
    return PyLong_Check(code.ptr()) && code.cast<long>() == EROFS;
}

/// What follows an export of `file` that failed. The reference is written
/// before the search, whatever the formats (its pickle included): a root that
/// takes no file, or any other failure, stops the run there. After the search
/// the failure is reported and the next export goes on.
void export_failed(const Deps &d, py::handle root, const std::string &file, bool reference,
                   py::error_already_set &e) {
    if (reference && root_refuses_files(e))
        refuse_export_root(d, root, text(py::str("[Errno {}] {} (writing {})")
                                             .format(e.value().attr("errno"), e.value().attr("strerror"),
                                                     d.os_path.attr("basename")(py::str(file)))));
    if (reference) stop_at_reference_export(d, export_failure(file, e), e);
    if (!e.matches(PyExc_Exception)) throw;
    report_failed_export(d, file, e);
}

// ------------------------------------------------------------ the export root

/// The export root of the run, absolute: `export.kwargs.root_path`, else the working directory.
py::object export_root(const Deps &d, py::object self) {
    py::dict config = run_config(self);
    py::dict section = as_dict(config["export"], "the configuration's 'export'");
    py::dict kwargs = as_dict(section["kwargs"], "the configuration's export 'kwargs'");
    // Made absolute and normal, as the root is made: "out/../models" with no "out" is the folder "models",
    // which the system would not reach through the missing "out" when the record or the lock is written.
    return contains(kwargs, "root_path") ? py::object(d.os_path.attr("abspath")(kwargs["root_path"])) : d.getcwd();
}

/// The root's identity for its lock: its real path, links resolved.
std::string root_key(const Deps &d, py::handle root) {
    return export_root::fs_bytes(d.os_path.attr("realpath")(root));
}

/// Takes the root's lock, or refuses the run: another run writing there would remove or replace this
/// run's files by name, and the root would end with the files of one name from two runs. On a file system
/// without locks the run goes on, and the console says once in the run `run` (None: a stage called on its own,
/// which says it each time) that runs into that root are not kept apart.
export_root::RootLock lock_export_root(const Deps &d, py::object root, py::object run) {
    export_root::RootLock lock;
    const std::string key = root_key(d, root);
    if (export_root::RootLock::held(key)) return lock;
    std::string why;
    const std::string stops = "; this run stops before anything trains: ";
    switch (lock.take(root, key, why)) {
    case export_root::RootLock::Outcome::taken: break;
    case export_root::RootLock::Outcome::unwritable:
        d.logger.attr("debug")("The export root " + shown(root, true) +
                               " takes no lock file: its exports will say why");
        break;
    case export_root::RootLock::Outcome::unlockable: {
        const std::string line = "export.kwargs.root_path: " + shown(root, true) + " cannot be locked (" + why +
                                 "), so another run writing there at the same time is not kept apart from this "
                                 "one, and the files of one name may come from both; give each run a root of its "
                                 "own, or one on a local disk";
        // Said once per root, by its real path.
        if (run.is_none()) d.logger.attr("warning")(line);
        else run.attr("say_once")(py::make_tuple("unlockable root", py::bytes(key)), line, d.logger.attr("name"),
                                  "warning");
        break;
    }
    case export_root::RootLock::Outcome::blocked:
        pyx::raise(d.ZUserError, "export.kwargs.root_path: " + shown(root, true) + " cannot be locked for this run: " +
                                     why + "; it is left as it stands" + stops +
                                     "move it away, or give the run a root of its own");
    case export_root::RootLock::Outcome::busy:
        pyx::raise(d.ZUserError, "export.kwargs.root_path: another run is writing into " + shown(root, true) +
                                     (why.empty() ? "" : " (" + why + ")") + stops +
                                     "give it a root of its own, or start it again once that run has ended");
    }
    return lock;
}

/// Formats that hand the file's path to torch's C++ writers, which take UTF-8 names only.
bool writes_through_torch_path(py::handle formats) {
    if (!PyUnicode_Check(formats.ptr()) && !PyList_Check(formats.ptr()) && !PyTuple_Check(formats.ptr())) return false;
    for (auto format : format_list(formats))
        if (PyUnicode_Check(format.ptr()) && (text(format) == "onnx" || text(format) == "jit")) return true;
    return false;
}

/// Makes the root, takes its lock and says what the run must know of it before anything trains: a name
/// the chosen formats cannot be written under is refused by its key, a root others may write is used with
/// a warning.
export_root::RootLock prepare_export_root(const Deps &d, py::object self) {
    if (truthy(d.on_horovod_thread_code("child"))) return {};  // only the exporting process writes the root
    py::object section = get(run_config(self), "export");
    if (!PyDict_Check(section.ptr()) || !PyDict_Check(get(section, "kwargs").ptr())) return {};  // nothing to export
    py::object root = export_root(d, self);
    py::object formats = get(section, "format");
    const std::string bytes = export_root::fs_bytes(d.os_path.attr("abspath")(root));
    py::object decoded = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    if (!decoded) PyErr_Clear();
    if (!decoded && writes_through_torch_path(formats)) {
        refuse_export_root(d, root, "its path holds a byte that is not UTF-8, which torch's 'onnx' and 'jit' "
                                    "exports cannot take in a file name; rename it, or choose another root "
                                    "('native' writes there)");
    }
    make_export_root(d, root);
    export_root::RootLock lock = lock_export_root(d, root, run_of(self));
    std::string others = export_root::writable_by_others(root);
    if (!others.empty())
        d.logger.attr("warning")("export.kwargs.root_path: " + shown(root, true) + " may be written by " + others +
                                 ", not you alone: whoever writes there can replace or redirect what this run "
                                 "exports; give the run a root of your own");
    return lock;
}

/// The names an export of `base` in `format` writes, relative to the root: one file, or the kvorx bundle's
/// two (in the directory `base`).
std::vector<std::string> format_members(const std::string &format, const std::string &base) {
    const char *extension = format_extension(format);
    if (!extension) return {};
    if (*extension) return {base + "." + extension};
    return {base + "/kvorx_stand_in.json", base + "/state_dict.pt"};
}

/// What became of the root's record in one export: whether its failure was said, and the system's cause
/// ("OSError: [Errno 28] No space left on device"), which every line that tells of it carries.
struct RecordTrouble {
    bool told = false;
    std::string cause;
};

/// Writes the root's record of the engine's files; whether it was written. A record that cannot be
/// written (a full disk) costs the next run the right to replace these files: said once, as a warning.
bool keep_record(const Deps &d, py::dict files, py::object root, RecordTrouble &trouble) {
    try {
        export_root::write_record(files, root);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        trouble.cause = type_name(e.value()) + ": " + text(e.value());
        if (trouble.told) return false;
        trouble.told = true;
        d.logger.attr("warning")("The record of the exports in " + shown(root, true) + " could not be written (" +
                                 trouble.cause + "): a later run would take the files missing from it for yours, so "
                                 "no name is left holding such files");
        return false;
    }
}

/// Removes `name` (relative to `root`) when the record `files` shows the engine wrote it there, and drops
/// it from the record; whether it went. `why` ends the log line that says so.
bool remove_engine_file(const Deps &d, py::object root, const std::string &name, py::dict files, const char *why) {
    py::object path = export_root::join(root, name);
    switch (export_root::remove_recorded(files, root, name)) {
    case export_root::Removal::absent:
    case export_root::Removal::failed: return false;  // the export then says why the root takes no file
    case export_root::Removal::not_ours:
        d.logger.attr("debug")("Left " + shown(path) + " as it is: the record of this root's exports does not "
                               "show it as the engine's");
        return false;
    case export_root::Removal::removed: break;
    }
    PyDict_DelItemString(files.ptr(), name.c_str());
    d.logger.attr("debug")("Removed " + shown(path) + ", " + why);
    return true;
}

/// Removes the kvorx bundle's folder `base` once it holds nothing else, when the record shows the engine
/// made it; whether it went.
bool remove_engine_folder(py::object root, const std::string &base, py::dict files) {
    if (!contains(files, (base + "/").c_str()) || export_root::remove_folder(root, base) != 0) return false;
    PyDict_DelItemString(files.ptr(), (base + "/").c_str());  // else it holds files of the user's own
    return true;
}

/// Removes the files an earlier run exported under `base` in `root`, whatever
/// their format, before this run writes its own: the files of one name then
/// always come from one run, even when this one stops half-way or writes other
/// formats. Only files the root's record shows the engine wrote go (the kvorx
/// bundle's directory once it holds nothing else); a file of the user's that
/// merely shares a name stays as it is.
void remove_earlier_files(const Deps &d, py::object root, const std::string &base, py::dict files,
                          RecordTrouble &trouble) {
    bool changed = false;
    const char *why = "exported by an earlier run";
    for (const char *extension : kExportExtensions) changed |= remove_engine_file(d, root, base + "." + extension, files, why);
    // The bundle's members are reached through their folder's handle alone: a link put in its place is no
    // folder, and what it names is never looked at.
    for (const std::string &member : format_members("kvorx", base)) changed |= remove_engine_file(d, root, member, files, why);
    changed |= remove_engine_folder(root, base, files);
    if (changed) keep_record(d, files, root, trouble);
}

/// A name whose files could not all be written and kept on record (a full disk) holds no model: the files
/// of it this run wrote are removed, so that no later run, which would take those missing from the record
/// for the user's, leaves them beside its own. Said in one warning, and kept for the summary.
void give_up_name(const Deps &d, py::object self, py::object root, const std::string &base,
                  const std::vector<std::string> &written, py::dict files, RecordTrouble &trouble, const std::string &why) {
    std::string removed;
    for (const std::string &name : written)
        if (remove_engine_file(d, root, name, files, "as the other files of its name could not be written"))
            removed += (removed.empty() ? "" : ", ") + name;
    const bool folder = remove_engine_folder(root, base, files);
    if (!removed.empty() || folder) keep_record(d, files, root, trouble);
    py::object names = pyx::getattr_or(self, PYX_ID(without_model), Py_None);
    if (PyList_Check(names.ptr())) names.attr("append")(py::str(base));
    d.logger.attr("warning")(base + " holds no model in " + shown(root, true) + ": " + why +
                             (removed.empty() ? std::string() : ", so the ones this run wrote (" + removed +
                                                                  ") were removed"));
}

/// The first name of `members` that stands in the way: a file (or link, or folder) the engine did not
/// write, as `files`, the root's record, shows. Empty when the export may write them all.
std::string foreign_member(py::object root, py::dict files, const std::string &base,
                           const std::vector<std::string> &members) {
    if (members.size() > 1 && export_root::exists(root, base)) {  // a link there would take the files elsewhere
        export_root::Fd bundle(export_root::open_folder(root, base, false));
        if (bundle.fd < 0) return base;
    }
    for (const std::string &member : members)
        if (export_root::exists(root, member) && !export_root::is_ours(files, root, member)) return member;
    return "";
}

/// One line for a format not written because a file of someone else's holds its name.
void tell_name_taken(const Deps &d, py::object root, const std::string &base, const std::string &format,
                     const std::string &member) {
    d.logger.attr("warning")(shown(export_root::join(root, member)) + " is not a file this engine exported (its "
                             "record of this root, " + export_root::kRecordName + ", does not hold it): it is left "
                             "as it is, and " + base + " is not written in '" + format + "'; move it away or "
                             "export into another root");
}

/// Finds, before anything trains, the files in the root that hold the names this run exports and that the
/// record does not show as the engine's (a user's own, or exports whose record is gone, or that a release
/// before the record wrote): they would be left, and their names not written, after the whole search. Said
/// in one warning; a run that could write no file at all of its best model stops here.
void check_export_names(const Deps &d, py::object self) {
    if (truthy(d.on_horovod_thread_code("child"))) return;
    py::object section = get(run_config(self), "export");
    if (!PyDict_Check(section.ptr()) || !PyDict_Check(get(section, "kwargs").ptr())) return;
    py::object root = export_root(d, self);
    py::dict files = export_root::read_record(root, d.logger);
    const std::string prefix = truthy(pyx::getattr_or(self, PYX_ID(dryrun), Py_False)) ? "dryrun_" : "";
    std::vector<std::string> names{"ref_model", "opt_model"};
    if (run_mode(self).searches) names.push_back("second_best_model");
    // The quantization mode's result is quantized: it goes to the kvorx bundle whatever the formats.
    const bool quantized_best = std::string(run_mode(self).name) == "quantization";
    std::string blocked;
    bool best_written = false;
    for (const std::string &name : names) {
        const std::string base = prefix + name;
        std::vector<std::vector<std::string>> exports;
        if (quantized_best && name == "opt_model") exports.push_back(format_members("kvorx", base));
        else for (auto format : format_list(section["format"]))
            if (PyUnicode_Check(format.ptr())) exports.push_back(format_members(text(format), base));
        exports.push_back({base + ".pkl"});
        for (const auto &members : exports) {
            if (members.empty()) continue;
            const std::string taken = foreign_member(root, files, base, members);
            if (taken.empty()) best_written = best_written || name == "opt_model";
            else if (blocked.find("'" + taken + "'") == std::string::npos)
                blocked += (blocked.empty() ? "'" : ", '") + taken + "'";
        }
    }
    if (blocked.empty()) return;
    const std::string held = "export.kwargs.root_path: " + shown(root, true) + " holds " + blocked +
                             ", which its record of the engine's exports (" + export_root::kRecordName +
                             ") does not show as files this engine wrote: ";
    const std::string remedy = "move them away (or delete them, if they are exports of an earlier run or release), "
                               "or export into another root";
    if (!best_written)
        pyx::raise(d.ZUserError, held + "no file of the best model could be written there, so this run stops "
                                        "before anything trains; " + remedy);
    d.logger.attr("warning")(held + "they are left as they are and their names will not be written; " + remedy);
}

/// Where the exports of the model `model` that this run wrote last are, when it is the same model again (the
/// best, written again as the second best): (base name, formats written), else None.
py::object earlier_export_of(py::object self, py::object model) {
    py::object earlier = pyx::getattr_or(self, PYX_ID(_last_written), Py_None);
    if (!PyTuple_Check(earlier.ptr()) || py::len(earlier) != 3 || !py::object(earlier[py::int_(0)]).is(model))
        return py::none();
    return py::make_tuple(earlier[py::int_(1)], earlier[py::int_(2)]);
}

/// Copies the files of `format` that this run wrote for the same model under `earlier_base`: the same weights
/// exported anew need not be the same bytes (torch names an archive's folder after its file, a pickle names
/// storages by address), and a copy also spares the export. False when there is nothing to copy, or the
/// files are no longer those the record holds; the format is then exported anew.
bool copy_earlier(py::object root, py::dict files, const std::string &format,
                  const std::string &earlier_base, const std::string &base) {
    std::vector<std::string> sources = format_members(format, earlier_base), targets = format_members(format, base);
    if (sources.empty()) return false;
    for (const std::string &source : sources)
        if (!export_root::is_ours(files, root, source)) return false;
    if (targets.size() > 1 && !export_root::exists(root, base)) {
        export_root::Fd bundle(export_root::open_folder(root, base, true));
        if (bundle.fd < 0) return false;
        files[py::str(base + "/")] = py::dict();
    }
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (!export_root::copy_recorded(files, root, sources[i], targets[i])) return false;
    return true;
}

py::object export_model(const Deps &d, py::object self, py::object model, py::object data_splits, py::object name,
                        py::object is_ref) {
    if (truthy(d.on_horovod_thread_code("child"))) return py::int_(0);
    py::dict config = run_config(self);
    py::dict section = as_dict(config["export"], "the configuration's 'export'");
    py::dict kwargs = as_dict(section["kwargs"], "the configuration's export 'kwargs'");
    // A quantized model only runs in the maker's runtime: this model goes there,
    // the run's other models keep the configured formats.
    py::list formats = format_list(section["format"]);
    py::object root = export_root(d, self);
    // A dry run's models are not results: their files never take a real run's names.
    const bool dry = truthy(pyx::getattr_or(self, PYX_ID(dryrun), Py_False));
    std::string base = (dry ? "dryrun_" : "") + str_arg(name, "name");
    if (has_quantized_layer(d, model)) {
        tell_kvorx_replacement(d, base, formats);
        formats = py::list(py::make_tuple("kvorx"));
    }
    auto make_path = [&](const std::string &extension) {
        py::object joined = d.os_path.attr("join")(root, py::str(base + "." + extension));
        return py::str(d.os_path.attr("abspath")(joined));
    };
    const bool reference = truthy(is_ref);
    export_root::RootLock lock;  // a run holds it already; a lone export takes it for its own files
    try {
        make_export_root(d, root);
        lock = lock_export_root(d, root, run_of(self));
    } catch (py::error_already_set &e) {
        if (!reference) throw;
        stop_at_reference_export(
            d,
            "The export root " + shown(root) + " could not be made: " + type_name(e.value()) + ": " + text(e.value()),
            e);
    }
    for (const char *extension : kExportExtensions)
        remove_stale_temporaries(root, base + "." + extension);
    py::dict files = export_root::read_record(root, d.logger);
    RecordTrouble record_failed;
    remove_earlier_files(d, root, base, files, record_failed);
    py::object earlier = reference ? py::none() : earlier_export_of(self, model);
    py::list written_formats;
    std::vector<std::string> written;  // the files of this name on disk, relative to the root
    bool recorded = true;              // whether the record on disk holds them all
    // Each file is entered in the record as soon as it is on disk: a run stopped later still leaves it
    // to be replaced by the next one.
    auto enter = [&](const std::vector<std::string> &members) {
        for (const std::string &member : members) export_root::note(files, root, member);
        written.insert(written.end(), members.begin(), members.end());
        recorded = keep_record(d, files, root, record_failed);
    };
    // A file the disk or the root refused, while the record of this name's files could be kept, costs the
    // user that file alone: the next run replaces the name whole. Without the record (a full disk), what
    // was written of the name goes, and its other files are not written.
    bool given_up = false, refused = false;
    auto give_up = [&](const std::string &why) {
        given_up = true;
        give_up_name(d, self, root, base, written, files, record_failed, why);
    };
    const std::string not_all = "its files could not all be written";
    auto failed = [&](const std::string &file, py::error_already_set &e) {
        refused = refused || e.matches(PyExc_OSError);
        if (!e.matches(PyExc_OSError) || recorded) return export_failed(d, root, file, reference, e);
        if (reference) give_up(not_all);  // its failure stops the run
        export_failed(d, root, file, reference, e);
        give_up(not_all);
    };
    py::object result = py::none();
    for (auto entry : formats) {
        if (given_up) break;  // the name holds no model: its other files would only be removed
        py::object format = py::reinterpret_borrow<py::object>(entry);
        std::string f = PyUnicode_Check(format.ptr()) ? text(format) : std::string();
        py::dict kw = format_kwargs(d, self, f, kwargs, data_splits, reference);
        py::object path = py::none();
        const std::vector<std::string> members = format_members(f, base);
        if (const char *extension = format_extension(f)) {
            path = *extension ? make_path(extension) : py::str(make_path("").attr("rstrip")("."));
            kw["path"] = path;
        }
        const std::string taken = foreign_member(root, files, base, members);
        if (!taken.empty()) {
            tell_name_taken(d, root, base, f, taken);
            continue;
        }
        const bool bundle_made = members.size() > 1 && !export_root::exists(root, base);
        try {
            if (!earlier.is_none() && contains(py::object(earlier[py::int_(1)]), f.c_str()) &&
                copy_earlier(root, files, f, text(earlier[py::int_(0)]), base)) {
                result = path;
                info(d, "Model has been exported to " + f + " format: " + shown(path) + " (a copy of " +
                            text(earlier[py::int_(0)]) + "'s file)");
            } else {
                result = model.attr("save_as")(format, **kw);
            }
        } catch (py::error_already_set &e) {
            failed(path.is_none() ? base + " (" + text(format) + ")" : shown(path), e);
            continue;
        }
        if (bundle_made && export_root::exists(root, base))
            files[py::str(base + "/")] = py::dict();
        if (PyList_Check(result.ptr())) {  // one file per resolution, beside the path
            for (py::handle each : result) {
                const std::string name = text(d.os_path.attr("basename")(each));
                export_root::note(files, root, name);
                written.push_back(name);
            }
        }
        if (!path.is_none()) {
            enter(members);
            note_export(self, path);
            if (result.equal(path)) written_formats.append(py::str(f));
        }
    }
    py::str pkl = make_path("pkl");
    const std::vector<std::string> pickle_member{base + ".pkl"};
    const std::string pickle_taken = foreign_member(root, files, base, pickle_member);
    if (!pickle_taken.empty()) tell_name_taken(d, root, base, "pkl", pickle_taken);
    else if (!given_up) try {
        // A model this run pickled already (the best, written again as the second best) is that file
        // copied while it is there: pickled anew, the same weights would not be the same bytes.
        if (!earlier.is_none() && contains(py::object(earlier[py::int_(1)]), "pkl") &&
            export_root::copy_recorded(files, root, text(earlier[py::int_(0)]) + ".pkl", pickle_member[0])) {
            info(d, "Model has been exported to pkl format: " + shown(pkl) + " (a copy of " +
                        text(earlier[py::int_(0)]) + ".pkl)");
        } else {
            model.attr("save_as")("pkl", "path"_a = pkl, "model_args"_a = pickle_model_args(data_splits));
        }
        enter(pickle_member);
        written_formats.append(py::str("pkl"));
        note_export(self, pkl);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A full disk or a root that takes no file is no fault of the model.
        if (e.matches(PyExc_OSError)) {
            failed(shown(pkl), e);
        } else {
            d.logger.attr("error")(kNotPickled);
            d.logger.attr("error")("The pickle copy failed: " + type_name(e.value()) + ": " + text(e.value()));
        }
    }
    if (!given_up && !recorded)
        give_up("the record of its files could not be written (" + record_failed.cause +
                "; a later run could not replace them)");
    else if (!given_up && refused && written.empty())
        give_up(not_all);
    if (given_up) written_formats = py::list();
    if (!reference) self.attr(PYX_ID(_last_written)) = py::make_tuple(model, py::str(base), written_formats);
    return given_up ? py::none() : result;
}

py::tuple exit_stage_pair(const Deps &d, py::object self, py::object best_model, py::object data_splits,
                          py::object masterpiece, py::object second_best) {
    py::object exported_best = py::none(), exported_second = py::none();
    if (!best_model.is_none()) {
        try {
            exported_best = self.attr("export_best_model")("best_model"_a = best_model,
                                                           "data_splits"_a = data_splits, "masterpiece"_a = masterpiece);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            report_failed_export(d, "the best model ('opt_model')", e);
            exported_best = best_model;  // the model is found; only its files are missing
        }
    }
    if (second_best.is_none()) second_best = best_model;
    if (!second_best.is_none()) {
        if (run_mode(self).searches) {
            try {
                exported_second = self.attr("export_second_best_model")("second_best"_a = second_best,
                                                                        "data_splits"_a = data_splits);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                report_failed_export(d, "the second-best model ('second_best_model')", e);
                exported_second = second_best;
            }
        }
    }
    info(d, truthy(masterpiece) ? kSuccess : kFailure);
    return py::make_tuple(exported_best, exported_second);
}

py::object exit_stage(py::object self, py::object best_model, py::object data_splits, py::object masterpiece,
                      py::object second_best) {
    auto [best, second] =
        unpack_pair(pyx::call_method(self, PYX_ID(_exit_stage), best_model, data_splits, masterpiece, second_best));
    return best.is_none() ? second : best;
}

/// Refuses the first argument of the run, in the order the run takes them, that is of the wrong kind
/// (zorvat.argument_check, beside the configuration's check).
void refuse_wrong_kinds(const Deps &d, py::object self) {
    d.argument_check.attr("refuse_wrong_kinds")(
        self.attr(PYX_ID(framework)), self.attr(PYX_ID(native_data)), self.attr(PYX_ID(eval_func)),
        self.attr(PYX_ID(custom_profiler_functions)), self.attr(PYX_ID(loss_function_cls)),
        self.attr(PYX_ID(loss_function_kwargs)), self.attr(PYX_ID(forward_pass)));
}

// ----------------------------------------------------------------------- stages

/// A part of the model that keeps torch's writers from a configured format (a compiled submodule, a
/// parametrized layer) is said before anything runs the model: a compiled submodule compiles at its first
/// pass, minutes on a busy machine, and the reference's export would stop the run anyway.
void refuse_unexportable(py::object self, py::object model, py::object data_splits) {
    py::object refuse = pyx::getattr_or(model, PYX_ID(refuse_unexportable), Py_None);
    py::object section = get(run_config(self), "export");
    if (refuse.is_none() || !PyDict_Check(section.ptr())) return;
    py::object loader = contains(data_splits, "train") ? py::object(data_splits[py::str("train")]) : py::none();
    refuse(format_list(get(section, "format")), "dataloader"_a = loader);
}

py::tuple come_on_stage(const Deps &d, py::object self, py::object dryrun) {
    if (truthy(dryrun)) info(d, kDryRun);
    refuse_wrong_kinds(d, self);
    pyx::call_method(self, PYX_ID(prepare_config));
    py::object framework = self.attr(PYX_ID(framework));
    framework.attr("initialize")(self.attr(PYX_ID(config)));
    // A framework that sees through a wrapper of the model (one that only spreads batches over devices) gives
    // the module it wraps: that module is what the run optimizes, pickles and hands back, whatever the outcome.
    py::object unwrap = pyx::getattr_or(framework, PYX_ID(engine_model), Py_None);
    py::object native = self.attr(PYX_ID(native_model));
    if (!unwrap.is_none()) native = unwrap(native);
    self.attr(PYX_ID(users_module)) = native;
    // The engine works on a copy of its own, buffers included: a forward pass that updates a buffer (a running
    // count) or a trace that writes into one must not change the user's model.
    py::object copy_of = pyx::getattr_or(framework, PYX_ID(engine_copy), Py_None);
    py::object own = copy_of.is_none() ? d.deepcopy(native) : copy_of(native);
    self.attr(PYX_ID(engine_native_model)) = own;
    py::object model = framework.attr("parse_model")(own, self.attr(PYX_ID(config)));
    // Tied weights show without data: a per-layer rule that names a tied layer is refused with the configuration.
    py::object leave = pyx::getattr_or(model, PYX_ID(leave_shared_layers), Py_None);
    if (!leave.is_none()) leave(py::none());
    info(d, "Backend: " + text(model.attr("backend")));
    self.attr("parse_task_type")("model"_a = model, "dryrun"_a = dryrun);
    py::object data_splits =
        framework.attr("create_dl")(self.attr(PYX_ID(native_data)), self.attr(PYX_ID(forward_pass)));
    return py::make_tuple(model, data_splits);
}

py::tuple conduct(py::object self, py::object model, py::object data_splits) {
    // Read at each call, not at load: the composer may be replaced (a scripted one in tests).
    py::object Composer = py::module_::import("zorvat.composer").attr("Composer");
    py::object composer = Composer(self.attr(PYX_ID(framework)), data_splits, model, self.attr(PYX_ID(config)),
                                   self.attr(PYX_ID(custom_profiler_functions)), "run"_a = run_of(self));
    auto [best, masterpiece, second] = unpack_three(composer.attr("play")());
    // The verdict and the measurements, for the summary that closes the run.
    self.attr(PYX_ID(outcome)) = pyx::getattr_or(composer, PYX_ID(outcome), Py_None);
    return py::make_tuple(best, masterpiece, second);
}

/// Sets the training source for this run: the user's loop when one is configured, else the engine's own loop
/// again. In a run, the run registers it and takes it back when run() ends; a conductor used outside a run
/// (its stages called one by one) registers it in the process, as the user could.
void choose_training_source(const Deps &d, py::object self) {
    py::dict config = run_config(self);
    py::object loop = config["external_training_loop"];
    py::object run = run_of(self);
    if (!run.is_none()) run.attr("train_with")(loop);
    else if (loop.is_none()) d.training.attr("training_source").attr("source") = "zorvat";
    else d.training.attr("set_training_source_to_external")(loop);
    if (loop.is_none()) return;
    if (!truthy(d.training.attr("training_source_can_finetune")())) {
        d.logger.attr("warning")("Globally removing finetuning capability as external loop cannot finetune");
        if (PyDict_DelItemString(config.ptr(), "finetune_policy") < 0) throw py::error_already_set();
    }
}

/// What the run is doing now, for a report of where it stopped.
void set_stage(py::object self, const char *stage) { self.attr(PYX_ID(stage)) = py::str(stage); }

constexpr const char *kSetUp = "the set-up (configuration, model and data checks)";

/// The conductor holds its run while showtime() runs it and lets it go when it ends, however it ends: the job
/// keeps the conductor for its callers, and a run that is over is kept by nothing of it.
class RunHeld {
  public:
    RunHeld(py::object conductor, py::object run) : conductor_(std::move(conductor)) {
        conductor_.attr(PYX_ID(run)) = std::move(run);
    }
    ~RunHeld() {
        py::error_scope keep;  // an error on its way out stays the one raised
        if (PyObject_SetAttr(conductor_.ptr(), PYX_ID(run).ptr(), Py_None) < 0) PyErr_Clear();
    }
    RunHeld(const RunHeld &) = delete;
    RunHeld &operator=(const RunHeld &) = delete;

  private:
    py::object conductor_;
};

/// The run's data splits, let go as the run ends, however it ends: a loader of the engine's over the user's
/// dataset (one that reads its first batches, one that records a pass) keeps its worker processes until it is
/// released, and what the loaders refer to would keep them until a collection.
class SplitsReleased {
  public:
    explicit SplitsReleased(py::object splits) : splits_(std::move(splits)) {}
    ~SplitsReleased() {
        py::error_scope keep;  // an error on its way out stays the one raised
        try {
            py::object values = pyx::getattr_or(splits_, PYX_ID(values), Py_None);
            if (values.is_none()) return;  // splits of a framework of another kind, which it releases itself
            for (py::handle split : values()) {
                py::object release = pyx::getattr_or(split, PYX_ID(release), Py_None);
                if (!release.is_none()) release();
            }
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing the run's data splits");
        }
    }
    SplitsReleased(const SplitsReleased &) = delete;
    SplitsReleased &operator=(const SplitsReleased &) = delete;

  private:
    py::object splits_;
};

py::object showtime(const Deps &d, py::object self, py::object dryrun, py::object run) {
    RunHeld held(self, std::move(run));
    // What this run finds and writes, for the summary that closes it.
    self.attr(PYX_ID(outcome)) = py::none();
    self.attr(PYX_ID(exported)) = py::list();
    self.attr(PYX_ID(without_model)) = py::list();
    self.attr(PYX_ID(_last_written)) = py::none();
    self.attr(PYX_ID(dryrun)) = py::bool_(truthy(dryrun));
    set_stage(self, kSetUp);
    info(d, text(d.formatter.attr("get_program_args")()));
    // Its text, not the dictionary: a handler that keeps its records (a test's, a memory handler) would keep
    // what the configuration holds (the user's loop, its loaders) alive after the run.
    d.logger.attr("debug")(py::str(self.attr(PYX_ID(config))));
    info(d, text(d.formatter.attr("make_header")()));
    info(d, truthy(d.ZorvatCache.attr("enabled")()) ? "Zorvat Caching enabled" : "Zorvat Caching disabled");
    auto [model, data_splits] = unpack_pair(self.attr("come_on_stage")("dryrun"_a = dryrun));
    SplitsReleased released(data_splits);
    // Held until the run ends, however it ends: no other run writes this root meanwhile.
    export_root::RootLock root_lock = prepare_export_root(d, self);
    check_export_names(d, self);
    refuse_unexportable(self, model, data_splits);
    choose_training_source(d, self);
    pyx::call_method(self, PYX_ID(sanity_check), model.attr("clone")(), data_splits);
    for (auto line : d.formatter.attr("make_data_splits_strings")(data_splits)) info(d, text(line));
    set_stage(self, "the export of the reference model");
    run_threads::refit_threads_before(run_of(self), "the export of the reference model");
    self.attr("export")(model, data_splits, "ref_model", "is_ref"_a = true);
    set_stage(self, "the search");
    auto [best, masterpiece, second] = unpack_three(pyx::call_method(self, PYX_ID(conduct), model, data_splits));
    set_stage(self, "the export of the results");
    return self.attr("exit_stage")(best, data_splits, masterpiece, "second_best"_a = second);
}

py::object load_from_pickle(const Deps &d, py::object framework, py::object path, py::object native_model) {
    py::object check = pyx::getattr_or(framework, PYX_ID(check_pickle_base), Py_None);
    if (!check.is_none()) check(native_model);
    framework.attr("initialize")(py::dict());
    py::object model = framework.attr("parse_model")(native_model, py::dict());
    py::object forge = d.Forge(framework);
    return model.attr("clone")().attr("load_from_pkl")(path, forge);
}

// -------------------------------------------------------------------- Conductor

void init_conductor(const Deps &d, py::object self, py::object framework, py::object data, py::object model,
                    py::object config, py::object eval_func, py::object custom_profiler_functions,
                    py::object loss_function_cls, py::object loss_function_kwargs, py::object forward_pass) {
    self.attr(PYX_ID(run)) = py::none();  // outside a run until showtime() is handed one
    self.attr(PYX_ID(native_data)) = data;
    self.attr(PYX_ID(native_model)) = model;
    self.attr(PYX_ID(config)) = config;
    self.attr(PYX_ID(framework)) = framework;
    self.attr(PYX_ID(eval_func)) = eval_func;
    self.attr(PYX_ID(loss_function_cls)) = loss_function_cls;
    self.attr(PYX_ID(loss_function_kwargs)) = loss_function_kwargs.is_none() ? py::dict() : loss_function_kwargs;
    self.attr(PYX_ID(forward_pass)) = forward_pass;
    self.attr(PYX_ID(task_type)) = py::none();
    self.attr(PYX_ID(capacity)) = d.NetworkCapacity.attr("UNKNOWN").attr("value");
    self.attr(PYX_ID(custom_profiler_functions)) = custom_profiler_functions;
}

py::object define_conductor(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "Conductor")
        .doc("Runs one optimisation in stages: configuration, set-up, sanity checks, the search and the exports.")
        // A run's first records come before showtime: a stop there is a stop in its set-up. A class default keeps
        // the constructor to the arguments it was given.
        .attr("stage", py::str(kSetUp))
        .def("__init__", [&d](py::object self, py::object framework, py::object data, py::object model,
                              py::object config, py::object eval_func, py::object custom_profiler_functions,
                              py::object loss_function_cls, py::object loss_function_kwargs, py::object forward_pass) {
            init_conductor(d, self, framework, data, model, config, eval_func, custom_profiler_functions,
                           loss_function_cls, loss_function_kwargs, forward_pass);
        }, "framework"_a, "data"_a, "model"_a, "config"_a, "eval_func"_a = py::none(),
           "custom_profiler_functions"_a = py::none(), "loss_function_cls"_a = py::none(),
           "loss_function_kwargs"_a = py::none(), "forward_pass"_a = py::none(),
           "Keeps the arguments (a new empty dictionary for loss_function_kwargs=None); nothing is read, logged "
           "or called. Until showtime moves it, its `stage` is the set-up, and its `run` None: its stages called "
           "on their own run outside a run.")
        .def_staticmethod("load_from_pickle", [&d](py::object framework, py::object path, py::object native_model) {
            return load_from_pickle(d, framework, path, native_model);
        }, "framework"_a, "path"_a, "native_model"_a,
           "A new model: a copy of `native_model` with the pickled result at `path` replayed onto it. The pickle "
           "is unpickled as it is, which can run any code it holds: load only files you trust.")
        .def("come_on_stage", [&d](py::object self, py::object dryrun) { return come_on_stage(d, self, dryrun); },
             "dryrun"_a = false,
             "Completes the configuration, initialises the framework, parses the reference model and makes the "
             "data splits; returns (reference model, data splits).")
        .def("conduct", &conduct, "model"_a, "data_splits"_a,
             "Runs zorvat.composer.Composer on the reference model and keeps its `outcome` (for the closing "
             "summary); returns (best model, masterpiece, second best).")
        .def("exit_stage", &exit_stage, "best_model"_a, "data_splits"_a, "masterpiece"_a, "second_best"_a = py::none(),
             "Exports the results and logs the verdict; returns the best model, else the second best, else None.")
        .def("_exit_stage", [&d](py::object self, py::object best_model, py::object data_splits,
                                 py::object masterpiece, py::object second_best) {
            return exit_stage_pair(d, self, best_model, data_splits, masterpiece, second_best);
        }, "best_model"_a, "data_splits"_a, "masterpiece"_a, "second_best"_a = py::none(),
           "Exports the best model as 'opt_model' and the second best (else the best) as 'second_best_model' "
           "outside the 'quantization' and 'custom' modes; returns (exported best, exported second best). An "
           "export that fails is reported as an error and its model is still returned.")
        .def("export_best_model", [](py::object self, py::object best_model, py::object data_splits,
                                     py::object /*masterpiece*/) {
            self.attr("export")(best_model, data_splits, "opt_model", "is_ref"_a = false);
            return best_model;
        }, "best_model"_a, "data_splits"_a, "masterpiece"_a, "Exports `best_model` as 'opt_model' and returns it.")
        .def("export_second_best_model", [](py::object self, py::object second_best, py::object data_splits) {
            self.attr("export")(second_best, data_splits, "second_best_model", "is_ref"_a = false);
            return second_best;
        }, "second_best"_a, "data_splits"_a, "Exports `second_best` as 'second_best_model' and returns it.")
        .def("showtime", [&d](py::object self, py::object dryrun, py::object run) {
            return showtime(d, self, dryrun, run);
        }, "dryrun"_a = false, py::kw_only(), "run"_a,
             "Runs one whole optimisation in the run context `run` (a RunContext: its threads, which every phase "
             "that runs the model fits to the machine; None, given outside a job's run: the count is left as it "
             "is), kept as `run`: set-up, "
             "sanity checks, reference export, search and exit stage; returns "
             "what exit_stage returns. Starts `outcome` (None), `exported` (the paths written), `without_model` (the "
             "export names left holding no file) and the last pickle "
             "written afresh, sets `dryrun` and keeps the stage it is in under `stage`.")
        .def("export", [&d](py::object self, py::object model, py::object data_splits, py::object name,
                            py::object is_ref) { return export_model(d, self, model, data_splits, name, is_ref); },
             "model"_a, "data_splits"_a, "name"_a, "is_ref"_a = false,
             "Writes `model` under the export root (created with its missing parents, mode 0700) as `name` "
             "('dryrun_<name>' in a dry run) in every configured format (a model with a quantized layer in 'kvorx' "
             "only, with a warning naming the formats it replaced), then its pickle with example inputs from the "
             "training split (a model whose pickle this run wrote already, outside the reference export, gets a copy "
             "of that file); a `dynamic_input` of the export kwargs holds over the task's. Returns the last format's "
             "result, 0 in a child process, None when the name holds no model. "
             "Outside the reference export, a format that fails is reported as an error and the next one is "
             "written; in the reference export (`is_ref`) it raises ExportFailedError, which names the file. When "
             "the root's record of the name's files cannot be written either, the files of the name this call "
             "wrote are removed, the rest are not written, and the name is added to `without_model`.")
        .def("settle_console_level", [&d](py::object self) { settle_console_level(d, self); },
             "Sets the console to the configuration's \"console_level\" before the run's first line, reading a "
             "YAML config once and keeping the dictionary it holds; what cannot be read or set is left to "
             "prepare_config, which refuses it.")
        .def("prepare_config", [&d](py::object self) { prepare_config(d, self); },
             "Replaces config (a dictionary or a YAML path) by the user's values merged over the defaults, with "
             "the device as a Device member. zorvat.config_check refuses an unknown key or a bad value first, "
             "with ZUserError; an unknown device or optimization mode is a ZUserValueError, which is a "
             "ValueError as well.")
        .def("parse_task_type", [&d](py::object self, py::object model, py::object dryrun) {
            parse_task_type(d, self, model, dryrun);
        }, "model"_a = py::none(), "dryrun"_a = false,
           "Sets task_type and what it implies (capacity, level settings, evaluation and loss defaults), checks "
           "the configuration and completes it with the training-loop settings.")
        .def("sanity_check", [&d](py::object self, py::object model, py::object data_splits) {
            sanity_check(d, self, model, data_splits);
        }, "model"_a, "data_splits"_a,
           "Checks the splits, the forward passes and the training source on `model` (a copy of the reference); "
           "raises when the inputs cannot be used.")
        .def("make_loop_config", [&d](py::object self, py::object dryrun) { return make_loop_config(d, self, dryrun); },
             "dryrun"_a = false,
             "A new configuration: the full-training and fine-tuning defaults of the task type with the current "
             "configuration merged over them; KeyError when a training setting stays undefined.")
        .def("get_config_level", [&d](py::object self, py::object level) { return get_config_level(d, self, level); },
             "level"_a, "The decomposition settings of search level 1 or 2 as {'bsd': {...}}; ValueError otherwise.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(conductor, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.Task = define_task(m, deps);
    deps.Conductor = define_conductor(m, deps);
}
