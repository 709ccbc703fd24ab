// How every phase that runs the model reaches the run's thread count. The job makes one `RunThreads`
// (zorvat/run_threads.cpp) for each run() and starts it; until run() ends it is the process's run count
// (`zorvat.run_threads.of_the_run()`: one run() at a time runs in a process), owned by the run and not by the
// framework object the user handed in. The conductor, the composer and the trainers reach it here, and a
// training loop is handed the object itself (`TrainingLoop(threads=...)`). Outside a run (a trainer or a plan
// used on its own) there is none, and these calls do nothing.
#pragma once
#include "zorvat/support/module.hpp"

namespace zorvat::run_threads {

/// The run's `RunThreads` while `framework` (a phase's framework; None: no framework, no run) serves a run, or
/// None.
inline py::object of(py::handle framework) {
    if (framework.is_none()) return py::none();
    return py::module_::import("zorvat.run_threads").attr("of_the_run")();
}

/// Before a phase that runs the model: the count is fitted to the machine now. `phase` names it in the run log.
inline void before(py::handle framework, const char *phase) {
    py::object threads = of(framework);
    if (!threads.is_none()) threads.attr("before")(phase);
}

/// Between the batches of a training (`threads` as the loop was handed it): once a few seconds have passed since
/// the last reading the machine is read again, which may set torch's process-wide count, time passes of the
/// model on one thread and on more, and say a line (the count's, and the search's estimate again).
inline void refit_between_batches(py::handle threads) {
    if (!threads.is_none()) threads.attr("during")();
}

} // namespace zorvat::run_threads
