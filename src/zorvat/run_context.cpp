// What one run() holds while it runs: its thread count, the estimate of its search, the record of its trainings
// that failed, its last step line, the training loop it trains with, the notices it said once, whether it keys its
// trainings and what its keys read of the data (each loader read once a run, whoever asks: its checks, every
// key). The job makes one `RunContext` for each run() and hands it down (the conductor and the composer take it as
// their `run`), so that nothing of one run is left in a module for the next: a second run() on the same object, or
// a new object's run after a Ctrl-C, starts from a context of its own.
//
// Its rules are its methods: a training's outcome is noted and judged by the model it produced (the one rule of
// support/training_failure.hpp), a notice is said once per run, and what the run registers in the process (the
// user's own training loop, as the training source the trainers are made from, and itself as the run under way,
// in which the framework's objects say their notices once) is taken back by `end()`, which the job calls when
// run() ends, however it ends.
//
// The composer hands it on to the plans it builds, the plans to their trainers and second-best tracker, the
// trainers to their loop builders and training loops: no module holds it (this one knows it weakly while it is
// under way), and outside a run there is none. Its state is its own: the record, the last step and the thread
// count are read through properties and written by its methods alone.
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_owned.hpp"
#include "zorvat/support/training_failure.hpp"

#include <cstdint>

namespace {
using namespace zorvat;

void run_context_init(py::object self, py::object threads, py::object keys) {
    self.attr(PYX_ID(_threads)) = threads;
    self.attr(PYX_ID(_keys)) = py::bool_(truthy(keys));
    self.attr(PYX_ID(_key_reads)) = py::dict();
    self.attr(PYX_ID(_estimate)) = py::none();
    self.attr(PYX_ID(_failed_trainings)) = py::dict();
    self.attr(PYX_ID(_last_step)) = py::none();
    self.attr(PYX_ID(_step_from_cache)) = py::bool_(false);
    self.attr(PYX_ID(_training_loop)) = py::none();
    self.attr(PYX_ID(_registered_loop)) = py::bool_(false);
    self.attr(PYX_ID(_said_once)) = py::set();
    self.attr(PYX_ID(_trainings)) = py::int_(0);
    self.attr(PYX_ID(_key_memo)) = py::dict();
}

/// The process's training source (zorvat.training), which the trainers of a run are made from.
py::object training_module() { return py::module_::import("zorvat.training.training"); }

/// Trains the run with `loop`: a user's ExternalTrainingLoop, registered as the process's training source for
/// as long as the run lasts, or None for the engine's own loop.
void train_with(py::object self, py::object loop) {
    py::object training = training_module();
    if (loop.is_none()) {
        training.attr("training_source").attr("source") = "zorvat";
    } else {
        training.attr("set_training_source_to_external")(loop);
        self.attr(PYX_ID(_registered_loop)) = py::bool_(true);
    }
    self.attr(PYX_ID(_training_loop)) = loop;
}

void end_estimate(py::object self);
py::object run_under_way(py::handle module);

/// Takes back what the run registered: the user's loop leaves the process with the run (a later run, or none,
/// keeps nothing of it alive), and the search's estimate ends with the run if the search did not end it.
void run_context_end(py::object self) {
    py::module_ module = py::module_::import("zorvat.run_context");
    if (run_under_way(module).is(self)) module.attr("_run_under_way") = py::none();
    end_estimate(self);
    self.attr(PYX_ID(_training_loop)) = py::none();
    self.attr(PYX_ID(_key_memo)) = py::dict();  // the user's loaders it holds leave with the run
    self.attr(PYX_ID(_key_reads)) = py::dict();
    if (!truthy(self.attr(PYX_ID(_registered_loop)))) return;
    self.attr(PYX_ID(_registered_loop)) = py::bool_(false);
    training_module().attr("training_source").attr("forget_external_training")();
}

/// The rerun key's read of `loader` in this run (its key_read(): what the key reads of a loader's data), made
/// when first asked and kept, by the loader's identity with the loader held alive, until the run ends: every
/// key of the run (its steps', its training loops') and its checks take the one read. None for a loader that
/// reads nothing for a key.
py::object key_read(py::object self, py::object loader) {
    py::object reads = self.attr(PYX_ID(_key_reads));
    if (!PyDict_CheckExact(reads.ptr()))
        pyx::raise(PyExc_TypeError, "RunContext._key_reads (the run's key reads) must be the dict RunContext() "
                                    "made, not " + type_name(reads));
    py::int_ id(reinterpret_cast<uintptr_t>(loader.ptr()));
    if (PyObject *kept = PyDict_GetItemWithError(reads.ptr(), id.ptr())) {
        if (PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 2 && PyTuple_GET_ITEM(kept, 0) == loader.ptr())
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 1));
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::object make = pyx::getattr_or(loader, PYX_ID(key_read), Py_None);
    py::object read = make.is_none() ? py::object(py::none()) : make();
    reads[id] = py::make_tuple(loader, read);
    return read;
}

