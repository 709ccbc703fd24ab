// The framework-neutral training loop: epochs over the batches of one main split,
// every step published as an event to the loop's extensions, and the loop's side
// of checkpointing.
#include "zorvat/support/loop_batch_calls.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"
#include "zorvat/support/run_fingerprint.hpp"
#include "zorvat/support/run_threads.hpp"
#include "zorvat/support/state_digest.hpp"
#include "zorvat/support/training_failure.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    py::object pubsub, cast_list, Device;
    py::object Mapping, Set, Sequence;  // collections.abc, to walk a native state as its digest would
    py::object EventPublisher, PublisherExtension, TrainingLoopState, TrainingLoopReturnValue;
    py::object TrainingStep;  // set by define_training_step
    // The class entries of the loop's own members, to tell them from a subclass's.
    py::object own_step_init, own_epochs, own_iterations;
    const LoopBatchCalls *batch_calls = nullptr;  // loop_pubsub's bodies of the per-batch calls
};

void load_deps(py::module_ &m, Deps &d) {
    d.pubsub = py::module_::import("zorvat.core.loop.loop_pubsub");
    py::module_::import("zorvat.console_log");
    py::object tools = py::module_::import("zorvat.core.tools");
    d.Device = py::module_::import("halvorin.profiler").attr("Device");
    d.cast_list = tools.attr("cast_list");
    py::module_ abc = py::module_::import("collections.abc");
    d.Mapping = abc.attr("Mapping");
    d.Set = abc.attr("Set");
    d.Sequence = abc.attr("Sequence");
    d.logger = take_logger(m);
    d.EventPublisher = d.pubsub.attr("EventPublisher");
    d.PublisherExtension = d.pubsub.attr("PublisherExtension");
    d.TrainingLoopState = d.pubsub.attr("TrainingLoopState");
    d.TrainingLoopReturnValue = d.pubsub.attr("TrainingLoopReturnValue");
    // From the module object: the package that holds both modules is still loading.
    py::object calls = d.pubsub.attr("_batch_calls");
    d.batch_calls = static_cast<const LoopBatchCalls *>(PyCapsule_GetPointer(calls.ptr(), kLoopBatchCallsCapsule));
    if (!d.batch_calls) throw py::error_already_set();
}

// The state records, messages and events belong to the loop; they are defined by
// loop_pubsub, which loads first.
void define_reexports(py::module_ &m, const Deps &d) {
    for (const char *name : {"StateRecord", "TrainingLoopState", "StateMessage", "TrainingLoopEvent",
                             "_StateMessageTuple", "_TrainingLoopEventTuple", "_empty_record",
                             "TrainingLoopReturnValue"})
        m.attr(name) = d.pubsub.attr(name);
}

// ---- what a run starts from

// Digest of the weights the loop starts from. A checkpoint is written mid-run
// (after the weights moved) and read by a fresh loop built from the starting
// weights, so the signature must name the start, not the present. Digesting a
// whole model costs about as much as a short fine-tune's first batches, and most
// runs never read or write a checkpoint: a run keeps its starting native state
// and digests it only when a signature is asked for.
py::object starting_weights_digest(py::handle loop) {
    py::object known = pyx::getattr_or(loop, PYX_ID(_weights_digest), Py_None);
    if (!known.is_none()) return known;
    py::object info = pyx::getattr_or(loop, PYX_ID(_starting_weights), Py_None);
    bool kept = !info.is_none();
    if (!kept) info = pyx::call_method(loop.attr(PYX_ID(model)), PYX_ID(dump_native_info));
    py::object digest = py::str(native_state_digest(info, "the model's native info"));
    if (kept) {
        loop.attr(PYX_ID(_weights_digest)) = digest;
        loop.attr(PYX_ID(_starting_weights)) = py::none();
    }
    return digest;
}

/// The walk a digest of `value` makes through its containers, without digesting
/// anything: what a signature could never digest (a state that holds itself,
/// nesting past the recursion limit) is refused when the run starts, while the
/// digest itself waits until a checkpoint asks for it.
void check_digestible(const Deps &d, py::handle value, NestedWalk &walk) {
    PyObject *p = value.ptr();
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_Check(p) ||
        PyBytes_Check(p))
        return;
    auto items = [&](py::handle mapping) {
        auto level = walk.enter(mapping);
        for (py::handle key : py::list(py::reinterpret_borrow<py::object>(mapping))) {
            check_digestible(d, key, walk);
            PyObject *item = PyObject_GetItem(mapping.ptr(), key.ptr());
            if (!item) throw py::error_already_set();
            check_digestible(d, py::reinterpret_steal<py::object>(item), walk);
        }
    };
    auto elements = [&](py::handle sequence) {
        auto level = walk.enter(sequence);
        for (py::handle item : py::iter(sequence)) check_digestible(d, item, walk);
    };
    if (PyDict_Check(p)) return items(value);
    if (PyList_Check(p) || PyTuple_Check(p) || PyAnySet_Check(p)) return elements(value);
    if (py::hasattr(value, "__array__") || PyType_Check(p) || PyFunction_Check(p) || PyCFunction_Check(p) ||
        PyMethod_Check(p) || PyModule_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyRange_Check(p))
        return;
    if (is_instance(value, d.Mapping)) return items(value);
    if (is_instance(value, d.Set) || is_instance(value, d.Sequence)) return elements(value);
}

