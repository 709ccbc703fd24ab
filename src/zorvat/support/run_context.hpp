// What the floors below the job read of a run's context (zorvat/run_context.cpp), which each is handed: the
// conductor, the composer, the trainers and the second-best tracker keep it as their `run`, the plans as their
// `run_context` (a plan's `run` is its search), and a training loop its run (whose thread count it reads, in whose
// record it notes a failure, and which says once what its key cannot read). A holder is handed its context, or
// None outside a run (a plan or a trainer used on its own), when it is made: a holder that holds neither was never
// handed one, which is the engine's fault or a subclass's whose constructor skipped its base's, and is said as
// such rather than read as outside a run.
#pragma once
#include "zorvat/support/module.hpp"

namespace zorvat::run_context {

namespace detail {

/// The context `holder` keeps as `name`: a RunContext, or None outside a run; RuntimeError when it was never
/// handed one.
inline py::object handed(py::handle holder, py::handle name, const char *as) {
    PyObject *held = PyObject_GetAttr(holder.ptr(), name.ptr());
    if (held) return py::reinterpret_steal<py::object>(held);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    pyx::raise(PyExc_RuntimeError, "the " + type_name(holder) + " was never handed a run context (its '" + as +
                                       "': None outside a run); was its base class's __init__ called?");
}

} // namespace detail

/// The RunContext `holder` (a conductor, a composer, a trainer, a tracker) was handed, None outside a run.
inline py::object run_of(py::handle holder) { return detail::handed(holder, PYX_ID(run), "run"); }

/// The RunContext the plan `plan` was handed (its `run_context`: a plan's `run` runs its search), None outside a
/// run.
inline py::object of_plan(py::handle plan) { return detail::handed(plan, PYX_ID(run_context), "run_context"); }

/// The RunContext the training loop `loop` trains in (its `_run`), None outside a run, or for a loop read back
/// from a file until a checkpoint hands it its fresh loop's run.
inline py::object of_loop(py::handle loop) { return detail::handed(loop, PYX_ID(_run), "_run"); }

/// Says the notice `key` (`line` at `level` on the logger named `logger`) once in `run`, a RunContext; a holder
/// handed None (used on its own, or by a check) says it once in the run under way, else once in the process.
inline void say_once(py::handle run, py::handle key, const std::string &line, const char *logger, const char *level) {
    py::object say = run.is_none() ? py::module_::import("zorvat.run_context").attr("say_once")
                                   : py::getattr(run, "say_once");
    say(key, line, logger, level);
}

/// Whether the engine's own loop trains in `run` (a RunContext: it holds the loop it trains with), else the
/// user's. Outside a run (None), the process's registered training source tells.
inline bool engine_loop_trains(py::handle run) {
    if (!run.is_none()) return py::getattr(run, "training_loop").is_none();
    return truthy(py::module_::import("zorvat.training.training").attr("training_source_is_zorvat")());
}

} // namespace zorvat::run_context