/// Says `line` on the logger named `logger` at `level` unless the notice `key` is in `said` already, where it
/// goes; whether it said it.
bool said_once_in(py::set said, py::object key, py::object line, py::object logger, py::object level) {
    if (said.contains(key)) return false;
    said.add(key);
    py::module_::import("zorvat.console_log").attr("getLogger")(logger).attr(level)(line);
    return true;
}

/// Says `line` on the logger named `logger` at `level` unless this run said the notice `key` already; whether
/// it said it.
bool say_once(py::object self, py::object key, py::object line, py::object logger, py::object level) {
    return said_once_in(self.attr(PYX_ID(_said_once)), key, line, logger, level);
}

// ------------------------------------------------------------------ the run under way
// What the framework's objects say once (a loader's short pass, an export's notice) they say once in the run under
// way: they are the user's, made before any run, and what the framework does for a run is handed no run. The job
// registers its run for as long as run() lasts (one run at a time in a process), as it registers the user's
// loop as the training source; the module holds it weakly and lets it go when it ends. Outside a run, such a
// notice is said once in the process.

/// The module's weak reference to the run under way, or None.
py::object under_way_ref(py::handle module) { return module.attr("_run_under_way"); }

py::object run_under_way(py::handle module) {
    py::object ref = under_way_ref(module);
    return ref.is_none() ? py::object(py::none()) : ref();
}

/// Says the notice `key` once in the training under way of the run under way (a notice a layer would say at
/// every batch), else once in the process.
bool say_once_a_training(py::handle module, py::object key, py::object line, py::object logger, py::object level) {
    py::object run = run_under_way(module);
    if (!run.is_none()) return say_once(run, py::make_tuple(key, run.attr(PYX_ID(_trainings))), line, logger, level);
    return said_once_in(module.attr("_said_outside_a_run"), key, line, logger, level);
}

/// Says the notice `key` once in the run under way, else once in the process (see above).
bool say_once_in_the_run(py::handle module, py::object key, py::object line, py::object logger, py::object level) {
    py::object run = run_under_way(module);
    if (!run.is_none()) return say_once(run, key, line, logger, level);
    return said_once_in(module.attr("_said_outside_a_run"), key, line, logger, level);
}

// ------------------------------------------------------------------ the search's estimate
// Its life goes through these methods alone: started with the search, told of each epoch the training loop trains,
// of each step (with the most its phase can still make), of a step the cache gave and of a phase that ended (and
// whether the next has work), and ended by a state, so that whoever still holds it (the thread count holds it
// weakly) says nothing of a search that is over.

/// The SearchEstimate of the search under way, or None.
py::object estimate_of(py::handle self) { return self.attr(PYX_ID(_estimate)); }