// The loss as the signature knows it: its class (or, for a plain function, its
// qualified name) and its settings(), or its instance fields when it gives none;
// a partial function its function and bound arguments.
py::object loss_settings(py::handle loss) {
    PyObject *p = loss.ptr();
    bool named = PyFunction_Check(p) || PyCFunction_Check(p) || PyMethod_Check(p) || PyType_Check(p);
    py::object kind = named ? py::reinterpret_borrow<py::object>(loss) : py::object(py::type::of(loss));
    py::object settings = call_if_defined(loss, "settings");
    if (settings.is_none() && is_instance(loss, py::module_::import("functools").attr("partial")))
        settings = py::make_tuple(loss.attr("func"), loss.attr("args"), loss.attr("keywords"));
    if (settings.is_none() && !named) settings = pyx::getattr_or(loss, PYX_ID(__dict__), Py_None);
    return py::make_tuple(kind, settings);
}

// The main split's loader, or None where the loop has none of that name (the run says so in its own words).
py::object main_split_or_none(py::handle loop) {
    PyObject *split = PyObject_GetItem(loop.attr(PYX_ID(data_splits)).ptr(), loop.attr(PYX_ID(_main_split)).ptr());
    if (!split) {
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(split);
}

// The main split's data as one digest (see training_data_digest): its key's
// read is the run's, made when a signature is first asked for and kept for the
// run (the data do not change while it runs). A missing split is left to the run
// and the signature to name in their own words.
py::object main_split_data(py::handle loop) {
    py::object split = main_split_or_none(loop);
    if (split.is_none()) return py::none();
    return py::str(training_data_digest(split, run_context::of_loop(loop), key_framework(loop)));
}

// The loop's own settings: the optimizer's hyperparameters, the loss (its
// code too), the evaluation functions of its extensions, and the settings of
// every extension that a checkpoint gives back exactly as it was written (one
// without a __checkpoint_load__ of its own: stop conditions above all). Taken
// when the run starts, before any setup, and kept: a resumed loop holds the
// written extensions and an optimizer that a scheduler may have moved. Their
// objects count by class: extensions link to one another and to the loop.
py::object run_settings_digest(py::handle loop) {
    py::object known = pyx::getattr_or(loop, PYX_ID(_settings_digest), Py_None);
    if (!known.is_none()) return known;
    const py::object run = run_context::of_loop(loop);
    const py::object framework = key_framework(loop);
    std::string parts =
        key_part_digest(call_if_defined(loop.attr(PYX_ID(optimizer)), "hyperparameters"),
                        "the optimizer's hyperparameters", run, framework, false) +
        key_part_digest(loss_settings(loop.attr(PYX_ID(loss_function))), "the loss function's code and settings",
                        run, framework, false);
    py::list extensions(loop.attr(PYX_ID(_extensions)));
    for (py::handle ext : extensions) {
        // The evaluation an extension judges by is the user's code, which a reload sets anew rather than writes.
        py::object evaluation = pyx::getattr_or(ext, PYX_ID(eval_func), Py_None);
        if (!evaluation.is_none()) parts += key_part_digest(evaluation, "the evaluation function", run, framework);
        if (py::hasattr(ext, "__checkpoint_load__")) continue;
        py::object fields = pyx::call_method(ext, PYX_ID(__getstate__));
        // Fields that a reload sets anew (a trainer's evaluation target) may
        // differ between the written run and this one.
        py::object unsigned_fields = pyx::getattr_or(ext, PYX_ID(_unsigned_state), Py_None);
        if (!unsigned_fields.is_none() && PyDict_Check(fields.ptr())) {
            fields = py::dict(fields);
            for (py::handle key : unsigned_fields) fields.attr("pop")(key, py::none());
            fields.attr("pop")("_unsigned_state", py::none());
        }
        py::object state = py::make_tuple(py::type::of(ext), fields);
        parts += key_part_digest(state, "the state of extension " + type_name(ext), run, framework, false);
    }
    return py::str(native_state_digest(py::str(parts)));
}

// What the run starts from besides its weights, settings and data (see
// training_start_digest): the model's code and attributes, and the random
// stream as the run finds it (another seed is another run). Taken when the run
// starts and kept, as the stream moves on.
py::object run_start_digest(py::handle loop) {
    py::object known = pyx::getattr_or(loop, PYX_ID(_start_digest), Py_None);
    if (!known.is_none()) return known;
    return py::str(
        training_start_digest(loop.attr(PYX_ID(model)), run_context::of_loop(loop), key_framework(loop)));
}

/// loop.event_publisher.publish(event).
void publish(const Deps &d, py::handle loop, py::handle event) {
    py::object publisher = loop.attr(PYX_ID(event_publisher));
    int done = d.batch_calls->publish_event(publisher.ptr(), event.ptr());
    if (done < 0) throw py::error_already_set();
    if (!done) pyx::call_method(publisher, PYX_ID(publish), event);
}

/// state.new_batch(batch).
void open_batch(const Deps &d, py::handle state, py::handle batch) {
    int done = d.batch_calls->new_batch(state.ptr(), batch.ptr());
    if (done < 0) throw py::error_already_set();
    if (!done) pyx::call_method(state, PYX_ID(new_batch), batch);
}

// ------------------------------------------------------------------ TrainingStep

/// The loss of one batch. A loss function may give a mapping of named parts: the
/// loss is then their sum, written back under "__loss__".
py::object compute_step(py::object self) {
    py::object result = self.attr(PYX_ID(loss_function))(self.attr(PYX_ID(model)), self.attr(PYX_ID(batch)));
    py::object loss;
    py::object loss_dict;
    if (PyDict_Check(result.ptr())) {
        // A "__loss__" left from an earlier call is a total, not a part: adding
        // it in would count the parts twice.
        loss = py::int_(0);
        py::list values;
        for (auto item : py::reinterpret_borrow<py::dict>(result)) {
            if (PyUnicode_Check(item.first.ptr()) && text(item.first) == "__loss__") continue;
            values.append(item.second);
        }
        for (py::handle v : values) {
            PyObject *sum = PyNumber_Add(loss.ptr(), v.ptr());
            if (!sum) throw py::error_already_set();
            loss = py::reinterpret_steal<py::object>(sum);
        }
        if (PyObject_SetItem(result.ptr(), py::str("__loss__").ptr(), loss.ptr()) < 0) throw py::error_already_set();
        loss_dict = result;
    } else {
        loss = result;
        py::dict d;
        if (PyDict_SetItem(d.ptr(), PYX_ID(__loss__).ptr(), loss.ptr()) < 0) throw py::error_already_set();
        loss_dict = d;
    }
    self.attr(PYX_ID(loss_dict)) = loss_dict;
    return loss;
}

py::object define_training_step(py::module_ &m) {
    return pyx::ClassBuilder(m, "TrainingStep")
        .doc("What the optimizer gets for one batch: the loss function, the native model and the batch.")
        .attr("__slots__", py::make_tuple("loss_function", "model", "batch", "loss_dict"))
        .def("__init__", [](py::object self, py::object loss_function, py::object model, py::object batch) {
            self.attr(PYX_ID(loss_function)) = loss_function;
            self.attr(PYX_ID(model)) = model;
            self.attr(PYX_ID(batch)) = batch;
            self.attr(PYX_ID(loss_dict)) = py::none();
        }, "loss_function"_a, "model"_a, "batch"_a, "The step of `batch`; no loss is computed yet.")
        .def("compute", &compute_step,
             "Calls the loss function on the model and the batch, keeps the loss parts in loss_dict and returns "
             "the total loss.")
        .finalize();
}

// ------------------------------------------------------------------ TrainingLoop

void loop_init(const Deps &d, py::object self, py::object data_splits, py::object model, py::object loss_function,
               py::object optimizer, py::object main_split, py::object device, py::object extensions,
               py::object run, py::object engine_pass) {
    if (!engine_pass.is_none() && !engine_pass.equal(py::str("check")) && !engine_pass.equal(py::str("timing")))
        pyx::raise(PyExc_ValueError, "engine_pass must be None, 'check' or 'timing', not " + repr_text(engine_pass));
    self.attr(PYX_ID(data_splits)) = data_splits;
    self.attr(PYX_ID(_engine_pass)) = engine_pass;
    self.attr(PYX_ID(_run)) = run;
    self.attr(PYX_ID(_run_threads)) = run_threads::of(run);
    self.attr(PYX_ID(_main_split)) = main_split;
    self.attr(PYX_ID(device)) = device;
    self.attr(PYX_ID(model)) = model;
    self.attr(PYX_ID(loss_function)) = loss_function;
    self.attr(PYX_ID(optimizer)) = optimizer;
    self.attr(PYX_ID(_extensions)) = py::list();
    for (py::handle ext : d.cast_list(extensions)) pyx::call_method(self, PYX_ID(add_extension), ext);
    py::object events = d.EventPublisher();
    events.attr(PYX_ID(main_loop)) = self;
    self.attr(PYX_ID(event_publisher)) = events;
    py::object rvp = d.PublisherExtension("publish_behavior"_a = "only_sub");
    rvp.attr(PYX_ID(main_loop)) = self;
    self.attr(PYX_ID(return_value_publisher)) = rvp;
    self.attr(PYX_ID(state)) = d.TrainingLoopState();
    self.attr(PYX_ID(reloading)) = false;
    self.attr(PYX_ID(corrupted)) = false;
}

/// TrainingStep(loss_function, model, batch), one per batch: made as the class
/// call makes it while the class's __init__ is its own, without going through
/// the call's machinery.
py::object new_step(const Deps &d, py::handle loss_function, py::handle model, py::handle batch) {
    auto *type = reinterpret_cast<PyTypeObject *>(d.TrainingStep.ptr());
    if (_PyType_Lookup(type, PYX_ID(__init__).ptr()) != d.own_step_init.ptr())
        return d.TrainingStep(loss_function, model, batch);
    py::tuple no_args;
    py::object step = pyx::detail::steal_or_throw(PyBaseObject_Type.tp_new(type, no_args.ptr(), nullptr));
    step.attr(PYX_ID(loss_function)) = loss_function;
    step.attr(PYX_ID(model)) = model;
    step.attr(PYX_ID(batch)) = batch;
    step.attr(PYX_ID(loss_dict)) = py::none();
    return step;
}

/// The loop's count of epochs or iterations begun, read from the state directly
/// while the loop's own property would read it there: events ask for it per batch.
py::object begun(py::handle self, py::handle counter, const py::object &own) {
    if (_PyType_Lookup(Py_TYPE(self.ptr()), counter.ptr()) == own.ptr())
        return self.attr(PYX_ID(state)).attr(counter);
    return self.attr(counter);
}

/// Whether the running epoch of a restored loop is still to train: a save taken
/// on "before_epoch" (the checkpoint extension's usual trigger) holds that epoch
/// begun, in its own record, but not one of its batches.
bool restored_epoch_untrained(py::handle self) {
    py::object records = self.attr(PYX_ID(state)).attr(PYX_ID(epoch_records));
    Py_ssize_t n = PyObject_Size(records.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return false;
    py::object last = pyx::detail::steal_or_throw(PySequence_GetItem(records.ptr(), n - 1));
    Py_ssize_t batches = PyObject_Size(py::object(last.attr(PYX_ID(iteration_records))).ptr());
    if (batches < 0) throw py::error_already_set();
    return batches == 0;
}

/// The batches of one epoch of the loop: a pass of its main split, or, for one of the engine's own short loops
/// (built with `engine_pass`: "check" for a test loop, "timing" for a timed one), the batches the split gives
/// such a loop where it can (its engine_pass(kind): the first batches its checks share, drawn once), so that the
/// engine's checks draw no pass of their own. The split is the one the loop holds when the epoch starts (a
/// distributed run makes a rank's shard its main split after the loop is built). A loop read back from an older
/// file holds no such field: it trains on passes.
py::object epoch_batches(py::handle self) {
    py::object split = self.attr(PYX_ID(main_split));
    py::object kind = pyx::getattr_or(self, PYX_ID(_engine_pass), Py_None);
    if (kind.is_none()) return split;
    py::object own = pyx::getattr_or(split, PYX_ID(engine_pass), Py_None);
    return own.is_none() ? split : own(kind);
}

/// The weights of the loop's model at the end of an epoch: None when they are finite, else a text naming those
/// that are not (one sum of each, the model's non_finite_weights). A training that already failed is
/// not looked at again. Kept on the loop while the epoch's end is published (`_failed_weights`): what evaluates
/// the model, keeps it as the best or writes it reads it there, and leaves a model of such weights alone.
py::object weights_at_epoch_end(py::handle self) {
    if (!noted_loop_failure(self).empty()) return py::none();
    return detail::non_finite_weights(self.attr(PYX_ID(model)));
}

/// Weights that are not finite at the end of an epoch fail the training, whatever its loss said (a loss through
/// torch.nan_to_num stays finite over NaN weights): said once, naming them, unless the epoch's end said why the
/// training failed first (its loss became NaN), and the loop ends.
void fail_by_weights(const Deps &d, py::handle self, py::handle named) {
    if (noted_loop_failure(self).empty()) {
        PyObject *number = PyNumber_Add(py::object(self.attr(PYX_ID(current_epoch_nb))).ptr(), py::int_(1).ptr());
        if (!number) throw py::error_already_set();
        const std::string epoch = text(py::reinterpret_steal<py::object>(number));
        d.logger.attr("warning")(weights_failure_line(
            run_context::of_loop(self), "The training stopped: after epoch " + epoch + " its weights are not finite",
            text(named)));
        note_loop_failure(self, kWeightsNotFinite);
    }
    self.attr(PYX_ID(state)).attr(PYX_ID(finished)) = true;
}

/// The run whose search's estimate counts this loop's epochs: none for the engine's own short loops (a check, a
/// timing), whose few batches are no epoch of a step's training.
py::object estimated_run(py::handle self) {
    if (!pyx::getattr_or(self, PYX_ID(_engine_pass), Py_None).is_none()) return py::none();
    return run_context::of_loop(self);
}

/// One epoch; `open_record` false trains the epoch the state already opened.
void run_epoch(const Deps &d, py::object self, bool open_record) {
    // The search's estimate times the epoch on its own clock: its first replaces the guess it was timed on.
    if (py::object run = estimated_run(self); !run.is_none()) run.attr("epoch_started")();
    if (open_record) pyx::call_method(self.attr(PYX_ID(state)), PYX_ID(new_epoch));
    publish(d, self, PYX_ID(before_epoch));
    bool any_batch = false;
    // What the last step's optimize_step gave (its loss) is held until the next step has
    // given its own, as a plain loop's `loss` variable is: dropping it first frees the
    // graph that holds the parameters' gradient accumulators, and autograd then builds
    // them anew for every batch.
    py::object last_step_result;
    for (py::handle batch : epoch_batches(self)) {
        any_batch = true;
        py::object state = self.attr(PYX_ID(state));
        open_batch(d, state, batch);
        publish(d, self, PYX_ID(before_iteration));
        py::object step = new_step(d, self.attr(PYX_ID(loss_function)),
                                   self.attr(PYX_ID(model)).attr(PYX_ID(native_model)),
                                   state.attr(PYX_ID(current_batch)));
        last_step_result = pyx::call_method(self.attr(PYX_ID(optimizer)), PYX_ID(optimize_step), step);
        state.attr(PYX_ID(loss_dict)) = step.attr(PYX_ID(loss_dict));
        publish(d, self, PYX_ID(after_iteration));
        if (truthy(self.attr(PYX_ID(state)).attr(PYX_ID(finished)))) break;
        // May set torch's thread count, time passes of the model and say a line (see the function).
        run_threads::refit_between_batches(self.attr(PYX_ID(_run_threads)));
    }
    // An epoch without a batch trains nothing: an iteration limit would never
    // be reached, and an epoch limit would hand back the untrained model.
    if (!any_batch)
        pyx::raise(PyExc_ValueError, "data_splits[" + repr_text(self.attr(PYX_ID(_main_split))) +
                                         "] yielded no batch in epoch " + text(self.attr(PYX_ID(current_epoch_nb))) +
                                         "; the main split must give at least one batch every epoch");
    py::object failed_weights = weights_at_epoch_end(self);
    self.attr(PYX_ID(_failed_weights)) = failed_weights;
    publish(d, self, PYX_ID(after_epoch));
    if (!failed_weights.is_none()) fail_by_weights(d, self, failed_weights);
    // The search's estimate prices its steps by the epochs they train.
    if (py::object run = estimated_run(self); !run.is_none()) run.attr("epoch_trained")();
}

/// Points every `main_loop` field of the loop's extensions and publishers that
/// stands for this loop at it strongly (`strong`) or through a weak reference.
/// A running loop is held by what it runs; a finished one only by its users, so
/// that the last of their references frees it and its model without waiting for
/// a collection (the loop holds those objects, they would hold it back). A loop
/// that takes no weak reference stays held strongly. `also` names objects to
/// bind besides the loop's extensions and publishers now; gives what it bound.
py::list bind_loop(py::handle self, bool strong, py::handle also = py::handle()) {
    py::object ref;
    if (!strong) {
        ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(self.ptr(), nullptr));
        if (!ref) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return py::list();
        }
    }
    // A copy: the publishers join the extensions here only.
    py::list bound = py::reinterpret_steal<py::list>(PySequence_List(py::object(self.attr(PYX_ID(_extensions))).ptr()));
    if (!bound) throw py::error_already_set();
    for (auto name : {PYX_ID(event_publisher), PYX_ID(return_value_publisher)}) {
        py::object publisher = pyx::getattr_or(self, name, Py_None);
        if (!publisher.is_none()) bound.append(publisher);
    }
    if (also)
        for (py::handle obj : also) bound.append(obj);
    for (py::handle obj : bound) {
        PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
        if (!dict || !*dict) continue;
        PyObject *entry = PyDict_GetItemWithError(*dict, PYX_ID(main_loop).ptr());
        if (!entry) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (strong ? weakly_held(entry).is(self) && entry != self.ptr() : entry == self.ptr()) {
            if (PyDict_SetItem(*dict, PYX_ID(main_loop).ptr(), strong ? self.ptr() : ref.ptr()) < 0)
                throw py::error_already_set();
        }
    }
    return bound;
}

