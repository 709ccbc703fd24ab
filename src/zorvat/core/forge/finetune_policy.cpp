// Fine-tuning policies: after each operation the executor has applied, a policy
// decides whether the model is trained now, and trains it with its trainer.
// The executor brackets every list of operations with one round of the policy,
// so that the predefined policies can plan the round from the whole list.
//
// Only the trainer's `train` is used. The trainer class (`ZorvatTrainer`, a
// module attribute) lives in the training package, which loads the trainer
// builders and loads after the operator registry: it is looked up on first use.
#include <memory>

#include "zorvat/support/arguments.hpp"
#include "zorvat/support/metric_direction.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/training_failure.hpp"

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger, ABCMeta, get_layer_size;
    py::object module;               // the module itself, which keeps the trainer class once looked up
    py::object FineTuningRound;      // set by define_fine_tuning_round
    py::object FineTuner;            // set by define_fine_tuner
    py::object NoneFineTuner;        // set by define_none_fine_tuner
    py::object PredefinedFineTuner;  // set by define_predefined_fine_tuner
    py::object StandardFineTuner;    // set by define_standard_fine_tuner
    py::object LastTuckerEveryCPFineTuner;  // set by define_last_tucker_every_cp_fine_tuner
    py::object LayerSizeFineTuner;   // set by define_layer_size_fine_tuner
};

void load_deps(py::module_ &m, Deps &d) {
    d.logger = take_logger(m);
    d.ABCMeta = py::module_::import("abc").attr("ABCMeta");
    d.get_layer_size = py::module_::import("zorvat.core.tools").attr("get_layer_size");
    d.module = m;
}

// `finetune_policy.ZorvatTrainer`: resolved at the first read and kept as an
// ordinary attribute from then on.
py::object module_getattr(const Deps &d, py::object name) {
    if (!equal(name, py::str("ZorvatTrainer")))
        pyx::raise(PyExc_AttributeError, "module '" + text(d.module.attr("__name__")) + "' has no attribute '" +
                                             text(name) + "'");
    py::object trainer_class = py::module_::import("zorvat.training.training").attr("ZorvatTrainer");
    d.module.attr("ZorvatTrainer") = trainer_class;
    return trainer_class;
}

void define_module_getattr(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "__getattr__", [&d](py::object name) { return module_getattr(d, name); }, "name"_a,
                      "The trainer class ZorvatTrainer of the training package, loaded on first use.");
}

// ------------------------------------------------------------ the round context

// An error inside the round leaves `_operations` in place: whoever handles the
// error can still see which list the policy was working on.
py::object define_fine_tuning_round(py::module_ &m) {
    return pyx::ClassBuilder(m, "_FineTuningRound")
        .doc("One fine-tuning round of a policy over one operation list.")
        .def("__init__", [](py::object self, py::object policy, py::object operations) {
            self.attr(PYX_ID(policy)) = policy;
            self.attr(PYX_ID(operations)) = operations;
        }, "policy"_a, "operations"_a, "The round of `policy` over `operations`; nothing happens before entry.")
        .def("__enter__", [](py::object self) {
            py::object policy = self.attr(PYX_ID(policy));
            pyx::call_method(policy, PYX_ID(_set_operations), self.attr(PYX_ID(operations)));
            return policy;
        }, "Hands the list to the policy's _set_operations and gives the policy.")
        .def("__exit__", [](py::object self, py::object exc_type, py::object, py::object) {
            if (exc_type.is_none()) self.attr(PYX_ID(policy)).attr(PYX_ID(_operations)) = py::none();
            return false;
        }, "exc_type"_a, "exc_value"_a, "traceback"_a,
             "Clears the policy's list when the round completed; an error passes through and leaves it.")
        .finalize();
}

// ------------------------------------------------------------------- FineTuner

/// "operator N", N counted from 1 in the round's list as the executor counts it, or the operation's text outside
/// a round or the list.
std::string operation_position(py::handle self, py::handle layer_operation) {
    py::object operations = pyx::getattr_or(self, PYX_ID(_operations), Py_None);
    if (PyList_Check(operations.ptr())) {
        py::list listed = py::reinterpret_borrow<py::list>(operations);
        for (size_t i = 0; i < listed.size(); ++i)
            if (listed[i].ptr() == layer_operation.ptr()) return "operator " + std::to_string(i + 1);
    }
    return "operation " + text(layer_operation);
}

