// Before a run that trains with the engine's own loop, the user's training
// parameters are tried in three short test loops that bring in the user's
// components one after another (loss, optimizer, scheduler with evaluation), so
// that the first failing test names the component that breaks, and why. A failing
// test is logged, never raised.
#include "zorvat/support/memory_failure.hpp"
#include "zorvat/support/module.hpp"

#include <array>
#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger, copy;
    py::object MainLoopFinisher, MaxSteps, SplitEval, SimpleLoop;
    py::object EngineLoopHelper;  // set by define_engine_loop_helper
    py::object SimpleEval;        // set by define_simple_eval
};

/// One test loop: which of the user's components it brings in.
struct InterfaceTest {
    const char *name;
    bool with_optim, with_sched, with_eval;
};

const std::array<InterfaceTest, 3> kTests = {{
    {"Loss", false, false, false},
    {"Optimizer", true, false, false},
    {"Scheduler", true, true, true},
}};

// A test loop stops after this many iterations, or after as many epochs when the
// main split gives no batch (counted over the whole run).
constexpr int kTestSteps = 2;

// Load order: the console log (the module's logger), the loop extensions, the trainer builders.
void load_deps(py::module_ &m, Deps &d) {
    d.logger = take_logger(m);
    py::object extension = py::module_::import("zorvat.core.loop.extension");
    d.MainLoopFinisher = extension.attr("MainLoopFinisher");
    d.MaxSteps = extension.attr("MaxSteps");
    d.SplitEval = extension.attr("SplitEval");
    d.SimpleLoop = py::module_::import("zorvat.core.loop.helper").attr("SimpleLoop");
    d.copy = py::module_::import("copy").attr("copy");
}

// ------------------------------------------------------------------ EngineLoopHelper

py::dict default_optimizer() {
    py::dict optimizer;
    optimizer["name"] = "SGD";
    optimizer["lr"] = 0.1;
    return optimizer;
}

/// The test loop's parameter set: the user's, parsed, never checkpointing, with
/// the default optimizer or without the scheduler as asked, evaluating every time.
py::object test_params(const Deps &d, py::object self, bool with_optim, bool with_sched) {
    py::object user = d.copy(self.attr(PYX_ID(params)));
    user.attr("pop")("checkpoint", py::none());
    py::object parser = self.attr(PYX_ID(params_parser));
    py::object params = parser.attr("parse_user_values")(user).attr("to_dict")();
    if (!with_optim) params["optimizer"] = default_optimizer();
    if (with_sched) {
        py::object scheduler = params.attr("get")("scheduler");
        // A scheduler that steps on its own events steps after every iteration here,
        // so that the two iterations exercise it.
        if (!scheduler.is_none() && !truthy(scheduler["eval_based"])) {
            py::dict triggers;
            triggers["after_iteration"] = true;
            scheduler["triggers"] = triggers;
        }
    } else {
        params.attr("pop")("scheduler", py::none());
    }
    params["eval_skip"] = 0;
    return params;
}

py::object engine_loop_make(const Deps &d, py::object self, py::object model, py::object with_optim,
                            py::object with_sched, py::object with_eval) {
    py::object params = test_params(d, self, truthy(with_optim), truthy(with_sched));
    // No progress logger: it reads the step limit from the loop's one MaxSteps, and
    // a test loop holds two.
    // Its two iterations take the first batches the run's checks share: no pass of the training split of its own.
    py::object loop = self.attr("_make")(params, model, "verbosity"_a = py::none(), "with_eval"_a = with_eval,
                                         "engine_pass"_a = "check");
    loop.attr("pop_extension")("instance_type"_a = d.MaxSteps);
    py::object finisher = loop.attr("pop_extension")("instance_type"_a = d.MainLoopFinisher);
    if (finisher.is_none())
        pyx::raise(PyExc_RuntimeError, "The assembled loop holds no MainLoopFinisher to end the test loop");
    // The epoch limit beside the iteration limit ends a loop whose main split
    // gives no batch, which would otherwise never reach two iterations.
    py::object iterations = d.MaxSteps(kTestSteps, "epoch_based"_a = false);
    py::object epochs = d.MaxSteps(kTestSteps, "epoch_based"_a = true);
    finisher.attr("subscribe")(iterations);
    finisher.attr("subscribe")(epochs);
    loop.attr("add_extension")(iterations);
    loop.attr("add_extension")(epochs);
    loop.attr("add_extension")(finisher);
    return loop;
}

py::object define_engine_loop_helper(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "EngineLoopHelper", pyx::bases(d.SimpleLoop))
        .doc("Builds the short test loops of the interface validation from the user's training parameters.")
        .def("make", [&d](py::object self, py::object model, py::object with_optim, py::object with_sched,
                          py::object with_eval) {
            return engine_loop_make(d, self, model, with_optim, with_sched, with_eval);
        }, "model"_a, "with_optim"_a = true, "with_sched"_a = true, "with_eval"_a = true,
             "A loop for `model` from the parsed parameters without checkpointing, stopping after two iterations "
             "(or two epochs): `with_optim` false uses SGD with lr 0.1 instead of the user's optimizer, "
             "`with_sched` false leaves the scheduler out (a scheduler that is not eval-based steps after every "
             "iteration), `with_eval` switches the evaluation extensions.")
        .finalize();
}