/// Holds the loop strongly by its extensions while it runs, weakly once it has
/// returned or raised; also by an extension the run took out of the loop (the
/// batch timer takes the finisher out), which would otherwise keep it.
class RunningBinding {
public:
    explicit RunningBinding(py::handle loop) : loop_(loop), started_with_(bind_loop(loop_, true)) {}
    ~RunningBinding() {
        try {
            bind_loop(loop_, false, started_with_);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("releasing a finished training loop from its extensions");
        }
    }
    RunningBinding(const RunningBinding &) = delete;
    RunningBinding &operator=(const RunningBinding &) = delete;

private:
    py::handle loop_;
    py::list started_with_;
};

/// The weights, settings and the rest a checkpoint's signature reads of the loop's start, taken before the
/// first batch moves them (see starting_weights_digest, run_settings_digest and run_start_digest). A loop of a
/// run that keys nothing, holding no extension that saves it, has no checkpoint to write or read, and its
/// signature is never asked for: it keeps nothing (a copy of the whole state, on a ResNet each training's), and a
/// signature asked of it after its start is refused rather than made of what the training moved.
void keep_start_for_signature(const Deps &d, py::handle self) {
    auto saves_itself = [&] {
        for (py::handle ext : py::list(self.attr(PYX_ID(_extensions))))
            if (py::hasattr(ext, "checkpoint_manager")) return true;
        return false;
    };
    if (py::object run = run_context::of_loop(self);
        !run.is_none() && !truthy(run.attr("keys")) && !saves_itself()) {
        self.attr(PYX_ID(_start_unkept)) = true;
        return;
    }
    if (pyx::getattr_or(self, PYX_ID(_weights_digest), Py_None).is_none() &&
        pyx::getattr_or(self, PYX_ID(_starting_weights), Py_None).is_none() &&
        py::hasattr(self.attr(PYX_ID(model)), "dump_native_info")) {
        py::object start = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(dump_native_info));
        self.attr(PYX_ID(_starting_weights)) = start;
        NestedWalk walk("the model's native info");
        check_digestible(d, start, walk);
    }
    if (pyx::getattr_or(self, PYX_ID(_settings_digest), Py_None).is_none())
        self.attr(PYX_ID(_settings_digest)) = run_settings_digest(self);
    if (pyx::getattr_or(self, PYX_ID(_start_digest), Py_None).is_none())
        self.attr(PYX_ID(_start_digest)) = run_start_digest(self);
}

