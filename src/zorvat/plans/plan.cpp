// The frame every search plan runs in: its configuration merged from the
// plan's defaults, its own section and the run configuration; one preparation
// shared by the estimate and the run; checkpointed steps whose trained models
// the result cache keeps under a step signature; and the tracker of the
// second-best model. Beside it: the network capacity settings and the grid of
// values the bisection searches probe.
#include "zorvat/plans/search_tools.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/shown.hpp"
#include "zorvat/support/cache_write.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"
#include "zorvat/support/run_context.hpp"
#include "zorvat/support/run_fingerprint.hpp"
#include "zorvat/support/stable_form.hpp"
#include "zorvat/support/step_line.hpp"
#include "zorvat/support/state_digest.hpp"
#include "zorvat/support/training_failure.hpp"
#include "zorvat/support/with_block.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, its own classes once defined,
/// and the process's one-entry preparation cache.
struct Deps {
    py::object logger;
    py::object ABC, Enum;
    py::object update_dict, nested_dict_shallow_copy;
    py::object ZorvatCache, training_source_is_zorvat;
    py::object NetworkCapacity;            // set by define_network_capacity
    py::object PlanCheckpoint;             // set by define_plan_checkpoint
    py::object NoneCheckpoint;             // set by define_none_checkpoint
    py::object SimpleCheckpoint;           // set by define_simple_checkpoint
    py::object StepUnroll;                 // set by define_step_unroll
    py::object NonFiniteMetric;            // set by define_non_finite_metric
    py::object Plan;                       // set by define_plan
    py::object SecondBestSolutionTracker;  // set by define_second_best_tracker
    py::object float64;
    // The preparation cache: the plan prepared last (by identity) and what its
    // _prepare_plan gave. Both stay alive until another plan is prepared or a
    // run empties the cache.
    py::object prepared_plan, prepared_value;
};

// Load order: the package's tools, the result cache, the console log (the
// module's logger), then the training sources and the model class.
void load_deps(py::module_ &m, Deps &d) {
    d.ABC = py::module_::import("abc").attr("ABC");
    d.Enum = py::module_::import("enum").attr("Enum");
    d.float64 = py::module_::import("numpy").attr("float64");
    py::module_ tools = py::module_::import("zorvat.core.tools");
    d.update_dict = tools.attr("update_dict");
    d.nested_dict_shallow_copy = tools.attr("nested_dict_shallow_copy");
    d.ZorvatCache = py::module_::import("zorvat.result_cache").attr("ZorvatCache");
    d.logger = take_logger(m);
    d.training_source_is_zorvat = py::module_::import("zorvat.training").attr("training_source_is_zorvat");
    py::module_::import("zorvat.framework.model");  // the model class the step keys know
    d.prepared_plan = py::none();
    d.prepared_value = py::none();
}

void debug(const Deps &d, const std::string &line) { d.logger.attr("debug")(line); }

constexpr const char *kNoFullTrainer = "Expected some 'full_trainer' in config";
constexpr const char *kNotUnrolled = "Signature is empty, checkpoint was not unrolled";
constexpr const char *kTooManyStepArgs = "SimpleCheckpoint can make a signature only with zero or one step arg";
constexpr const char *kRemaking =
    "Remaking model: checkpoint was None and the 'remaking model for finetuning function' is given";

