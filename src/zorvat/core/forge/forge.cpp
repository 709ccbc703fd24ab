// The operator registry: every primitive module enters its classes here while it
// loads, and a Forge object builds the named operator for one layer operation.
// Beside it: the executor of a list of operations inside one fine-tuning round,
// and the applicator and generator bases every transmutation is built on.
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"
#include "zorvat/support/training_failure.hpp"
#include "zorvat/support/unpack.hpp"
#include "zorvat/support/with_block.hpp"

#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    py::object ABCMeta, LayersGetter, NoneFineTuner, HorovodManager;
    py::object np_generic, np_number, np_bool;
    py::object LayerOperation;  // set by define_layer_operation
    py::object Forge;           // set by define_forge
    py::object ForgeExecutor;   // set by define_forge_executor
};

// Load order: the console log (the module's logger), numpy, the fine-tuning
// policies (the executor's default), then layer selection (the applicators' getters).
void load_deps(py::module_ &m, Deps &d) {
    d.logger = take_logger(m);
    d.ABCMeta = py::module_::import("abc").attr("ABCMeta");
    py::module_ np = py::module_::import("numpy");
    d.np_generic = np.attr("generic");
    d.np_number = np.attr("number");
    d.np_bool = np.attr("bool_");
    d.NoneFineTuner = py::module_::import("zorvat.core.forge.finetune_policy").attr("NoneFineTuner");
    d.LayersGetter = py::module_::import("zorvat.core.layer_select").attr("LayersGetter");
    d.HorovodManager = py::module_::import("zorvat.framework.distributed").attr("HorovodManager");
}

void debug(const Deps &d, const std::string &line) { d.logger.attr("debug")(line); }

// ------------------------------------------------------------- LayerOperation

std::string params_text(const Deps &d, NestedWalk &walk, py::handle value);

// Numpy scalars print as the plain numbers they stand for: numpy 2 would write
// "np.int64(4)" into every log line that shows a rank computed with numpy.
std::string numpy_scalar_text(const Deps &d, py::handle value) {
    if (is_instance(value, d.np_number) || is_instance(value, d.np_bool)) return text(value);
    return repr_text(value.attr("item")());
}

std::string items_text(const Deps &d, NestedWalk &walk, py::handle container) {
    std::string out;
    if (PyDict_Check(container.ptr())) {
        // A snapshot: printing a value may run code that changes the dictionary.
        py::list items(container.attr("items")());
        for (size_t i = 0; i < items.size(); ++i) {
            py::tuple item(items[i]);
            out += (i ? ", " : "") + params_text(d, walk, item[0]) + ": " + params_text(d, walk, item[1]);
        }
        return out;
    }
    // By index with the length read at every step, as the interpreter's own repr does.
    for (Py_ssize_t i = 0; i < PySequence_Size(container.ptr()); ++i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(container.ptr(), i));
        if (!item) throw py::error_already_set();
        out += (i ? ", " : "") + params_text(d, walk, item);
    }
    return out;
}

/// The dictionary-literal form of an operation's parameters: dictionaries, lists
/// and tuples as literals, numpy scalars as plain numbers, anything else by repr.
std::string params_text(const Deps &d, NestedWalk &walk, py::handle value) {
    PyObject *p = value.ptr();
    if (is_instance(value, d.np_generic)) return numpy_scalar_text(d, value);
    const bool is_dict = PyDict_CheckExact(p), is_list = PyList_CheckExact(p), is_tuple = PyTuple_CheckExact(p);
    if (!is_dict && !is_list && !is_tuple) return repr_text(value);
    const char *open = is_dict ? "{" : is_list ? "[" : "(";
    const char *close = is_dict ? "}" : is_list ? "]" : ")";
    // A container met again inside itself prints as "...", like the interpreter's repr.
    int again = Py_ReprEnter(p);
    if (again < 0) throw py::error_already_set();
    if (again > 0) return std::string(open) + "..." + close;
    struct Leave {
        PyObject *p;
        ~Leave() { Py_ReprLeave(p); }
    } leave{p};
    auto level = walk.enter(value);
    std::string inner = items_text(d, walk, value);
    if (is_tuple && PyTuple_GET_SIZE(p) == 1) inner += ",";
    return open + inner + close;
}

