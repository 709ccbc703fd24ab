// Searching model candidates that the user's own code supplies: a source of
// candidates (an id space and a builder for any id of it), the verdict on one
// candidate against the reference model, and the plan that walks the space in
// its order, training and judging one candidate at a time until the first one
// the verdict rejects.
#include "zorvat/plans/search_tools.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/training_failure.hpp"

#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    // ABC is the base of ModelSource; logger receives the warning about a candidate whose training
    // failed.
    py::object ABC, logger;
    // Model decides whether a built candidate needs wrapping by the framework's mdl_cls; Plan is
    // ExternalPlan's base; TrainerFactory builds the full trainer in _prepare_plan.
    py::object Model, Plan, TrainerFactory;
    py::object ModelSource;              // set by define_model_source
    py::object ModelComparableFunction;  // set by define_model_comparable_function
    // Read by the __init__ lambda through the captured Deps for its super() call, so it must be
    // set before any ExternalPlan is constructed.
    py::object ExternalPlan;             // set by define_external_plan
};

// Load order: the model module, the plan framework, then the training package.
void load_deps(py::module_ &m, Deps &d) {
    d.ABC = py::module_::import("abc").attr("ABC");
    d.Model = py::module_::import("zorvat.framework.model").attr("Model");
    d.Plan = py::module_::import("zorvat.plans.plan").attr("Plan");
    d.TrainerFactory = py::module_::import("zorvat.training").attr("TrainerFactory");
    d.logger = take_logger(m);
}

// Message of the pyx::check in external_init, a failure the __init__ docstring describes as an
// AssertionError.
constexpr const char *kUnorderedSource = "ExternalPlan only knows how to work with an ordered ModelSource";
// Raised by reference_profiler, which runs before the estimate, before the search and again for
// each candidate.
constexpr const char *kNoReferenceProfiler =
    "ExternalPlan needs a reference_model with a profiler (Model.enable_profiler) to compare its candidates with";

// ---------------------------------------------------------------- ModelSource

py::int_ source_length(py::object self) {
    // Counts by building a new candidate space each time; a generator has no len(), so py::len
    // raises TypeError for it. estimate_execution takes this count as its number of steps.
    return py::int_(py::len(pyx::call_method(self, PYX_ID(get_candidate_space))));
}