py::object run_loop(const Deps &d, py::object self) {
    RunningBinding binding(self);
    if (py::object run = run_context::of_loop(self); !run.is_none()) run.attr("training_started")();
    // What a checkpoint's signature needs of the start is kept as the loop starts. The engine's own short loops
    // (a check, a timing) write and read no checkpoint: copying a whole state and digesting the settings for
    // them cost a run more than their few batches.
    if (pyx::getattr_or(self, PYX_ID(_engine_pass), Py_None).is_none()) keep_start_for_signature(d, self);
    if (truthy(self.attr(PYX_ID(corrupted))))
        d.logger.attr("warning")("This loop is marked as corrupted and it is being ran!");
    // A resumed run trains the epoch its save was taken in, in the record the save
    // holds: opening a new one would leave that epoch untrained and end an
    // epoch-limited run one epoch short. Judged before "at_reloading", whose
    // subscribers may write into the state.
    bool resume_in_record = false;
    if (truthy(self.attr(PYX_ID(reloading)))) {
        resume_in_record = restored_epoch_untrained(self);
        d.logger.attr("debug")("Training loop reloading");
        publish(d, self, PYX_ID(at_reloading));
        // Last before training: what ran since the load (the rest of the step's
        // set-up, the reloading subscribers) must not move the streams it resumes.
        py::object streams = pyx::getattr_or(self, PYX_ID(_resume_random_states), Py_None);
        if (!streams.is_none()) {
            restore_random_states(streams);
            self.attr(PYX_ID(_resume_random_states)) = py::none();
        }
    } else {
        d.logger.attr("debug")("Training loop starting");
        // What the training draws of its main split is recorded from its start, to be written with its checkpoints.
        if (pyx::getattr_or(self, PYX_ID(_draws), Py_None).is_none())
            self.attr(PYX_ID(_draws)) = draws_opened(main_split_or_none(self), run_context::of_loop(self));
        // By position over the live list: a setup may add a companion.
        py::list extensions = self.attr(PYX_ID(_extensions));
        for (size_t i = 0; i < extensions.size(); ++i) pyx::call_method(extensions[i], PYX_ID(setup));
        publish(d, self, PYX_ID(before_training));
    }
    py::object key = self.attr(PYX_ID(_main_split));
    int has = PySequence_Contains(self.attr(PYX_ID(data_splits)).ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has)
        pyx::raise(PyExc_KeyError,
                   "'data_splits' dictionary does not contain main loop split key given as '" + text(key) + "'");
    while (!truthy(self.attr(PYX_ID(state)).attr(PYX_ID(finished)))) {
        run_epoch(d, self, !resume_in_record);
        resume_in_record = false;
    }
    publish(d, self, PYX_ID(after_training));
    py::object drawn = pyx::getattr_or(self, PYX_ID(_draws), Py_None);
    self.attr(PYX_ID(_draws)) = py::none();
    draws_closed(drawn);
    py::object rvp = self.attr(PYX_ID(return_value_publisher));
    py::object rv = pyx::call_method(d.TrainingLoopReturnValue(), PYX_ID(update), rvp, self.attr(PYX_ID(model)));
    pyx::call_method(rvp, PYX_ID(publish), rv);
    py::object returned = rv.attr(PYX_ID(rval));
    // A training that said it failed fails whichever model a keeper hands back; weights speak for themselves.
    note_training_outcome(run_context::of_loop(self), returned, noted_loop_failure(self));
    return returned;
}