py::object fine_tune(const Deps &d, py::object self, py::object model, py::object layer_operation,
                     py::object new_layers) {
    if (!truthy(pyx::call_method(self, PYX_ID(_should_fine_tune), layer_operation, new_layers))) return py::none();
    d.logger.attr("debug")("Fine tuning on " + text(layer_operation));
    // A fine-tuning that failed is undone by the trainer's rule: the next operator, and the training after them
    // all, start from the weights the operator left.
    py::object trainer = self.attr(PYX_ID(trainer));
    // Whether the trainer ran: a model the cache gave back was not fine-tuned here, and the executor must not
    // say it was.
    auto trained = std::make_shared<bool>(false);
    py::cpp_function train([trainer, model, trained]() {
        *trained = true;
        return trainer.attr("train")(model, "validation"_a = false);
    });
    self.attr(PYX_ID(taken_up)) = py::bool_(false);
    py::object keyed_by = pyx::getattr_or(self, PYX_ID(keyed_by), Py_None);
    if (keyed_by.is_none()) return train();
    py::str named("the fine-tuning after " + operation_position(self, layer_operation));
    py::object model_after = pyx::call_method(keyed_by, PYX_ID(keyed_training), model, trainer, named, train);
    self.attr(PYX_ID(taken_up)) = py::bool_(!model_after.is_none() && !*trained);
    return model_after;
}

/// The run a policy's trainings count in: its trainer's, which was handed the run when it was made. A policy
/// without a trainer (a NoneFineTuner made without one) trains nothing, in no run.
py::object policy_run(py::object self) {
    py::object trainer = self.attr(PYX_ID(trainer));
    return trainer.is_none() ? py::object(py::none()) : run_context::run_of(trainer);
}

py::object define_fine_tuner(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "FineTuner", py::tuple(), py::dict("metaclass"_a = d.ABCMeta))
        .doc("Decides after each applied operation whether the model is trained now, and trains it.")
        .def("__init__", [](py::object self, py::object trainer) {
            self.attr(PYX_ID(trainer)) = trainer;
            self.attr(PYX_ID(_operations)) = py::none();
            self.attr(PYX_ID(keyed_by)) = py::none();
            self.attr(PYX_ID(taken_up)) = py::bool_(false);
        }, "trainer"_a,
             "Keeps the trainer (shared, not copied); no round is open. `keyed_by`, None here, may be set to the plan "
             "whose keyed_training takes each fine-tuning up from the result cache, and stores it there; "
             "`taken_up` says whether the last fine_tune's model came from that cache rather than from training.")
        .def("_should_fine_tune", [](py::object, py::object, py::object) { return py::none(); }, "layer_operation"_a,
             "new_layers"_a, pyx::abstract,
             "Must return a value whose truth says whether to train after `layer_operation` produced `new_layers`.")
        .def("fine_tune", [&d](py::object self, py::object model, py::object layer_operation, py::object new_layers) {
            return fine_tune(d, self, model, layer_operation, new_layers);
        }, "model"_a, "layer_operation"_a, "new_layers"_a,
             "The model the trainer returns when the policy trains after this operation, None otherwise.")
        .def_property_readonly("run", &policy_run,
                               "The RunContext its trainings count in (its trainer's), None outside a run or "
                               "without a trainer.")
        .def("_set_operations", [](py::object self, py::object operations) {
            self.attr(PYX_ID(_operations)) = operations;
        }, "operations"_a, "Keeps the round's list itself (not a copy).")
        .def("begin_fine_tuning_round", [&d](py::object self, py::object operations) {
            return d.FineTuningRound(self, operations);
        }, "operations"_a,
             "A context over one operation list: sets the round up on entry and gives the policy; clears the list "
             "when the block completes.")
        .finalize();
}

py::object define_none_fine_tuner(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "NoneFineTuner", pyx::bases(d.FineTuner))
        .doc("Never trains.")
        .def("__init__", [&d](py::object self, py::object trainer) {
            pyx::super(d.NoneFineTuner, self).attr("__init__")(trainer);
        }, "trainer"_a = py::none(), "A policy that never uses its trainer, which may be None.")
        .def("_should_fine_tune", [](py::object, py::object, py::object) { return false; }, "layer_operation"_a,
             "new_layers"_a, "Always False.")
        .finalize();
}

// --------------------------------------------------------- PredefinedFineTuner

