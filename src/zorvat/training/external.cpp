// The user's own training loop as a training source: a train function and one
// argument set, run again and again on fresh copies of that set adjusted for
// the training at hand (epochs, evaluation, optionally a fine-tuning mode).
//
// Users subclass ExternalTrainingLoop in plain Python when their argument set is
// laid out differently, so every step of `train` goes through the object.
#include "zorvat/support/module.hpp"

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own class once defined.
struct Deps {
    py::object logger, Namespace, deepcopy;
    py::object ExternalTrainingLoop;       // set by define_external_training_loop
    py::object own_modify_for_finetuning;  // the base class's modify_args_for_finetuning, as the class gives it
    py::object own_copy_args;              // the base class's copy_args, as the class gives it
};

void load_deps(py::module_ &m, Deps &d) {
    d.Namespace = py::module_::import("argparse").attr("Namespace");
    d.deepcopy = py::module_::import("copy").attr("deepcopy");
    d.logger = take_logger(m);
}

/// copy_args() with `memo` as the deep copy's memo: after it, the memo pairs the id of every object copied with
/// its copy (a namespace's own pair added), and keeps the originals alive in the list under its own id.
py::object copy_args_with(const Deps &d, py::object self, py::dict memo) {
    py::object args = self.attr(PYX_ID(train_args));
    // The namespace test comes first: a namespace subclass that is also a mapping stays a namespace.
    if (is_instance(args, d.Namespace)) {
        py::object copy = d.Namespace();
        instance_dict(copy).attr("update")(d.deepcopy(instance_dict(args), memo));
        memo[py::int_(reinterpret_cast<uintptr_t>(args.ptr()))] = copy;
        py::int_ kept(reinterpret_cast<uintptr_t>(memo.ptr()));
        if (!memo.contains(kept)) memo[kept] = py::list();
        memo[kept].attr("append")(args);
        return copy;
    }
    if (PyDict_Check(args.ptr())) return d.deepcopy(args, memo);
    pyx::raise(PyExc_TypeError, "Unknown type of args to copy");
}

py::object copy_args(const Deps &d, py::object self) { return copy_args_with(d, self, py::dict()); }

/// Writes into `originals` id(copy) -> original for every object the deep copy whose memo is `memo` made.
void fill_originals(py::dict memo, py::dict originals) {
    PyObject *kept = PyDict_GetItemWithError(memo.ptr(), py::int_(reinterpret_cast<uintptr_t>(memo.ptr())).ptr());
    if (!kept) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (!PyList_Check(kept)) return;
    py::list copied = py::reinterpret_borrow<py::list>(kept);
    for (py::handle original : copied) {
        py::int_ id(reinterpret_cast<uintptr_t>(original.ptr()));
        PyObject *copy = PyDict_GetItemWithError(memo.ptr(), id.ptr());
        if (!copy) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (copy != original.ptr()) originals[py::int_(reinterpret_cast<uintptr_t>(copy))] = original;
    }
}

// Judged on the class alone: an override attached to one instance does not make
// the loop fine-tuning enabled.
bool finetuning_enabled(const Deps &d, py::object cls) {
    return !py::object(cls.attr(PYX_ID(modify_args_for_finetuning))).is(d.own_modify_for_finetuning);
}

py::object modify_args(const Deps &d, py::object args, py::object key, py::object value) {
    if (is_instance(args, d.Namespace) && py::hasattr(args, key)) {
        args.attr(key) = value;
        return args;
    }
    if (PyDict_Check(args.ptr()) && py::reinterpret_borrow<py::dict>(args).contains(key)) {
        args[key] = value;
        return args;
    }
    pyx::raise(PyExc_TypeError, "Unable to modify args for key <" + text(key) + ">");
}

/// A fresh copy of the argument set as a train() call with these arguments hands it the function: what the
/// function trains by, and so what the key a rerun finds the training under holds of the loop. `originals`, a
/// dict or None, is told the original of every object the copy made (see fill_originals), where the copy is
/// the class's own: the key then holds a loader of the copy, wherever the set holds it, by its original.
py::object training_args(const Deps &d, py::object self, py::object epochs, py::object validation,
                         py::object finetuning, py::object originals) {
    py::object args;
    py::object copier = py::type::of(self).attr("copy_args");
    if (PyDict_Check(originals.ptr()) && copier.is(d.own_copy_args)) {
        py::dict memo;
        args = copy_args_with(d, self, memo);
        fill_originals(memo, py::reinterpret_borrow<py::dict>(originals));
    } else {
        args = pyx::call_method(self, PYX_ID(copy_args));
    }
    if (truthy(finetuning)) {
        if (!truthy(pyx::call_method(self, PYX_ID(is_finetuning_enabled))))
            pyx::raise(PyExc_RuntimeError, "Cannot perform finetuning, the TrainingLoop is not finetuning enabled");
        args = pyx::call_method(self, PYX_ID(modify_args_for_finetuning), args);
    } else if (!epochs.is_none()) {
        args = pyx::call_method(self, PYX_ID(modify_args_for_epochs), args, epochs);
    }
    return pyx::call_method(self, PYX_ID(modify_args_for_validation), args, validation);
}