/// Says the step line `line` on `logger`, kept first as the run's last step (the step is done once its line is
/// made, whatever stops the run while it is shown, and a stopped run says where its search stood), and counts
/// the step towards the search's estimate, with `left`, the most steps its phase can still make after it,
/// `to_train`, the most of those that can train, and `epochs_left`, the most epochs they can train: the step after
/// which none can come ends the estimate, which says nothing more.
void say_step(py::object self, py::object logger, py::object line, py::object trained, py::object left,
              py::object to_train, py::object epochs_left, py::object fewest) {
    // A step read from the cache shows no training of its own: without a word its line reads as one trained.
    const bool from_cache = truthy(self.attr(PYX_ID(_step_from_cache)));
    self.attr(PYX_ID(_step_from_cache)) = py::bool_(false);
    if (from_cache) line = py::str(line) + py::str(" | taken from the cache, as an earlier run trained it");
    self.attr(PYX_ID(_last_step)) = py::str(line);
    logger.attr("userinfo")(line);
    py::object estimate = estimate_of(self);
    if (estimate.is_none()) return;
    estimate.attr("step_done")(py::bool_(truthy(trained)), left, to_train, epochs_left, fewest);
    if (truthy(estimate.attr("ended"))) self.attr(PYX_ID(_estimate)) = py::none();
}

/// The search starts: its estimate (zorvat.search_estimate) is made and said, and kept by the run until the
/// search ends; the run's thread count holds it weakly, to say it again when the count changes (not once the
/// search has ended). `steps`: the search's most steps, or each phase's; `high`: the seconds said at most, None
/// when no time could be told; `work`: what the steps' work is priced in (SearchEstimate), or None. An estimate
/// of an earlier search of the run ends first.
py::object start_estimate(py::object self, py::object steps, py::object low, py::object high, py::object untold,
                          py::object cached, py::object work, py::object fewest) {
    end_estimate(self);
    py::object estimate = py::module_::import("zorvat.search_estimate")
                              .attr("start")(steps, low, high, untold, py::bool_(truthy(cached)), work, fewest);
    self.attr(PYX_ID(_estimate)) = estimate;
    py::object threads = self.attr(PYX_ID(_threads));
    if (!threads.is_none() && !high.is_none()) threads.attr("estimate_said")(high, estimate);
    return estimate;
}

/// The step under way was taken from the cache: its line says so, and the estimate counts it without its time in
/// the pace.
void estimate_taken_up(py::object self) {
    self.attr(PYX_ID(_step_from_cache)) = py::bool_(true);
    py::object estimate = estimate_of(self);
    if (!estimate.is_none()) estimate.attr("taken_up")();
}

/// An epoch of training ended: it counts towards the work of the search's step under way, and the search's
/// first tells the estimate the real time of an epoch.
void epoch_trained(py::object self) {
    py::object estimate = estimate_of(self);
    if (!estimate.is_none()) estimate.attr("epoch_trained")();
}

/// The phase of the search under way has ended: only the later phases' steps can still come, the next one's none
/// where it has nothing to work on (`next_has_work` false), and at the fewest `next_fewest` of its steps training
/// (None: each of them).
void end_phase(py::object self, bool next_has_work, py::object next_fewest) {
    py::object estimate = estimate_of(self);
    if (estimate.is_none()) return;
    estimate.attr("phase_ended")(py::bool_(next_has_work), next_fewest);
    if (truthy(estimate.attr("ended"))) self.attr(PYX_ID(_estimate)) = py::none();
}

/// The search has ended: its estimate ends, and says nothing again whoever holds it.
void end_estimate(py::object self) {
    py::object estimate = estimate_of(self);
    if (estimate.is_none()) return;
    self.attr(PYX_ID(_estimate)) = py::none();
    estimate.attr("end")();
}

// ------------------------------------------------------------------ the record of failed trainings
// id(model) -> (a weak reference to the model, why its training failed[, the training that failed, where it was
// not a training of the model itself]), held in `_failed_trainings` and written here alone: the engine notes,
// sets aside, carries and reads it through the methods below (support/training_failure.hpp calls them).