py::str operation_repr(const Deps &d, py::object self) {
    py::object layer = pyx::getattr_or(self, PYX_ID(layer), Py_None);
    py::object name = pyx::getattr_or(self, PYX_ID(name), Py_None);
    NestedWalk walk("an operation's params");
    std::string params = params_text(d, walk, pyx::getattr_or(self, PYX_ID(params), Py_None));
    return py::str("(" + type_name(layer) + ", " + text(name) + ", " + params + ")");
}

py::object define_layer_operation(py::module_ &m, const Deps &d) {
    // Slots: an operation carries exactly these three fields, and equality stays
    // identity (policies find an operation's position in a list by the object itself).
    return pyx::ClassBuilder(m, "LayerOperation")
        .doc("One requested change of one layer: operator name, layer and the operator's keyword parameters.")
        .attr("__slots__", py::make_tuple("layer", "name", "params"))
        .def("__init__", [](py::object self, py::object name, py::object layer, py::object params) {
            self.attr(PYX_ID(layer)) = layer;
            self.attr(PYX_ID(name)) = name;
            self.attr(PYX_ID(params)) = params;
        }, "name"_a, "layer"_a, "params"_a, "Keeps the three parts as given, by reference and unchecked.")
        .def("__repr__", [&d](py::object self) { return operation_repr(d, self); },
             "(layer class, operator name, parameters).")
        .finalize();
}

// ----------------------------------------------------- LayerOperationFactory

py::object make_layer_op(const Deps &d, py::object self, py::object layer) {
    auto [name, params] = unpack_pair(pyx::call_method(self, PYX_ID(_make_layer_op), layer));
    return d.LayerOperation(name, layer, params);
}

void define_layer_operation_factory(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "LayerOperationFactory", py::tuple(), py::dict("metaclass"_a = d.ABCMeta))
        .doc("Holds the arguments of one kind of operation until the layer it applies to is known.")
        .def("_make_layer_op", [](py::object, py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             "layer"_a, pyx::abstract, "Must return the (operator name, params) pair of the operation on `layer`.")
        .def("make_layer_op", [&d](py::object self, py::object layer) { return make_layer_op(d, self, layer); },
             "layer"_a, "A new LayerOperation on `layer` from the (name, params) pair of _make_layer_op.")
        .def_staticmethod("make_from_args", [](py::object, py::args, py::kwargs) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "layer"_a, pyx::abstract,
           "Must build a factory of its own class from the further arguments and return its operation on `layer`.")
        .finalize();
}

// ----------------------------------------------------------------------- Forge

void register_operator(const Deps &d, py::object cls, py::object name, py::object op_cls) {
    py::object operators = cls.attr(PYX_ID(OPERATORS));
    if (operators.contains(name)) d.logger.attr("warning")("Overriding forge operator " + text(name));
    operators[name] = op_cls;
}

py::object make_operator_for(py::object self, py::object operation) {
    py::object name = operation.attr(PYX_ID(name));
    py::object op_cls = py::type::of(self).attr(PYX_ID(OPERATORS)).attr("get")(name);
    if (op_cls.is_none()) pyx::raise(PyExc_NotImplementedError, "Unsupported forge operation: " + text(name));
    py::object params = operation.attr(PYX_ID(params));
    if (!PyMapping_Check(params.ptr()) || PySequence_Check(params.ptr()))
        pyx::raise(PyExc_TypeError, "argument after ** must be a mapping, not " + type_name(params));
    // The operator gets its own copy of the entries: the operation keeps its dictionary.
    py::dict kwargs(params);
    return op_cls(self.attr(PYX_ID(framework)), **kwargs);
}

