// Framework-neutral layers and the interfaces through which a framework package
// hands the engine its training machinery (optimizer/scheduler factories, loop
// optimizer). The framework package subclasses everything here; the engine only
// reads and writes layers through the neutral names declared below.
#include "zorvat/support/module.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

std::string class_name(py::handle cls) { return py::str(cls.attr("__name__")).cast<std::string>(); }
std::string type_name(py::handle obj) { return class_name(py::type::of(obj)); }

[[noreturn]] void raise_fmt(PyObject *exc, const char *fmt, py::handle a) {
    pyx::raise(exc, py::str(fmt).format(a).cast<std::string>());
}

bool is_quantized(py::handle layer) { return !pyx::call_method(layer, PYX_ID(__quantized__)).is_none(); }

// Every per-dimension entry of `values` compares equal to `target` (numeric ==).
bool all_equal(py::handle values, long target) {
    py::int_ t(target);
    for (py::handle v : py::iter(values))
        if (!py::reinterpret_borrow<py::object>(v).equal(t)) return false;
    return true;
}

// An abstract property whose declaration carries no behaviour: read gives None,
// write does nothing.
template <class B> void abstract_rw(B &b, const char *name) {
    b.def_property(name, [](py::object) { return py::none(); }, [](py::object, py::object) {}, pyx::abstract);
}
template <class B> void abstract_ro(B &b, const char *name) {
    b.def_property_readonly(name, [](py::object) { return py::none(); }, pyx::abstract);
}

py::object leaf_class(py::module_ &m, const char *name, py::object base, int dim) {
    return pyx::ClassBuilder(m, name, pyx::bases(base)).attr("DIM", py::int_(dim)).finalize();
}
} // namespace

