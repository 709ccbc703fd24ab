// How every phase that runs the model reaches the run's thread count. The job makes one `RunThreads`
// (zorvat/run_threads.cpp) for each run(), starts it and hands it down in the run's `RunContext`
// (zorvat/run_context.cpp): the conductor, the composer, the plans and the trainers are handed the context (their
// `run`), a training loop too (`TrainingLoop(run=...)`). Owned by the run and not by the framework
// object the user handed in. Outside a run (a trainer or a plan used on its own) there is none, and these calls do
// nothing.
#pragma once
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_context.hpp"

namespace zorvat::run_threads {

/// The `RunThreads` of `run` (a RunContext; None: no run), or None.
inline py::object of(py::handle run) {
    if (run.is_none()) return py::none();
    return py::getattr(run, "threads", py::none());
}

/// Before a phase that runs the model: the count of `run` (a RunContext, or None) is fitted to the machine now,
/// which may set torch's process-wide count, time passes of the model and say a line. `phase` names it in the
/// run log.
inline void refit_threads_before(py::handle run, const char *phase) {
    py::object threads = of(run);
    if (!threads.is_none()) threads.attr("before")(phase);
}

/// Before the checks of the model, the run's first passes of it: as refit_threads_before, and a default count of
/// more than one thread is held at one until the weighing (`weigh`, which the checks call next) has timed the
/// model on more. It may set torch's process-wide count and say a line.
inline void refit_threads_before_checks(py::handle run) {
    py::object threads = of(run);
    if (!threads.is_none()) threads.attr("before_checks")();
}

/// Between the batches of a training (`threads` as the loop was handed it): once a few seconds have passed since
/// the last reading the machine is read again, which may set torch's process-wide count, time passes of the
/// model on one thread and on more, and say a line (the count's, and the search's estimate again).
inline void refit_between_batches(py::handle threads) {
    if (!threads.is_none()) threads.attr("during")();
}

} // namespace zorvat::run_threads