/// Why an operator left its layer as it was: the text a primitive keeps in `declined`, or the text a side
/// effect gives as its error (a bare flag says nothing); None when neither says.
py::object declined_reason(py::handle source) {
    if (PyUnicode_Check(source.ptr())) return py::reinterpret_borrow<py::object>(source);
    py::object reason = pyx::getattr_or(source, PYX_ID(declined), Py_None);
    return PyUnicode_Check(reason.ptr()) ? reason : py::none();
}

/// The layer an operation changes, as the user names it: the model's own name for it (its module path, for a
/// framework that keeps one), else its class.
std::string layer_label(py::handle model, py::handle layer) {
    py::object namer = model.is_none() ? py::none() : pyx::getattr_or(model, PYX_ID(layer_name), Py_None);
    if (!namer.is_none()) {
        py::object name = namer(layer);
        if (!name.is_none()) return repr_text(name);
    }
    return type_name(layer);
}

/// Keeps why the operation left its layer as it was under the layer's name in `declined_layers`: a search
/// whose candidate changed nothing tells the user why from there.
void note_declined(py::object self, py::object operation, py::object model) {
    py::object why = self.attr(PYX_ID(declined));
    py::object by_layer = pyx::getattr_or(self, PYX_ID(declined_layers), Py_None);
    if (why.is_none() || !PyDict_Check(by_layer.ptr())) return;
    by_layer[py::str(layer_label(model, operation.attr(PYX_ID(layer))))] = why;
}

py::object execute(const Deps &d, py::object self, py::object operation, py::object model) {
    // The reason of the last operation only: an executor reads it right after a None.
    self.attr(PYX_ID(declined)) = py::none();
    py::object op = pyx::call_method(self, PYX_ID(_make_operator), operation);
    auto [new_layers, side_effect] =
        unpack_pair(pyx::call_method(op, PYX_ID(transform_layer), operation.attr(PYX_ID(layer))));
    if (new_layers.is_none()) {
        self.attr(PYX_ID(declined)) = declined_reason(op);
        note_declined(self, operation, model);
    }
    if (side_effect.is_none()) return new_layers;
    if (model.is_none())
        pyx::raise(PyExc_TypeError, "Operator " + text(operation) +
                                        " failed. It returned a PrimitiveModelSideEffect but forge was not "
                                        "given a model to resolve the side-effect.");
    py::object error = pyx::call_method(side_effect, PYX_ID(resolve), model);
    if (truthy(error)) {
        debug(d, "Side-effect returned a positive error code, operator " + text(operation) + " is cancelled");
        py::object why = declined_reason(error);
        self.attr(PYX_ID(declined)) = why.is_none() ? declined_reason(side_effect) : why;
        note_declined(self, operation, model);
        return py::none();
    }
    return new_layers;
}

using NamedParams = std::initializer_list<std::pair<const char *, py::object>>;

/// Builds the operation of a shortcut and runs it at once on the same Forge. Its
/// params: the further keywords first, then the named ones in order.
py::object run_shortcut(const Deps &d, py::object self, const char *name, py::object layer, const py::kwargs &further,
                        NamedParams named, py::object model = py::none()) {
    py::dict params;
    for (auto item : further) params[item.first] = item.second;
    for (const auto &[key, value] : named) params[key] = value;
    py::object operation = d.LayerOperation(name, layer, params);
    return self.attr(PYX_ID(execute))(operation, "model"_a = model);
}