// Which selector get_extension / pop_extension use, and the extensions it picks.
struct Selection {
    enum class By { name, instance_type, obj } by;
    std::vector<size_t> positions;
};

Selection select_extensions(py::handle self, py::handle name, py::handle instance_type, py::handle obj) {
    Selection sel;
    if (truthy(name)) sel.by = Selection::By::name;
    else if (truthy(instance_type)) sel.by = Selection::By::instance_type;
    else if (truthy(obj)) sel.by = Selection::By::obj;
    else pyx::raise(PyExc_RuntimeError, "One of 'name', 'instance_type' or 'obj' has to be defined");
    py::list extensions = self.attr(PYX_ID(_extensions));
    for (size_t i = 0; i < extensions.size(); ++i) {
        py::handle ext = extensions[i];
        bool match = false;
        switch (sel.by) {
        case Selection::By::name: match = py::object(ext.attr(PYX_ID(name))).equal(name); break;
        case Selection::By::instance_type: match = is_instance(ext, instance_type); break;
        case Selection::By::obj: match = ext.is(obj); break;
        }
        if (match) sel.positions.push_back(i);
    }
    if (sel.positions.size() > 1) {
        std::string what;
        switch (sel.by) {
        case Selection::By::name: what = "named " + text(name); break;
        case Selection::By::instance_type: what = "of instance " + class_name(instance_type); break;
        case Selection::By::obj: what = "identical to " + repr_text(obj); break;
        }
        pyx::raise(PyExc_ValueError, "Found more than one extension " + what);
    }
    return sel;
}

