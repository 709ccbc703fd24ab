// The operator registry: every primitive module enters its classes here while it
// loads, and a Forge object builds the named operator for one layer operation.
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"

#include <string>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

using zorvat::text;

} // namespace

PYBIND11_MODULE(forge, m) {
    py::object logger = zorvat::module_logger("zorvat.core.forge.forge");
    m.attr("logger") = logger;

    // One requested change of one layer. Slots: an operation carries exactly these
    // three fields, and equality stays identity (policies find an operation's
    // position in a list by the object itself).
    pyx::ClassBuilder operation(m, "LayerOperation", pyx::bases());
    operation.doc("One requested change of one layer: operator name, layer and the operator's keyword parameters.")
        .attr("__slots__", py::make_tuple("layer", "name", "params"))
        .def("__init__", [](py::object self, py::object name, py::object layer, py::object params) {
            self.attr(PYX_ID(layer)) = layer;
            self.attr(PYX_ID(name)) = name;
            self.attr(PYX_ID(params)) = params;
        }, "name"_a, "layer"_a, "params"_a)
        .def("__repr__", [](py::object self) {
            py::object layer = py::getattr(self, PYX_ID(layer), py::none());
            return py::str("({}, {}, {})")
                .format(py::type::of(layer).attr("__name__"), py::getattr(self, PYX_ID(name), py::none()),
                        py::repr(py::getattr(self, PYX_ID(params), py::none())));
        });
    py::object LayerOperation = operation.finalize();

    pyx::ClassBuilder forge(m, "Forge", pyx::bases());
    forge.doc("Registry of the operators by name, and the executor of one layer operation.")
        .attr("OPERATORS", py::dict())
        .def("__init__", [](py::object self, py::object framework) { self.attr(PYX_ID(framework)) = framework; },
             "framework"_a)
        .def_staticmethod("make_operator", [LayerOperation](py::object name, py::object layer, py::object params) {
            return LayerOperation(name, layer, params);
        }, "name"_a, "layer"_a, "params"_a)
        .def_classmethod("register_operator", [logger](py::object cls, py::object name, py::object op_cls) {
            py::object operators = cls.attr(PYX_ID(OPERATORS));
            if (operators.contains(name)) logger.attr("warning")("Overriding forge operator " + text(name));
            operators[name] = op_cls;
        }, "name"_a, "op_cls"_a)
        .def("_make_operator", [](py::object self, py::object operation) {
            py::object name = operation.attr(PYX_ID(name));
            py::object op_cls = py::type::of(self).attr(PYX_ID(OPERATORS)).attr("get")(name);
            if (op_cls.is_none()) pyx::raise(PyExc_NotImplementedError, "Unsupported forge operation: " + text(name));
            py::object params = operation.attr(PYX_ID(params));
            if (!PyMapping_Check(params.ptr()) || PySequence_Check(params.ptr()))
                pyx::raise(PyExc_TypeError, "argument after ** must be a mapping, not " +
                                                py::type::of(params).attr("__name__").cast<std::string>());
            // The operator gets its own copy of the entries: the operation keeps its dictionary.
            py::dict kwargs(params);
            return op_cls(self.attr(PYX_ID(framework)), **kwargs);
        }, "operation"_a)
        .def("execute", [logger](py::object self, py::object operation, py::object model) {
            py::object op = pyx::call_method(self, PYX_ID(_make_operator), operation);
            auto [new_layers, side_effect] =
                zorvat::unpack_pair(pyx::call_method(op, PYX_ID(transform_layer), operation.attr(PYX_ID(layer))));
            if (side_effect.is_none()) return new_layers;
            if (model.is_none())
                pyx::raise(PyExc_TypeError, "Operator " + text(operation) +
                                                " failed. It returned a PrimitiveModelSideEffect but forge was not "
                                                "given a model to resolve the side-effect.");
            py::object error = pyx::call_method(side_effect, PYX_ID(resolve), model);
            if (py::bool_(error)) {
                logger.attr("debug")("Side-effect returned a positive error code, operator " + text(operation) +
                                     " is cancelled");
                return py::object(py::none());
            }
            return new_layers;
        }, "operation"_a, "model"_a = py::none())
        .def("estimate_size", [](py::object self, py::object operation) {
            py::object op = pyx::call_method(self, PYX_ID(_make_operator), operation);
            return pyx::call_method(op, PYX_ID(estimate_size), operation.attr(PYX_ID(layer)));
        }, "operation"_a);
    forge.finalize();
}
