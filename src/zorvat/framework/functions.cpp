// Interfaces of the loss functions the training loop calls with (native model,
// batch). The computations themselves belong to the framework package or the user.
#include "zorvat/support/module.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
} // namespace

PYBIND11_MODULE(functions, m) {
    auto abc = py::module_::import("abc");
    py::object Device = py::module_::import("halvorin.profiler").attr("Device");
    py::object cpu = Device.attr("CPU");
    m.attr("logger") = zorvat::module_logger("zorvat.framework.functions");

    pyx::ClassBuilder loss(m, "LossFunction", pyx::bases(abc.attr("ABC")));
    loss.doc("A callable computing the training loss of a native model on one batch.")
        .def("__init__", [](py::object self, py::object device) {
            self.attr(PYX_ID(_device)) = py::none();
            // Through the object: a subclass moves its own state when the device is set.
            pyx::call_method(self, PYX_ID(to_device), device);
        }, "device"_a = cpu)
        .def("to_device", [](py::object self, py::object device) {
            self.attr(PYX_ID(_device)) = device;
        }, "device"_a)
        .def_property_readonly("device", [](py::object self) -> py::object { return self.attr(PYX_ID(_device)); })
        .def("__call__", [](py::object, py::object, py::object) { return py::none(); }, "model"_a, "batch"_a,
             pyx::abstract);
    py::object LossFunction = loss.finalize();

    pyx::ClassBuilder kd(m, "KnowledgeDistillation", pyx::bases(LossFunction));
    kd.doc("Loss distilling a student towards the outputs of a teacher model; `alpha` and `tau` "
           "parametrise the concrete loss.")
        .def("__init__", [ref = kd.ref()](py::object self, py::object teacher, py::object alpha, py::object tau,
                                          py::kwargs kwargs) {
            // Set before the base constructor, whose to_device() a subclass may override.
            self.attr(PYX_ID(teacher)) = teacher;
            self.attr(PYX_ID(alpha)) = alpha;
            self.attr(PYX_ID(tau)) = tau;
            pyx::super(*ref, self).attr("__init__")(**kwargs);
        }, "teacher"_a, "alpha"_a = 0.75, "tau"_a = 2);
    kd.finalize();
}