void define_forge_shortcuts(pyx::ClassBuilder &forge, const Deps &d) {
    forge
        .def("tucker", [&d](py::object self, py::object layer, py::object rank, py::object init_method, py::kwargs kw) {
            return run_shortcut(d, self, "tucker", layer, kw, {{"rank", rank}, {"init_method", init_method}});
        }, "layer"_a, "rank"_a, "init_method"_a = "svd", "Tucker factorisation of `layer`; returns the new layers.")
        .def("cp", [&d](py::object self, py::object layer, py::object rank, py::object init_method, py::kwargs kw) {
            return run_shortcut(d, self, "cp", layer, kw, {{"rank", rank}, {"init_method", init_method}});
        }, "layer"_a, "rank"_a, "init_method"_a = "svd", "CP factorisation of `layer`; returns the new layers.")
        .def("svd_linear", [&d](py::object self, py::object layer, py::object rank, py::kwargs kw) {
            return run_shortcut(d, self, "svd", layer, kw, {{"rank", rank}});
        }, "layer"_a, "rank"_a, "SVD factorisation of a linear `layer`; returns the new layers.")
        .def("tensor_slicing", [&d](py::object self, py::object layer, py::object rank, py::kwargs kw) {
            return run_shortcut(d, self, "slicing", layer, kw, {{"rank", rank}});
        }, "layer"_a, "rank"_a, "Slices `layer` (or its factorised block) to `rank`; returns the new layers.")
        .def("abscale", [&d](py::object self, py::object layer, py::object alpha, py::kwargs kw) {
            return run_shortcut(d, self, "abscale", layer, kw, {{"alpha", alpha}});
        }, "layer"_a, "alpha"_a, "Alpha-beta scaling of `layer`; returns the new layer.")
        .def("identity", [&d](py::object self, py::object layer) {
            return run_shortcut(d, self, "identity", layer, py::kwargs(), {});
        }, "layer"_a, "Replaces `layer` by an identity layer; returns it.")
        .def("lsq", [&d](py::object self, py::object layer, py::kwargs kw) {
            return run_shortcut(d, self, "lsq", layer, kw, {});
        }, "layer"_a, "LSQ quantization of `layer` with the given keyword settings; returns the new layer.")
        .def("l2_pruning", [&d](py::object self, py::object layer, py::object ratio, py::object model, py::kwargs kw) {
            return run_shortcut(d, self, "l2cprune", layer, kw, {{"ratio", ratio}}, model);
        }, "layer"_a, "ratio"_a, "model"_a,
             "Prunes `ratio` of the channels of `layer` by L2 norm, propagated through `model` (inside its graph "
             "surgeon session); returns the layer, or None when the pruning was cancelled.");
}

py::object define_forge(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder forge(m, "Forge");
    forge.doc("Registry of the operators by name, and the executor of one layer operation.")
        .attr("OPERATORS", py::dict())
        .attr("declined", py::none())
        .def("__init__", [](py::object self, py::object framework) {
            self.attr(PYX_ID(framework)) = framework;
            self.attr(PYX_ID(declined_layers)) = py::dict();
        }, "framework"_a, "Keeps the framework object every operator is built with; `declined_layers` maps the "
           "name of each layer an operation left as it was to the operator's reason, until its owner clears it.")
        .def_staticmethod("make_operator", [&d](py::object name, py::object layer, py::object params) {
            return d.LayerOperation(name, layer, params);
        }, "name"_a, "layer"_a, "params"_a, "A LayerOperation asking operator `name` to change `layer`.")
        .def_classmethod("register_operator", [&d](py::object cls, py::object name, py::object op_cls) {
            register_operator(d, cls, name, op_cls);
        }, "name"_a, "op_cls"_a, "Enter an operator class under `name`; a name already taken is overridden with a warning.")
        .def("_make_operator", &make_operator_for, "operation"_a,
             "The operator object of the operation's name, built with the framework and the operation's parameters.")
        .def("execute", [&d](py::object self, py::object operation, py::object model) {
            return execute(d, self, operation, model);
        }, "operation"_a, "model"_a = py::none(),
             "Applies one operation: returns the new layers, or None when the operator left the layer alone or "
             "its side effect on `model` failed and the operation was cancelled; `declined` then holds the "
             "operator's reason (a text), or None when it gave none.")
        .def("estimate_size", [](py::object self, py::object operation) {
            py::object op = pyx::call_method(self, PYX_ID(_make_operator), operation);
            return pyx::call_method(op, PYX_ID(estimate_size), operation.attr(PYX_ID(layer)));
        }, "operation"_a, "The size of the layers the operation would give, without changing the model.");
    define_forge_shortcuts(forge, d);
    return forge.finalize();
}

