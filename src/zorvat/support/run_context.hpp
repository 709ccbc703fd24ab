// What the floors below the job read of a run's context (zorvat/run_context.cpp), which each is handed: the
// conductor, the composer, the trainers and the second-best tracker keep it as their `run`, the plans as their
// `run_context` (a plan's `run` is its search), and a training loop is handed its thread count and its failure
// record. Outside a run (a plan or a trainer used on its own)
// there is no context, None, and each of these gives None.
#pragma once
#include "zorvat/support/module.hpp"

namespace zorvat::run_context {

/// The RunContext `holder` (a conductor, a composer, a plan, a trainer, a tracker) was handed, or None.
inline py::object run_of(py::handle holder) { return pyx::getattr_or(holder, PYX_ID(run), Py_None); }

/// The RunContext the plan `plan` was handed (its `run_context`: a plan's `run` runs its search), or None.
inline py::object of_plan(py::handle plan) { return pyx::getattr_or(plan, PYX_ID(run_context), Py_None); }

/// The SearchEstimate of `run` (a RunContext, or None) while its search runs, or None.
inline py::object estimate_of(py::handle run) {
    return run.is_none() ? py::object(py::none()) : py::getattr(run, "estimate", py::none());
}

/// The record of the trainings of `run` that failed (id(model) -> (a weak reference to the model, why)), or
/// None outside a run.
inline py::object failure_record_of(py::handle run) {
    return run.is_none() ? py::object(py::none()) : py::getattr(run, "failed_trainings", py::none());
}

/// Whether the engine's own loop trains in `run` (a RunContext: it holds the loop it trains with), else the
/// user's. Outside a run (None), the process's registered training source tells.
inline bool engine_loop_trains(py::handle run) {
    if (!run.is_none()) return py::getattr(run, "training_loop").is_none();
    return truthy(py::module_::import("zorvat.training.training").attr("training_source_is_zorvat")());
}

} // namespace zorvat::run_context
