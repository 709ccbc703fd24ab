// The kinds of the arguments of a run, checked beside its configuration (zorvat/config_check.cpp). Every
// argument of the run is checked for its kind before anything reads it: a framework of the wrong kind
// would otherwise be blamed on the configuration's export check, and a function given as the forward pass
// or a loss instance given as the loss class would stop the run in torch's words or in a test's. Each is
// refused in one line: the argument, what was given, what is needed and what to give.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/kind_in_words.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/shown.hpp"

#include <array>
#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load.
struct Deps {
    py::object ZUserError, LossFunction;
};

Deps load_deps() {
    Deps d;
    d.ZUserError = error_class("ZUserError");
    d.LossFunction = py::module_::import("zorvat.framework.functions").attr("LossFunction");
    return d;
}

/// " (its name)" for a function or any other object that carries a name, else nothing.
std::string name_of(py::handle given) {
    if (PyType_Check(given.ptr())) return "";
    py::object name = pyx::getattr_or(given, PYX_ID(__name__), Py_None);
    return PyUnicode_Check(name.ptr()) ? " (" + shown(name) + ")" : "";
}

/// "<argument>: <what was given>, where <needed> is needed: <remedy>", as a ZUserError.
[[noreturn]] void refuse_kind(const Deps &d, const std::string &argument, py::handle given, const std::string &needed,
                              const std::string &remedy) {
    pyx::raise(d.ZUserError, argument + ": " + kind_in_words(given) + name_of(given) + ", where " + needed +
                                 " is needed: " + remedy);
}

/// A class where its instance is needed: "<argument>: the class X, where an instance is needed: X()".
void refuse_class(const Deps &d, const std::string &argument, py::handle given) {
    if (PyType_Check(given.ptr()))
        refuse_kind(d, argument, given, "an instance", class_name(given) + "()");
}

/// What the engine calls of a framework, in its calling order.
constexpr std::array<const char *, 3> kFrameworkCalls{"initialize", "parse_model", "create_dl"};

void refuse_framework_kind(const Deps &d, py::handle framework) {
    refuse_class(d, "framework", framework);
    bool complete = !framework.is_none();
    for (const char *call : kFrameworkCalls) complete = complete && py::hasattr(framework, call);
    if (!complete)
        refuse_kind(d, "framework", framework, "a framework",
                    "give one, such as TorchFramework() (from zorvat_torch.framework)");
}

/// The user's data: a mapping of split names to the native loaders (the framework refuses a loader of the
/// wrong kind by its split).
void refuse_data_kind(const Deps &d, py::handle data) {
    if (py::hasattr(data, "items")) return;
    pyx::raise(d.ZUserError, "data: " + kind_in_words(data) + ", not a mapping of split names to data loaders: give "
                             "them as {'train': train_loader, 'test': test_loader}");
}

/// A class where a function is needed (`nn.Linear` as `eval_func`): a class is callable, but calling it builds
/// one of its objects instead of computing anything, and the run would stop much later in torch's words.
void refuse_class_as_function(const Deps &d, const std::string &argument, py::handle given,
                              const std::string &remedy) {
    if (PyType_Check(given.ptr())) refuse_kind(d, argument, given, "a function", remedy);
}

void refuse_eval_func_kind(const Deps &d, py::handle eval_func) {
    const std::string remedy = "give one the engine calls as eval_func(model, data_loader, device=...), returning "
                               "the metric";
    refuse_class_as_function(d, "eval_func", eval_func, remedy);
    if (eval_func.is_none() || PyCallable_Check(eval_func.ptr())) return;
    pyx::raise(d.ZUserError, "eval_func: " + repr_text(eval_func) + " (" + type_name(eval_func) +
                                 ") is not a function: " + remedy);
}

/// None, one function or a list (or tuple) of them, each measuring one figure of a model.
void refuse_profiler_functions_kind(const Deps &d, py::handle functions) {
    const std::string remedy = "give a function, or a list of them, each called as function(native_model, "
                               "data_splits, device=..., batch_size=...) and named for the figure it gives";
    if (functions.is_none()) return;
    if (!PyList_Check(functions.ptr()) && !PyTuple_Check(functions.ptr())) {
        if (!PyCallable_Check(functions.ptr()) || PyType_Check(functions.ptr()))
            refuse_kind(d, "custom_profiler_functions", functions, "a profiler function", remedy);
        return;
    }
    py::sequence listed = py::reinterpret_borrow<py::sequence>(functions);
    for (Py_ssize_t i = 0; i < PySequence_Size(listed.ptr()); ++i) {
        py::object function = listed[i];
        if (!PyCallable_Check(function.ptr()) || PyType_Check(function.ptr()))
            refuse_kind(d, "custom_profiler_functions[" + std::to_string(i) + "]", function, "a profiler function",
                        remedy);
    }
}