/// dictionary[key] when `dictionary` is a dict holding `key`, else an empty object.
py::object dict_entry(py::handle dictionary, const char *key) {
    if (!PyDict_Check(dictionary.ptr())) return py::object();
    PyObject *found = PyDict_GetItemWithError(dictionary.ptr(), py::str(key).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(found);
}

// ------------------------------------------------------------ NetworkCapacity

py::object define_network_capacity(py::module_ &m, const Deps &d) {
    py::object capacity = d.Enum("NetworkCapacity",
                                 py::make_tuple(py::make_tuple("HIGH", 2), py::make_tuple("LOW", 1),
                                                py::make_tuple("UNKNOWN", -1)),
                                 "module"_a = m.attr("__name__"), "qualname"_a = "NetworkCapacity");
    capacity.attr("__doc__") = "Capacity settings of a network; configurations carry the members' integer values.";
    m.attr("NetworkCapacity") = capacity;
    return capacity;
}

// ------------------------------------------------------------ step signatures

const char *const kUnsignedSettings[] = {"export", "external_training_loop"};

/// The plan's own settings: its default keys and "target", as the merged
/// configuration holds them. The export section and the external loop carry
/// addresses in their texts and change nothing a step trains; nor does the
/// target of a plan whose trainings never stop at it (`_trains_to_target`
/// false: "custom" and "quantization" train the configured model whatever it
/// reaches), where another `delta` would only throw away what a rerun may take up.
py::object plan_settings(py::handle plan) {
    py::object config = plan.attr(PYX_ID(config));
    py::object keys = pyx::getattr_or(plan, PYX_ID(_default_config_keys), Py_None);
    py::list names;
    if (keys.is_none()) {
        // A prepare_config that never reached the base's: every setting counts.
        if (PyDict_Check(config.ptr())) names = py::list(config);
    } else {
        names = py::list(keys);
    }
    if (truthy(pyx::getattr_or(plan, PYX_ID(_trains_to_target), Py_True))) names.append(py::str("target"));
    py::dict settings;
    for (py::handle key : names) {
        if (PyUnicode_Check(key.ptr())) {
            std::string name = text(key);
            if (std::find(std::begin(kUnsignedSettings), std::end(kUnsignedSettings), name) !=
                std::end(kUnsignedSettings))
                continue;
            if (name == "full_trainer" || name == "finetune_policy") continue;  // the training part has them
        }
        PyObject *value = PyObject_GetItem(config.ptr(), key.ptr());
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        settings[key] = py::reinterpret_steal<py::object>(value);
    }
    // A plan whose defaults leave out a section that decides what it trains names it itself.
    py::object own = pyx::getattr_or(plan, PYX_ID(_keyed_sections), Py_None);
    if (!own.is_none()) {
        py::object sections = own();
        if (!PyDict_Check(sections.ptr()))
            pyx::raise(PyExc_TypeError, "_keyed_sections must return a dictionary, not " + type_name(sections));
        settings.attr("update")(sections);
    }
    return KeyForm("the plan's settings", false, key_framework(plan)).of(settings);
}

/// The user's own loop as a step's training runs it (train()'s defaults: the
/// configured epochs, with validation): its class and fields, the train
/// function by its code, and the argument set as the function is handed it,
/// the engine's entries written, in place of the set as given. The loaders,
/// datasets and generators it reaches are held by the framework's forms for
/// them (see HeldData), each read once in the run (`run`'s memo; once in this
/// key outside a run) by its original in the set, as the copy's own memo
/// pairs them; a loader of the plan's splits by that split's own loader.
std::string own_loop_digest(py::handle plan, py::handle trainer, py::handle own_loop, py::handle run) {
    py::dict originals;
    py::object args = trainer.attr(PYX_ID(training_args))("originals"_a = originals);
    py::object fields = pyx::getattr_or(own_loop, PYX_ID(__dict__), Py_None);
    if (!args.is_none() && PyDict_Check(fields.ptr())) {
        fields = fields.attr("copy")();  // the loop's own fields stay as they are
        fields.attr("pop")("train_args", py::none());
    }
    HeldData held(pyx::getattr_or(trainer, PYX_ID(framework), Py_None), pyx::getattr_or(plan, PYX_ID(ds), Py_None),
                  run.is_none() ? py::object(py::dict()) : py::object(run.attr(PYX_ID(key_memo))()),
                  py::reinterpret_borrow<py::object>(run));
    held.copied_from(originals);
    return key_part_digest(py::make_tuple(py::type::of(own_loop), fields, args), "your training loop", run,
                           key_framework(trainer), true, &held);
}

/// The training a step gets: the fine-tuning policy section (its remake trains
/// with it) and the passed trainer's class and resolved parameters, or, for the
/// user's own loop, that loop (its class and fields, its train function by its
/// code) and the argument set the step's training hands the function, the
/// engine's entries written; None for a step that passes no trainer, so that an
/// untrained state is never taken for a trained one. The loop-checkpoint
/// manager is left out.
py::object training_settings(py::handle plan, py::handle trainer, py::handle run) {
    py::object policy = dict_entry(plan.attr(PYX_ID(config)), "finetune_policy");
    KeyForm form("the training parameters", true, key_framework(plan));
    py::object trained = py::none();
    if (!trainer.is_none()) {
        py::object own_loop = pyx::getattr_or(trainer, PYX_ID(external_training_loop), Py_None);
        if (own_loop.is_none()) {
            py::object params = pyx::getattr_or(trainer, PYX_ID(params), Py_None);
            trained = py::make_tuple(py::type::of(trainer), form.of(params));
        } else {
            trained = py::make_tuple(py::type::of(trainer), py::str(own_loop_digest(plan, trainer, own_loop, run)));
        }
    }
    return py::make_tuple(policy ? form.of(policy) : py::none(), trained);
}

/// "t=" of a step signature.
std::string settings_fingerprint(py::handle plan, py::handle trainer, py::handle run) {
    return native_state_digest(py::make_tuple(plan_settings(plan), training_settings(plan, trainer, run)),
                               "the step's settings");
}

// ------------------------------------------------------------- PlanCheckpoint

py::object signature_of(py::object self) {
    py::object signature = pyx::getattr_or(self, PYX_ID(_step_signature), Py_None);
    if (signature.is_none()) pyx::raise(PyExc_RuntimeError, kNotUnrolled);
    return signature;
}

/// The plan's training split's loader, or None for a plan without one.
py::object training_split(py::handle plan) {
    py::object ds = pyx::getattr_or(plan, PYX_ID(ds), Py_None);
    if (ds.is_none()) return py::none();
    PyObject *found = PyObject_GetItem(ds.ptr(), py::str("train").ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_LookupError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(found);
}

/// "d=" of a step signature: the plan's training split as known before the
/// step trains, whose key's read the run keeps (see training_data_digest); the
/// samples the step's trainings draw are stored beside the step (see
/// checkpoint_save).
std::string step_data_digest(py::handle plan, py::handle run) {
    py::object split = training_split(plan);
    return split.is_none() ? "" : training_data_digest(split, run, key_framework(plan));
}

/// The step's key (see resume_key): plan class, plan hash and the model's text
/// name the step, `<Class>_<plan hash>__<model text>`; the weights, the step's
/// settings, the training data and what the training starts from decide it.
/// The random stream carries the run's seed: a hit hands on the streams the
/// stored step ended with, so every later step of a resumed run starts from
/// the streams of the uninterrupted one.
py::object base_signature(py::object self, py::object model) {
    py::object plan = self.attr(PYX_ID(plan));
    std::string step = type_name(plan) + "_" + text(pyx::call_method(plan, PYX_ID(checkpoint_hash)));
    step += "__" + text(pyx::call_method(model, PYX_ID(checkpoint_hash)));
    py::object trainer = pyx::getattr_or(self, PYX_ID(_step_trainer), Py_None);
    const py::object run = run_context::of_plan(plan);
    std::string settings =
        guarded_key_part("the step's settings", run, [&] { return settings_fingerprint(plan, trainer, run); });
    std::string data = guarded_key_part("the training data", run, [&] { return step_data_digest(plan, run); });
    std::string weights = weights_digest(model);
    std::string start = training_start_digest(model, run, key_framework(plan));
    return masters_key(py::str(resume_key({step, weights, settings, data, start})));
}

/// Sets the step's signature, and starts the record of what the step's trainings draw of the training split
/// (see draws_opened): whatever the step trains until it is saved or cleared.
void unroll(py::object self, py::object model, py::args args) {
    draws_closed(pyx::getattr_or(self, PYX_ID(_step_draws), Py_None));
    self.attr(PYX_ID(_step_draws)) = py::none();
    self.attr(PYX_ID(_step_signature)) = self.attr(PYX_ID(_make_signature))(model, *args);
    py::object plan = self.attr(PYX_ID(plan));
    self.attr(PYX_ID(_step_draws)) = draws_opened(training_split(plan), run_context::of_plan(plan));
}

void clear(py::object self) {
    self.attr(PYX_ID(_step_signature)) = py::none();
    self.attr(PYX_ID(_step_trainer)) = py::none();
    py::object opened = pyx::getattr_or(self, PYX_ID(_step_draws), Py_None);
    self.attr(PYX_ID(_step_draws)) = py::none();
    draws_closed(opened);
}

py::object cache_of(const Deps &d, py::handle self) {
    py::object name = self.attr(PYX_ID(plan)).attr(PYX_ID(name));
    return d.ZorvatCache("obj_name"_a = text(name) + "_checkpoint");
}

/// The trained model's native state and the random streams as the training
/// left them, with what the step's trainings drew of the training split (the
/// indexes and a digest of the samples as drawn), which a rerun reads again
/// before it takes the step up. A step whose draws could not all be recorded
/// is not stored: a rerun could not tell its data from other data.
void checkpoint_save(const Deps &d, py::object self, py::object model) {
    py::object opened = pyx::getattr_or(self, PYX_ID(_step_draws), Py_None);
    py::object drawn = opened.is_none() ? py::object(py::none()) : drawn_by(opened, run_context::of_plan(
                                                                                          self.attr(PYX_ID(plan))));
    if (!opened.is_none() && drawn.is_none()) return;
    py::object cache = cache_of(d, self);
    py::object path = pyx::call_method(cache, PYX_ID(get_file_path), self);
    py::dict stored;
    stored["native_info"] = pyx::call_method(model, PYX_ID(dump_native_info));
    stored["random_states"] = capture_random_states();
    if (!drawn.is_none()) stored["drawn"] = drawn;
    kept_in_cache(d.logger, [&] { cache.attr("save")(stored, path); });
}

py::object checkpoint_load(const Deps &d, py::object self, py::object model) {
    py::object cache = cache_of(d, self);
    py::object path = pyx::call_method(cache, PYX_ID(get_file_path), self);
    py::object stored = cache.attr("load_agreed")("path"_a = path);
    if (stored.is_none()) return py::none();
    py::object native_info = dict_entry(stored, "native_info");
    py::object random_states = dict_entry(stored, "random_states");
    if (!native_info || !random_states) {
        d.logger.attr("warning")("Cache file of another layout treated as a miss: " + shown(path));
        return py::none();
    }
    // The step is taken up only where the samples its trainings drew are as they drew them.
    py::object plan = self.attr(PYX_ID(plan));
    py::object drawn = dict_entry(stored, "drawn");
    if (!drawn_holds(training_split(plan), run_context::of_plan(plan), drawn ? drawn : py::none())) {
        d.logger.attr("debug")("Stored step not taken up: the samples its trainings drew are not as they were");
        return py::none();
    }
    py::object loaded = pyx::call_method(model, PYX_ID(load_native_info), native_info);
    // The steps after this one draw what they would have drawn after training it.
    restore_random_states(random_states);
    return loaded;
}

// A plan owns its checkpoint: the checkpoint's link back is weak, or every
// finished plan would keep its models (working, best, second best) alive until
// a full collection.
void checkpoint_set_plan(py::object self, py::object plan) {
    PyObject *ref = plan.is_none() ? nullptr : PyWeakref_NewRef(plan.ptr(), nullptr);
    if (!ref && PyErr_Occurred()) {
        // A plan that takes no weak reference is held as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    instance_dict(self)[PYX_ID(plan)] = ref ? py::reinterpret_steal<py::object>(ref) : plan;
}

py::object checkpoint_plan(py::object self) {
    PyObject *plan = PyDict_GetItemWithError(instance_dict(self).ptr(), PYX_ID(plan).ptr());
    if (!plan && PyErr_Occurred()) throw py::error_already_set();
    if (!plan || plan == Py_None) return py::none();
    py::object held = weakly_held(plan);
    if (held.is_none())
        pyx::raise(PyExc_RuntimeError, "the plan this checkpoint served is gone: a checkpoint serves its plan only "
                                       "while the plan is alive");
    return held;
}

py::object define_plan_checkpoint(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "PlanCheckpoint", pyx::bases(d.ABC))
        .doc("The result-cache entry of one plan step at a time: the step's signature names the trained "
             "model's native state.")
        .def("__init__", [](py::object self, py::object plan) {
            checkpoint_set_plan(self, plan);
            self.attr(PYX_ID(_step_signature)) = py::none();
            self.attr(PYX_ID(_step_trainer)) = py::none();
            self.attr(PYX_ID(_step_draws)) = py::none();
        }, "plan"_a,
             "Bound to `plan` (referenced, not owned), with no step unrolled. The plan's checkpoint_step sets "
             "_step_trainer, the trainer of the step, before it unrolls; clear() resets it.")
        .def_property("plan", &checkpoint_plan, &checkpoint_set_plan,
                      "The plan the checkpoint serves; RuntimeError once that plan is gone.")
        .def("get_result_cache_signature", &signature_of,
             "The signature of the step in progress; RuntimeError when no step is unrolled.")
        .def("_make_signature", [](py::object self, py::object model, py::args) {
            return base_signature(self, model);
        }, "model"_a, pyx::abstract,
           "Must return the step signature of `model` and the step arguments. The base gives plan class, plan "
           "hash, the model's text, a digest of its weights, a fingerprint of the plan's settings and of the "
           "step's training, and digests of the training split's data, of the code of the model's classes, of its "
           "modules' other attributes and of torch's random state, ignoring the step arguments, made as every key "
           "a rerun takes up is made (a training loop's checkpoint too). A subclass appends its own parts to it.")
        .def("unroll_step", [&d](py::object self, py::object model, py::args args) {
            return d.StepUnroll(self, model, args);
        }, "model"_a,
           "A context over one step: unrolls the signature of `model` and the step arguments on entry, gives the "
           "checkpoint and clears the signature when the block is left, also by an error.")
        .def("unroll", &unroll, "model"_a,
             "Sets the step signature to _make_signature(model, *args), and starts the record of what the step's "
             "trainings draw of the training split.")
        .def("clear", &clear, "Removes the step signature (and the step's trainer).")
        .def("save", [&d](py::object self, py::object model) { checkpoint_save(d, self, model); }, "model"_a,
             "Stores model.dump_native_info(), the random states (random, numpy, torch) and what the step's "
             "trainings drew of the training split in the result cache under the current step signature; "
             "nothing where a draw could not be recorded.")
        .def("load", [&d](py::object self, py::object model) { return checkpoint_load(d, self, model); }, "model"_a,
             "None when nothing is stored under the current step signature, or the samples the stored step drew "
             "are not as they were (read again and compared), else model.load_native_info() of the stored state, "
             "with the random states restored as the stored step left them.")
        .finalize();
}

// ------------------------------------------------------------ the step context

// A signature that could not be made leaves nothing behind: no __exit__ runs
// after a failed __enter__.
py::object step_enter(py::object self) {
    py::object checkpoint = self.attr(PYX_ID(checkpoint));
    try {
        checkpoint.attr("unroll")(self.attr(PYX_ID(model)), *py::tuple(self.attr(PYX_ID(args))));
    } catch (...) {
        py::error_scope keep;  // the unroll's error is the one that counts
        try {
            pyx::call_method(checkpoint, PYX_ID(clear));
        } catch (py::error_already_set &) {
        }
        throw;
    }
    return checkpoint;
}

py::object define_step_unroll(py::module_ &m) {
    return pyx::ClassBuilder(m, "_StepUnroll")
        .doc("One step of a plan checkpoint: its signature is set inside the block only.")
        .def("__init__", [](py::object self, py::object checkpoint, py::object model, py::object args) {
            self.attr(PYX_ID(checkpoint)) = checkpoint;
            self.attr(PYX_ID(model)) = model;
            self.attr(PYX_ID(args)) = args;
        }, "checkpoint"_a, "model"_a, "args"_a, "The step of `model` and the tuple `args`; nothing happens before entry.")
        .def("__enter__", &step_enter, "Unrolls the step and gives the checkpoint.")
        .def("__exit__", [](py::object self, py::object, py::object, py::object) {
            pyx::call_method(self.attr(PYX_ID(checkpoint)), PYX_ID(clear));
            return false;
        }, "exc_type"_a, "exc_value"_a, "traceback"_a,
             "Clears the signature however the block ended; an error of the block passes through.")
        .finalize();
}

// --------------------------------------------------- NoneCheckpoint, SimpleCheckpoint

py::object define_none_checkpoint(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "NoneCheckpoint", pyx::bases(d.PlanCheckpoint))
        .doc("Checkpointing off: finds no stored model and stores nothing.")
        .def("_make_signature", [](py::object, py::object, py::args) { return py::str("None"); }, "model"_a,
             "The text \"None\".")
        .def("unroll", [](py::object self, py::object, py::args) { self.attr(PYX_ID(_step_signature)) = py::str("None"); },
             "model"_a, "Sets the step signature to \"None\"; records nothing of what the step draws.")
        .def("save", [](py::object, py::object) {}, "model"_a, "Does nothing.")
        .def("load", [](py::object, py::object) { return py::none(); }, "model"_a, "Always None.")
        .finalize();
}

/// "%.5f" of a float (or a subclass of float), the text of anything else.
py::object hash_step(py::object, py::object search_step) {
    if (PyFloat_Check(search_step.ptr()))
        return pyx::detail::steal_or_throw(PyUnicode_Format(py::str("%.5f").ptr(), py::make_tuple(search_step).ptr()));
    return py::str(search_step);
}

py::object simple_signature(const Deps &d, py::object self, py::object model, py::args args) {
    if (args.size() > 1) pyx::raise(PyExc_TypeError, kTooManyStepArgs);
    py::object base = pyx::super(d.SimpleCheckpoint, self).attr("_make_signature")(model);
    if (args.empty()) return base;
    py::object step = pyx::call_method(self, PYX_ID(hash_step), args[0]);
    return base + py::str("__step=") + py::str(step);
}

py::object define_simple_checkpoint(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "SimpleCheckpoint", pyx::bases(d.PlanCheckpoint))
        .doc("Checkpoint of a plan whose steps take at most one search-step argument.")
        .def("hash_step", &hash_step, "search_step"_a,
             "The step's text in the signature: a float with five decimals (\"%.5f\"), anything else as str().")
        .def("_make_signature", [&d](py::object self, py::object model, py::args args) {
            return simple_signature(d, self, model, args);
        }, "model"_a,
           "The base signature of `model`, followed by \"__step=\" and hash_step of the one step argument when "
           "there is one; TypeError for two or more.")
        .finalize();
}

