// What one run() holds while it runs: its thread count, the estimate of its search, the record of its trainings
// that failed and its last step line. The job makes one `RunContext` for each run() and hands it down (the
// conductor and the composer take it as their `run`), so that nothing of one run is left in a module for the
// next: a second run() on the same object, or a new object's run after a Ctrl-C, starts from a context of its
// own.
//
// The composer hands it on to the plans it builds, the plans to their trainers and second-best tracker, the
// trainers to their training loops (its thread count and its failure record): no module holds it, and outside a
// run there is none.
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_owned.hpp"

namespace {
using namespace zorvat;

void run_context_init(py::object self, py::object threads) {
    self.attr(PYX_ID(threads)) = threads;
    self.attr(PYX_ID(estimate)) = py::none();
    self.attr(PYX_ID(failed_trainings)) = py::dict();
    self.attr(PYX_ID(last_step)) = py::none();
}

void define_run_context(py::module_ &m) {
    pyx::ClassBuilder builder(m, "RunContext");
    builder
        .doc("The state of one run(): `threads` (its RunThreads, or None), `estimate` (the SearchEstimate of its "
             "search while the search runs, else None), `failed_trainings` (id(model) -> (a weak reference to the "
             "model, why its training failed)) and `last_step` (the last step line said, or None).")
        .def("__init__", &run_context_init, "threads"_a = py::none(),
             "A run that has not begun: no estimate, no failed training, no step yet.");
    owned_by_the_run(builder).finalize();
}

} // namespace

PYBIND11_MODULE(run_context, m) { define_run_context(m); }