PYBIND11_MODULE(network, m) {
    auto abc = py::module_::import("abc");
    py::object ABC = abc.attr("ABC");
    py::object Device = py::module_::import("halvorin.profiler").attr("Device");
    py::object int_to_tuple = py::module_::import("zorvat.core.tools").attr("int_to_tuple");
    m.attr("logger") = zorvat::module_logger("zorvat.framework.network");
    py::object property = py::module_::import("builtins").attr("property");
    py::object frozenset = py::module_::import("builtins").attr("frozenset");

    // ---------------------------------------------------------------- Network
    pyx::ClassBuilder network(m, "Network", pyx::bases(ABC));
    network.doc("Interface very similar to Framework, but for the objects of the network module.")
        .def("__init__", [](py::object, py::object) {}, "config"_a, pyx::abstract)
        .def("native_optimizer_factory_from_dict", [](py::object, py::object) { return py::none(); },
             "param_dict"_a, pyx::abstract)
        .def("native_scheduler_factory_from_dict", [](py::object, py::object) { return py::none(); },
             "param_dict"_a, pyx::abstract);
    abstract_ro(network, "loop_optimizer_cls");
    abstract_ro(network, "loop_scheduler_cls");
    network.finalize();

    // ---------------------------------------------------------- LoopOptimizer
    py::object cpu = Device.attr("CPU");  // looked up once: the one default of every instance
    pyx::ClassBuilder loop_opt(m, "LoopOptimizer", pyx::bases(ABC));
    loop_opt.doc("Interface of the optimizer used by the training loop.")
        .def("__init__", [](py::object self, py::object native_optimizer, py::object device) {
            self.attr(PYX_ID(native_optimizer)) = native_optimizer;
            self.attr(PYX_ID(device)) = device;
        }, "native_optimizer"_a, "device"_a = cpu)
        .def("__getstate__", [](py::object self) {
            py::dict state = self.attr("__dict__").attr("copy")();
            state.attr("pop")("native_optimizer");  // KeyError when it was never given one
            return state;
        })
        .def("optimize_step", [](py::object, py::object) { return py::none(); }, "step"_a, pyx::abstract)
        .def("dump_native_info", [](py::object) { return py::none(); }, pyx::abstract)
        .def("load_native_info", [](py::object self, py::object) { return self; }, "native_state"_a, pyx::abstract)
        .def("checkpoint_hash", [](py::object self) { return type_name(self.attr(PYX_ID(native_optimizer))); });
    loop_opt.finalize();

    pyx::ClassBuilder(m, "NativeOptimizerFactory", pyx::bases(ABC))
        .doc("Factory interface that produces a native optimizer. By default it is described by a dictionary "
             "whose key 'name' names a native optimizer type and whose other entries are its keyword arguments.")
        .def("make", [](py::object, py::object) { return py::none(); }, "native_model"_a, pyx::abstract)
        .finalize();
    pyx::ClassBuilder(m, "NativeSchedulerFactory", pyx::bases(ABC))
        .doc("Factory interface that produces a native scheduler. By default it is described by a dictionary "
             "whose key 'name' names a native scheduler type and whose other entries are its keyword arguments.")
        .def("make", [](py::object, py::object) { return py::none(); }, "native_optimizer"_a, pyx::abstract)
        .finalize();

    // -------------------------------------------------------------- BaseLayer
    pyx::ClassBuilder base(m, "BaseLayer", pyx::bases(ABC));
    base.doc("Base class for the layers that the engine's model parser produces.")
        .def("__init__", [](py::object self, py::object native_layer) {
            self.attr(PYX_ID(native_layer)) = native_layer;
            self.attr(PYX_ID(meta)) = py::dict();
            self.attr(PYX_ID(model)) = py::none();
        }, "native_layer"_a)
        .def("absorb_native", [](py::object self, py::object other) {
            py::handle mine = py::type::of(self), theirs = py::type::of(other);
            if (!mine.is(theirs))
                pyx::check(false, "Cannot absorb native, layer " + class_name(mine) + " should be of same type " +
                                      class_name(theirs));
            py::object other_meta = other.attr(PYX_ID(meta));
            self.attr(PYX_ID(native_layer)) = other.attr(PYX_ID(native_layer));
            py::object meta = self.attr(PYX_ID(meta));
            meta["native_parent"] = other_meta["native_parent"];
            meta["native_id"] = other_meta["native_id"];
            return self;
        }, "other"_a)
        .def("__quantized__", [](py::object) { return py::none(); })
        .def("kvorx_format", [](py::object) { return pyx::not_implemented(); })
        .def("flat_view", [](py::object self) {
            py::list out;
            out.append(self);
            return out;
        })
        .def_classmethod("_build_native", [](py::object cls, py::args, py::kwargs) -> py::object {
            raise_fmt(PyExc_TypeError, "Layer type <{}> does not know how to construct a corresponding native layer",
                      cls.attr("__name__"));
        })
        .def_classmethod("_build_init", [](py::object cls, py::object native_layer) { return cls(native_layer); },
                         "native_layer"_a)
        .def_classmethod("build", [](py::object cls, py::args args, py::kwargs kwargs) {
            py::object native = cls.attr("_build_native")(*args, **py::dict(kwargs));
            return cls.attr("_build_init")(native);
        })
        .def("__repr__", [](py::object self) {
            return py::str("<{}{}>").format(is_quantized(self) ? "Q" : "", type_name(self));
        });
    py::object BaseLayer = base.finalize();

    m.def("isquantized", [](py::object layer) { return is_quantized(layer); }, "layer"_a);

    // ------------------------------------------------------------ SimpleLayer
    pyx::ClassBuilder simple(m, "SimpleLayer", pyx::bases(BaseLayer));
    pyx::TypeRef SimpleRef = simple.ref();
    simple
        .doc("Getters and setters from the neutral layer to the native layer are generated from native_map, and a "
             "native layer can be built from the engine's code by passing keywords that are mapped from their "
             "neutral names to their framework names. Works only when native_layer_cls and native_map are both "
             "supplied.")
        .attr("native_layer_cls", pyx::not_implemented())
        .attr("native_map", pyx::not_implemented())
        .def_classmethod("_build_native", [SimpleRef](py::object cls, py::kwargs kwargs) -> py::object {
            py::object native_cls = cls.attr("native_layer_cls");
            py::object map = native_cls.ptr() == Py_NotImplemented ? native_cls : cls.attr("native_map");
            if (map.ptr() == Py_NotImplemented) return pyx::super(*SimpleRef, cls).attr("_build_native")();
            py::set unknown;
            for (auto item : kwargs)
                if (!map.contains(item.first)) unknown.add(item.first);
            if (py::len(unknown) > 0)
                pyx::raise(PyExc_TypeError, py::str("Unknown params given at construction of <{}>: {}")
                                                .format(cls.attr("__name__"), unknown)
                                                .cast<std::string>());
            py::dict native_kwargs;
            for (auto item : kwargs) native_kwargs[map[item.first]] = item.second;
            return native_cls(**native_kwargs);
        })
        .def_classmethod("build", [](py::object cls, py::kwargs kwargs) {
            py::object native = cls.attr("_build_native")(**py::dict(kwargs));
            return cls.attr("_build_init")(native);
        })
        .def_classmethod("_define_abstract_property", [property, frozenset](py::object cls, py::object name) {
            py::object abstract = cls.attr("__abstractmethods__");
            if (!abstract.contains(name)) return;
            py::cpp_function getter([name](py::object layer) { return pyx::call_method(layer, PYX_ID(_get_native_x), name); });
            py::cpp_function setter([name](py::object layer, py::object value) {
                pyx::call_method(layer, PYX_ID(_set_native_x), name, value);
            });
            py::setattr(cls, name, property(getter, setter));
            py::set rest;
            for (py::handle n : abstract)
                if (!py::reinterpret_borrow<py::object>(n).equal(name)) rest.add(n);
            cls.attr("__abstractmethods__") = frozenset(rest);
        }, "name"_a)
        .def_classmethod("_define_all_mapped_properties", [](py::object cls) {
            for (py::handle key : py::iter(cls.attr("native_map"))) cls.attr("_define_abstract_property")(key);
        })
        .def("_get_native_x", [](py::object self, py::object name) {
            return py::getattr(self.attr(PYX_ID(native_layer)), self.attr(PYX_ID(native_map))[name]);
        }, "name"_a)
        .def("_set_native_x", [](py::object self, py::object name, py::object value) {
            py::setattr(self.attr(PYX_ID(native_layer)), self.attr(PYX_ID(native_map))[name], value);
        }, "name"_a, "value"_a);
    py::object SimpleLayer = simple.finalize();

    m.def("define_abstract_properties", [](py::object cls) {
        cls.attr("_define_all_mapped_properties")();
        return cls;
    }, "cls"_a);

    // ----------------------------------------------- unknown, graph, identity
    pyx::ClassBuilder unknown(m, "UnknownLayer", pyx::bases(BaseLayer));
    pyx::TypeRef UnknownRef = unknown.ref();
    unknown.doc("A native layer that none of the engine's layer abstractions describes.")
        .def("__init__", [UnknownRef](py::object self, py::object native_layer, py::object info) {
            pyx::super(*UnknownRef, self).attr("__init__")(native_layer);
            self.attr(PYX_ID(info)) = info;
        }, "native_layer"_a, "info"_a = py::none())
        .def("absorb_native", [UnknownRef](py::object self, py::object other) {
            py::object layer = pyx::super(*UnknownRef, self).attr("absorb_native")(other);
            layer.attr(PYX_ID(info)) = other.attr(PYX_ID(info));
            return layer;
        }, "other"_a)
        .def("__repr__", [](py::object self) {
            py::object info = pyx::getattr_or(self, PYX_ID(info), Py_None);
            py::object shown = info.is_none() ? py::object(self.attr(PYX_ID(native_layer))) : info;
            return py::str("<{}[{}]>").format(type_name(self), py::repr(shown));
        });
    py::object UnknownLayer = unknown.finalize();

    pyx::ClassBuilder(m, "GraphLayer", pyx::bases(UnknownLayer))
        .doc("A layer that only the graph parser knows (for example an addition node).")
        .finalize();
    pyx::ClassBuilder(m, "IdentityLayer", pyx::bases(SimpleLayer))
        .doc("A layer that does nothing and lets its input pass through.")
        .finalize();

    // ------------------------------------------------------- weight-bearing
    pyx::ClassBuilder wb(m, "BaseWeightsBiasLayer", pyx::bases(SimpleLayer));
    wb.doc("Base class for layers with weights and biases.")
        .def("__repr__", [](py::object self) {
            const char *q = is_quantized(self) ? "Q" : "";
            std::string name = type_name(self);
            py::object shape = py::module_::import("builtins").attr("tuple")(self.attr(PYX_ID(weights)).attr("shape"));
            return py::str("<{}{} {}>").format(q, name, py::str(shape));
        })
        .def("to_cpu", [](py::object) { return py::none(); }, pyx::abstract);
    abstract_rw(wb, "weights");
    abstract_rw(wb, "bias");
    wb.def_property_readonly("use_bias", [](py::object self) { return !self.attr(PYX_ID(bias)).is_none(); })
        .def("norm", [](py::object, py::object) { return py::none(); }, "n"_a, pyx::abstract);
    py::object WB = wb.finalize();

    pyx::ClassBuilder conv(m, "BaseConvolution", pyx::bases(WB));
    conv.doc("Base class for a convolutional layer.").attr("DIM", py::int_(0));
    for (const char *p : {"in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation", "groups"})
        abstract_rw(conv, p);
    conv.def("is_fully_pointwise", [int_to_tuple](py::object self) {
            py::object dim = self.attr(PYX_ID(DIM));
            bool k = all_equal(int_to_tuple(self.attr(PYX_ID(kernel_size)), "n"_a = dim), 1);
            bool s = all_equal(int_to_tuple(self.attr(PYX_ID(stride)), "n"_a = dim), 1);
            bool p = all_equal(int_to_tuple(self.attr(PYX_ID(padding)), "n"_a = dim), 0);
            return k && s && p;
        })
        .def("kvorx_format", [](py::object self) -> py::object {
            py::object stub = pyx::call_method(self, PYX_ID(__quantized__));
            if (!stub.is_none()) {
                py::object desc = pyx::call_method(stub, PYX_ID(kvorx_format));
                py::object qt = desc["quant_type"];
                if (qt.equal(py::none()) || qt.equal(pyx::not_implemented()))
                    pyx::check(false, "a quantized layer needs a 'quant_type'");
                return desc;
            }
            py::dict d;
            d["layer_type"] = type_name(self.attr(PYX_ID(native_layer)));
            d["in_channels"] = self.attr(PYX_ID(in_channels));
            d["out_channels"] = self.attr(PYX_ID(out_channels));
            d["kernels"] = self.attr(PYX_ID(kernel_size));
            d["quant_a_bits"] = 32;
            d["quant_w_bits"] = 32;
            d["quant_type"] = py::none();
            return d;
        });
    py::object Conv = conv.finalize();

    py::object Fwd = pyx::ClassBuilder(m, "BaseForwardConvolution", pyx::bases(Conv)).finalize();
    leaf_class(m, "Convolution1D", Fwd, 1);
    leaf_class(m, "Convolution2D", Fwd, 2);
    leaf_class(m, "Convolution3D", Fwd, 3);
    // output_padding widens a transposed layer's output (it settles which of the input
    // sizes a strided forward convolution folds together the layer inverts), so a
    // replacement that drops it gives another output shape. It reads zeros here, the
    // value of a framework whose transposed layers have no such setting; a framework
    // that has one maps it and overrides this.
    py::object Tr = pyx::ClassBuilder(m, "BaseTransposedConvolution", pyx::bases(Conv))
                        .def_property_readonly("output_padding", [](py::object self) {
                            const auto dim = self.attr(PYX_ID(DIM)).cast<py::ssize_t>();
                            py::tuple zeros(dim > 0 ? dim : 0);
                            for (py::ssize_t i = 0; i < dim; ++i) zeros[static_cast<size_t>(i)] = py::int_(0);
                            return zeros;
                        })
                        .finalize();
    leaf_class(m, "ConvolutionTranspose1D", Tr, 1);
    leaf_class(m, "ConvolutionTranspose2D", Tr, 2);
    leaf_class(m, "ConvolutionTranspose3D", Tr, 3);

    pyx::ClassBuilder bn(m, "BaseBatchNorm", pyx::bases(WB));
    bn.doc("Base class for a batch normalization layer.").attr("DIM", py::int_(0));
    for (const char *p : {"dimensions", "running_var", "running_mean", "eps"}) abstract_rw(bn, p);
    bn.def("norm", [](py::object, py::object) -> py::object {
        pyx::raise(PyExc_RuntimeError, "'norm' has no meaning for batch normalization layer");
    }, "n"_a);
    py::object BN = bn.finalize();
    leaf_class(m, "BatchNorm1D", BN, 1);
    leaf_class(m, "BatchNorm2D", BN, 2);
    leaf_class(m, "BatchNorm3D", BN, 3);

    pyx::ClassBuilder linear(m, "Linear", pyx::bases(WB));
    linear.doc("Base class for a linear layer.");
    abstract_rw(linear, "in_dimensions");
    abstract_rw(linear, "out_dimensions");
    linear.finalize();

    // ------------------------------------------------------ QuantizationStub
    pyx::ClassBuilder stub(m, "QuantizationStub", pyx::bases(ABC));
    stub.doc("Stub returned when a layer is a quantized version of itself (layer.__quantized__() returns it); "
             "defines the few abstract operations the engine wants to know about a quantized layer.")
        .def("__init__", [](py::object self, py::object layer, py::object name) {
            self.attr(PYX_ID(_layer)) = layer;
            self.attr(PYX_ID(name)) = name;
        }, "layer"_a, "name"_a = py::none())
        .def("prepare_for_export", [](py::object) { return py::none(); }, pyx::abstract);
    abstract_ro(stub, "weights_nbits");
    abstract_ro(stub, "activations_nbits");
    stub.def("kvorx_format", [](py::object) { return py::none(); }, pyx::abstract)
        .def("__repr__", [](py::object self) {
            return py::str("QStub[{}]({})")
                .format(py::str(pyx::getattr_or(self, PYX_ID(name), Py_None)),
                        py::str(pyx::getattr_or(self, PYX_ID(_layer), Py_None)));
        });
    stub.finalize();

    m.def("get_quantization_stub", [](py::object layer) {
        py::object stub = pyx::call_method(layer, PYX_ID(__quantized__));
        if (stub.is_none()) raise_fmt(PyExc_RuntimeError, "Layer {} is not quantized", layer);
        return stub;
    }, "layer"_a);
    m.def("prepare_quantization_export", [](py::object layer) {
        py::object stub = pyx::call_method(layer, PYX_ID(__quantized__));
        if (stub.is_none()) raise_fmt(PyExc_RuntimeError, "Layer {} is not quantized", layer);
        pyx::call_method(stub, PYX_ID(prepare_for_export));
    }, "layer"_a);
}