// ----------------------------------------------------------------------- Plan

void plan_init(const Deps &d, py::object self, py::object framework, py::object ds, py::object model,
               py::object config, py::object reference_model, py::object task_type, py::object profiler_batch_size,
               py::object second_best_tracker, py::object ignore_checkpoints, py::object run);

/// The defaults, then the plan's section when it is not empty (removed from the
/// caller's dictionary), then the whole run configuration: a later value wins.
py::object prepare_config(const Deps &d, py::object self, py::object config) {
    if (truthy(self.attr(PYX_ID(_full_trainer_based))) && !has_key(config, "full_trainer"))
        pyx::raise(PyExc_KeyError, kNoFullTrainer);
    if (!PyDict_Check(config.ptr()))
        pyx::raise(PyExc_TypeError, "config must be a dictionary, not " + type_name(config));
    py::object specific = pyx::call_method(self, PYX_ID(make_specific_config), config);
    if (!PyDict_Check(specific.ptr()))
        pyx::raise(PyExc_TypeError, "make_specific_config must return a dictionary, not " + type_name(specific));
    // The merge writes into the defaults: a subclass that hands out one shared
    // dictionary must find it as it was at the next call.
    specific = d.nested_dict_shallow_copy(specific);
    self.attr(PYX_ID(_default_config_keys)) = py::tuple(py::list(specific));
    py::object name = self.attr(PYX_ID(name));
    PyObject *found = PyDict_GetItemWithError(config.ptr(), name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object section = found ? py::reinterpret_borrow<py::object>(found) : py::none();
    if (truthy(section)) {
        if (!PyDict_Check(section.ptr()))
            pyx::raise(PyExc_TypeError, "config[" + repr_text(name) + "] must be a dictionary of the plan's "
                                        "settings, not " + type_name(section));
        specific = d.update_dict(specific, section);
        if (PyDict_DelItem(config.ptr(), name.ptr()) < 0) throw py::error_already_set();
    }
    return d.update_dict(specific, config);
}

/// The step signature needs the plan hash: a plan whose configuration cannot
/// give it does not checkpoint. Its settings' part is read at each step's key,
/// where what cannot be read gives a key no other step has (see base_signature).
bool hashing_works(const Deps &d, py::object self) {
    try {
        pyx::call_method(self, PYX_ID(checkpoint_hash));
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        d.logger.attr("warning")("<" + type_name(self) + ">(named '" + text(self.attr(PYX_ID(name))) +
                                 "') errored while hashing its config. Disabling its checkpointing capability. "
                                 "Error is:\n" + text(e.value()));
        return false;
    }
}

void plan_init(const Deps &d, py::object self, py::object framework, py::object ds, py::object model,
               py::object config, py::object reference_model, py::object task_type, py::object profiler_batch_size,
               py::object second_best_tracker, py::object ignore_checkpoints, py::object run) {
    // First: what the configuration's preparation and the getters built from it make works in this run.
    self.attr(PYX_ID(_run_context)) = run;
    self.attr(PYX_ID(framework)) = framework;
    self.attr(PYX_ID(ds)) = ds;
    self.attr(PYX_ID(model)) = model;
    self.attr(PYX_ID(reference_model)) = reference_model;
    self.attr(PYX_ID(task_type)) = task_type;
    self.attr(PYX_ID(config)) = pyx::call_method(self, PYX_ID(prepare_config), config);
    self.attr(PYX_ID(second_best_tracker)) =
        second_best_tracker.is_none() ? d.SecondBestSolutionTracker("run"_a = run) : second_best_tracker;
    self.attr(PYX_ID(profiler_batch_size)) = profiler_batch_size;
    bool ignore = truthy(ignore_checkpoints);
    if (!ignore) ignore = !hashing_works(d, self);
    py::object checkpoint_cls = ignore ? d.NoneCheckpoint : py::object(self.attr(PYX_ID(checkpoint_cls)));
    self.attr(PYX_ID(checkpoint)) = checkpoint_cls(self);
}

py::object checkpoint_hash(const Deps &d, py::object self) {
    const bool policy = has_key(self.attr(PYX_ID(config)), "finetune_policy");
    const bool own_loop = truthy(d.training_source_is_zorvat());
    return py::str(std::string("finetune_policy_") + (policy ? "True" : "False") + ",full_trainer_" +
                   (own_loop ? "True" : "False"));
}

bool checkpointing(const Deps &d, py::object self) {
    if (!truthy(d.ZorvatCache.attr("enabled")())) return false;
    return !is_instance(self.attr(PYX_ID(checkpoint)), d.NoneCheckpoint);
}

/// A dry run trains for one iteration: what it produces must never be stored,
/// and what real runs stored is not what it would have produced. Each place
/// that carries the run's dry-run flag counts.
bool dry_run_step(py::object self, py::object full_trainer) {
    if (!full_trainer.is_none() && truthy(pyx::getattr_or(full_trainer, PYX_ID(dryrun), Py_False))) return true;
    py::object config = self.attr(PYX_ID(config));
    py::object trainer_section = dict_entry(config, "full_trainer");
    py::object loop_test = trainer_section ? dict_entry(trainer_section, "loop_test") : py::object();
    if (loop_test && truthy(loop_test)) return true;
    py::object policy = dict_entry(config, "finetune_policy");
    py::object loop_params = policy ? dict_entry(policy, "loop_params") : py::object();
    loop_test = loop_params ? dict_entry(loop_params, "loop_test") : py::object();
    return loop_test && truthy(loop_test);
}

/// What the progress lines of a step's training stand for, said once per plan: "Starting ... [0%]" alone does
/// not tell the user what starts.
void say_what_steps_train(const Deps &d, py::object plan) {
    if (truthy(pyx::getattr_or(plan, PYX_ID(_said_what_steps_train), Py_False))) return;
    plan.attr(PYX_ID(_said_what_steps_train)) = true;
    d.logger.attr("userinfo")("Each search step trains its candidate" + how_it_trains() +
                              ", then measures it for its step line");
}

constexpr const char *kNonFiniteStep =
    "The model of this step has weights that are not finite (NaN or infinity): the step counts as failed. When "
    "its training diverged, ";

/// A step whose training failed (a metric, a loss or weights not finite) failed, whatever its metric says (NaN
/// logits still pick a class): its metric becomes NaN, which no comparison with a target passes, for this model
/// and its clones. Said here when its training did not say it.
py::object judged_step_model(const Deps &d, py::handle run, py::object model, const TrainingFailure &failure) {
    if (!failure) return model;
    if (!failure.said) d.logger.attr("warning")(kNonFiniteStep + divergence_advice(run));
    py::object profiler = pyx::getattr_or(model, PYX_ID(profiler), Py_None);
    if (profiler.is_none()) return model;
    // Where a fine-tuning between the changes failed, the trainings after it may have gone well: the step line
    // names that fine-tuning and shows what the model measures, where its weights can be measured.
    py::object measures = py::none();
    std::string failed;
    if (!failure.what.empty()) {
        failed = "failed: the " + failure.what + " failed: " + failure.why;
        measures = profiler.attr("profiler_function")("eval_metric");
        if (py::isinstance(measures, d.NonFiniteMetric)) measures = measures.attr(PYX_ID(measures));
        if (detail::weights_fail(model)) measures = py::none();
    }
    profiler.attr("register_profiler_function")(d.NonFiniteMetric(measures, failed), "override"_a = true);
    return model;
}

py::object run_step(const Deps &d, py::object plan, py::object checkpoint, py::object model, py::object full_trainer,
                    py::object remake_model_finetuning_fn) {
    py::object loaded = pyx::call_method(checkpoint, PYX_ID(load), model);
    // What an earlier version stored is judged as a training is.
    const py::object run = run_context::of_plan(plan);
    if (!loaded.is_none()) {
        // A step read from the cache trains nothing: the search's pace is that of the steps that train.
        if (!run.is_none()) run.attr("estimate_taken_up")();
        return judged_step_model(d, run, loaded, training_failure(run, loaded));
    }
    py::object step_model = model;
    if (!remake_model_finetuning_fn.is_none()) {
        debug(d, kRemaking);
        step_model = remake_model_finetuning_fn(true);
    }
    // The model to train is the one the remake just built: the handed one was
    // made only for the signature.
    if (!full_trainer.is_none()) {
        say_what_steps_train(d, plan);
        step_model = full_trainer.attr("train")(step_model, "verbosity"_a = "userinfo");
    }
    if (step_model.is_none()) return step_model;
    // A step that failed is no result to reuse: a rerun trains it again.
    const TrainingFailure failure = training_failure(run, step_model);
    if (!failure) pyx::call_method(checkpoint, PYX_ID(save), step_model);
    return judged_step_model(d, run, step_model, failure);
}

/// `body(checkpoint)` with the step of `model` and `args`, trained by `trainer`, unrolled on the plan's
/// checkpoint, or on one that stores nothing where the cache is off or the training is a dry run. Every training
/// a rerun may take up goes through here: one key, one store, one word of the master.
template <class Body>
py::object in_keyed_step(const Deps &d, py::object self, py::object model, py::tuple args, py::object trainer,
                         Body &&body) {
    // The master's word: a process whose cache is off (its home failed) would key no step, and the others would
    // wait for its share of the key.
    const bool stored = truthy(masters_word(
        py::bool_(truthy(pyx::call_method(self, PYX_ID(checkpointing))) && !dry_run_step(self, trainer)),
        "whether the step cache is on"));
    py::object checkpoint = stored ? py::object(self.attr(PYX_ID(checkpoint))) : d.NoneCheckpoint(self);
    checkpoint.attr(PYX_ID(_step_trainer)) = trainer;
    try {
        py::object scope = checkpoint.attr("unroll_step")(model, *args);
        return with_block(scope, "the value of unroll_step", py::none(), std::forward<Body>(body));
    } catch (...) {
        // The block's exit cleared the step; a step that never entered it must not
        // leave its trainer on the checkpoint either.
        py::error_scope keep;
        try {
            checkpoint.attr(PYX_ID(_step_trainer)) = py::none();
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

py::object checkpoint_step(const Deps &d, py::object self, py::object model, py::args args, py::object full_trainer,
                           py::object remake_model_finetuning_fn) {
    return in_keyed_step(d, self, model, args, full_trainer, [&](py::object unrolled) {
        return run_step(d, self, unrolled, model, full_trainer, remake_model_finetuning_fn);
    });
}

/// One training outside a search step (a fine-tuning between a plan's operators, its main training): taken up
/// when the cache holds it under its key, else `train()`'s model, stored unless its training failed. Stored
/// only once it ended: a run stopped inside it leaves nothing of it behind.
py::object keyed_training(const Deps &d, py::object self, py::object model, py::object trainer, py::object what,
                          py::object train) {
    const std::string named = text(what);
    return in_keyed_step(d, self, model, py::make_tuple(what), trainer, [&](py::object unrolled) -> py::object {
        py::object loaded = pyx::call_method(unrolled, PYX_ID(load), model);
        if (!loaded.is_none()) {
            d.logger.attr("userinfo")("Taken from the cache: " + named + ", as an earlier run trained it from the "
                                      "same weights, settings, data and code; it is not trained again");
            return loaded;
        }
        py::object trained = train();
        if (trained.is_none()) return trained;
        if (!training_failure(run_context::of_plan(self), trained)) pyx::call_method(unrolled, PYX_ID(save), trained);
        return trained;
    });
}

py::object prepare_plan(Deps &d, py::object self) {
    if (d.prepared_plan.is(self)) return d.prepared_value;
    py::object value = pyx::call_method(self, PYX_ID(_prepare_plan));
    d.prepared_plan = self;
    d.prepared_value = value;
    return value;
}

void clear_preparation_cache(Deps &d) {
    // Released one at a time: dropping the plan may run code that prepares again.
    py::object plan = std::exchange(d.prepared_plan, py::none());
    py::object value = std::exchange(d.prepared_value, py::none());
}

py::object run(Deps &d, py::object self, py::object use_cache) {
    if (!truthy(use_cache)) clear_preparation_cache(d);
    py::object prepare_rval = pyx::call_method(self, PYX_ID(prepare_plan));
    return pyx::call_method(self, PYX_ID(_run), prepare_rval);
}

[[noreturn]] py::object not_implemented(py::object) { pyx::raise(PyExc_NotImplementedError); }


py::object define_plan(py::module_ &m, Deps &d) {
    return pyx::ClassBuilder(m, "Plan", pyx::bases(d.ABC))
        .doc("Base of every search plan: merges its configuration, prepares once for its estimate and its run, "
             "trains its steps through the result cache and tracks a second-best model.")
        .attr("_full_trainer_based", py::bool_(true))
        .attr("checkpoint_cls", d.NoneCheckpoint)
        .def("__init__", [&d](py::object self, py::object framework, py::object ds, py::object model,
                              py::object config, py::object reference_model, py::object task_type,
                              py::object profiler_batch_size, py::object second_best_tracker,
                              py::object ignore_checkpoints, py::object run) {
            plan_init(d, self, framework, ds, model, config, reference_model, task_type, profiler_batch_size,
                      second_best_tracker, ignore_checkpoints, run);
        }, "framework"_a, "ds"_a, "model"_a, "config"_a, "reference_model"_a, "task_type"_a = "classification",
             "profiler_batch_size"_a = 1, "second_best_tracker"_a = py::none(), "ignore_checkpoints"_a = false,
             py::kw_only(), "run"_a,
             "Keeps the inputs and `run` (the RunContext its steps train in, None for a plan used on its own), "
             "merges `config` (which loses the plan's non-empty section), takes the given tracker or a new one "
             "working in `run`, and chooses the checkpoint: NoneCheckpoint when `ignore_checkpoints` or when "
             "the configuration cannot be hashed (with a warning), else checkpoint_cls.")
        .def_property_readonly("model_args", [](py::object self) {
            py::object train = self.attr(PYX_ID(ds))[py::str("train")];
            return train.attr("forward_pass").attr("create_random_model_inputs")(1);
        }, "New random model inputs for one sample, from the forward pass of the training split.")
        .def_property_readonly("run_context",
                               [](py::object self) -> py::object { return self.attr(PYX_ID(_run_context)); },
                               "The RunContext the plan's steps train in, as its constructor was given it (None "
                               "outside a run): its trainers, its second-best tracker and its step lines work in it.")
        .def("checkpointing", [&d](py::object self) { return checkpointing(d, self); },
             "Whether steps read and write the result cache: the cache is on (asked first) and the plan's "
             "checkpoint is no NoneCheckpoint.")
        .def("checkpoint_step", [&d](py::object self, py::object model, py::args args, py::object full_trainer,
                                     py::object remake_model_finetuning_fn) {
            return checkpoint_step(d, self, model, args, full_trainer, remake_model_finetuning_fn);
        }, "model"_a, "full_trainer"_a = py::none(), "remake_model_finetuning_fn"_a = py::none(),
           "One step: the transformed `model` reloaded with the state stored under its signature when there is "
           "one; otherwise the model remade with fine-tuning (remake_model_finetuning_fn(True)) when given, "
           "trained by `full_trainer` when given, and stored unless its training failed (a metric, a loss or "
           "weights not finite: such a step's metric is NaN). A dry-run step neither reads nor writes.")
        .def("keyed_training", [&d](py::object self, py::object model, py::object trainer, py::object what,
                                    py::object train) { return keyed_training(d, self, model, trainer, what, train); },
             "model"_a, "trainer"_a, "what"_a, "train"_a,
             "One training of `model` by `trainer` outside a search step, named by the text `what` (\"the "
             "fine-tuning after operator 1\"): `model` loaded with the state the cache holds under the key a step "
             "of `model` and `what` has, said on the console, when there is one; else train()'s model, stored "
             "under that key unless its training failed. A dry run neither reads nor writes.")
        .def("run", [&d](py::object self, py::object use_cache) { return run(d, self, use_cache); },
             "use_cache"_a = false,
             "The best model: _run of the preparation, made anew unless `use_cache` and this plan was the last "
             "one prepared.")
        .def_property_readonly("name", [](py::object self) -> py::object { return not_implemented(self); },
                               pyx::abstract,
                               "Must give the plan's constant short name: its configuration section and the label "
                               "of its checkpoints.")
        .def("prepare_plan", [&d](py::object self) { return prepare_plan(d, self); },
             "_prepare_plan() through the process's one-entry cache: its value when this plan was the last one "
             "prepared, else a new preparation that replaces the entry.")
        .def("_prepare_plan", &not_implemented,
             "Must build what the search needs (search space, trainer, layer views) and return it as one value.")
        .def("_run", [](py::object self, py::object) -> py::object { return not_implemented(self); },
             "prepare_rval"_a, "Must run the search with the preparation value and return the best model.")
        .def("estimate_execution", &not_implemented,
             "Must return (number of steps, estimated time per step in seconds).")
        .def_property_readonly("timed_epoch", [](py::object self) -> py::object {
            return pyx::getattr_or(self, PYX_ID(_timed_epoch), Py_None);
        }, "The seconds of one epoch of training its estimate_execution() timed, or None before (or for a plan "
           "that times none).")
        .def("step_epochs", [](py::object self) { return training_epochs(self, /*at_target=*/false); },
             "(fewest, most) epochs of training one step of the plan makes, its fine-tunings included: here one "
             "training of the \"full_trainer\" section, at the fewest where its own target or early stopping ends "
             "it soonest, at the most to its last epoch; None where the section gives no number of epochs.")
        .def("epoch_overhead", [](py::object self) { return epoch_overhead(self); },
             "How many timed epochs one epoch a step trains takes at the step's most, its training's evaluation "
             "passes and every training's and fine-tuning's set-up counted (at least 1); None where the "
             "\"full_trainer\" section gives no number of epochs.")
        .def("checkpoint_hash", [&d](py::object self) { return checkpoint_hash(d, self); },
             "\"finetune_policy_<True|False>,full_trainer_<True|False>\": whether the configuration has a "
             "fine-tuning policy, and whether the engine's own loop is the training source.")
        .def("prepare_config", [&d](py::object self, py::object config) { return prepare_config(d, self, config); },
             "config"_a,
             "The merged configuration: make_specific_config(config), then config[name] when not empty (then "
             "removed from `config`), then `config`, a later value winning; KeyError without 'full_trainer'.")
        .def("make_specific_config", [](py::object, py::object) { return py::dict(); }, "config"_a,
             "The plan's default settings, a new dictionary; `config` is the caller's whole run configuration.")
        .def_staticmethod("clear_preparation_cache", [&d]() { clear_preparation_cache(d); },
                          "Empties the process's preparation cache, whichever plan its entry belongs to.")
        .finalize();
}

py::object define_non_finite_metric(py::module_ &m) {
    return pyx::ClassBuilder(m, "NonFiniteMetric")
        .doc("The evaluation metric of a model whose weights are not finite: always NaN, so that no target "
             "comparison holds for it.")
        .attr("status_key", py::str("eval_metric"))
        .def("__init__", [](py::object self, py::object measures, py::object failed) {
            self.attr(PYX_ID(measures)) = measures;
            self.attr(PYX_ID(failed)) = failed;
            self.attr(PYX_ID(measured)) = py::none();
        }, "measures"_a = py::none(), "failed"_a = py::str(""),
             "`measures`: the metric function the model had, called for `measured` alone (None: the model is not "
             "measured); `failed`: the end of its step line when it names the training that failed, else \"\".")
        .def("__call__", [](py::object self, py::args args, py::kwargs kwargs) {
            py::object measures = self.attr(PYX_ID(measures));
            if (!measures.is_none()) self.attr(PYX_ID(measured)) = measures(*args, **kwargs);
            return py::float_(std::nan(""));
        }, "NaN, whatever the model and the data; what `measures` gives goes to `measured`.")
        .finalize();
}

// --------------------------------------------------- SecondBestSolutionTracker

py::object new_status(py::object model, const py::kwargs &status_kwargs) {
    py::object profiler = model.attr(PYX_ID(profiler));
    profiler.attr("compute_network_status")(**status_kwargs);
    return profiler.attr("status_to_dict")();
}

py::object distance(py::handle status, py::handle solution_metric) {
    py::object metric = status[py::str("eval_metric")];
    py::object diff = pyx::detail::steal_or_throw(PyNumber_Subtract(metric.ptr(), solution_metric.ptr()));
    return pyx::detail::steal_or_throw(PyNumber_Absolute(diff.ptr()));
}

/// What stands for the weights of `model`: empty for a model that gives none, which is never taken for another.
std::string weights_key(py::handle model) {
    return py::hasattr(model, "dump_native_info") ? JudgedCandidates::key_of(model) : std::string();
}

void take_second(py::object self, py::object model, py::object status) {
    py::object clone = model.attr("clone")();
    self.attr(PYX_ID(_second_solution_status_dict)) = status;
    self.attr(PYX_ID(second_solution)) = clone;
    // The weights the held status was measured on: a later change of the clone makes its figures stale.
    self.attr(PYX_ID(_second_solution_weights)) = py::str(weights_key(clone));
}

/// The status held of `model` when it is the held second best and still has the weights it was measured on;
/// None otherwise (a model that gives no weights is never taken for the one measured).
py::object held_status(py::object self, py::object model) {
    py::object held = self.attr(PYX_ID(second_solution));
    if (held.is_none() || !held.is(model)) return py::none();
    py::object weights = pyx::getattr_or(self, PYX_ID(_second_solution_weights), Py_None);
    if (!PyUnicode_Check(weights.ptr()) || text(weights).empty() || weights_key(model) != text(weights))
        return py::none();
    return self.attr(PYX_ID(_second_solution_status_dict));
}

void update_2nd_best(const Deps &d, py::object self, py::object model, py::kwargs status_kwargs) {
    py::object status = new_status(model, status_kwargs);
    // A model without a finite metric, or whose training failed, is no candidate at all, not even a second best.
    if (!metric_is_finite(status[py::str("eval_metric")]) || training_failure(run_context::run_of(self), model))
        return;
    py::object solution = self.attr(PYX_ID(_solution_status_dict));
    if (solution.is_none() || self.attr(PYX_ID(second_solution)).is_none()) return take_second(self, model, status);
    py::object held = self.attr(PYX_ID(_second_solution_status_dict));
    py::object solution_metric = solution[py::str("eval_metric")];
    py::object solution_size = solution[py::str("model_size")];
    py::object new_distance = distance(status, solution_metric);
    py::object new_size = status[py::str("model_size")];
    py::object held_distance = distance(held, solution_metric);
    py::object held_size = held[py::str("model_size")];
    const bool replace = (greater(held_size, solution_size) && less(new_size, held_size)) ||
                         (less(new_distance, held_distance) && less(new_size, solution_size));
    if (!replace) return;
    debug(d, "This model is now second best solution of current plan");
    take_second(self, model, status);
}

py::object define_second_best_tracker(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "SecondBestSolutionTracker")
        .doc("Keeps a clone of the model that missed the target but is smaller than the current solution and "
             "close to its metric.")
        .def("__init__", [](py::object self, py::object run) {
            self.attr(PYX_ID(_solution_status_dict)) = py::none();
            self.attr(PYX_ID(second_solution)) = py::none();
            self.attr(PYX_ID(_second_solution_status_dict)) = py::none();
            self.attr(PYX_ID(_second_solution_weights)) = py::none();
            self.attr(PYX_ID(run)) = run;
        }, "run"_a,
             "No solution status and no second best yet; a failed training is told by the record of `run` (the "
             "RunContext the plans train in, or None outside a run: by the weights alone).")
        .def("set_solution", [](py::object self, py::object model, py::kwargs status_kwargs) {
            self.attr(PYX_ID(_solution_status_dict)) = new_status(model, status_kwargs);
        }, "model"_a,
           "Computes the status of `model`, the plan's new solution (the keywords go to the profiler's "
           "compute_network_status), and keeps it; the model itself is not kept.")
        .def("update_2nd_best", [&d](py::object self, py::object model, py::kwargs status_kwargs) {
            update_2nd_best(d, self, model, status_kwargs);
        }, "model"_a,
           "Offers `model`, which missed the target: a clone of it becomes the second best when none is held or no "
           "solution is known, when the held one is larger than the solution and `model` smaller than it, or when "
           "`model` is nearer the solution's metric than the held one and smaller than the solution. A model "
           "whose metric is not finite, or whose training failed, is never taken.")
        .def("held_status", &held_status, "model"_a,
             "The status measured on the held second best when `model` is it and its weights are still the ones "
             "measured (a dictionary, not to be changed), else None.")
        .finalize();
}

// ------------------------------------------------------------------ LinearGrid

// A bisection probes about log2 of the points of its grid, 30 of a grid of 2^30
// points: the grid computes the value of an index when it is probed, and costs
// the same at any size.

/// numpy.linspace(start, stop, num)[index], 0 <= index < num, by the same float64
/// operations: index x step + start, the last point stop itself, and (index / (num
/// - 1)) x (stop - start) + start where the step underflows to zero.
double linear_grid_value(double start, double stop, long long num, long long index) {
    const double delta = stop - start;
    if (num == 1) return 0.0 * delta + start;
    if (index == num - 1) return stop;
    const double div = static_cast<double>(num - 1), at = static_cast<double>(index);
    const double step = delta / div;
    if (step == 0.0) return at / div * delta + start;
    return at * step + start;
}

long long grid_length(py::handle self) { return int_arg<long long>(self.attr(PYX_ID(num)), "num"); }

void linear_grid_init(py::object self, py::object start, py::object stop, py::object num) {
    const double first = float_arg(start, "start"), last = float_arg(stop, "stop");
    const long long n = int_arg<long long>(num, "num", /*allow_bool=*/false);
    if (n < 0) pyx::raise(PyExc_ValueError, "num must be at least 0, not " + std::to_string(n));
    self.attr(PYX_ID(start)) = py::float_(first);
    self.attr(PYX_ID(stop)) = py::float_(last);
    self.attr(PYX_ID(num)) = py::int_(n);
}

py::object linear_grid_item(const Deps &d, py::object self, py::object index) {
    const long long n = grid_length(self);
    long long i = int_arg<long long>(index, "a grid index");
    if (i < 0 && i >= -n) i += n;
    if (i < 0 || i >= n)
        pyx::raise(PyExc_IndexError, "grid index " + detail::value_text(index) + " is out of range for a grid of " +
                                     std::to_string(n) + " points");
    return d.float64(linear_grid_value(float_arg(self.attr(PYX_ID(start)), "start"),
                                       float_arg(self.attr(PYX_ID(stop)), "stop"), n, i));
}

py::object define_linear_grid(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "LinearGrid")
        .doc("The values of numpy.linspace(start, stop, num), each computed when it is indexed.")
        .def("__init__", &linear_grid_init, "start"_a, "stop"_a, "num"_a,
             "`num` evenly spaced values from `start` to `stop`, both included.")
        .def("__len__", [](py::object self) { return py::int_(grid_length(self)); }, "The number of values.")
        .def("__getitem__", [&d](py::object self, py::object index) { return linear_grid_item(d, self, index); },
             "index"_a, "The value at an integer index (negative ones count from the end) as a numpy.float64.")
        .def("__repr__", [](py::object self) {
            return py::str("LinearGrid({!r}, {!r}, {!r})")
                .format(self.attr(PYX_ID(start)), self.attr(PYX_ID(stop)), self.attr(PYX_ID(num)));
        }, "LinearGrid(start, stop, num).")
        .finalize();
}

} // namespace

PYBIND11_MODULE(plan, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.NetworkCapacity = define_network_capacity(m, deps);
    deps.PlanCheckpoint = define_plan_checkpoint(m, deps);
    deps.NoneCheckpoint = define_none_checkpoint(m, deps);
    deps.SimpleCheckpoint = define_simple_checkpoint(m, deps);
    deps.StepUnroll = define_step_unroll(m);
    deps.NonFiniteMetric = define_non_finite_metric(m);
    deps.Plan = define_plan(m, deps);
    deps.SecondBestSolutionTracker = define_second_best_tracker(m, deps);
    define_linear_grid(m, deps);
}