/// None or a class, whose instances the training calls as loss(model, batch). An instance of a loss class
/// is the class's, given built: said with the class to give instead.
void refuse_loss_kind(const Deps &d, py::handle loss_cls, py::handle loss_kwargs) {
    if (!loss_cls.is_none() && !PyType_Check(loss_cls.ptr())) {
        if (is_instance(loss_cls, d.LossFunction)) {
            const std::string name = type_name(loss_cls);
            pyx::raise(d.ZUserError, "loss_function_cls: " + with_article(name) + " instance, where the class is "
                                     "needed: loss_function_cls=" + name + ", with the arguments it is built with "
                                     "in loss_function_kwargs");
        }
        refuse_kind(d, "loss_function_cls", loss_cls, "a loss class",
                    "a subclass of LossFunction (from zorvat.framework.functions) whose __call__(self, model, "
                    "batch) returns the loss of the model on one batch");
    }
    if (!loss_kwargs.is_none() && !PyDict_Check(loss_kwargs.ptr()))
        refuse_kind(d, "loss_function_kwargs", loss_kwargs, "a dictionary",
                    "the arguments loss_function_cls is built with, by name, as in {'device': 'cpu'}");
}

/// None, one forward pass of the framework, or a dictionary of them by split (None for a split without one).
/// A framework that names its forward-pass class (`fp_cls`) takes instances of it only.
void refuse_forward_pass_kind(const Deps &d, py::handle framework, py::handle forward_pass) {
    py::object fp_cls = pyx::getattr_or(framework, PYX_ID(fp_cls), Py_None);
    auto refuse_one = [&](const std::string &argument, py::handle given) {
        if (given.is_none()) return;
        refuse_class(d, argument, given);
        if (!PyType_Check(fp_cls.ptr()) || is_instance(given, fp_cls)) return;
        const std::string name = class_name(fp_cls);
        refuse_kind(d, argument, given, "a forward pass",
                    "an instance of " + name + " (from " + text(fp_cls.attr("__module__")) + "), such as " + name +
                        "(model_input_pattern=(0, 1, '_')) for batches of two inputs and the labels, or of a "
                        "subclass of it whose get_model_inputs(batch) returns the model's inputs");
    };
    if (!PyDict_Check(forward_pass.ptr())) return refuse_one("forward_pass", forward_pass);
    for (auto [split, given] : py::reinterpret_borrow<py::dict>(forward_pass))
        refuse_one("forward_pass[" + repr_text(split) + "]", given);
}

/// Refuses the first argument of the run, in the order the run takes them, that is of the wrong kind. The
/// model and the configuration are refused by whoever reads them first (the framework, the configuration's
/// reading), as nothing else can tell their kind.
void refuse_wrong_kinds(const Deps &d, py::handle framework, py::handle data, py::handle eval_func,
                        py::handle custom_profiler_functions, py::handle loss_function_cls,
                        py::handle loss_function_kwargs, py::handle forward_pass) {
    refuse_framework_kind(d, framework);
    refuse_data_kind(d, data);
    refuse_eval_func_kind(d, eval_func);
    refuse_profiler_functions_kind(d, custom_profiler_functions);
    refuse_loss_kind(d, loss_function_cls, loss_function_kwargs);
    refuse_forward_pass_kind(d, framework, forward_pass);
}

} // namespace

PYBIND11_MODULE(argument_check, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    const Deps &deps = *new Deps(load_deps());
    pyx::def_function(m, "refuse_wrong_kinds", [&deps](py::object framework, py::object data, py::object eval_func,
                                                       py::object custom_profiler_functions,
                                                       py::object loss_function_cls, py::object loss_function_kwargs,
                                                       py::object forward_pass) {
        refuse_wrong_kinds(deps, framework, data, eval_func, custom_profiler_functions, loss_function_cls,
                           loss_function_kwargs, forward_pass);
    }, "framework"_a, "data"_a, "eval_func"_a = py::none(), "custom_profiler_functions"_a = py::none(),
       "loss_function_cls"_a = py::none(), "loss_function_kwargs"_a = py::none(), "forward_pass"_a = py::none(),
       "Refuses, with a ZUserError naming it, the first argument of a run (in the order Zorvat(...) takes them) "
       "that is of the wrong kind: what was given, what is needed and what to give.");
}
