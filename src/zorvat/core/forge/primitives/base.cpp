// What every single-layer operator offers the registry: a transform that gives
// the new layers with an optional model-wide side effect, and a size estimate.
#include "zorvat/support/module.hpp"

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object ABC, get_layer_size, Forge;
    py::object PrimitiveModelSideEffect;  // set by define_side_effect
    py::object Primitive;                 // set by define_primitive
};

void load_deps(Deps &d) {
    d.ABC = py::module_::import("abc").attr("ABC");
    d.get_layer_size = py::module_::import("zorvat.core.tools").attr("get_layer_size");
    d.Forge = py::module_::import("zorvat.core.forge.forge").attr("Forge");
}

/// The result of `_transform_layer` as a (new layers, side effect or None) pair: a
/// transform without a side effect may give its layers alone.
py::object transform_layer(const Deps &d, py::object self, py::object layer) {
    py::object result = pyx::call_method(self, PYX_ID(_transform_layer), layer);
    if (py::isinstance<py::tuple>(result) && py::len(result) == 2 &&
        is_instance(py::tuple(result)[1], d.PrimitiveModelSideEffect))
        return result;
    return py::make_tuple(result, py::none());
}

// The default estimate runs the transform and counts what it gives back, so it
// only suits primitives whose transform works on copies of the layer; the others
// replace it.
py::object estimate_by_transform(const Deps &d, py::object self, py::object layer) {
    py::tuple result = pyx::call_method(self, PYX_ID(transform_layer), layer);
    py::object new_layers = result[0];
    if (new_layers.is_none()) return d.get_layer_size(layer);
    if (py::isinstance<py::list>(new_layers) || py::isinstance<py::tuple>(new_layers)) {
        py::object total = py::int_(0);
        for (py::handle l : new_layers) total = total + d.get_layer_size(l);
        return total;
    }
    return d.get_layer_size(new_layers);
}

py::object framework_transform(py::object self, py::object layer) {
    py::object concrete = pyx::call_method(self, PYX_ID(_get_framework_primitive));
    return pyx::call_method(concrete, PYX_ID(transform_layer), layer);
}

py::object framework_estimate(py::object self, py::object layer) {
    py::object concrete = pyx::call_method(self, PYX_ID(_get_framework_primitive));
    return pyx::call_method(concrete, PYX_ID(estimate_size), layer);
}

py::object define_side_effect(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "PrimitiveModelSideEffect", pyx::bases(d.ABC))
        .doc("A model-wide change that a primitive leaves to be applied on the model owning the layer.")
        .def("__init__", [](py::object self, py::object primitive) { self.attr(PYX_ID(primitive)) = primitive; },
             "primitive"_a, "Keeps the primitive that asks for the change.")
        .def("resolve", [](py::object, py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             "model"_a, pyx::abstract,
             "Must apply the change to `model` and return a true error code when it could not.")
        .finalize();
}

py::object define_primitive(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "Primitive", pyx::bases(d.ABC))
        .doc("A single-layer transform built by the registry with the framework object and its parameters.")
        // What the rest of the engine knows about an operator it reads here, beside NAME: the
        // name a user gives its method in a pruning request, whether it removes channels (then
        // it needs an open graph surgeon session), and its per-layer configuration defaults
        // (None: it cannot be configured per layer).
        .attr("USER_NAME", py::none())
        .attr("REMOVES_CHANNELS", py::bool_(false))
        .attr("DEFAULTS", py::none())
        .def("__init__", [](py::object self, py::object framework) { self.attr(PYX_ID(framework)) = framework; },
             "framework"_a, "Keeps the framework object whose layer classes the transform builds.")
        .def("transform_layer", [&d](py::object self, py::object layer) { return transform_layer(d, self, layer); },
             "layer"_a, "The new layers for `layer` and the side effect on its model, or None, as a pair.")
        .def("estimate_size", [&d](py::object self, py::object layer) {
            return estimate_by_transform(d, self, layer);
        }, "layer"_a, "The size of the layers the transform gives (that of `layer` when it gives none).")
        .def("_transform_layer", [](py::object, py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             "layer"_a, pyx::abstract,
             "Must return the new layers for `layer`, or a (layers, PrimitiveModelSideEffect) pair.")
        .finalize();
}

void define_framework_primitive(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "FrameworkPrimitive", pyx::bases(d.Primitive))
        .doc("A primitive whose work is done by the framework package's concrete counterpart.")
        .def("_get_framework_primitive", [](py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             pyx::abstract, "Must return the framework package's primitive that does the work.")
        .def("transform_layer", &framework_transform, "layer"_a,
             "The framework primitive's transform of `layer`.")
        .def("estimate_size", &framework_estimate, "layer"_a, "The framework primitive's size estimate for `layer`.")
        .def("_transform_layer", [](py::object self, py::object layer) {
            return pyx::call_method(self, PYX_ID(transform_layer), layer);
        }, "layer"_a, "The same as transform_layer.")
        .finalize();
}

void define_register(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "register", [&d](py::object cls) {
        d.Forge.attr("register_operator")(cls.attr("NAME"), cls);
        return cls;
    }, "cls"_a, "Enter an operator class into the registry under its NAME; returns the class.");
}

} // namespace

PYBIND11_MODULE(base, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(deps);
    deps.PrimitiveModelSideEffect = define_side_effect(m, deps);
    deps.Primitive = define_primitive(m, deps);
    define_framework_primitive(m, deps);
    define_register(m, deps);
}