/// The record of `self`, a TypeError naming it where it is not the dict the constructor made.
py::dict record_of(py::handle self) {
    py::object record = self.attr(PYX_ID(_failed_trainings));
    if (!PyDict_CheckExact(record.ptr()))
        pyx::raise(PyExc_TypeError, "RunContext._failed_trainings (the run's record of failed trainings) must be "
                                    "the dict RunContext() made, not " + type_name(record));
    return py::reinterpret_borrow<py::dict>(record);
}

py::object identity(py::handle model) { return py::int_(reinterpret_cast<uintptr_t>(model.ptr())); }

/// The entry of `record` that stands for `model` itself, or nullptr: an entry of another model that had the
/// same identity is gone with that model.
PyObject *noted_entry(const py::dict &record, py::handle model) {
    PyObject *entry = PyDict_GetItemWithError(record.ptr(), identity(model).ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    if (entry && PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) >= 2 &&
        PyWeakref_GetObject(PyTuple_GET_ITEM(entry, 0)) == model.ptr())
        return entry;
    return nullptr;
}

/// The training an entry names as the one that failed, or "" (a training of the model itself).
std::string noted_training(PyObject *entry) {
    if (PyTuple_GET_SIZE(entry) < 3) return "";
    PyObject *what = PyTuple_GET_ITEM(entry, 2);
    return PyUnicode_Check(what) ? text(py::handle(what)) : std::string();
}

void forget_entry(const py::dict &record, py::handle model) {
    if (PyDict_DelItem(record.ptr(), identity(model).ptr()) < 0) throw py::error_already_set();
}

/// Notes in `record` that the training which handed back `model` failed, and why. A note stays for the model's
/// life and the first reason stays; a note that names the training (`what`) takes the place of one that named
/// none, which the loop made of the same failure without knowing which training it ran. A value that takes no
/// weak reference (None, a native object) keeps no note: its training's warning has said it.
void note_in(const py::dict &record, py::handle model, const std::string &why, const std::string &what) {
    if (why.empty() || model.is_none()) return;
    if (PyObject *entry = noted_entry(record, model)) {
        if (what.empty() || !noted_training(entry).empty()) return;
        forget_entry(record, model);
    }
    py::object key = identity(model);
    // The entry goes when the model goes: an identity is used again only after that.
    auto forget = py::cpp_function([record, key](py::handle ref) {
        PyObject *entry = PyDict_GetItemWithError(record.ptr(), key.ptr());
        if (!entry) {
            PyErr_Clear();
            return;
        }
        if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) >= 2 && PyTuple_GET_ITEM(entry, 0) == ref.ptr() &&
            PyDict_DelItem(record.ptr(), key.ptr()) < 0)
            PyErr_Clear();
    });
    PyObject *ref = PyWeakref_NewRef(model.ptr(), forget.ptr());
    if (!ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object held = py::reinterpret_steal<py::object>(ref);
    if (what.empty()) record[key] = py::make_tuple(held, py::str(why));
    else record[key] = py::make_tuple(held, py::str(why), py::str(what));
}

std::string optional_text(py::handle value) { return value.is_none() ? std::string() : text(value); }

void note_outcome(py::object self, py::object model, py::object why, py::object what) {
    note_in(record_of(self), model, optional_text(why), optional_text(what));
}

/// What the record notes of `model`: None, or (why, the training that failed or None).
py::object noted_failure(py::object self, py::object model) {
    if (model.is_none()) return py::none();
    PyObject *entry = noted_entry(record_of(self), model);
    if (!entry) return py::none();
    const std::string what = noted_training(entry);
    return py::make_tuple(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 1)),
                          what.empty() ? py::object(py::none()) : py::object(py::str(what)));
}

/// Why the training that produced `model` failed, or None: the run's record, else its weights.
py::object failure_of(py::object self, py::object model) {
    py::object noted = noted_failure(self, model);
    if (!noted.is_none()) return noted[py::int_(0)];
    return detail::weights_fail(model) ? py::object(py::str(kWeightsNotFinite)) : py::object(py::none());
}

