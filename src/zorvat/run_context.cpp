// What one run() holds while it runs: its thread count, the estimate of its search, the record of its trainings
// that failed and its last step line. The job makes one `RunContext` for each run() and hands it down (the
// conductor and the composer take it as their `run`), so that nothing of one run is left in a module for the
// next: a second run() on the same object, or a new object's run after a Ctrl-C, starts from a context of its
// own.
//
// The floors below the composer (the trainers, the training loops' failure notes, the plans' step lines) are
// not handed it yet: they reach the context of the run() running now through `of_the_run()` (one run() at a
// time runs in a process), and outside a run there is none.
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_owned.hpp"

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load.
struct Deps {
    py::object module;  // holds `_running`: the context of the run() running now, or None
};

void run_context_init(py::object self, py::object threads) {
    self.attr(PYX_ID(threads)) = threads;
    self.attr(PYX_ID(estimate)) = py::none();
    self.attr(PYX_ID(failed_trainings)) = py::dict();
    self.attr(PYX_ID(last_step)) = py::none();
}

/// Makes `self` the run running now; a run that began earlier and did not end is replaced (its job is gone).
void run_context_begin(const Deps &d, py::object self) { d.module.attr("_running") = self; }

/// The run is over: its context is no longer the one running, whatever stays on it for the summary.
void run_context_end(const Deps &d, py::object self) {
    if (py::object(d.module.attr("_running")).is(self)) d.module.attr("_running") = py::none();
}

void define_run_context(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder builder(m, "RunContext");
    builder
        .doc("The state of one run(): `threads` (its RunThreads, or None), `estimate` (the SearchEstimate of its "
             "search while the search runs, else None), `failed_trainings` (id(model) -> (a weak reference to the "
             "model, why its training failed)) and `last_step` (the last step line said, or None).")
        .def("__init__", &run_context_init, "threads"_a = py::none(),
             "A run that has not begun: no estimate, no failed training, no step yet.")
        .def("begin", [&d](py::object self) { run_context_begin(d, self); },
             "Makes this the context of the run() running now (of_the_run()), until `end`.")
        .def("end", [&d](py::object self) { run_context_end(d, self); },
             "Ends this run's time as the run running now; what it holds stays readable.");
    owned_by_the_run(builder).finalize();
    pyx::def_function(m, "of_the_run", [&d]() -> py::object { return d.module.attr("_running"); },
                      "The RunContext of the run() running now in this process, or None outside a run.");
}

} // namespace

PYBIND11_MODULE(run_context, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    deps.module = m;
    m.attr("_running") = py::none();
    define_run_context(m, deps);
}