// ------------------------------------------------------------------ validate_interface

py::object full_trainer_of(py::object config) {
    py::object full_trainer = config["full_trainer"];
    if (!PyMapping_Check(full_trainer.ptr()) || PySequence_Check(full_trainer.ptr()))
        pyx::raise(PyExc_TypeError, "config['full_trainer'] must be a mapping of training parameters, not " +
                                        type_name(full_trainer));
    return full_trainer;
}

/// Why a test loop failed, in one line: a user error's own text, a batch that
/// did not fit in memory with the split's batch size, else the exception's class
/// and the first line of its message.
std::string failure_cause(py::error_already_set &e, py::object data_splits) {
    std::string message;
    try {
        message = text(e.value());
    } catch (py::error_already_set &) {
        return type_name(e.value()) + " (its message cannot be read)";
    }
    if (e.matches(error_class("ZUserError"))) return message;
    if (is_memory_failure(e))
        return memory_failure_text(e, data_splits[py::str("train")], "train", "in training");
    std::string first = message.substr(0, message.find('\n'));
    if (first.size() > 300) first = first.substr(0, 297) + "...";
    return type_name(e.value()) + ": " + first;
}

/// Makes and runs one test loop; the empty text when it passed, else why it
/// failed (an interrupt goes through).
std::string run_test(const Deps &d, py::object helper, py::object model, py::object data_splits,
                     const InterfaceTest &test) {
    try {
        py::object loop = helper.attr("make")(model, "with_optim"_a = test.with_optim,
                                              "with_sched"_a = test.with_sched, "with_eval"_a = test.with_eval);
        py::object evaluation = loop.attr("get_extension")("instance_type"_a = d.SplitEval);
        if (!evaluation.is_none()) evaluation.attr(PYX_ID(eval_func)) = d.SimpleEval();
        loop.attr("loop")();
        py::object iterations = pyx::getattr_or(loop, PYX_ID(iterations), Py_None);
        if (iterations.is_none() || greater(iterations, py::int_(0))) return "";
        return "the loop ran no iteration: the split 'train' gave no batch";
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return failure_cause(e, data_splits);
    } catch (py::builtin_exception &e) {
        return e.what();
    }
}

/// Runs the last test, which brings in every component the others do: where it
/// passes, so would they, and one test loop is paid instead of three. Where it
/// fails, the tests run in order up to the first that fails, on the model as it
/// was before (a copy kept aside: the failed loop may have left its weights
/// broken), so that the failed test's line names the cause as the series alone
/// would: the later tests bring in more of the same components and would fail
/// for the same cause, in lines that say less.
py::dict validate_interface(const Deps &d, py::object model, py::object data_splits, py::object framework,
                            py::object config) {
    py::dict kwargs(full_trainer_of(d.copy(config)));
    // Test loops of two iterations: nothing of them is the run's (no failure noted, no thread reading).
    py::object helper = d.EngineLoopHelper(data_splits, framework, "run"_a = py::none(), **kwargs);
    d.logger.attr("debug")("Testing user interface to loop...");
    py::dict result;
    // A model that cannot be copied is tried by the series alone, in order.
    py::object untrained = py::none();
    try {
        untrained = model.attr("clone")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!untrained.is_none() && run_test(d, helper, model, data_splits, kTests.back()).empty()) {
        for (const InterfaceTest &test : kTests) result[test.name] = py::bool_(true);
        d.logger.attr("info")("Training Loop interface validated");
        return result;
    }
    py::object series = untrained.is_none() ? model : untrained;
    for (const InterfaceTest &test : kTests) {
        const std::string cause = run_test(d, helper, series, data_splits, test);
        result[test.name] = py::bool_(cause.empty());
        if (cause.empty()) continue;
        d.logger.attr("error")(std::string("User interface validation test failed with ") + test.name + ": " + cause);
        return result;
    }
    d.logger.attr("info")("Training Loop interface validated");
    return result;
}

void define_validate_interface(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "validate_interface", [&d](py::object model, py::object data_splits, py::object framework,
                                                    py::object config) {
        return validate_interface(d, model, data_splits, framework, config);
    }, "model"_a, "data_splits"_a, "framework"_a, "config"_a,
       "Runs the \"Scheduler\" test loop of config['full_trainer'] on `model` (which it trains); where it fails, "
       "the \"Loss\", \"Optimizer\" and \"Scheduler\" loops on a copy of `model` as it was, up to the first that "
       "fails. Returns {test name: passed} for those the series ran (all three where the first loop passed); a "
       "failing test is logged with its cause, not raised.");
}

// ------------------------------------------------------------------ SimpleEval

py::object define_simple_eval(py::module_ &m) {
    return pyx::ClassBuilder(m, "SimpleEval")
        .doc("The evaluation function of the test loops: returns 0.5 whatever it is given.")
        .def("__call__", [](py::object, py::args, py::kwargs) { return 0.5; }, "Returns 0.5.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(trainer_validation, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.EngineLoopHelper = define_engine_loop_helper(m, deps);
    define_validate_interface(m, deps);
    deps.SimpleEval = define_simple_eval(m);
}
