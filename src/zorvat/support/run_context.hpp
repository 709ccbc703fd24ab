// The context of the run() running now (zorvat/run_context.cpp), for the floors the job does not hand it to
// yet: the trainers, the training loops' failure notes and the plans' step lines. The job, the conductor and the
// composer are handed it.
#pragma once
#include "zorvat/support/module.hpp"

namespace zorvat::run_context {

/// The RunContext of the run() running now, or None outside a run.
inline py::object of_the_run() { return py::module_::import("zorvat.run_context").attr("of_the_run")(); }

} // namespace zorvat::run_context