py::object train(py::object self, py::object model, py::object epochs, py::object validation,
                 py::object finetuning) {
    py::object args = pyx::call_method(self, PYX_ID(training_args), epochs, validation, finetuning);
    return self.attr(PYX_ID(train_function))(model, args);
}

const char *const kLoopDoc =
    "A user's training loop: `train_function(model, args)` trains a model and returns it, `train_args` is "
    "its argument set (an argparse.Namespace or a dict), never changed here.\n\n"
    "Every `train` call hands the function a deep copy of the argument set, modified for that training: "
    "`modify_args_for_validation(args, validation)` switches evaluation on or off (entry \"validation\"), "
    "`modify_args_for_epochs(args, epochs)` sets the number of epochs (entry \"epochs\"). Both entries must "
    "exist in the set for these defaults; a subclass whose set is laid out differently overrides them, and "
    "each returns the argument set to use from then on.\n\n"
    "Optionally a subclass overrides `modify_args_for_finetuning(args)` to put the set into fine-tuning mode; "
    "its class is then fine-tuning enabled, and a fine-tuning training uses that modification instead of "
    "the epoch count.";

py::object define_external_training_loop(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ExternalTrainingLoop")
        .doc(kLoopDoc)
        .def("__init__", [](py::object self, py::object train_function, py::object train_args) {
            self.attr(PYX_ID(train_function)) = train_function;
            self.attr(PYX_ID(train_args)) = train_args;
        }, "train_function"_a, "train_args"_a, "Keeps the function and the argument set as given, unchecked.")
        .def("copy_args", [&d](py::object self) { return copy_args(d, self); },
             "A deep copy of train_args: a plain argparse.Namespace for a namespace, a deep copy for a dict; "
             "TypeError for anything else.")
        .def_classmethod("is_finetuning_enabled", [&d](py::object cls) { return finetuning_enabled(d, cls); },
                         "Whether this class (not one instance) overrides modify_args_for_finetuning.")
        .def("modify_args_for_finetuning", [](py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "args"_a,
             "Not available in the base class; a subclass returns `args` put into fine-tuning mode, which makes "
             "it fine-tuning enabled.")
        .def_staticmethod("_modify_args", [&d](py::object args, py::object key, py::object value) {
            return modify_args(d, args, key, value);
        }, "args"_a, "key"_a, "value"_a,
             "Sets the existing attribute (namespace) or item (dict) `key` of `args` to `value` and returns `args`; "
             "a missing entry is a TypeError, never created.")
        .def("modify_args_for_validation", [](py::object self, py::object args, py::object validation) {
            return pyx::call_method(self, PYX_ID(_modify_args), args, py::str("validation"), validation);
        }, "args"_a, "validation"_a, "Writes `validation` into the entry \"validation\"; returns the argument set.")
        .def("modify_args_for_epochs", [](py::object self, py::object args, py::object epochs) {
            return pyx::call_method(self, PYX_ID(_modify_args), args, py::str("epochs"), epochs);
        }, "args"_a, "epochs"_a, "Writes `epochs` into the entry \"epochs\"; returns the argument set.")
        .def("training_args", [&d](py::object self, py::object epochs, py::object validation, py::object finetuning,
                                   py::object originals) {
            return training_args(d, self, epochs, validation, finetuning, originals);
        }, "epochs"_a = py::none(), "validation"_a = true, "finetuning"_a = false, py::kw_only(),
             "originals"_a = py::none(),
             "A fresh copy of the argument set modified as train() modifies it for these arguments: for "
             "fine-tuning (when asked; RuntimeError if the class cannot) or else for `epochs` (when given), and "
             "always for `validation`. `originals`, a dict, is told id(copy) -> original for every object the "
             "copy made, from the deep copy's own memo, where the class copies with the base's copy_args.")
        .def("train", &train, "model"_a, "epochs"_a = py::none(), "validation"_a = true, "finetuning"_a = false,
             "Calls train_function(model, args) with training_args(epochs, validation, finetuning); returns what "
             "the function returns.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(external, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.ExternalTrainingLoop = define_external_training_loop(m, deps);
    deps.own_modify_for_finetuning = deps.ExternalTrainingLoop.attr("modify_args_for_finetuning");
    deps.own_copy_args = deps.ExternalTrainingLoop.attr("copy_args");
}