/// The round's operations are walked (to find a position, to make ft_rounds):
/// only a list or a tuple is, as an endless iterator or a huge range would hang
/// the walk.
void check_operations(py::handle operations, const char *what) {
    if (PyList_Check(operations.ptr()) || PyTuple_Check(operations.ptr())) return;
    if (operations.is_none())
        pyx::raise(PyExc_TypeError, std::string(what) + " is None: no fine-tuning round is open "
                                                         "(begin_fine_tuning_round sets the round's operations)");
    pyx::raise(PyExc_TypeError, std::string(what) + " must be a list or a tuple of the round's operations, not " +
                                    type_name(operations));
}

void predefined_set_operations(const Deps &d, py::object self, py::object operations) {
    check_operations(operations, "operations");
    // Lengths are read only while assertions run, as an `assert` would.
    if (!pyx::assertions_disabled())
        pyx::check(py::len(self.attr(PYX_ID(ft_rounds))) == py::len(operations),
                   "Number of operators do not match number of ft rounds");
    pyx::super(d.PredefinedFineTuner, self).attr("_set_operations")(operations);
}

py::object predefined_should_fine_tune(py::object self, py::object layer_operation) {
    py::object operations = self.attr(PYX_ID(_operations));
    check_operations(operations, "_operations");
    // The operation's own position: operations compare by identity.
    Py_ssize_t index = PySequence_Index(operations.ptr(), layer_operation.ptr());
    if (index < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        pyx::raise(PyExc_ValueError,
                   "layer_operation is not an operation of this round: " + repr_text(layer_operation));
    }
    py::object rounds = self.attr(PYX_ID(ft_rounds));
    if ((PyList_Check(rounds.ptr()) || PyTuple_Check(rounds.ptr())) && index >= static_cast<Py_ssize_t>(py::len(rounds)))
        pyx::raise(PyExc_IndexError, "ft_rounds has " + std::to_string(py::len(rounds)) +
                                         " entries, but layer_operation is at position " + std::to_string(index) +
                                         " of the round");
    return rounds[py::int_(index)];
}

py::object define_predefined_fine_tuner(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "PredefinedFineTuner", pyx::bases(d.FineTuner))
        .doc("Trains after the operations whose entry of ft_rounds (parallel to the round's list) is true.")
        .def("__init__", [&d](py::object self, py::object trainer, py::object ft_rounds) {
            pyx::super(d.PredefinedFineTuner, self).attr("__init__")(trainer);
            self.attr(PYX_ID(ft_rounds)) = ft_rounds;
        }, "trainer"_a, "ft_rounds"_a, "Keeps the entries used for every round.")
        .def("_set_operations", [&d](py::object self, py::object operations) {
            predefined_set_operations(d, self, operations);
        }, "operations"_a,
             "Asserts that ft_rounds has one entry per element of `operations`, then keeps the list.")
        .def("_should_fine_tune", [](py::object self, py::object layer_operation, py::object) {
            return predefined_should_fine_tune(self, layer_operation);
        }, "layer_operation"_a, "new_layers"_a, "The entry of ft_rounds at the operation's position in the round.")
        .finalize();
}

// ----------------------------------------------------------- StandardFineTuner

void standard_set_operations(const Deps &d, py::object self, py::object operations) {
    check_operations(operations, "operations");
    py::list rounds;
    for (py::handle operation : operations) rounds.append(py::bool_(!operation.is_none()));
    self.attr(PYX_ID(ft_rounds)) = rounds;
    pyx::super(d.StandardFineTuner, self).attr("_set_operations")(operations);
}

py::object define_standard_fine_tuner(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "StandardFineTuner", pyx::bases(d.PredefinedFineTuner))
        .doc("Fine tunes at every non None operation.")
        .def("__init__", [&d](py::object self, py::object trainer) {
            pyx::super(d.StandardFineTuner, self).attr("__init__")(trainer, py::none());
        }, "trainer"_a, "ft_rounds is made anew at the start of every round.")
        .def("_set_operations", [&d](py::object self, py::object operations) {
            standard_set_operations(d, self, operations);
        }, "operations"_a, "ft_rounds: true for every element that is not None; then keeps the list.")
        .finalize();
}

// -------------------------------------------------- LastTuckerEveryCPFineTuner