py::object get_extension(py::object self, py::object name, py::object instance_type, py::object obj,
                         py::object unfound) {
    Selection sel = select_extensions(self, name, instance_type, obj);
    if (sel.positions.empty()) return unfound;
    return self.attr(PYX_ID(_extensions))[py::int_(sel.positions[0])];
}

py::object pop_extension(py::object self, py::object name, py::object instance_type, py::object obj,
                         py::object unfound) {
    Selection sel = select_extensions(self, name, instance_type, obj);
    if (sel.positions.empty()) return unfound;
    return self.attr(PYX_ID(_extensions)).attr("pop")(sel.positions[0]);
}

void change_main_split(const Deps &d, py::object self, py::object new_split, py::object new_split_name) {
    std::string message = "Changing loop main split";
    if (!new_split_name.is_none()) {
        message += " from " + text(self.attr(PYX_ID(_main_split))) + " to " + text(new_split_name);
        self.attr(PYX_ID(_main_split)) = new_split_name;
    }
    d.logger.attr("debug")(message);
    py::object splits = self.attr(PYX_ID(data_splits));
    if (PyObject_SetItem(splits.ptr(), self.attr(PYX_ID(_main_split)).ptr(), new_split.ptr()) < 0)
        throw py::error_already_set();
}

std::string loop_timestamp(py::object self) {
    return "e" + text(self.attr(PYX_ID(current_epoch_nb))) + "_i" + text(self.attr(PYX_ID(current_iteration_nb)));
}

// ---- checkpointing

// Part of every loop signature: raised when what a checkpoint holds changes, so
// that a file of the old layout is never read as one of the new.
constexpr int kCheckpointLayout = 2;