py::object define_model_source(py::module_ &m, const Deps &d) {
    // Subclasses supply get_model_candidate and get_candidate_space; is_ordered is True here, and
    // ExternalPlan refuses a source whose subclass makes it false.
    return pyx::ClassBuilder(m, "ModelSource", pyx::bases(d.ABC))
        .doc("A user's source of candidate models: a finite space of candidate ids, a model for any id of it, "
             "and optionally the id that stands for the reference model.")
        .def("__init__", [](py::object self, py::object reference_candidate_id) {
            // With the default None, external_run compares every id with None by ==, which for
            // ordinary ids is false, so no id is skipped.
            self.attr(PYX_ID(reference_candidate_id)) = reference_candidate_id;
        }, "reference_candidate_id"_a = py::none(),
             "Keeps the id of the reference candidate, which searches skip; None skips nothing.")
        .def("get_model_candidate", [](py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "candidate_id"_a, pyx::abstract,
           "Must return a new model for `candidate_id`: an engine Model or a native model of the framework in use.")
        .def("get_candidate_space", [](py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             pyx::abstract,
             "Must return a finite iterable of candidate ids, each a valid argument of get_model_candidate.")
        .def("__len__", &source_length,
             "The number of candidate ids: the size of a new get_candidate_space(), which must have a len(); "
             "override it to count without generating the space.")
        .def_property_readonly("is_ordered", [](py::object) { return true; },
                               "Whether the order of the candidate space means something; True here.")
        .finalize();
}

// ---------------------------------------------------- ModelComparableFunction

py::object define_model_comparable_function(py::module_ &m) {
    // No base class is needed: the plan only calls comparable_fn with two status dictionaries and
    // tests the truth of what it returns.
    return pyx::ClassBuilder(m, "ModelComparableFunction")
        .doc("The verdict on one candidate from its status and the reference model's; any callable of two "
             "arguments serves in its place.")
        .def("__call__", [](py::object, py::object, py::object) { return true; }, "current_status"_a,
             "reference_status"_a,
             "True when the candidate (status dictionary `current_status`) is better than the reference "
             "(`reference_status`); this default accepts every candidate.")
        .finalize();
}

// --------------------------------------------------------------- ExternalPlan

void external_init(const Deps &d, py::object self, py::args args, py::object comparable_fn, py::kwargs kwargs) {
    // The base Plan constructor runs first: it stores the positional model as self.model, which
    // the next line reads, and merges the configuration.
    pyx::super(d.ExternalPlan, self).attr("__init__")(*args, **kwargs);
    py::object source = self.attr(PYX_ID(model));
    // Both conditions must hold: a ModelSource subclass whose is_ordered gives a false value is
    // refused like an object that is no source at all.
    pyx::check(is_instance(source, d.ModelSource) && truthy(source.attr(PYX_ID(is_ordered))), kUnorderedSource);
    // With this default every verdict is True, so the search keeps the last candidate of the space
    // whose training did not fail.
    if (comparable_fn.is_none()) comparable_fn = d.ModelComparableFunction();
    // Judged only after a candidate was trained: a verdict that cannot be asked
    // is refused before the first training is spent.
    if (!PyCallable_Check(comparable_fn.ptr()))
        pyx::raise(PyExc_TypeError, "comparable_fn must be callable, not " + type_name(comparable_fn));
    self.attr(PYX_ID(comparable_fn)) = comparable_fn;
}

/// The reference model's profiler. Every candidate is measured against it, so a
/// reference without one is refused before any candidate is built or trained.
py::object reference_profiler(py::handle self) {
    py::object reference = self.attr(PYX_ID(reference_model));
    // getattr_or also covers a reference model with no profiler attribute at all, treated like one
    // whose profiler is None.
    py::object profiler = pyx::getattr_or(reference, PYX_ID(profiler), Py_None);
    if (profiler.is_none()) pyx::raise(PyExc_ValueError, kNoReferenceProfiler);
    return profiler;
}


py::object external_prepare_plan(const Deps &d, py::object self) {
    // keyword_arguments turns config['full_trainer'] into the keywords of TrainerFactory; the
    // label names the entry they came from.
    py::dict keywords =
        keyword_arguments(self.attr(PYX_ID(config))[py::str("full_trainer")], "the 'full_trainer' entry");
    // run ties the trainer to the plan's RunContext, which is None for a plan used on its own.
    return d.TrainerFactory(self.attr(PYX_ID(ds)), self.attr(PYX_ID(framework)), **keywords,
                            "run"_a = run_context::of_plan(self));
}

/// epochs x (steps x epoch time + inference time / eval_freq), in that order,
/// the quotient an exact one.
double search_time(double epochs, double steps, double epoch_time, double inference_time, double eval_freq) {
    // Checked before dividing, since a float division by 0 would give infinity or NaN rather than
    // an error.
    if (eval_freq == 0.0) pyx::raise(PyExc_ZeroDivisionError, "the 'eval_freq' of the 'full_trainer' entry is 0");
    const double training = steps * epoch_time;
    const double evaluation = inference_time / eval_freq;
    // Example: epochs 10, steps 4, epoch time 30 s, inference 2 s, eval_freq 2 gives 10 x (4 x 30
    // + 2 / 2) = 10 x 121 = 1210 seconds.
    return epochs * (training + evaluation);
}

py::object external_estimate(py::object self) {
    // The profiler check comes first, so a reference without one fails before the trainer is built
    // and an epoch is timed.
    py::object profiler = reference_profiler(self);
    // Goes through prepare_plan, so the trainer lands in the process's one-entry preparation cache
    // and a later run(use_cache=True) of this plan reuses it.
    py::object trainer = pyx::call_method(self, PYX_ID(prepare_plan));
    py::object section = self.attr(PYX_ID(config))[py::str("full_trainer")];
    py::object epochs = section[py::str("epochs")];
    py::object reference_clone = pyx::call_method(self.attr(PYX_ID(reference_model)), PYX_ID(clone));
    py::object epoch_time = time_epoch(self, trainer, reference_clone);
    py::object inference_time = pyx::call_method(profiler, PYX_ID(compute_status), py::str("inference_time"));
    // len() of the ModelSource, by default a newly built candidate space; -1 means Python raised,
    // and that error is rethrown here.
    const Py_ssize_t steps = PyObject_Size(self.attr(PYX_ID(model)).ptr());
    if (steps < 0) throw py::error_already_set();
    py::object eval_freq = section[py::str("eval_freq")];
    const double time = search_time(float_arg(epochs, "the 'epochs' of the 'full_trainer' entry"),
                                    static_cast<double>(steps), float_arg(epoch_time, "the epoch time of time_train"),
                                    float_arg(inference_time, "the reference model's inference time"),
                                    float_arg(eval_freq, "the 'eval_freq' of the 'full_trainer' entry"));
    // The step count covers every id of the space, the reference id too when the space holds it,
    // though the run skips that id.
    return py::make_tuple(py::int_(steps), py::float_(time));
}

/// `candidate_id == reference_id`, the candidate on the left, as a truth value.
bool is_reference_id(py::handle candidate_id, py::handle reference_id) {
    // Rich comparison with the candidate on the left, so its __eq__ is asked first; an error of
    // the comparison propagates.
    return truthy(pyx::detail::steal_or_throw(PyObject_RichCompare(candidate_id.ptr(), reference_id.ptr(), Py_EQ)));
}

/// Builds, trains and measures the candidate `candidate_id`; returns the trained model, or None when its
/// training failed (a metric, a loss or weights not finite), which rejects it as the verdict would.
py::object trained_candidate(const Deps &d, py::handle self, py::handle source, py::handle candidate_id,
                             py::handle trainer, py::handle reference_meter) {
    // A new model for each id; a native framework model is wrapped by framework.mdl_cls so the
    // rest works on an engine Model.
    py::object model = pyx::call_method(source, PYX_ID(get_model_candidate), candidate_id);
    if (!is_instance(model, d.Model)) model = self.attr(PYX_ID(framework)).attr(PYX_ID(mdl_cls))(model);
    // train returns the model used from here on, which replaces the one just built.
    model = trainer.attr("train")(model);
    // Checked before any measuring, so a diverged candidate is never profiled or handed to the
    // verdict.
    const TrainingFailure failure = training_failure(run_context::of_plan(self), model);
    if (failure) {
        d.logger.attr("warning")("The training of candidate " + repr_text(candidate_id) + " failed: " + failure.why +
                                 ", so it counts as a rejection and the search ends with the candidate before it");
        return py::none();
    }
    // A candidate without a profiler of its own gets a clone of the reference's, bound to the
    // candidate's native model.
    if (model.attr(PYX_ID(profiler)).is_none())
        model.attr(PYX_ID(profiler)) = reference_meter.attr("clone")("model"_a = model.attr(PYX_ID(native_model)));
    // Measures the candidate against reference_meter; status_to_dict of both is what external_run
    // later hands the verdict.
    model.attr(PYX_ID(profiler))
        .attr("compare")(reference_meter, "device"_a = self.attr(PYX_ID(config))[py::str("device")], "recompute"_a = false,
                         "print_mode"_a = "debug", "batch_size"_a = self.attr(PYX_ID(profiler_batch_size)));
    return model;
}

py::object external_run(const Deps &d, py::object self, py::object prepare_rval) {
    // Called up front only for its check: a reference without a profiler stops the run before the
    // space is generated.
    reference_profiler(self);
    py::object source = self.attr(PYX_ID(model));
    // The space is fetched once and iterated lazily, so a generator works here although __len__
    // cannot count it.
    py::object space = pyx::call_method(source, PYX_ID(get_candidate_space));
    py::object comparable_fn = self.attr(PYX_ID(comparable_fn));
    py::object best = py::none();
    for (py::handle candidate_id : py::iter(space)) {
        // The reference's own id is skipped, not judged; skipping does not end the search.
        if (is_reference_id(candidate_id, source.attr(PYX_ID(reference_candidate_id)))) continue;
        // Fetched again for each candidate, so each one meets the reference profiler as it is at
        // that moment.
        py::object reference_meter = reference_profiler(self);
        py::object model = trained_candidate(d, self, source, candidate_id, prepare_rval, reference_meter);
        // A failed training ends the search like a rejection; best keeps the last accepted model.
        if (model.is_none()) break;
        // The candidate's status goes first and the reference's second, the order of
        // ModelComparableFunction's parameters.
        py::object verdict = comparable_fn(model.attr(PYX_ID(profiler)).attr("status_to_dict")(),
                                           reference_meter.attr("status_to_dict")());
        // Example: verdicts True, True, False for ids 1, 2, 3 return the model of id 2; id 3 is
        // trained and dropped, and later ids are never built.
        if (!truthy(verdict)) break;
        best = model;
    }
    // None when the space is empty, holds only the reference id, or its first candidate is
    // rejected or fails to train.
    return best;
}

py::object define_external_plan(py::module_ &m, const Deps &d) {
    // The lambdas capture the Deps by reference; it outlives them because the module init
    // allocates it and never frees it.
    return pyx::ClassBuilder(m, "ExternalPlan", pyx::bases(d.Plan))
        .doc("Tries the candidates of an ordered ModelSource in its order, trains and judges each against the "
             "reference model, and keeps the last one accepted before the first rejection.")
        .def("__init__", [&d](py::object self, py::args args, py::object comparable_fn, py::kwargs kwargs) {
            external_init(d, self, args, comparable_fn, kwargs);
        }, "comparable_fn"_a = py::none(),
             "Plan(*args, **kwargs) with the ModelSource as `model`; AssertionError for a source that is not an "
             "ordered ModelSource. `comparable_fn` (keyword only; None: a ModelComparableFunction) judges the "
             "candidates.")
        .def_property_readonly("model_source", [](py::object self) -> py::object { return self.attr(PYX_ID(model)); },
                               "The ModelSource searched: the plan's `model`.")
        .def_property_readonly("name", [](py::object) { return py::str("external"); },
                               "\"external\", the plan's configuration section.")
        .def("_prepare_plan", [&d](py::object self) { return external_prepare_plan(d, self); },
             "The full trainer: TrainerFactory(ds, framework, **config['full_trainer']).")
        .def("estimate_execution", &external_estimate,
             "(len(model_source), epochs x (steps x the epoch time of a reference clone + the reference model's "
             "inference time / eval_freq)).")
        .def("_run", [&d](py::object self, py::object prepare_rval) { return external_run(d, self, prepare_rval); },
             "prepare_rval"_a,
             "Trains, measures and judges the candidates in the order of the space, skipping the reference id, "
             "until the first rejection (a candidate whose training failed is one); returns the trained model of "
             "the last accepted candidate, or None.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(outside_model_plan, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    // load_deps must come first: ModelSource and ExternalPlan take d.ABC and d.Plan as bases,
    // while ExternalPlan's methods read ModelSource and ModelComparableFunction only when called.
    load_deps(m, deps);
    deps.ModelSource = define_model_source(m, deps);
    deps.ModelComparableFunction = define_model_comparable_function(m);
    // Kept so that the __init__ lambda's super() call can name the class it belongs to.
    deps.ExternalPlan = define_external_plan(m, deps);
}
