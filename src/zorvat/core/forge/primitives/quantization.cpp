// Framework-neutral quantization operators. They carry only their settings: the
// quantization itself, with the scale factors it learns, is done by the concrete
// class the framework package registers under the same operator name, which the
// neutral operator reaches through `_get_framework_primitive`.
#include "zorvat/support/module.hpp"

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object FrameworkPrimitive, register_operator;
    py::object AbstractName;  // set by define_abstract_name
    py::object Quantization;  // set by define_quantization
    py::object LSQ;           // set by define_lsq
};

void load_deps(Deps &d) {
    py::module_ base = py::module_::import("zorvat.core.forge.primitives.base");
    d.FrameworkPrimitive = base.attr("FrameworkPrimitive");
    d.register_operator = base.attr("register");
}

// ------------------------------------------------------------------ NAME

// A property would only fail on instances: read on the class it gives the
// property object, which `register` would then take for an operator name.
py::object define_abstract_name(py::module_ &m) {
    return pyx::ClassBuilder(m, "_AbstractName")
        .doc("Class-level NAME of an operator class that has none of its own: reading it, on the class or an "
             "instance, raises NotImplementedError; it cannot be assigned on an instance.")
        .def("__get__", [](py::object, py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "instance"_a, "owner"_a = py::none(), "Always raises NotImplementedError.")
        .def("__set__", [](py::object, py::object, py::object) {
            pyx::raise(PyExc_AttributeError, "NAME is read-only");
        }, "instance"_a, "value"_a, "Always raises AttributeError: NAME is read-only.")
        .finalize();
}

// ---------------------------------------------------------- Quantization

py::object framework_primitive(py::object self) {
    py::object name = self.attr(PYX_ID(NAME));
    py::object concrete_cls = pyx::call_method(self.attr(PYX_ID(framework)), PYX_ID(quantization), name);
    return pyx::call_method(concrete_cls, PYX_ID(factory_abs_to_concrete), self);
}

py::object define_quantization(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "Quantization", pyx::bases(d.FrameworkPrimitive))
        .doc("Common type of the quantization operators: a neutral operator that carries its settings and hands "
             "the work to the framework's concrete operator registered under its NAME.")
        .attr("NAME", d.AbstractName())
        .def("_get_framework_primitive", &framework_primitive,
             "The framework's concrete operator: the class framework.quantization(NAME) gives, built by its "
             "factory_abs_to_concrete from this operator (which is left unchanged).")
        .finalize();
}

// ------------------------------------------------------------------- LSQ

bool accepted_act_polarity(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    for (const char *accepted : {"bipolar", "unipolar", "inferred"})
        if (equal(value, py::str(accepted))) return true;
    return false;
}

void lsq_init(const Deps &d, py::object self, py::object framework, py::object wbits, py::object abits,
              py::object polarity, py::object channel_quant, py::object act_polarity) {
    // Before anything is stored: a refused setting leaves no half-built operator.
    pyx::check(accepted_act_polarity(act_polarity),
               "act_polarity must be 'bipolar', 'unipolar' or 'inferred', not " + repr_text(act_polarity));
    pyx::super(d.LSQ, self).attr("__init__")(framework);
    self.attr(PYX_ID(wbits)) = wbits;
    self.attr(PYX_ID(abits)) = abits;
    self.attr(PYX_ID(polarity)) = polarity;
    self.attr(PYX_ID(channel_quant)) = channel_quant;
    self.attr(PYX_ID(act_polarity)) = act_polarity;
}

py::object define_lsq(py::module_ &m, const Deps &d) {
    py::object cls = pyx::ClassBuilder(m, "LSQ", pyx::bases(d.Quantization))
        .doc("Quantization with learned scale factors: weights to `wbits` bits with `polarity`, the layer's input "
             "to `abits` bits with `act_polarity`, one scale per weight channel when `channel_quant`.")
        .attr("NAME", py::str("lsq"))
        // Per layer, the input is quantized as non-negative unless said otherwise.
        .attr("DEFAULTS", py::dict("wbits"_a = 2, "abits"_a = 2, "polarity"_a = "bipolar", "channel_quant"_a = false,
                                   "act_polarity"_a = "unipolar"))
        .def("__init__", [&d](py::object self, py::object framework, py::object wbits, py::object abits,
                              py::object polarity, py::object channel_quant, py::object act_polarity) {
            lsq_init(d, self, framework, wbits, abits, polarity, channel_quant, act_polarity);
        }, "framework"_a, "wbits"_a, "abits"_a, "polarity"_a, "channel_quant"_a = false, "act_polarity"_a = "bipolar",
             "Keeps the settings unchanged; act_polarity must be \"bipolar\", \"unipolar\" or \"inferred\" "
             "(AssertionError otherwise, checked first).")
        .finalize();
    // The registry hands back the class it entered; that is the module's LSQ.
    py::object lsq = d.register_operator(cls);
    m.attr("LSQ") = lsq;
    return lsq;
}

} // namespace

PYBIND11_MODULE(quantization, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(deps);
    deps.AbstractName = define_abstract_name(m);
    deps.Quantization = define_quantization(m, deps);
    deps.LSQ = define_lsq(m, deps);
}