// ------------------------------------------------ register_quantization_operator

// The framework's table first: a class it refuses never reaches the registry.
py::object register_quantization_class(const Deps &d, py::object framework, py::object op_cls) {
    pyx::call_method(framework, PYX_ID(register_quantization_method), op_cls);
    d.Forge.attr("register_operator")(op_cls.attr(PYX_ID(NAME)), op_cls);
    return op_cls;
}

void define_register_quantization_operator(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "register_quantization_operator", [&d](py::object framework) {
        return py::cpp_function([&d, framework](py::object op_cls) {
            return register_quantization_class(d, framework, op_cls);
        }, py::name("register"), py::arg("op_cls"),
           "Enters `op_cls` in the framework's quantization methods and in Forge.OPERATORS under its NAME; "
           "returns the class.");
    }, "framework"_a,
       "A class decorator that registers a quantization operator with `framework` and then with the Forge "
       "registry, under the class's NAME.");
}

// -------------------------------------------------------------- ForgeExecutor

// `with finetune_policy.begin_fine_tuning_round(operations) as policy:
//      model = self._execute_operations(model, operations, policy)`
py::object execute_round(const Deps &d, py::object self, py::object model, py::object operations,
                         py::object finetune_policy) {
    if (finetune_policy.is_none()) finetune_policy = d.NoneFineTuner();
    py::object round = pyx::call_method(finetune_policy, PYX_ID(begin_fine_tuning_round), operations);
    return with_block(round, "the value of begin_fine_tuning_round", model, [&](py::object policy) {
        return pyx::call_method(self, PYX_ID(_execute_operations), model, operations, policy);
    });
}

std::string progress_line(const char *verb, Py_ssize_t n, Py_ssize_t total) {
    return std::string(verb) + " " + std::to_string(n + 1) + "/" + std::to_string(total) + " operators";
}

// In a distributed run every process makes the change itself, and every process
// must hold the same model afterwards: the master's.
void synchronize_processes(const Deps &d, py::object model) {
    if (!truthy(d.HorovodManager.attr("using_horovod")())) return;
    pyx::call_method(d.HorovodManager.attr("current_manager")(), PYX_ID(synchronize_model), model);
}

/// "l2cprune {'ratio': 0.5} on 'conv2'": an operation in a console line. A long settings dictionary (a
/// quantization's) shows its first entries and how many more there are; the run log has them all.
std::string operation_brief(const Deps &d, py::handle operation, py::handle model) {
    constexpr size_t kShown = 3;
    py::object params = operation.attr(PYX_ID(params));
    std::string settings;
    if (PyDict_Check(params.ptr())) {
        py::list items(params.attr("items")());
        NestedWalk walk("an operation's params");
        for (size_t i = 0; i < std::min(items.size(), kShown); ++i) {
            py::tuple item(items[i]);
            settings += (i ? ", " : "") + params_text(d, walk, item[0]) + ": " + params_text(d, walk, item[1]);
        }
        if (items.size() > kShown) settings += " and " + std::to_string(items.size() - kShown) + " more";
        settings = "{" + settings + "}";
    } else {
        NestedWalk walk("an operation's params");
        settings = params_text(d, walk, params);
    }
    return text(operation.attr(PYX_ID(name))) + " " + settings + " on " +
           layer_label(model, operation.attr(PYX_ID(layer)));
}