/// Notes on `made`, a model made from `source`, the failure noted of `source`: what `source` failed of came
/// first, and replaces a note the training of `made` made.
void carry_failure(py::object self, py::object source, py::object made) {
    if (source.is_none() || made.is_none() || source.is(made)) return;
    py::dict record = record_of(self);
    PyObject *entry = noted_entry(record, source);
    if (!entry) return;
    const std::string why = text(py::handle(PyTuple_GET_ITEM(entry, 1))), what = noted_training(entry);
    if (noted_entry(record, made)) forget_entry(record, made);
    note_in(record, made, why, what);
}

/// A failure set aside (RunContext.set_aside_failure) while a further training of its model runs.
py::object set_aside_failure(py::handle SetAside, py::object self, py::object model) {
    py::object aside = SetAside();
    aside.attr(PYX_ID(_run)) = self;
    aside.attr(PYX_ID(_model)) = model;
    aside.attr(PYX_ID(_noted)) = py::none();
    if (model.is_none()) return aside;
    py::dict record = record_of(self);
    PyObject *entry = noted_entry(record, model);
    if (!entry) return aside;
    aside.attr(PYX_ID(_noted)) = py::make_tuple(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 1)),
                                                py::str(noted_training(entry)));
    forget_entry(record, model);
    return aside;
}

/// Notes the failure set aside again on its model and on `made`, the model the training left (a note that
/// training made gives way: the first failure is the cause); once.
void put_back(py::object aside, py::object made) {
    py::object noted = aside.attr(PYX_ID(_noted));
    if (noted.is_none()) return;
    aside.attr(PYX_ID(_noted)) = py::none();
    py::dict record = record_of(aside.attr(PYX_ID(_run)));
    const std::string why = text(noted[py::int_(0)]), what = text(noted[py::int_(1)]);
    for (py::handle model : {py::handle(aside.attr(PYX_ID(_model))), py::handle(made)}) {
        if (model.is_none()) continue;
        if (noted_entry(record, model)) forget_entry(record, model);
        note_in(record, model, why, what);
    }
}

py::object define_failure_set_aside(py::module_ &m) {
    return pyx::ClassBuilder(m, "FailureSetAside")
        .doc("What a run's record noted of a model, set aside while a further training of the model runs (a "
             "fine-tuning after a failed one), so that the training is judged by what it did itself; made by "
             "RunContext.set_aside_failure(). Leaving its with-block puts the failure back if put_back() did not.")
        .def("put_back", &put_back, "made"_a = py::none(),
             "Notes the failure set aside again on its model and on `made` (the model the training left, or None); "
             "the first failure stays the model's. Later calls do nothing.")
        .def("__enter__", [](py::object self) { return self; }, "The failure set aside.")
        .def("__exit__", [](py::object self, py::object, py::object, py::object) {
            put_back(self, py::none());
            return false;
        }, "kind"_a, "error"_a, "trace"_a, "Puts the failure back on its model if put_back() did not.")
        .finalize();
}

