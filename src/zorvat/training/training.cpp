// The one trainer interface of the engine, its two implementations and the
// process-wide choice between them.
//
// Plans, fine-tuning policies and the conductor train only through ZorvatTrainer:
// an InternalTrainer runs the engine's own training loop, assembled by the
// trainer builder from the user's training parameters; an ExternalTrainer hands
// the native model to the user's ExternalTrainingLoop and wraps what comes back.
// TrainerFactory reads the training source at every call to choose.
//
// This module must not load the operator registry: the registry's fine-tuning
// policies refer to the trainer class defined here.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"
#include "zorvat/support/run_threads.hpp"
#include "zorvat/support/training_failure.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger, ABC, Trainer, Singleton, LayerGroup;
    py::object time_module;  // its `time` is read at every timing, so that a test can replace the clock
    py::object module;       // the module itself: `training_source` is read from it at every call
    py::object ZorvatTrainer;    // set by define_zorvat_trainer
    py::object InternalTrainer;  // set by define_internal_trainer
    py::object ExternalTrainer;  // set by define_external_trainer
    py::object TrainingSource;   // the class, before the singleton holder wraps it
};

// The module's public list, in its published order.
const char *const kPublicNames[] = {"ZorvatTrainer", "TrainerFactory", "ExternalTrainer", "InternalTrainer",
                                    "is_internal", "set_training_source_to_external", "training_source_is_zorvat",
                                    "training_source_can_finetune"};

// Meta entries that tell the searches what a layer or block is: the operator that
// made it, its depth-group tag and its width before pruning.
const std::array<const char *, 3> kCarriedMeta = {"primitive", "inheritance", "ref_size"};

const char *const kNoExternalLoop = "Cannot change training source to external without an external training loop set";

// Load order: the console log (the module's logger), the trainer builders, the singleton holder.
void load_deps(py::module_ &m, Deps &d) {
    d.logger = take_logger(m);
    d.Trainer = py::module_::import("zorvat.core.loop.helper").attr("Trainer");
    d.Singleton = py::module_::import("zorvat.singleton").attr("Singleton");
    d.LayerGroup = py::module_::import("zorvat.framework.model").attr("LayerGroup");
    d.ABC = py::module_::import("abc").attr("ABC");
    d.time_module = py::module_::import("time");
    d.module = m;
}

void debug(const Deps &d, const char *line) { d.logger.attr("debug")(line); }

void define_public_list(py::module_ &m) {
    py::list names;
    for (const char *name : kPublicNames) names.append(name);
    m.attr("__all__") = names;
}

py::object training_source(const Deps &d) { return d.module.attr("training_source"); }

// ------------------------------------------------------------------ ZorvatTrainer

void zorvat_trainer_init(py::object self, py::object framework, py::object dryrun, py::object run) {
    self.attr(PYX_ID(framework)) = framework;
    self.attr(PYX_ID(_dryrun)) = dryrun;
    self.attr(PYX_ID(run)) = run;
}

py::object define_zorvat_trainer(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ZorvatTrainer", pyx::bases(d.ABC))
        .doc("The trainer interface every part of the engine trains through.")
        .def("__init__", &zorvat_trainer_init, "framework"_a, "dryrun"_a = false, py::kw_only(), "run"_a,
             "Keeps the framework object, the dry-run flag and `run`, the RunContext its trainings run in (their "
             "thread count, their failure record), None outside a run (given as such).")
        .def("can_finetune", [](py::object) { return true; },
             "Whether this trainer can train in fine-tuning mode; true unless a subclass says otherwise.")
        .def_property("dryrun", [](py::object self) -> py::object { return self.attr(PYX_ID(_dryrun)); },
                      [](py::object self, py::object value) { self.attr(PYX_ID(_dryrun)) = value; },
                      "The dry-run flag: when true, trainings are cut short.")
        .def("time_train", [](py::object, py::object) { return py::none(); }, "model"_a, pyx::abstract,
             "Must return the estimated seconds of one training epoch of `model`.")
        .def("train", [](py::object, py::object, py::object, py::object, py::object) { return py::none(); },
             "model"_a, "epochs"_a = py::none(), "validation"_a = true, "verbosity"_a = "low", pyx::abstract,
             "Must return the trained model: `epochs` None means the configured number, `validation` switches "
             "evaluation, `verbosity` is the level of the progress log.")
        .def("mutate_for_finetuning", [](py::object, py::kwargs) { return py::none(); }, pyx::abstract,
             "Must return a copy of the trainer set up for fine-tuning, the keywords overriding training "
             "parameters.")
        .def("clone", [](py::object) { return py::none(); }, pyx::abstract, "Must return a copy of the trainer.")
        .finalize();
}

