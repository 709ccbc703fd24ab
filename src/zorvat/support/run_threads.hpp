// How every phase that runs the model reaches the run's thread count. The job makes one `RunThreads`
// (zorvat/run_threads.cpp) for each run() and hangs it on the run's framework object as `run_threads` until
// run() ends; the conductor, the composer and the trainers are each handed that framework, and a training loop
// is handed the object itself (`TrainingLoop(threads=...)`). Outside a run (a trainer or a plan used on its
// own) there is none, and these calls do nothing.
#pragma once
#include "zorvat/support/module.hpp"

namespace zorvat::run_threads {

/// The run's `RunThreads` that `framework` carries, or None.
inline py::object of(py::handle framework) {
    if (framework.is_none()) return py::none();
    return pyx::getattr_or(framework, PYX_ID(run_threads), Py_None);
}

/// Before a phase that runs the model: the count is fitted to the machine now. `phase` names it in the run log.
inline void before(py::handle framework, const char *phase) {
    py::object threads = of(framework);
    if (!threads.is_none()) threads.attr("before")(phase);
}

/// Between the batches of a training (`threads` as the loop was handed it): the machine is read again once a
/// few seconds have passed since the last reading.
inline void during(py::handle threads) {
    if (!threads.is_none()) threads.attr("during")();
}

} // namespace zorvat::run_threads