/// "Not applied 2/3 operators: <brief> left the layer as it was: <why>", with the operator's reason when it
/// gave one.
std::string declined_line(py::handle forge, const std::string &brief, Py_ssize_t n, Py_ssize_t total) {
    py::object reason = pyx::getattr_or(forge, PYX_ID(declined), Py_None);
    return progress_line("Not applied", n, total) + ": " + brief + " left the layer as it was: " +
           (reason.is_none() ? std::string("its operator gave no reason") : text(reason));
}

py::object execute_operations(const Deps &d, py::object self, py::object model, py::object operations,
                              py::object finetune_policy) {
    py::object forge = self.attr(PYX_ID(forge));
    // A layer-wise plan runs its operators for minutes without a search step to
    // show: its executor says what it applied and when it fine-tuned.
    const bool progress = truthy(pyx::getattr_or(self, PYX_ID(report_progress), Py_False));
    // {position: why}: the operations without an operator that the plan which made the list can account for.
    py::object kept_because = pyx::getattr_or(self, PYX_ID(kept_because), Py_None);
    // By index, with the length read at every step: the entries are rewritten as we go.
    for (Py_ssize_t n = 0; n < static_cast<Py_ssize_t>(py::len(operations)); ++n) {
        const Py_ssize_t total = static_cast<Py_ssize_t>(py::len(operations));
        py::int_ index(n);
        py::object operation = operations[index];
        if (operation.is_none() || operation.attr(PYX_ID(name)).is_none()) {
            debug(d, progress_line("Skipping", n, total));
            // Why the layer was given no operator, where the plan that made the list said (a rule's reason).
            py::object kept = operation.is_none() || !PyDict_Check(kept_because.ptr())
                                  ? py::none()
                                  : py::reinterpret_borrow<py::dict>(kept_because).attr("get")(index);
            if (progress)
                d.logger.attr("userinfo")(progress_line("Not applied", n, total) + ": " +
                                          (kept.is_none() ? std::string("no operator given")
                                                          : layer_label(model, operation.attr(PYX_ID(layer))) + " " +
                                                                text(kept)));
            continue;
        }
        debug(d, progress_line("Applying", n, total));
        // Named before the change: a replaced layer is no longer in the model.
        const std::string brief = progress ? operation_brief(d, operation, model) : std::string();
        py::object new_layers = forge.attr(PYX_ID(execute))(operation, "model"_a = model);
        if (new_layers.is_none()) {
            debug(d, "Operator " + text(operation) + " returned None, no update");
            // A rule the user gave that the engine did not carry out is theirs to know, with its reason.
            if (progress)
                d.logger.attr("warning")(declined_line(forge, brief, n, total));
            operations[index] = py::none();
            continue;
        }
        debug(d, "Updating model");
        pyx::call_method(model, PYX_ID(replace_layer), operation.attr(PYX_ID(layer)), new_layers, operation);
        synchronize_processes(d, model);
        if (progress) d.logger.attr("userinfo")(progress_line("Applied", n, total) + ": " + brief);
        // Judged in the record of the run the policy trains in (its own answer: the policy is what trains).
        py::object run = finetune_policy.is_none() ? py::object(py::none()) : run_context::run_of(finetune_policy);
        // A fine-tuning after a failed one is judged by what it did itself: each failed one is said.
        FailureSetAside earlier(run, model);
        py::object trained;
        try {
            trained = pyx::call_method(finetune_policy, PYX_ID(fine_tune), model, operation, new_layers);
        } catch (...) {
            try {
                earlier.put_back(model);
            } catch (py::error_already_set &) {
            }
            throw;
        }
        if (trained.is_none()) {
            earlier.put_back(model);
            continue;
        }
        const TrainingFailure failure = training_failure(run, trained);
        model = pyx::call_method(model, PYX_ID(absorb_native), trained);
        const std::string fine_tuning = "fine-tuning after operator " + std::to_string(n + 1);
        // The model goes on with the fine-tuned layers, and with their failure: every judge of what it becomes
        // reads it, and names the first fine-tuning that failed.
        if (failure) note_training_outcome(run, model, failure.why, fine_tuning);
        earlier.put_back(model);
        // Said as it went, in a search's step too: a fine-tuning that failed is no fine-tuning done. One the
        // cache gave back was said where it was taken up, and did not train here.
        if (failure) d.logger.attr("warning")("The " + fine_tuning + " failed: " + failure.why);
        else if (progress && !truthy(pyx::getattr_or(finetune_policy, PYX_ID(taken_up), Py_False)))
            d.logger.attr("userinfo")("Fine-tuned after operator " + std::to_string(n + 1));
    }
    return model;
}

