// What one run() holds while it runs: its thread count, the estimate of its search, the record of its trainings
// that failed, its last step line, the training loop it trains with and the notices it said once. The job makes
// one `RunContext` for each run() and hands it down (the conductor and the composer take it as their `run`), so
// that nothing of one run is left in a module for the next: a second run() on the same object, or a new object's
// run after a Ctrl-C, starts from a context of its own.
//
// Its rules are its methods: a training's outcome is noted and judged by the model it produced (the one rule of
// support/training_failure.hpp), a notice is said once per run, and what the run registers in the process (the
// user's own training loop, as the training source the trainers are made from) is taken back by `end()`, which
// the job calls when run() ends, however it ends.
//
// The composer hands it on to the plans it builds, the plans to their trainers and second-best tracker, the
// trainers to their training loops (its thread count and its failure record): no module holds it, and outside a
// run there is none.
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_owned.hpp"
#include "zorvat/support/training_failure.hpp"

namespace {
using namespace zorvat;

void run_context_init(py::object self, py::object threads) {
    self.attr(PYX_ID(threads)) = threads;
    self.attr(PYX_ID(_estimate)) = py::none();
    self.attr(PYX_ID(failed_trainings)) = py::dict();
    self.attr(PYX_ID(last_step)) = py::none();
    self.attr(PYX_ID(_training_loop)) = py::none();
    self.attr(PYX_ID(_registered_loop)) = py::bool_(false);
    self.attr(PYX_ID(_said_once)) = py::set();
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

/// Takes back what the run registered: the user's loop leaves the process with the run (a later run, or none,
/// keeps nothing of it alive), and the search's estimate ends with the run if the search did not end it.
void run_context_end(py::object self) {
    end_estimate(self);
    self.attr(PYX_ID(_training_loop)) = py::none();
    self.attr(PYX_ID(_key_memo)) = py::dict();  // the user's loaders it holds leave with the run
    if (!truthy(self.attr(PYX_ID(_registered_loop)))) return;
    self.attr(PYX_ID(_registered_loop)) = py::bool_(false);
    training_module().attr("training_source").attr("forget_external_training")();
}

/// Says `line` on the logger named `logger` at `level` unless this run said the notice `key` already; whether
/// it said it.
bool say_once(py::object self, py::object key, py::object line, py::object logger, py::object level) {
    py::set said = self.attr(PYX_ID(_said_once));
    if (said.contains(key)) return false;
    said.add(key);
    py::module_::import("zorvat.console_log").attr("getLogger")(logger).attr(level)(line);
    return true;
}

// ------------------------------------------------------------------ the search's estimate
// Its life goes through these methods alone: started with the search, told of each step (with the most its phase
// can still make), of a step the cache gave and of a phase that ended, and ended by a state, so that whoever
// still holds it (the thread count holds it weakly) says nothing of a search that is over.

/// The SearchEstimate of the search under way, or None.
py::object estimate_of(py::handle self) { return self.attr(PYX_ID(_estimate)); }

/// Says the step line `line` on `logger`, kept first as the run's last step (the step is done once its line is
/// made, whatever stops the run while it is shown, and a stopped run says where its search stood), and counts
/// the step towards the search's estimate, with `left`, the most steps its phase can still make after it: the
/// step after which none can come ends the estimate, which says nothing more.
void say_step(py::object self, py::object logger, py::object line, py::object trained, py::object left) {
    self.attr(PYX_ID(last_step)) = py::str(line);
    logger.attr("userinfo")(line);
    py::object estimate = estimate_of(self);
    if (estimate.is_none()) return;
    estimate.attr("step_done")(py::bool_(truthy(trained)), left);
    if (truthy(estimate.attr("ended"))) self.attr(PYX_ID(_estimate)) = py::none();
}

/// The search starts: its estimate (zorvat.search_estimate) is made and said, and kept by the run until the
/// search ends; the run's thread count holds it weakly, to say it again when the count changes (not once the
/// search has ended). `steps`: the search's most steps, or each phase's; `high`: the seconds said at most, None
/// when no time could be told. An estimate of an earlier search of the run ends first.
py::object start_estimate(py::object self, py::object steps, py::object low, py::object high, py::object untold,
                          py::object cached) {
    end_estimate(self);
    py::object estimate = py::module_::import("zorvat.search_estimate")
                              .attr("start")(steps, low, high, untold, py::bool_(truthy(cached)));
    self.attr(PYX_ID(_estimate)) = estimate;
    py::object threads = self.attr(PYX_ID(threads));
    if (!threads.is_none() && !high.is_none()) threads.attr("estimate_said")(high, estimate);
    return estimate;
}

/// The step under way was taken from the cache: the estimate counts it without its time in the pace.
void estimate_taken_up(py::object self) {
    py::object estimate = estimate_of(self);
    if (!estimate.is_none()) estimate.attr("taken_up")();
}

/// The phase of the search under way has ended: only the later phases' steps can still come.
void end_phase(py::object self) {
    py::object estimate = estimate_of(self);
    if (estimate.is_none()) return;
    estimate.attr("phase_ended")();
    if (truthy(estimate.attr("ended"))) self.attr(PYX_ID(_estimate)) = py::none();
}

/// The search has ended: its estimate ends, and says nothing again whoever holds it.
void end_estimate(py::object self) {
    py::object estimate = estimate_of(self);
    if (estimate.is_none()) return;
    self.attr(PYX_ID(_estimate)) = py::none();
    estimate.attr("end")();
}

/// Why the training that produced `model` failed, or None: the run's record, else its weights.
py::object failure_of(py::object self, py::object model) {
    const TrainingFailure failure = training_failure(self, model);
    return failure ? py::object(py::str(failure.why)) : py::object(py::none());
}

void define_run_context(py::module_ &m) {
    pyx::ClassBuilder builder(m, "RunContext");
    builder
        .doc("The state of one run(): `threads` (its RunThreads, or None), `estimate` (the SearchEstimate of its "
             "search while the search runs, else None), `failed_trainings` (id(model) -> (a weak reference to the "
             "model, why its training failed[, the training that failed when it was a fine-tuning between its "
             "changes]), written through note_training_outcome), `last_step` (the last step "
             "line said, or None) and `training_loop` (the user's loop the run trains with, or None for the "
             "engine's own).")
        .def("__init__", &run_context_init, "threads"_a = py::none(),
             "A run that has not begun: no estimate, no failed training, no step, the engine's own loop, no "
             "notice said.")
        .def_property_readonly("training_loop", [](py::object self) -> py::object {
            return self.attr(PYX_ID(_training_loop));
        }, "The user's ExternalTrainingLoop the run trains with, None for the engine's own loop.")
        .def("key_memo", [](py::object self) -> py::object { return self.attr(PYX_ID(_key_memo)); },
             "The run's memo of what the rerun key reads of the data a user's loop reaches: id -> (the object, "
             "its form), each object kept alive while the run holds it; emptied by end().")
        .def("train_with", &train_with, "loop"_a,
             "Trains the run with `loop` (a user's ExternalTrainingLoop, which becomes the process's training "
             "source until end(); None: the engine's own loop).")
        .def("note_training_outcome", [](py::object self, py::object model, py::object why) {
            note_training_outcome(self.attr(PYX_ID(failed_trainings)), model, why.is_none() ? "" : text(why));
        }, "model"_a, "why"_a,
             "Notes that the training which produced `model` failed, and why (the first reason stays for the "
             "model's life; None or \"\" notes nothing).")
        .def("training_failure", &failure_of, "model"_a,
             "Why the training that produced `model` failed (noted in this run, or its weights not finite), or "
             "None.")
        .def("carry_training_failure", [](py::object self, py::object source, py::object made) {
            carry_training_failure(self, source, made);
        }, "source"_a, "made"_a, "Notes on `made`, a model made from `source`, the failure noted of `source`.")
        .def("say_once", &say_once, "key"_a, "line"_a, "logger"_a = "zorvat", "level"_a = "info",
             "Says `line` on the logger named `logger` at `level` (a method name: 'debug', 'info', 'userinfo', "
             "'warning') unless this run said the notice `key` before; returns whether it said it.")
        .def_property_readonly("estimate", [](py::object self) { return estimate_of(self); },
                               "The SearchEstimate of the search under way (start_estimate() to its end), or None.")
        .def("say_step", &say_step, "logger"_a, "line"_a, "trained"_a = true, "left"_a = py::none(),
             "Says the step line `line` on `logger` (at USERINFO), keeps it as the run's last step and counts the "
             "step towards the search's estimate (a step that trained nothing, `trained` false, counts without its "
             "time), of whose phase at most `left` steps can still come (None: the phase's most less its steps): "
             "once none can, the estimate has ended before a word of it is said after this line.")
        .def("start_estimate", &start_estimate, "steps"_a, "low"_a, "high"_a, "untold"_a = py::none(),
             "cached"_a = false,
             "Makes and says the search's estimate (search_estimate.start; `steps` the search's most, or a list of "
             "each phase's), keeps it until the search ends and has the run's thread count say it again when the "
             "count changes; returns it.")
        .def("estimate_taken_up", &estimate_taken_up,
             "The step under way was taken from the cache: the estimate counts it without its time in the pace.")
        .def("end_phase", &end_phase,
             "A phase of the search has ended (its plan stopped): the estimate counts only the later phases' steps "
             "as still to come, and ends when there are none.")
        .def("end_estimate", &end_estimate,
             "The search has ended: its estimate ends (it says nothing again, whoever holds it) and is let go.")
        .def("end", &run_context_end,
             "Ends what the run registered in the process: its training loop is no longer the process's training "
             "source, and its estimate ends. What the record holds stays readable.");
    owned_by_the_run(builder).finalize();
}

} // namespace

PYBIND11_MODULE(run_context, m) { define_run_context(m); }
