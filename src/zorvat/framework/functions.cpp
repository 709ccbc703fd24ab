// Interfaces of the loss functions the training loop calls with (native model,
// batch). The computations themselves belong to the framework package or the user.
#include "zorvat/support/module.hpp"

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object ABC;
    py::object cpu;  // the default device of a loss
    py::object logger;
    py::object LossFunction;           // set by define_loss_function
    py::object KnowledgeDistillation;  // set by define_knowledge_distillation
};

void loss_init(py::object self, py::object device) {
    self.attr(PYX_ID(_device)) = py::none();
    // Through the object: a subclass moves its own state when the device is set.
    pyx::call_method(self, PYX_ID(to_device), device);
}

void to_device(py::object self, py::object device) { self.attr(PYX_ID(_device)) = device; }

py::object loss_device(py::object self) { return self.attr(PYX_ID(_device)); }

void distillation_init(const Deps &d, py::object self, py::object teacher, py::object alpha, py::object tau,
                       py::kwargs kwargs) {
    // Set before the base constructor, whose to_device() a subclass may override.
    self.attr(PYX_ID(teacher)) = teacher;
    self.attr(PYX_ID(alpha)) = alpha;
    self.attr(PYX_ID(tau)) = tau;
    pyx::super(d.KnowledgeDistillation, self).attr("__init__")(**kwargs);
}

py::object define_loss_function(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "LossFunction", pyx::bases(d.ABC))
        .doc("A callable computing the training loss of a native model on one batch.")
        .def("__init__", &loss_init, "device"_a = d.cpu, "Places the loss on `device` through to_device().")
        .def("to_device", &to_device, "device"_a,
             "Records `device`; a subclass also moves its own tensors there.")
        .def_property_readonly("device", &loss_device, "The device the loss computes on.")
        .def("__call__", [](py::object, py::object, py::object) { return py::none(); }, "model"_a, "batch"_a,
             pyx::abstract, "Must return the loss of the native `model` on `batch`.")
        .finalize();
}

py::object define_knowledge_distillation(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "KnowledgeDistillation", pyx::bases(d.LossFunction))
        .doc("Loss distilling a student towards the outputs of a teacher model; `alpha` and `tau` "
             "parametrise the concrete loss.")
        .def("__init__", [&d](py::object self, py::object teacher, py::object alpha, py::object tau,
                              py::kwargs kwargs) { distillation_init(d, self, teacher, alpha, tau, kwargs); },
             "teacher"_a, "alpha"_a = 0.75, "tau"_a = 2,
             "Keeps the teacher, `alpha` and `tau`; the other keywords go to LossFunction.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(functions, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    deps.ABC = py::module_::import("abc").attr("ABC");
    deps.cpu = py::module_::import("halvorin.profiler").attr("Device").attr("CPU");
    deps.logger = take_logger(m);
    deps.LossFunction = define_loss_function(m, deps);
    deps.KnowledgeDistillation = define_knowledge_distillation(m, deps);
}