/// The loop's extensions that take part in its signature, by class name (code
/// point order of UTF-8 text is byte order), ties in list order.
std::vector<py::object> hashed_extensions(py::object self) {
    std::vector<std::pair<std::string, py::object>> hashed;
    for (py::handle ext : self.attr(PYX_ID(_extensions)))
        if (py::hasattr(ext, "__checkpoint_hash__"))
            hashed.emplace_back(type_name(ext), py::reinterpret_borrow<py::object>(ext));
    std::stable_sort(hashed.begin(), hashed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<py::object> ordered;
    for (auto &entry : hashed) ordered.push_back(std::move(entry.second));
    return ordered;
}

/// The loop's key (see resume_key): the model's, the main loader's and the
/// optimizer's texts and the hashes of the extensions that take part name the
/// loop; the weights it started from, its settings, its data and what it
/// started from besides decide it, all as the run started: a checkpoint is
/// written mid-run and read by a fresh loop built from the start.
py::object loop_checkpoint_hash(py::object self) {
    if (truthy(pyx::getattr_or(self, PYX_ID(_start_unkept), Py_False)))
        pyx::raise(PyExc_RuntimeError,
                   "this training loop started in a run that keys no training, so it kept nothing of its start that "
                   "its signature names: ask for the signature before the loop runs, or run it in a keying run");
    std::string names = text(pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(checkpoint_hash)));
    py::object loader = self.attr(PYX_ID(data_splits))[self.attr(PYX_ID(_main_split))];
    names += "__" + text(pyx::call_method(loader, PYX_ID(checkpoint_hash)));
    names += "__" + text(pyx::call_method(self.attr(PYX_ID(optimizer)), PYX_ID(checkpoint_hash)));
    py::object joined_text = py::str(names);
    for (py::object &ext : hashed_extensions(self)) {
        PyObject *joined = PyNumber_Add(py::str(joined_text + py::str("__")).ptr(),
                                        pyx::call_method(ext, PYX_ID(__checkpoint_hash__)).ptr());
        if (!joined) throw py::error_already_set();
        joined_text = py::reinterpret_steal<py::object>(joined);
    }
    // A trainer fixes what it assembled the loop from (parameters, extension
    // classes) when it builds the loop; a stored loop carries it along. The
    // layout's number: a checkpoint of an older layout, without the random
    // streams, would resume on other draws than the run it was written by.
    py::object assembled = pyx::getattr_or(self, PYX_ID(_assembly_fingerprint), Py_None);
    std::string settings = native_state_digest(py::make_tuple(kCheckpointLayout, run_settings_digest(self), assembled),
                                               "the run's settings");
    py::object data = main_split_data(self);
    return py::str(resume_key({text(joined_text), text(starting_weights_digest(self)), settings,
                               data.is_none() ? std::string() : text(data), text(run_start_digest(self))}));
}

py::dict loop_checkpoint_dump(py::object self) {
    py::dict dumped;
    dumped["model"] = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(dump_native_info));
    py::dict splits;
    py::object data_splits = self.attr(PYX_ID(data_splits));
    for (py::handle key : data_splits) splits[key] = pyx::call_method(data_splits[key], PYX_ID(dump_native_info));
    dumped["data_splits"] = splits;
    dumped["optimizer"] = pyx::call_method(self.attr(PYX_ID(optimizer)), PYX_ID(dump_native_info));
    // Taken where the save is, before the epoch's shuffle: the resumed run draws
    // its batches, dropout and augmentation as the uninterrupted one went on to.
    dumped["random_states"] = capture_random_states();
    return dumped;
}

void loop_checkpoint_load(py::object self, py::object fresh_loop, py::object dumped_state) {
    fresh_loop.attr(PYX_ID(corrupted)) = true;
    self.attr(PYX_ID(model)) =
        pyx::call_method(fresh_loop.attr(PYX_ID(model)), PYX_ID(load_native_info), dumped_state["model"]);
    py::dict splits;
    py::object fresh_splits = fresh_loop.attr(PYX_ID(data_splits));
    py::object dumped_splits = dumped_state["data_splits"];
    // A process of a distributed run restores the master's loop, whose main split is the master's shard of the
    // training split, under a name of its own: this process keeps its own shard, with the dump of the master's.
    py::object own_main = fresh_loop.attr(PYX_ID(_main_split)), stored_main = self.attr(PYX_ID(_main_split));
    const bool other_shard = !equal(own_main, stored_main) && !dumped_splits.contains(own_main);
    for (py::handle key : fresh_splits) {
        py::object dumped = other_shard && equal(key, own_main) ? dumped_splits[stored_main] : dumped_splits[key];
        splits[key] = pyx::call_method(fresh_splits[key], PYX_ID(load_native_info), dumped);
    }
    if (other_shard) self.attr(PYX_ID(_main_split)) = own_main;
    self.attr(PYX_ID(data_splits)) = splits;
    self.attr(PYX_ID(loss_function)) = fresh_loop.attr(PYX_ID(loss_function));
    self.attr(PYX_ID(_run)) = run_context::of_loop(fresh_loop);
    self.attr(PYX_ID(_run_threads)) = fresh_loop.attr(PYX_ID(_run_threads));
    self.attr(PYX_ID(optimizer)) =
        pyx::call_method(fresh_loop.attr(PYX_ID(optimizer)), PYX_ID(load_native_info), dumped_state["optimizer"]);
    self.attr(PYX_ID(reloading)) = true;
    self.attr(PYX_ID(_resume_random_states)) = dumped_state.attr("get")("random_states");
}

py::dict loop_getstate(py::object self) {
    // A loop being written takes the digest of its start with it, not the start itself.
    if (!pyx::getattr_or(self, PYX_ID(_starting_weights), Py_None).is_none()) starting_weights_digest(self);
    py::dict state = instance_dict(self).attr("copy")();
    for (const char *key : {"data_splits", "model", "loss_function", "optimizer", "_starting_weights", "_run_threads",
                             "_run", "_draws"})
        state.attr("pop")(key, py::none());
    return state;
}

void loop_setstate(py::object self, py::object state) {
    if (PyObject_GenericSetDict(self.ptr(), state.ptr(), nullptr) < 0) throw py::error_already_set();
    // A file takes no run along: the loop read back trains in none until a checkpoint hands it its fresh loop's.
    self.attr(PYX_ID(_run)) = py::none();
    self.attr(PYX_ID(_run_threads)) = py::none();
    for (py::handle ext : self.attr(PYX_ID(_extensions))) ext.attr(PYX_ID(main_loop)) = self;
    self.attr(PYX_ID(event_publisher)).attr(PYX_ID(main_loop)) = self;
    self.attr(PYX_ID(return_value_publisher)).attr(PYX_ID(main_loop)) = self;
}