// ---------------------------------------------------------------- InternalTrainer

// `Trainer(data_splits, framework, loop_test=dryrun, **params)`.
py::object make_core_trainer(const Deps &d, py::object data_splits, py::object framework, py::object params,
                             py::object dryrun, py::object run) {
    if (!PyMapping_Check(params.ptr()) || PySequence_Check(params.ptr()))
        pyx::raise(PyExc_TypeError, "params must be a mapping of training parameters, not " + type_name(params));
    // A copy: the caller may build another trainer from the same dictionary.
    py::dict kwargs = keyword_arguments(params, "params");
    for (const char *own : {"loop_test", "run"})
        if (kwargs.contains(own))
            pyx::raise(PyExc_TypeError, std::string("params must not hold '") + own + "': the trainer's " +
                                            (own[0] == 'r' ? "run" : "dry-run flag") + " sets it");
    kwargs["loop_test"] = dryrun;
    kwargs["run"] = run;
    return d.Trainer(data_splits, framework, **kwargs);
}

void internal_init(const Deps &d, py::object self, py::object data_splits, py::object framework, py::object params,
                   py::object dryrun, py::object run) {
    pyx::super(d.InternalTrainer, self).attr("__init__")(framework, "dryrun"_a = dryrun, "run"_a = run);
    self.attr(PYX_ID(core_trainer)) = make_core_trainer(d, data_splits, framework, params, dryrun, run);
}

// The base's flag, read through the base: the setter below keeps it and the builder's in step.
py::object internal_dryrun(const Deps &d, py::object self) {
    return pyx::super(d.InternalTrainer, self).attr("dryrun");
}

void internal_set_dryrun(py::object self, py::object value) {
    self.attr(PYX_ID(_dryrun)) = value;
    self.attr(PYX_ID(core_trainer)).attr(PYX_ID(loop_test)) = value;
}

py::object internal_train(py::object self, py::object model, py::object epochs,
                          py::object validation, py::object verbosity) {
    run_threads::refit_threads_before(run_context::run_of(self), "a training");
    py::object builder = self.attr(PYX_ID(core_trainer));
    // A duplicate for this call only: the trainer's own parameters keep their epochs.
    if (!epochs.is_none()) builder = builder.attr("duplicate")("epochs"_a = epochs);
    const py::object run = run_context::run_of(self);
    return trained_by_the_rule(run, model, [&] {
        py::object trained = builder.attr("make_and_loop")(model, "with_eval"_a = validation, "verbosity"_a = verbosity);
        carry_training_failure(run, model, trained);
        return trained;
    });
}

// Built without the constructor, and always of this class: a subclass's
// constructor may want arguments a copy cannot give.
py::object internal_clone(const Deps &d, py::object self, py::kwargs kwargs) {
    py::object finetuning_trainer = self.attr(PYX_ID(core_trainer)).attr("duplicate")(**kwargs);
    py::object copy = d.InternalTrainer.attr("__new__")(d.InternalTrainer);
    d.ZorvatTrainer.attr("__init__")(copy, self.attr(PYX_ID(framework)),
                                     "dryrun"_a = finetuning_trainer.attr(PYX_ID(loop_test)),
                                     "run"_a = run_context::run_of(self));
    copy.attr(PYX_ID(core_trainer)) = finetuning_trainer;
    return copy;
}