py::object define_forge_executor(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ForgeExecutor")
        .doc("Carries out a list of layer operations on one model, inside one round of a fine-tuning policy.")
        .attr("report_progress", py::bool_(false))
        .def("__init__", [](py::object self, py::object forge) { self.attr(PYX_ID(forge)) = forge; }, "forge"_a,
             "Keeps the Forge that executes each single operation; `report_progress` (a class attribute, false) "
             "set on an instance puts a console line after each applied operator and each fine-tuning, and "
             "`kept_because` ({position: why}, set on an instance) says why an operation without an operator "
             "leaves its layer as it is.")
        .def("execute", [&d](py::object self, py::object model, py::object operations, py::object finetune_policy) {
            return execute_round(d, self, model, operations, finetune_policy);
        }, "model"_a, "operations"_a, "finetune_policy"_a = py::none(),
             "Executes a sequence of operations, updates the models and fine tune optionally.")
        .def("_execute_operations", [&d](py::object self, py::object model, py::object operations,
                                         py::object finetune_policy) {
            return execute_operations(d, self, model, operations, finetune_policy);
        }, "model"_a, "operations"_a, "finetune_policy"_a,
             "Applies each operation in list order, skipping None entries and unnamed operations, writing None "
             "over those whose operator produced nothing; returns the model.")
        .finalize();
}

// ----------------------------------------------------------- ForgeApplicator

void applicator_init(const Deps &d, py::object self, py::object forge, py::object layer_getter,
                     py::object finetune_policy) {
    self.attr(PYX_ID(forge)) = forge;
    // Without a forward pass a pattern builds no graph getter: what it builds chooses layers in no run.
    if (!is_instance(layer_getter, d.LayersGetter))
        layer_getter = d.LayersGetter.attr("factory")(layer_getter, "run"_a = py::none());
    self.attr(PYX_ID(layer_getter)) = layer_getter;
    self.attr(PYX_ID(finetune_policy)) = finetune_policy;
}

py::object apply(py::object self, py::object model, py::object verbose) {
    py::object generator = pyx::call_method(self, PYX_ID(build_generator));
    py::object operations = pyx::call_method(generator, PYX_ID(generate), model);
    if (truthy(verbose)) pyx::call_method(self, PYX_ID(_log_operations), operations);
    py::object executor = pyx::call_method(self, PYX_ID(build_executor));
    return pyx::call_method(executor, PYX_ID(execute), model, operations, self.attr(PYX_ID(finetune_policy)));
}

/// "[op, None, op]" with each operation in its text form.
std::string operations_text(py::handle operations) {
    std::string out = "[";
    bool first = true;
    for (py::handle operation : operations) {
        out += (first ? "" : ", ") + repr_text(operation);
        first = false;
    }
    return out + "]";
}

void log_operations(const Deps &d, py::object self, py::object operations) {
    debug(d, type_name(self) + ": " + operations_text(operations));
}

py::list get_op_params(py::object operations, py::object param) {
    py::list out;
    for (py::handle operation : operations) {
        if (operation.is_none() || operation.attr(PYX_ID(name)).is_none()) {
            out.append(py::none());
            continue;
        }
        // "name" and "params" always mean the operation's own fields, never entries of those names.
        if (equal(param, py::str("name"))) out.append(operation.attr(PYX_ID(name)));
        else if (equal(param, py::str("params"))) out.append(operation.attr(PYX_ID(params)));
        else out.append(operation.attr(PYX_ID(params))[param]);
    }
    return out;
}