// A None element (a layer left alone) counts as an operation that is not "cp".
void last_tucker_set_operations(const Deps &d, py::object self, py::object operations) {
    check_operations(operations, "operations");
    py::list rounds;
    Py_ssize_t first_cp = -1;
    for (py::handle operation : operations) {
        const bool cp = !operation.is_none() && equal(operation.attr(PYX_ID(name)), py::str("cp"));
        if (cp && first_cp < 0) first_cp = static_cast<Py_ssize_t>(rounds.size());
        rounds.append(py::bool_(cp));
    }
    if (first_cp > 0) rounds[py::int_(first_cp - 1)] = py::bool_(true);
    self.attr(PYX_ID(ft_rounds)) = rounds;
    pyx::super(d.LastTuckerEveryCPFineTuner, self).attr("_set_operations")(operations);
}

py::object define_last_tucker_every_cp_fine_tuner(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "LastTuckerEveryCPFineTuner", pyx::bases(d.PredefinedFineTuner))
        .doc("Trains after every \"cp\" operation and after the operation just before the first one; a round "
             "without \"cp\" never trains. None elements count as no \"cp\".")
        .def("__init__", [&d](py::object self, py::object trainer, py::args, py::kwargs) {
            pyx::super(d.LastTuckerEveryCPFineTuner, self).attr("__init__")(trainer, py::none());
        }, "trainer"_a, "Further positional and keyword arguments are accepted and ignored.")
        .def("_set_operations", [&d](py::object self, py::object operations) {
            last_tucker_set_operations(d, self, operations);
        }, "operations"_a, "ft_rounds from the operation names of the round; then keeps the list.")
        .finalize();
}

// ---------------------------------------------------------- LayerSizeFineTuner

// A single layer (channel pruning gives back the layer itself) counts as a list
// of one. A replaced layer of size 0 has no ratio to speak of: no training.
py::object layer_size_should_fine_tune(const Deps &d, py::object self, py::object layer_operation,
                                       py::object new_layers) {
    py::object new_size = py::int_(0);
    if (PyList_Check(new_layers.ptr()) || PyTuple_Check(new_layers.ptr())) {
        for (py::handle layer : py::list(new_layers)) new_size = new_size + d.get_layer_size(layer);
    } else {
        new_size = d.get_layer_size(new_layers);
    }
    py::object old_size = d.get_layer_size(layer_operation.attr(PYX_ID(layer)));
    if (!truthy(old_size)) return py::bool_(false);
    py::object ratio = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(new_size.ptr(), old_size.ptr()));
    if (!ratio) throw py::error_already_set();
    // A ratio on the threshold is not below it, however its division rounded.
    return py::bool_(!at_least(float_arg(ratio, "the new layers' size ratio"),
                               float_arg(self.attr(PYX_ID(threshold)), "threshold")));
}

py::object define_layer_size_fine_tuner(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "LayerSizeFineTuner", pyx::bases(d.FineTuner))
        .doc("Trains when the new layers hold less than `threshold` of the replaced layer's parameters. A single "
             "new layer counts as a list of one, so it never trains after channel pruning (the ratio is 1.0); a "
             "replaced layer of size 0 never trains.")
        .def("__init__", [&d](py::object self, py::object trainer, py::object threshold) {
            pyx::super(d.LayerSizeFineTuner, self).attr("__init__")(trainer);
            self.attr(PYX_ID(threshold)) = threshold;
        }, "trainer"_a, "threshold"_a = 0.15, "Keeps the trainer and the size ratio below which it trains.")
        .def("_should_fine_tune", [&d](py::object self, py::object layer_operation, py::object new_layers) {
            return layer_size_should_fine_tune(d, self, layer_operation, new_layers);
        }, "layer_operation"_a, "new_layers"_a,
             "Whether size(new_layers) / size(replaced layer) is strictly below threshold.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(finetune_policy, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_module_getattr(m, deps);
    deps.FineTuningRound = define_fine_tuning_round(m);
    deps.FineTuner = define_fine_tuner(m, deps);
    deps.NoneFineTuner = define_none_fine_tuner(m, deps);
    deps.PredefinedFineTuner = define_predefined_fine_tuner(m, deps);
    deps.StandardFineTuner = define_standard_fine_tuner(m, deps);
    deps.LastTuckerEveryCPFineTuner = define_last_tucker_every_cp_fine_tuner(m, deps);
    deps.LayerSizeFineTuner = define_layer_size_fine_tuner(m, deps);
}