py::object define_internal_trainer(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "InternalTrainer", pyx::bases(d.ZorvatTrainer))
        .doc("Trains with the engine's own training loop, assembled by a trainer builder from the user's "
             "training parameters.")
        .def("__init__", [&d](py::object self, py::object data_splits, py::object framework, py::object params,
                              py::object dryrun, py::object run) {
            internal_init(d, self, data_splits, framework, params, dryrun, run);
        }, "data_splits"_a, "framework"_a, "params"_a, "dryrun"_a = false, py::kw_only(), "run"_a,
             "A trainer over `data_splits` whose builder takes the entries of the mapping `params` (which must "
             "hold neither 'loop_test' nor 'run') and `dryrun` as its test-run flag; its loops train in `run` (a "
             "RunContext, or None outside a run, given as such).")
        .def_property_readonly("params", [](py::object self) -> py::object {
            return self.attr(PYX_ID(core_trainer)).attr(PYX_ID(params));
        }, "The builder's parameter mapping itself: writes into it reach every later training and clone.")
        .def_property("dryrun", [&d](py::object self) { return internal_dryrun(d, self); }, &internal_set_dryrun,
                      "The dry-run flag; setting it also sets the builder's loop_test, which makes every loop a "
                      "short test run.")
        .def("time_train", [](py::object self, py::object model) -> py::object {
            return self.attr(PYX_ID(core_trainer)).attr("make_and_time_loop_iteration")(model, "nb_batch"_a = 5);
        }, "model"_a, "The seconds of one epoch, extrapolated from 5 timed batches (fewer on a split of fewer, never more than an epoch in all); those batches train `model`.")
        .def("train", [](py::object self, py::object model, py::object epochs, py::object validation,
                         py::object verbosity) { return internal_train(self, model, epochs, validation, verbosity); },
             "model"_a, "epochs"_a = py::none(), "validation"_a = true,
             "verbosity"_a = "low",
             "Runs one loop of the builder on `model` (for `epochs` epochs when given, leaving the trainer's "
             "parameters as they are) and returns what the loop returns.")
        .def("mutate_for_finetuning", [](py::object self, py::kwargs kwargs) -> py::object {
            return self.attr("clone")(**kwargs);
        }, "clone(**kwargs): the keywords are fine-tuning parameters layered over the training parameters.")
        .def("clone", [&d](py::object self, py::kwargs kwargs) { return internal_clone(d, self, kwargs); },
             "An independent InternalTrainer whose builder is a duplicate of this one's, the keywords overriding "
             "its parameters (a 'loop_test' keyword sets its dry-run flag).")
        .finalize();
}

// ---------------------------------------------------------------- ExternalTrainer

/// Whether `layer` is one the engine leaves as it is (used in more than one place, frozen): the parse of a
/// model marks none, so the re-parsed model has the plain layer in its place.
bool left_as_is(py::handle layer) {
    py::object meta = pyx::getattr_or(layer, PYX_ID(meta), Py_None);
    return !meta.is_none() && truthy(meta.attr("get")("left_as_is"));
}

bool same_native_class(py::handle mine, py::handle theirs) {
    py::object a = pyx::getattr_or(mine, PYX_ID(native_layer), Py_None);
    py::object b = pyx::getattr_or(theirs, PYX_ID(native_layer), Py_None);
    return !a.is_none() && !b.is_none() && py::type::of(a).is(py::type::of(b));
}

// The re-parsed model has the input's shape unless the user's loop changed the
// architecture. Pairs the elements of both trees at the same places, groups
// included; false when the trees differ anywhere. A layer the engine left as it
// is pairs with the layer of the same native class.
bool pair_trees(const Deps &d, NestedWalk &walk, py::handle mine, py::handle theirs,
                std::vector<std::pair<py::object, py::object>> &pairs) {
    const bool group = is_instance(mine, d.LayerGroup);
    if (group != is_instance(theirs, d.LayerGroup)) return false;
    if (!group && !py::type::of(mine).is(py::type::of(theirs)) && !(left_as_is(mine) && same_native_class(mine, theirs)))
        return false;
    pairs.emplace_back(py::reinterpret_borrow<py::object>(mine), py::reinterpret_borrow<py::object>(theirs));
    if (!group) return true;
    auto level = walk.enter(mine);
    py::list my_children(py::iter(mine)), their_children(py::iter(theirs));
    if (my_children.size() != their_children.size()) return false;
    for (size_t i = 0; i < my_children.size(); ++i)
        if (!pair_trees(d, walk, my_children[i], their_children[i], pairs)) return false;
    return true;
}

