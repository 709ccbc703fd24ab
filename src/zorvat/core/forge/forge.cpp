// The operator registry: every primitive module enters its classes here while it
// loads, and a Forge object builds the named operator for one layer operation.
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"

#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    py::object LayerOperation;  // set by define_layer_operation
};

py::object operation_repr(py::object self) {
    py::object layer = py::getattr(self, PYX_ID(layer), py::none());
    return py::str("({}, {}, {})")
        .format(py::type::of(layer).attr("__name__"), py::getattr(self, PYX_ID(name), py::none()),
                py::repr(py::getattr(self, PYX_ID(params), py::none())));
}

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

py::object execute(const Deps &d, py::object self, py::object operation, py::object model) {
    py::object op = pyx::call_method(self, PYX_ID(_make_operator), operation);
    auto [new_layers, side_effect] =
        unpack_pair(pyx::call_method(op, PYX_ID(transform_layer), operation.attr(PYX_ID(layer))));
    if (side_effect.is_none()) return new_layers;
    if (model.is_none())
        pyx::raise(PyExc_TypeError, "Operator " + text(operation) +
                                        " failed. It returned a PrimitiveModelSideEffect but forge was not "
                                        "given a model to resolve the side-effect.");
    py::object error = pyx::call_method(side_effect, PYX_ID(resolve), model);
    if (truthy(error)) {
        d.logger.attr("debug")("Side-effect returned a positive error code, operator " + text(operation) +
                               " is cancelled");
        return py::none();
    }
    return new_layers;
}

py::object define_layer_operation(py::module_ &m) {
    // Slots: an operation carries exactly these three fields, and equality stays
    // identity (policies find an operation's position in a list by the object itself).
    return pyx::ClassBuilder(m, "LayerOperation")
        .doc("One requested change of one layer: operator name, layer and the operator's keyword parameters.")
        .attr("__slots__", py::make_tuple("layer", "name", "params"))
        .def("__init__", [](py::object self, py::object name, py::object layer, py::object params) {
            self.attr(PYX_ID(layer)) = layer;
            self.attr(PYX_ID(name)) = name;
            self.attr(PYX_ID(params)) = params;
        }, "name"_a, "layer"_a, "params"_a)
        .def("__repr__", &operation_repr, "(layer class, operator name, parameters).")
        .finalize();
}

void define_forge(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "Forge")
        .doc("Registry of the operators by name, and the executor of one layer operation.")
        .attr("OPERATORS", py::dict())
        .def("__init__", [](py::object self, py::object framework) { self.attr(PYX_ID(framework)) = framework; },
             "framework"_a)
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
             "Applies one operation: returns the new layers, or None when the operator's side effect on "
             "`model` failed and the operation was cancelled.")
        .def("estimate_size", [](py::object self, py::object operation) {
            py::object op = pyx::call_method(self, PYX_ID(_make_operator), operation);
            return pyx::call_method(op, PYX_ID(estimate_size), operation.attr(PYX_ID(layer)));
        }, "operation"_a, "The size of the layers the operation would give, without changing the model.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(forge, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    deps.logger = take_logger(m);
    deps.LayerOperation = define_layer_operation(m);
    define_forge(m, deps);
}
