// The one object through which the engine reaches a deep-learning framework.
// A framework package derives from Framework and supplies the concrete
// classes; the engine only ever talks to these abstractions.
#include "zorvat/support/module.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

} // namespace

PYBIND11_MODULE(framework, m) {
    auto abc = py::module_::import("abc");
    py::object logger = zorvat::module_logger("zorvat.framework.framework");
    m.attr("logger") = logger;

    pyx::ClassBuilder fw(m, "Framework", pyx::bases(abc.attr("ABC")));
    fw.doc("Interface a framework package implements so that the engine can reach its models, layers, "
           "data loaders, losses and distributed manager.")
        .attr("QUANTIZATION", py::dict())
        .def("__init__", [](py::object self) {
            self.attr(PYX_ID(network)) = py::none();
            self.attr(PYX_ID(get_accuracy)) = py::none();
            self.attr(PYX_ID(get_loss_evaluator_cls)) = py::none();
        })
        .def("initialize", [](py::object self, py::object config) {
            // The network is made first: if that fails, nothing of the old state is touched.
            py::object network = pyx::call_method(self, PYX_ID(create_network), config);
            self.attr(PYX_ID(network)) = network;
            self.attr(PYX_ID(get_accuracy)) = pyx::not_implemented();
            self.attr(PYX_ID(get_loss_evaluator_cls)) = pyx::not_implemented();
            if (py::bool_(config.attr("get")("use_horovod", false))) {
                py::object device = config[py::str("device")];
                self.attr(PYX_ID(horovod_manager)).attr("initialize")(device);
            }
        }, "config"_a)
        .def("create_network", [](py::object, py::object) { return py::none(); }, "config"_a, pyx::abstract)
        .def("create_dl", [logger](py::object self, py::object native_ds, py::object forward_pass) {
            if (forward_pass.is_none()) {
                logger.attr("debug")("Defaulting to (x,y) ForwardPass for training dataset");
                forward_pass = self.attr(PYX_ID(fp_cls))("model_input_pattern"_a = py::make_tuple(0, "_"),
                                                          "expecting_common_inputs"_a = true);
            }
            if (!py::isinstance<py::dict>(forward_pass)) {
                py::dict per_split;
                py::str train("train");
                for (py::handle name : native_ds.attr("keys")())
                    per_split[name] = name.equal(train) ? forward_pass : py::none();
                forward_pass = per_split;
            }
            py::object dl_cls = self.attr(PYX_ID(dl_cls));
            py::dict splits;
            for (py::handle item : native_ds.attr("items")()) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                py::object split_fp = forward_pass[pair[0]];  // KeyError names the split
                splits[pair[0]] = dl_cls(pair[1], split_fp);
            }
            return splits;
        }, "native_ds"_a, "forward_pass"_a = py::none())
        .def_property_readonly("horovod_manager", [](py::object) { return py::none(); }, pyx::abstract)
        .def_property_readonly("mdl_cls", [](py::object) { return py::none(); }, pyx::abstract)
        .def_property_readonly("dl_cls", [](py::object) { return py::none(); }, pyx::abstract)
        .def_property_readonly("fp_cls", [](py::object) { return py::none(); }, pyx::abstract)
        .def_property_readonly("knowledge_distillation_cls", [](py::object) { return py::none(); }, pyx::abstract)
        .def_property_readonly("conv2d_cls", [](py::object) { return py::none(); }, pyx::abstract)
        .def_property_readonly("identity_layer_cls", [](py::object) { return py::none(); }, pyx::abstract)
        .def("get_conv_forward_cls", [](py::object, py::object) { return py::none(); }, "convlayer"_a, pyx::abstract)
        .def("get_conv_depthwise_cls", [](py::object, py::object convlayer) {
            return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(convlayer.ptr())));
        }, "convlayer"_a)
        .def("parse_model", [](py::object self, py::object native_model, py::object config) {
            return self.attr(PYX_ID(mdl_cls))(native_model, "name"_a = config.attr("get")("model_name"));
        }, "native_model"_a, "config"_a)
        .def("get_default_trainer_pre_make_callbacks", [](py::object) { return py::list(); })
        .def("get_default_trainer_post_make_callbacks", [](py::object) { return py::list(); })
        .def_classmethod("quantization", [](py::object cls, py::object name) {
            py::object table = cls.attr(PYX_ID(QUANTIZATION));
            if (!table.contains(name))
                pyx::raise(PyExc_NotImplementedError,
                           py::str("Quantization method '{}' is not implemented for framework '{}'")
                               .format(name, cls.attr("__name__")));
            return py::object(table[name]);
        }, "name"_a)
        .def_classmethod("register_quantization_method", [logger](py::object cls, py::object quantization_cls) {
            py::object table = cls.attr(PYX_ID(QUANTIZATION));
            py::object name = quantization_cls.attr(PYX_ID(NAME));
            if (table.contains(name))
                logger.attr("warning")("Overriding quantization method '%s'", name);
            table[name] = quantization_cls;
            return quantization_cls;
        }, "quantization_cls"_a);
    fw.finalize();

    pyx::ClassBuilder ema(m, "EvalModelNativeTrainer", pyx::bases(abc.attr("ABC")));
    ema.doc("Native trainer of a moving-average copy of the model being trained.")
        .def("update", [](py::object, py::object, py::object, py::object) { return py::none(); },
             "interval"_a, "interval_nb"_a, "training_model"_a, pyx::abstract)
        .def("dump_native_info", [](py::object) { return py::none(); }, pyx::abstract)
        .def("load_native_info", [](py::object, py::object) { return py::none(); }, "native_state"_a,
             pyx::abstract);
    ema.finalize();
}