// Re-parsing the trained native model gives a fresh tree: without its change log
// and its blocks' meta, the model could not be pickled for replay and the
// searches would find no factorised block in it.
void carry_model_history(const Deps &d, py::object model, py::object new_model) {
    py::object my_group = pyx::getattr_or(model, PYX_ID(layer_group), Py_None);
    py::object their_group = pyx::getattr_or(new_model, PYX_ID(layer_group), Py_None);
    if (my_group.is_none() || their_group.is_none()) return;
    std::vector<std::pair<py::object, py::object>> pairs;
    NestedWalk walk("the model's layer tree");
    if (!pair_trees(d, walk, my_group, their_group, pairs)) {
        d.logger.attr("warning")(
            "The external training loop changed the model's architecture: the trained model carries no change "
            "log, so its pickle cannot be replayed onto the reference model");
        return;
    }
    // The layers left as they are stay so: the re-parse knows nothing of the calls that made them so.
    py::dict kept;
    for (const auto &[mine, theirs] : pairs) {
        py::object my_meta = mine.attr(PYX_ID(meta));
        py::object their_meta = theirs.attr(PYX_ID(meta));
        for (const char *key : kCarriedMeta)
            if (my_meta.contains(key)) their_meta[key] = my_meta[key];
        if (left_as_is(mine) && !left_as_is(theirs))
            kept[py::int_(reinterpret_cast<std::uintptr_t>(theirs.attr(PYX_ID(native_layer)).ptr()))] =
                py::make_tuple(my_meta["left_as_is"], my_meta.attr("get")("left_as_is_causes", py::tuple()));
    }
    py::object leave = pyx::getattr_or(new_model, PYX_ID(leave_as_is_like), Py_None);
    if (py::len(kept) && !leave.is_none()) leave(kept);
    py::object changelog = pyx::getattr_or(model, PYX_ID(_changelog), Py_None);
    if (changelog.is_none()) return;
    // A list of its own: later changes of either model must not show in the other's log.
    PyObject *own = PySequence_List(changelog.ptr());
    if (!own) throw py::error_already_set();
    new_model.attr(PYX_ID(_changelog)) = py::reinterpret_steal<py::object>(own);
}

void external_init(const Deps &d, py::object self, py::object framework, py::object external_training_loop,
                   py::object dryrun, py::object run, py::object data_splits) {
    pyx::super(d.ExternalTrainer, self).attr("__init__")(framework, "dryrun"_a = dryrun, "run"_a = run);
    self.attr(PYX_ID(external_training_loop)) = external_training_loop;
    self.attr(PYX_ID(finetuning)) = false;
    self.attr(PYX_ID(_data_splits)) = data_splits;
}