void define_forge_applicator(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "ForgeApplicator", py::tuple(), py::dict("metaclass"_a = d.ABCMeta))
        .doc("Base of the transmutations: builds a generator and an executor for each apply and runs the "
             "generated operations on a model.")
        .def("__init__", [&d](py::object self, py::object forge, py::object layer_getter, py::object finetune_policy) {
            applicator_init(d, self, forge, layer_getter, finetune_policy);
        }, "forge"_a, "layer_getter"_a = py::none(), "finetune_policy"_a = py::none(),
             "Keeps `forge`, a layer getter (a pattern or None is built by LayersGetter.factory) and the "
             "fine-tuning policy (None: the executor's never-training default).")
        .def("get_layers", [](py::object self, py::object model) {
            return pyx::call_method(self.attr(PYX_ID(layer_getter)), PYX_ID(get_from_model), model);
        }, "model"_a, "The layers of `model` the applicator works on, in the getter's order.")
        .def("build_generator", [](py::object) { return py::none(); }, pyx::abstract,
             "Must build the generator, an object whose generate(model) gives the operation list.")
        .def("build_executor", [&d](py::object self) {
            py::object executor = d.ForgeExecutor(self.attr(PYX_ID(forge)));
            py::object progress = pyx::getattr_or(self, PYX_ID(report_progress), Py_None);
            if (!progress.is_none()) executor.attr(PYX_ID(report_progress)) = progress;
            return executor;
        }, "A new ForgeExecutor over the applicator's forge, with the applicator's `report_progress` when it "
           "has one.")
        .def("apply", &apply, "model"_a, "verbose"_a = false,
             "Generates the operations for `model` and executes them with the fine-tuning policy; logs them first "
             "when `verbose`. Returns the model.")
        .def("_log_operations", [&d](py::object self, py::object operations) { log_operations(d, self, operations); },
             "operations"_a, "One debug line: the applicator's class and the operation list.")
        .def("get_methods_names", [](py::object self, py::object operations) {
            return pyx::call_method(self, PYX_ID(get_op_params), operations, py::str("name"));
        }, "operations"_a, "The operator name of each operation (None for a skipped entry).")
        .def_staticmethod("get_op_params", &get_op_params, "operations"_a, "param"_a,
                          "Per operation, None for a skipped entry, else its name (\"name\"), its params dictionary "
                          "(\"params\") or the entry `param` of its params.")
        .finalize();
}

// ----------------------------------------------------------- ForgeGenerator

py::object generate(py::object self, py::object model) {
    py::object layers = pyx::call_method(self.attr(PYX_ID(layer_getter)), PYX_ID(get_from_model), model);
    return pyx::call_method(self, PYX_ID(generate_operations), layers);
}

void define_forge_generator(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "ForgeGenerator", py::tuple(), py::dict("metaclass"_a = d.ABCMeta))
        .doc("Turns the layers a getter selects from a model into a list of layer operations.")
        .def("__init__", [](py::object self, py::object layer_getter) {
            self.attr(PYX_ID(layer_getter)) = layer_getter;
        }, "layer_getter"_a, "Assigns `layer_getter` as given (a subclass property receives the assignment).")
        .def("generate", &generate, "model"_a, "The operations for the layers the getter selects from `model`.")
        .def("generate_operations", [](py::object, py::object) { return py::none(); }, "layers"_a, pyx::abstract,
             "Must return one entry per layer, in order: a LayerOperation, or None for a layer left unchanged.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(forge, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.LayerOperation = define_layer_operation(m, deps);
    define_layer_operation_factory(m, deps);
    deps.Forge = define_forge(m, deps);
    define_register_quantization_operator(m, deps);
    deps.ForgeExecutor = define_forge_executor(m, deps);
    define_forge_applicator(m, deps);
    define_forge_generator(m, deps);
}
