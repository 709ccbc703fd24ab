// What every single-layer operator offers the registry: a transform that gives
// the new layers with an optional model-wide side effect, and a size estimate.
#include "zorvat/support/module.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
} // namespace

PYBIND11_MODULE(base, m) {
    auto abc = py::module_::import("abc");
    py::object ABC = abc.attr("ABC");
    py::object get_layer_size = py::module_::import("zorvat.core.tools").attr("get_layer_size");
    py::object Forge = py::module_::import("zorvat.core.forge.forge").attr("Forge");

    pyx::ClassBuilder side(m, "PrimitiveModelSideEffect", pyx::bases(ABC));
    side.doc("A model-wide change that a primitive leaves to be applied on the model owning the layer.")
        .def("__init__", [](py::object self, py::object primitive) { self.attr(PYX_ID(primitive)) = primitive; },
             "primitive"_a)
        .def("resolve", [](py::object, py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             "model"_a, pyx::abstract);
    py::object SideEffect = side.finalize();

    pyx::ClassBuilder prim(m, "Primitive", pyx::bases(ABC));
    prim.doc("A single-layer transform built by the registry with the framework object and its parameters.")
        .def("__init__", [](py::object self, py::object framework) { self.attr(PYX_ID(framework)) = framework; },
             "framework"_a)
        .def("transform_layer", [SideEffect](py::object self, py::object layer) -> py::object {
            py::object result = pyx::call_method(self, PYX_ID(_transform_layer), layer);
            if (py::isinstance<py::tuple>(result) && py::len(result) == 2 &&
                py::isinstance(py::tuple(result)[1], SideEffect))
                return result;
            return py::make_tuple(result, py::none());
        }, "layer"_a)
        // The default estimate runs the transform and counts what it gives back, so
        // it only suits primitives whose transform works on copies of the layer;
        // the others replace it.
        .def("estimate_size", [get_layer_size](py::object self, py::object layer) -> py::object {
            py::tuple result = pyx::call_method(self, PYX_ID(transform_layer), layer);
            py::object new_layers = result[0];
            if (new_layers.is_none()) return get_layer_size(layer);
            if (py::isinstance<py::list>(new_layers) || py::isinstance<py::tuple>(new_layers)) {
                py::object total = py::int_(0);
                for (py::handle l : new_layers) total = total + get_layer_size(l);
                return total;
            }
            return get_layer_size(new_layers);
        }, "layer"_a)
        .def("_transform_layer", [](py::object, py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             "layer"_a, pyx::abstract);
    py::object Primitive = prim.finalize();

    pyx::ClassBuilder fw(m, "FrameworkPrimitive", pyx::bases(Primitive));
    fw.doc("A primitive whose work is done by the framework package's concrete counterpart.")
        .def("_get_framework_primitive", [](py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             pyx::abstract)
        .def("transform_layer", [](py::object self, py::object layer) {
            py::object concrete = pyx::call_method(self, PYX_ID(_get_framework_primitive));
            return pyx::call_method(concrete, PYX_ID(transform_layer), layer);
        }, "layer"_a)
        .def("estimate_size", [](py::object self, py::object layer) {
            py::object concrete = pyx::call_method(self, PYX_ID(_get_framework_primitive));
            return pyx::call_method(concrete, PYX_ID(estimate_size), layer);
        }, "layer"_a)
        .def("_transform_layer", [](py::object self, py::object layer) {
            return pyx::call_method(self, PYX_ID(transform_layer), layer);
        }, "layer"_a);
    fw.finalize();

    m.def("register", [Forge](py::object cls) {
        Forge.attr("register_operator")(cls.attr("NAME"), cls);
        return cls;
    }, "cls"_a, "Enter an operator class into the registry under its NAME; returns the class.");
}