/// A training of the user's loop that left weights not finite may have trained on a sample that is not: the
/// engine sees none of the loop's batches, so the run's training split is read then, batch by batch, by its
/// loader's seek_non_finite, which names such a sample in one line (a ZUserError) before anything blames the
/// learning rate. Paid only on such a failure; a trainer handed no data splits reads nothing.
void name_non_finite_sample(py::object self) {
    py::object splits = pyx::getattr_or(self, PYX_ID(_data_splits), Py_None);
    if (splits.is_none()) return;
    PyObject *found = PyObject_GetItem(splits.ptr(), py::str("train").ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_LookupError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object seek = pyx::getattr_or(py::reinterpret_steal<py::object>(found), PYX_ID(seek_non_finite), Py_None);
    if (!seek.is_none()) seek("once your training loop left weights that are not finite");
}

/// The epochs and the fine-tuning flag a train() call hands the user's loop: a dry run trains one epoch, never
/// in fine-tuning mode.
std::pair<py::object, py::object> loop_call(py::object self, py::object epochs) {
    if (truthy(self.attr(PYX_ID(dryrun)))) return {py::int_(1), py::bool_(false)};
    return {epochs, self.attr(PYX_ID(finetuning))};
}

/// One training of the user's loop, its model wrapped as the engine's. The engine sees none of its epochs: its
/// weights are judged when it returns, and weights that are not finite are said there, naming them, after a
/// sample of the training split that is not finite has been looked for.
py::object external_trained(const Deps &d, py::object self, py::handle run, py::object model, py::object epochs,
                            py::object validation) {
    py::object native_model = model.attr(PYX_ID(native_model));
    auto [loop_epochs, finetuning] = loop_call(self, epochs);
    debug(d, "Sending model over to external training loop");
    py::object trained = self.attr(PYX_ID(external_training_loop))
                             .attr("train")(native_model, "epochs"_a = loop_epochs, "validation"_a = validation,
                                            "finetuning"_a = finetuning);
    debug(d, "External training done");
    py::object new_model =
        self.attr(PYX_ID(framework)).attr("mdl_cls")(trained, "name"_a = model.attr(PYX_ID(name)));
    py::object profiler = model.attr(PYX_ID(profiler));
    if (!profiler.is_none())
        new_model.attr(PYX_ID(profiler)) = profiler.attr("clone")("model"_a = new_model.attr(PYX_ID(native_model)));
    carry_model_history(d, model, new_model);
    py::object named = detail::non_finite_weights(new_model);
    if (!named.is_none()) {
        name_non_finite_sample(self);
        d.logger.attr("warning")(weights_failure_line(
            run, "Your training loop ('external_training_loop') returned weights that are not finite", text(named)));
        note_training_outcome(run, new_model, kWeightsNotFinite);
    }
    carry_training_failure(run, model, new_model);
    return new_model;
}

py::object external_train(const Deps &d, py::object self, py::object model, py::object epochs,
                          py::object validation) {
    const py::object run = run_context::run_of(self);
    run_threads::refit_threads_before(run, "a training of the user's loop");
    if (!run.is_none()) run.attr("training_started")();
    return trained_by_the_rule(run, model, [&] { return external_trained(d, self, run, model, epochs, validation); });
}

py::object external_time_train(const Deps &d, py::object self, py::object model) {
    debug(d, "Timing external loop");
    py::object finetuning = self.attr(PYX_ID(finetuning));
    self.attr(PYX_ID(finetuning)) = false;
    py::object start, end;
    try {
        start = d.time_module.attr("time")();
        self.attr("train")(model, "epochs"_a = 1);
        end = d.time_module.attr("time")();
    } catch (...) {
        // The timing failed, not the trainer: it stays in the mode it was in.
        py::error_scope keep;
        self.attr(PYX_ID(finetuning)) = finetuning;
        throw;
    }
    self.attr(PYX_ID(finetuning)) = finetuning;
    PyObject *elapsed = PyNumber_Subtract(end.ptr(), start.ptr());
    if (!elapsed) throw py::error_already_set();
    PyObject *seconds = PyNumber_Absolute(py::reinterpret_steal<py::object>(elapsed).ptr());
    if (!seconds) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(seconds);
}

py::object external_mutate(const Deps &d, py::object self, py::kwargs kwargs) {
    if (!kwargs.empty()) debug(d, "Silent kwargs when mutating an external trainer for finetuning");
    if (!truthy(self.attr(PYX_ID(external_training_loop)).attr("is_finetuning_enabled")()))
        pyx::raise(PyExc_RuntimeError, "External loop is not finetuning enabled");
    py::object copy = pyx::call_method(self, PYX_ID(clone));
    copy.attr(PYX_ID(finetuning)) = true;
    return copy;
}

py::object define_external_trainer(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ExternalTrainer", pyx::bases(d.ZorvatTrainer))
        .doc("Trains through the user's external training loop and wraps the trained native model in a new "
             "model of the framework's model class.")
        .def("__init__", [&d](py::object self, py::object framework, py::object external_training_loop,
                              py::object dryrun, py::object run, py::object data_splits) {
            external_init(d, self, framework, external_training_loop, dryrun, run, data_splits);
        }, "framework"_a, "external_training_loop"_a, "dryrun"_a = false, py::kw_only(), "run"_a,
             "data_splits"_a = py::none(),
             "A trainer around the user's loop (shared, not copied), with ZorvatTrainer's dry-run flag and `run` "
             "(None outside a run, given as such). Not in fine-tuning mode. `data_splits`, the run's, is read only "
             "where a training leaves weights that are not finite, to name a training sample that is not.")
        .def("can_finetune", [](py::object self) -> py::object {
            return self.attr(PYX_ID(external_training_loop)).attr("is_finetuning_enabled")();
        }, "The loop's is_finetuning_enabled(), asked at each call.")
        .def("time_train", [&d](py::object self, py::object model) { return external_time_train(d, self, model); },
             "model"_a,
             "Wall-clock seconds of one epoch of the user's loop with validation and without fine-tuning; the "
             "loop may train `model`'s native model in place, so pass a copy.")
        .def("train", [&d](py::object self, py::object model, py::object epochs, py::object validation,
                           py::object) { return external_train(d, self, model, epochs, validation); },
             "model"_a, "epochs"_a = py::none(), "validation"_a = true, "verbosity"_a = py::none(),
             "A new model of the framework's model class around the native model the user's loop returns (a dry "
             "run trains 1 epoch without fine-tuning), named like `model`, with a clone of its profiler, its "
             "change log and its layers' operator, depth-group and width meta; `verbosity` has no effect.")
        .def("training_args", [](py::object self, py::object epochs, py::object validation,
                                 py::object originals) -> py::object {
            py::object loop = self.attr(PYX_ID(external_training_loop));
            // A loop of the user's own making need not say what it hands its function.
            if (!py::hasattr(loop, "training_args")) return py::none();
            auto [loop_epochs, finetuning] = loop_call(self, epochs);
            py::dict options("epochs"_a = loop_epochs, "validation"_a = validation, "finetuning"_a = finetuning);
            // Only the engine's own loop class says what its copy was made from.
            if (!originals.is_none() &&
                is_instance(loop, py::module_::import("zorvat.training.external").attr("ExternalTrainingLoop")))
                options["originals"] = originals;
            return loop.attr("training_args")(**options);
        }, "epochs"_a = py::none(), "validation"_a = true, py::kw_only(), "originals"_a = py::none(),
             "The argument set train(model, epochs, validation) hands the user's loop, as the loop's "
             "training_args() makes it for this trainer's mode (a dry run: one epoch, no fine-tuning); None for "
             "a loop without training_args(). `originals`: see ExternalTrainingLoop.training_args.")
        .def("mutate_for_finetuning", [&d](py::object self, py::kwargs kwargs) {
            return external_mutate(d, self, kwargs);
        }, "A clone in fine-tuning mode; the keywords are dropped (the loop sets its own fine-tuning). "
           "RuntimeError when the loop is not fine-tuning enabled.")
        .def("clone", [&d](py::object self) {
            return d.ExternalTrainer(self.attr(PYX_ID(framework)), self.attr(PYX_ID(external_training_loop)),
                                     "dryrun"_a = self.attr(PYX_ID(dryrun)), "run"_a = run_context::run_of(self),
                                     "data_splits"_a = pyx::getattr_or(self, PYX_ID(_data_splits), Py_None));
        }, "A new ExternalTrainer with the same framework, loop, dry-run flag, run and data splits, not in "
           "fine-tuning mode.")
        .finalize();
}

// ------------------------------------------------------------------ _TrainingSource

void source_set(const Deps &d, py::object self, py::object value) {
    const bool zorvat = equal(value, py::str("zorvat"));
    const bool external = !zorvat && equal(value, py::str("external"));
    pyx::check(zorvat || external);
    if (external && self.attr(PYX_ID(_external_training_loop)).is_none())
        pyx::raise(PyExc_RuntimeError, kNoExternalLoop);
    if (!equal(value, self.attr(PYX_ID(_source)))) d.logger.attr("debug")("Changing source of trainer to %s", value);
    self.attr(PYX_ID(_source)) = value;
}

void set_external_training(py::object self, py::object external_training_loop) {
    if (external_training_loop.is_none()) pyx::raise(PyExc_RuntimeError, kNoExternalLoop);
    self.attr(PYX_ID(_external_training_loop)) = external_training_loop;
    self.attr("source") = py::str("external");
}

py::object define_training_source(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_TrainingSource")
        .doc("The process's training source: the engine's own loop (\"zorvat\") or the user's registered "
             "external loop (\"external\").")
        .def("__init__", [](py::object self) {
            self.attr(PYX_ID(_source)) = py::str("zorvat");
            self.attr(PYX_ID(_external_training_loop)) = py::none();
        }, "The own loop, no external loop registered.")
        .def_property("source", [](py::object self) -> py::object { return self.attr(PYX_ID(_source)); },
                      [&d](py::object self, py::object value) { source_set(d, self, value); },
                      "\"zorvat\" or \"external\"; switching to \"external\" needs a registered loop "
                      "(RuntimeError otherwise), any other value fails an assertion.")
        .def_property_readonly("external_training_loop", [](py::object self) -> py::object {
            return self.attr(PYX_ID(_external_training_loop));
        }, "The registered external loop, None before one is registered.")
        .def("is_zorvat", [](py::object self) { return equal(self.attr(PYX_ID(_source)), py::str("zorvat")); },
             "Whether the source is the engine's own loop.")
        .def("set_external_training", &set_external_training, "external_training_loop"_a,
             "Registers the loop (replacing an earlier one) and switches the source to \"external\"; None is "
             "refused with RuntimeError and changes nothing.")
        .def("forget_external_training", [](py::object self) {
            self.attr(PYX_ID(_source)) = py::str("zorvat");
            self.attr(PYX_ID(_external_training_loop)) = py::none();
        }, "Lets go of the registered loop and switches back to the engine's own loop (a run's end: the user's "
           "loop, and all it holds, is not kept for the process).")
        .finalize();
}

// ------------------------------------------------------------------ module functions

bool source_is_zorvat(const Deps &d) { return truthy(training_source(d).attr("is_zorvat")()); }

py::object trainer_factory(const Deps &d, py::object data_splits, py::object framework, py::object loop_test,
                           py::kwargs kwargs) {
    // An explicit dryrun wins over loop_test and is no training parameter.
    py::object dryrun = kwargs.contains("dryrun") ? py::object(kwargs.attr("pop")("dryrun")) : loop_test;
    // The run the trainings belong to (None outside a run, given as such), neither is it a training parameter.
    if (!kwargs.contains("run"))
        pyx::raise(PyExc_TypeError, "TrainerFactory() missing required keyword argument: 'run' (the RunContext "
                                    "its trainings run in, None outside a run)");
    py::object run = kwargs.attr("pop")("run");
    if (source_is_zorvat(d))
        return d.InternalTrainer(data_splits, framework, kwargs, "dryrun"_a = dryrun, "run"_a = run);
    return d.ExternalTrainer(framework, training_source(d).attr("external_training_loop"), "dryrun"_a = dryrun,
                             "run"_a = run, "data_splits"_a = data_splits);
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "set_training_source_to_external", [&d](py::object external_training_loop) {
        d.logger.attr("warning")("CHANGING ZORVAT TRAINING SOURCE TO EXTERNAL");
        training_source(d).attr("set_external_training")(external_training_loop);
    }, "external_training_loop"_a,
       "Registers the user's loop as the process's training source; every later TrainerFactory call makes "
       "external trainers around it.");
    pyx::def_function(m, "training_source_is_zorvat", [&d]() { return source_is_zorvat(d); },
                      "Whether the process's training source is the engine's own loop.");
    pyx::def_function(m, "training_source_can_finetune", [&d]() -> py::object {
        if (source_is_zorvat(d)) return py::bool_(true);
        return training_source(d).attr("external_training_loop").attr("is_finetuning_enabled")();
    }, "True for the own loop; otherwise the registered loop's is_finetuning_enabled().");
    pyx::def_function(m, "is_internal", [&d](py::object trainer) { return is_instance(trainer, d.InternalTrainer); },
                      "trainer"_a, "Whether `trainer` is an InternalTrainer (subclasses included).");
    pyx::def_function(m, "TrainerFactory", [&d](py::object data_splits, py::object framework, py::object loop_test,
                                                py::kwargs kwargs) {
        return trainer_factory(d, data_splits, framework, loop_test, kwargs);
    }, "data_splits"_a, "framework"_a, "loop_test"_a = false,
       "A new trainer for the current training source: an InternalTrainer with the further keywords as its "
       "training parameters, or an ExternalTrainer around the registered loop (the keywords unused). A 'dryrun' "
       "keyword, else `loop_test`, is its dry-run flag; the 'run' keyword, required, the RunContext its trainings "
       "run in (None outside a run, given as such).");
}

} // namespace

PYBIND11_MODULE(training, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_public_list(m);
    deps.ZorvatTrainer = define_zorvat_trainer(m, deps);
    deps.InternalTrainer = define_internal_trainer(m, deps);
    deps.ExternalTrainer = define_external_trainer(m, deps);
    deps.TrainingSource = define_training_source(m, deps);
    py::object holder = deps.Singleton(deps.TrainingSource);
    m.attr("_TrainingSource") = holder;
    m.attr("training_source") = holder.attr("instance")();
    define_functions(m, deps);
}