void define_run_context(py::module_ &m, py::handle SetAside) {
    pyx::ClassBuilder builder(m, "RunContext");
    builder
        .doc("The state of one run(): `threads` (its RunThreads, or None), `estimate` (the SearchEstimate of its "
             "search while the search runs, else None), `failed_trainings` (id(model) -> (a weak reference to the "
             "model, why its training failed[, the training that failed when it was a fine-tuning between its "
             "changes]), written by its methods alone), `last_step` (the last step "
             "line said, or None), `training_loop` (the user's loop the run trains with, or None for the "
             "engine's own), `keys` (whether it keys its trainings) and, through key_read(), the rerun key's read "
             "of each loader, made once in the run.")
        .def("__init__", &run_context_init, "threads"_a = py::none(), "keys"_a = false,
             "A run that has not begun: no estimate, no failed training, no step, the engine's own loop, no "
             "notice said, nothing read for a key; `keys`: whether it keeps its trainings under a rerun key (the "
             "result cache on).")
        .def_property_readonly("keys", [](py::object self) -> py::object { return self.attr(PYX_ID(_keys)); },
                               "Whether the run keeps its trainings under a rerun key (the result cache on): what "
                               "reads data for a key reads it only then.")
        .def("key_read", &key_read, "loader"_a,
             "The rerun key's read of `loader` in this run (loader.key_read(), or None for a loader without one), "
             "made when first asked and kept until end(): every key of the run takes that one read, and the "
             "loader's passes record what they draw into it while the run keeps it.")
        .def_property_readonly("training_loop", [](py::object self) -> py::object {
            return self.attr(PYX_ID(_training_loop));
        }, "The user's ExternalTrainingLoop the run trains with, None for the engine's own loop.")
        .def("key_memo", [](py::object self) -> py::object { return self.attr(PYX_ID(_key_memo)); },
             "The run's memo of how the rerun key holds the data a user's loop reaches: id -> (the object, its "
             "form: a loader's or dataset's made from its key_read(), a generator's by its state), each as first "
             "met in the run (the run's checks hold what the loop reaches before anything trains) and kept alive "
             "while the run holds it; emptied by end().")
        .def("train_with", &train_with, "loop"_a,
             "Trains the run with `loop` (a user's ExternalTrainingLoop, which becomes the process's training "
             "source until end(); None: the engine's own loop).")
        .def("note_training_outcome", &note_outcome, "model"_a, "why"_a, "what"_a = py::none(),
             "Notes that the training which produced `model` failed, and why (the first reason stays for the "
             "model's life; None or \"\" notes nothing); `what` names the training that failed where it was not a "
             "training of the model itself (a fine-tuning between its changes), and takes the place of a note that "
             "named none.")
        .def("noted_failure", &noted_failure, "model"_a,
             "What this run noted of the training of `model`: None, or (why, the training that failed or None).")
        .def("training_failure", &failure_of, "model"_a,
             "Why the training that produced `model` failed (noted in this run, or its weights not finite), or "
             "None.")
        .def("carry_training_failure", &carry_failure, "source"_a, "made"_a,
             "Notes on `made`, a model made from `source`, the failure noted of `source`.")
        .def("set_aside_failure", [SetAside](py::object self, py::object model) {
            return set_aside_failure(SetAside, self, model);
        }, "model"_a,
             "Sets aside what the run noted of `model` while a further training of it runs (a FailureSetAside, "
             "for a with-block): that training is judged by what it did itself.")
        .def_property_readonly("failed_trainings", [](py::object self) -> py::object {
            return py::module_::import("types").attr("MappingProxyType")(record_of(self));
        }, "A read-only view of the record of failed trainings (id(model) -> (a weak reference to the model, "
           "why[, the training that failed])).")
        .def_property_readonly("threads", [](py::object self) -> py::object { return self.attr(PYX_ID(_threads)); },
                               "The run's RunThreads, or None.")
        .def_property_readonly("last_step", [](py::object self) -> py::object {
            return self.attr(PYX_ID(_last_step));
        }, "The last step line said, or None.")
        .def("say_once", &say_once, "key"_a, "line"_a, "logger"_a = "zorvat", "level"_a = "info",
             "Says `line` on the logger named `logger` at `level` (a method name: 'debug', 'info', 'userinfo', "
             "'warning') unless this run said the notice `key` before; returns whether it said it.")
        .def_property_readonly("estimate", [](py::object self) { return estimate_of(self); },
                               "The SearchEstimate of the search under way (start_estimate() to its end), or None.")
        .def("say_step", &say_step, "logger"_a, "line"_a, "trained"_a = true, "left"_a = py::none(),
             "to_train"_a = py::none(), "epochs_left"_a = py::none(), "fewest"_a = py::none(),
             "Says the step line `line` on `logger` (at USERINFO), keeps it as the run's last step and counts the "
             "step towards the search's estimate (a step that trained nothing, `trained` false, counts without its "
             "time), of whose phase at most `left` steps can still come (None: the phase's most less its steps), "
             "at most `to_train` of them training (None: each may), at most `epochs_left` epochs in all (None: not "
             "told), at the fewest `fewest` of them (None: not told): once none can come, the estimate has ended "
             "before a word of it is said after this line.")
        .def("start_estimate", &start_estimate, "steps"_a, "low"_a, "high"_a, "untold"_a = py::none(),
             "cached"_a = false, "work"_a = py::none(), "fewest"_a = py::none(),
             "Makes and says the search's estimate (search_estimate.start; `steps` the search's most, or a list of "
             "each phase's; `work` what its steps' work is priced in; `fewest` the fewest steps it can make), keeps it until the search ends and has the "
             "run's thread count say it again when the count changes; returns it.")
        .def("estimate_taken_up", &estimate_taken_up,
             "The step under way was taken from the cache: its line (say_step) says so, and the estimate counts it "
             "without its time in the pace.")
        .def("training_started", [](py::object self) {
            self.attr(PYX_ID(_trainings)) = py::int_(py::int_(self.attr(PYX_ID(_trainings))).cast<long long>() + 1);
        }, "A training of the run has started (the training loop, or the trainer of the user's loop, says so): what "
           "is said once a training is said again in it.")
        .def("epoch_started", [](py::object self) {
            py::object estimate = estimate_of(self);
            if (!estimate.is_none()) estimate.attr("epoch_started")();
        }, "An epoch of training starts (the training loop says so before each): the search's estimate times it.")
        .def("epoch_trained", &epoch_trained,
             "An epoch of training ended (the training loop says so after each): the search's estimate counts it "
             "towards the work of the step under way, and prices the search again at the first one's time.")
        .def("end_phase", &end_phase, "next_has_work"_a = true, "next_fewest"_a = py::none(),
             "A phase of the search has ended (its plan stopped): the estimate counts only the later phases' steps "
             "as still to come (none of the next where `next_has_work` is false; at the fewest `next_fewest` of "
             "them training, None: each), and ends when there are none; a time the phase's last step held back is "
             "said.")
        .def("end_estimate", &end_estimate,
             "The search has ended: its estimate ends (it says nothing again, whoever holds it) and is let go.")
        .def("begin", [](py::object self) {
            py::module_::import("zorvat.run_context").attr("_run_under_way") =
                py::module_::import("weakref").attr("ref")(self);
        }, "The run is under way: what the framework says once it says once in this run, until end().")
        .def("end", &run_context_end,
             "Ends what the run registered in the process: it is no longer the run under way, its training loop "
             "is no longer the process's training source, its estimate ends, and it lets go of what its keys "
             "read. What the record holds stays readable.");
    owned_by_the_run(builder).finalize();
}

} // namespace