py::object define_training_loop(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "TrainingLoop")
        .doc("Epochs over the batches of a main data split; every step is an event for the loop's extensions.")
        .def("__init__", [&d](py::object self, py::object data_splits, py::object model, py::object loss_function,
                              py::object optimizer, py::object main_split, py::object device, py::object extensions,
                              py::object run, py::object engine_pass) {
            loop_init(d, self, data_splits, model, loss_function, optimizer, main_split, device, extensions, run,
                      engine_pass);
        }, "data_splits"_a, "model"_a, "loss_function"_a, "optimizer"_a, "main_split"_a = "train",
             "device"_a = d.Device.attr("CPU"), "extensions"_a = py::none(), py::kw_only(), "run"_a,
             "engine_pass"_a = py::none(),
             "A loop over `data_splits[main_split]` training `model`, with the given extensions added, in the run "
             "`run` (a RunContext): its thread count is read again between batches every few seconds, its record "
             "notes why a training failed, and it says once in the run what the loop's key cannot read. None, "
             "given for a loop outside a run, reads and notes nothing, and says what its key cannot read once in "
             "the run under way, or else in the process. `engine_pass` makes it one of the engine's own short loops, "
             "whose epochs are the batches its main split hands such a loop (its engine_pass(kind)): 'check' (the "
             "first batches the run's checks share) or 'timing' (batches drawn on from them, their loading timed).")
        .def_property_readonly("epochs", [](py::object self) -> py::object { return self.attr(PYX_ID(state)).attr(PYX_ID(epochs)); },
                               "The number of epochs begun.")
        .def_property_readonly("iterations", [](py::object self) -> py::object {
            return self.attr(PYX_ID(state)).attr(PYX_ID(iterations));
        }, "The number of iterations begun, over all epochs.")
        .def_property_readonly("current_epoch_nb", [&d](py::object self) {
            return py::int_(begun(self, PYX_ID(epochs), d.own_epochs)) - py::int_(1);
        }, "The running epoch number, from 0.")
        .def_property_readonly("current_iteration_nb", [&d](py::object self) {
            return py::int_(begun(self, PYX_ID(iterations), d.own_iterations)) - py::int_(1);
        }, "The running iteration number, from 0, counted over all epochs.")
        .def_property_readonly("main_split", [](py::object self) -> py::object {
            return self.attr(PYX_ID(data_splits))[self.attr(PYX_ID(_main_split))];
        }, "The data split the loop iterates over.")
        .def("loop", [&d](py::object self) { return run_loop(d, self); },
             "Runs (or, after a checkpoint load, resumes) epochs until the state is finished; returns the value "
             "the return-value publisher's subscribers settled on, by default the model. An epoch in which the "
             "main split yields no batch raises ValueError.")
        .def("add_extension", [](py::object self, py::object extension) {
            extension.attr(PYX_ID(main_loop)) = self;
            self.attr(PYX_ID(_extensions)).attr("append")(extension);
        }, "extension"_a, "Binds the extension to this loop and appends it.")
        .def("extensions", [](py::object self) { return py::iter(self.attr(PYX_ID(_extensions))); },
             "An iterator over the loop's extensions.")
        .def("get_extension", &get_extension, "name"_a = py::none(), "instance_type"_a = py::none(),
             "obj"_a = py::none(), "unfound"_a = py::none(),
             "The extension of that name, type or identity (the first selector given), `unfound` when none; "
             "ValueError when several match.")
        .def("pop_extension", &pop_extension, "name"_a = py::none(), "instance_type"_a = py::none(),
             "obj"_a = py::none(), "unfound"_a = py::none(),
             "Removes and returns the extension get_extension would give, `unfound` when none.")
        .def("change_main_split", [&d](py::object self, py::object new_split, py::object new_split_name) {
            change_main_split(d, self, new_split, new_split_name);
        }, "new_split"_a, "new_split_name"_a = py::none(),
             "Puts `new_split` in the data splits under `new_split_name` (the current main split's name when "
             "None) and makes it the main split.")
        .def("get_timestamp", &loop_timestamp, "'e<epoch>_i<iteration>' of the running epoch and iteration.")
        .def("__checkpoint_hash__", &loop_checkpoint_hash,
             "The loop's signature: model, starting weights, the run's settings (optimizer hyperparameters, loss, "
             "training data, extension settings), the assembling trainer's fingerprint when it left one, main "
             "split, optimizer and hashed extensions.")
        .def("__checkpoint_dump__", &loop_checkpoint_dump,
             "The native state of the model, of every data split and of the optimizer.")
        .def("__checkpoint_load__", &loop_checkpoint_load, "fresh_loop"_a, "dumped_state"_a,
             "Takes the model, data splits, loss function and optimizer from `fresh_loop`, restored to the dump; "
             "the loop then resumes and `fresh_loop` is marked corrupted.")
        .def("__getstate__", &loop_getstate, "The instance fields without the native objects, which travel as dumps.")
        .def("__setstate__", &loop_setstate, "state"_a,
             "Restores the fields and binds the extensions and the publishers to this loop again.")
        .finalize();
}

/// The members of the module's classes as their class mappings hold them (see Deps).
void take_own_members(Deps &d, const py::object &loop_class) {
    d.own_step_init = d.TrainingStep.attr("__dict__")["__init__"];
    d.own_epochs = loop_class.attr("__dict__")["epochs"];
    d.own_iterations = loop_class.attr("__dict__")["iterations"];
}

} // namespace

PYBIND11_MODULE(loop, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_reexports(m, deps);
    deps.TrainingStep = define_training_step(m);
    take_own_members(deps, define_training_loop(m, deps));
}