PYBIND11_MODULE(run_context, m) {
    py::object set_aside = define_failure_set_aside(m);
    define_run_context(m, set_aside.release());  // held by the module, as long as the class needs it
    m.attr("_run_under_way") = py::none();
    m.attr("_said_outside_a_run") = py::set();
    pyx::def_function(m, "say_once_a_training", [](py::object key, py::object line, py::object logger,
                                                   py::object level) {
        return say_once_a_training(py::module_::import("zorvat.run_context"), key, line, logger, level);
    }, "key"_a, "line"_a, "logger"_a = "zorvat", "level"_a = "info",
       "Says `line` as say_once does, but once in each training of the run under way (what a layer would say at "
       "every batch of a training); outside a run, once in the process. Returns whether it said it.");
    pyx::def_function(m, "say_once", [](py::object key, py::object line, py::object logger, py::object level) {
        return say_once_in_the_run(py::module_::import("zorvat.run_context"), key, line, logger, level);
    }, "key"_a, "line"_a, "logger"_a = "zorvat", "level"_a = "info",
       "Says `line` on the logger named `logger` at `level` unless the notice `key` was said in the run under way "
       "(RunContext.begin() to end()), or, outside a run, in the process; returns whether it said it. For what "
       "the framework's objects say, which are handed no run.");
}
