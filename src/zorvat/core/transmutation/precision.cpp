// Whole-model quantization: quantization settings turned into one operation per
// 2-D convolution and run through the operator registry's executor. Three ways
// in: explicit per-layer lists (`quantize`), ordered (classifier, setting) bins
// (`Quantizer`), and three bins split at two pivots (`ABQuantizer`).
//
// The three-bin quantizer works on whatever view its getter gives: a graph view
// ordered by depth holds groups of layers, and linear layers when asked to. Its
// pivots count entries of that view; each group is then expanded into one
// operation per member, and a member that is no 2-D convolution is left alone,
// so that a search over the default view never asks to quantize a linear layer.
//
// Every operation list is made in full before the first operation runs, and each
// operation is checked as it is made (a registered method; outside the three
// bins, a 2-D convolution): a refused request stops the call before the model
// is touched.
//
// The presets of FORGE_MAP are handed out as they are (a three-bin quantizer
// keeps the entry itself), so nothing here writes into a setting: an operation
// factory copies a setting's entries into its own `q_params`, which all of its
// operations share and which the registry copies again to build each operator.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"

#include <array>
#include <string>

namespace {
using namespace zorvat;

constexpr const char *kUnequalLengths = "Lists of layers, q_params should be of equal length";

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger, Mapping, MappingProxyType;
    py::object Convolution2D, LayerGroup;
    py::object Forge, LayerOperation, LayerOperationFactory, ForgeApplicator, ForgeExecutor;
    py::object ABForgeApplicator, NoneOperation, ForgePolicyBinGenerator, ForgePolicyPivotsGenerator;
    py::object FORGE_MAP;               // set by define_forge_map
    py::object QuantizationOperation;   // set by define_quantization_operation
    py::object BinQuantizationOperation;  // set by define_bin_quantization_operation
    py::object is_convolution2d;        // set by define_convolution2d_classifier
    py::object Quantizer;               // set by define_quantizer
    py::object ABQuantizationGenerator;  // set by define_ab_quantization_generator
    py::object ABQuantizer;             // set by define_ab_quantizer
};

// Load order: the console log (the module's logger), the layers, the operator
// registry (which has loaded the model's layer groups), then the transmutation base.
void load_deps(py::module_ &m, Deps &d) {
    d.logger = take_logger(m);
    d.Mapping = py::module_::import("collections.abc").attr("Mapping");
    d.MappingProxyType = py::module_::import("types").attr("MappingProxyType");
    d.Convolution2D = py::module_::import("zorvat.framework.network").attr("Convolution2D");
    py::module_ forge = py::module_::import("zorvat.core.forge.forge");
    d.LayerGroup = py::module_::import("zorvat.framework.model").attr("LayerGroup");
    d.Forge = forge.attr("Forge");
    d.LayerOperation = forge.attr("LayerOperation");
    d.LayerOperationFactory = forge.attr("LayerOperationFactory");
    d.ForgeApplicator = forge.attr("ForgeApplicator");
    d.ForgeExecutor = forge.attr("ForgeExecutor");
    py::module_ base = py::module_::import("zorvat.core.transmutation.base");
    d.ABForgeApplicator = base.attr("ABForgeApplicator");
    d.NoneOperation = base.attr("NoneOperation");
    d.ForgePolicyBinGenerator = base.attr("ForgePolicyBinGenerator");
    d.ForgePolicyPivotsGenerator = base.attr("ForgePolicyPivotsGenerator");
}

void debug(const Deps &d, const std::string &line) { d.logger.attr("debug")(line); }

// ------------------------------------------------------------------ FORGE_MAP

struct Preset {
    const char *name;
    int bits;
    const char *act_polarity;
};

py::object define_forge_map(py::module_ &m, const Deps &d) {
    constexpr std::array<Preset, 4> presets{{{"lsq_2", 2, "unipolar"},
                                             {"lsq_8", 8, "bipolar"},
                                             {"lsq_2_inf", 2, "inferred"},
                                             {"lsq_8_inf", 8, "inferred"}}};
    py::dict table;
    for (const Preset &p : presets) {
        py::dict setting;
        setting["method"] = py::str("lsq");
        setting["wbits"] = py::int_(p.bits);
        setting["abits"] = py::int_(p.bits);
        setting["polarity"] = py::str("bipolar");
        setting["act_polarity"] = py::str(p.act_polarity);
        setting["channel_quant"] = py::bool_(false);
        table[p.name] = setting;
    }
    // A read-only view: no call can add, replace or remove a preset.
    py::object forge_map = d.MappingProxyType(table);
    m.attr("FORGE_MAP") = forge_map;
    return forge_map;
}

// ------------------------------------------------------ QuantizationOperation


/// QuantizationOperation(**setting): the setting's "method" and its other entries.
py::object operation_from_setting(const Deps &d, py::handle setting) {
    return d.QuantizationOperation(**keyword_arguments(setting, "argument after **"));
}

void quantization_operation_init(py::object self, py::object method, py::kwargs kwargs) {
    if (kwargs.contains("method"))
        pyx::raise(PyExc_TypeError, "QuantizationOperation() got multiple values for argument 'method'");
    py::dict q_params;
    for (auto item : kwargs) q_params[item.first] = item.second;
    self.attr(PYX_ID(method)) = method;
    self.attr(PYX_ID(q_params)) = q_params;
}

// The registry is read at every call: an operator registered after the factory
// was made is accepted.
py::object registered_method(const Deps &d, py::handle self) {
    py::object method = self.attr(PYX_ID(method));
    if (!d.Forge.attr(PYX_ID(OPERATORS)).contains(method))
        pyx::raise(PyExc_RuntimeError, text(py::str("{} method not registered in Forge").format(method)));
    return method;
}

py::tuple quantization_layer_op(const Deps &d, py::object self, py::object layer) {
    py::object method = registered_method(d, self);
    if (!is_instance(layer, d.Convolution2D)) pyx::raise(PyExc_RuntimeError, "Can only quantize Conv2d layers");
    return py::make_tuple(method, self.attr(PYX_ID(q_params)));
}

py::object define_quantization_operation(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "QuantizationOperation", pyx::bases(d.LayerOperationFactory))
        .doc("One quantization request (an operator name and its keyword settings) until the layer is known; only "
             "2-D convolutions can be quantized.")
        .def("__init__", &quantization_operation_init, "method"_a,
             "Keeps the operator name as `method` and the further keywords, in order, in a new dictionary "
             "`q_params`, which every operation made here shares as its params.")
        .def("_make_layer_op", [&d](py::object self, py::object layer) {
            return quantization_layer_op(d, self, layer);
        }, "layer"_a,
             "(method, q_params); RuntimeError when the method is not registered in Forge or, after that, when "
             "`layer` is not a Convolution2D.")
        .def_staticmethod("make_from_args", [&d](py::object layer, py::object method, py::kwargs kwargs) {
            return pyx::call_method(d.QuantizationOperation(method, **kwargs), PYX_ID(make_layer_op), layer);
        }, "layer"_a, "method"_a,
           "The operation on `layer` of a new QuantizationOperation(method, **kwargs): its params are a new "
           "dictionary of the keywords.")
        .finalize();
}

// ------------------------------------------------------- log_op and quantize

void log_op(const Deps &d, py::object operations) {
    py::object get_op_params = d.ForgeApplicator.attr("get_op_params");
    debug(d, "Methods " + text(get_op_params(operations, "name")));
    debug(d, "Params " + text(get_op_params(operations, "params")));
}

/// The entries of `sequence`, which must be as many as its length said.
py::list entries_of(py::handle sequence, size_t expected) {
    py::list entries = py::reinterpret_steal<py::list>(PySequence_List(sequence.ptr()));
    if (!entries) throw py::error_already_set();
    if (entries.size() != expected) pyx::raise(PyExc_RuntimeError, kUnequalLengths);
    return entries;
}

py::object operation_at(const Deps &d, py::handle layer, py::handle method, py::handle q_params) {
    if (method.is_none()) return pyx::call_method(d.NoneOperation(), PYX_ID(make_layer_op), layer);
    return d.QuantizationOperation.attr("make_from_args")(layer, method,
                                                          **keyword_arguments(q_params, "argument after **"));
}

py::object quantize_model(const Deps &d, py::object forge, py::object model, py::object methods,
                          py::object q_params, py::object layers, py::object finetune_policy, py::object verbose) {
    py::object executor = d.ForgeExecutor(forge);
    const size_t n = py::len(layers);
    if (n != py::len(q_params) || n != py::len(methods)) pyx::raise(PyExc_RuntimeError, kUnequalLengths);
    const py::list layer_list = entries_of(layers, n), method_list = entries_of(methods, n),
                   params_list = entries_of(q_params, n);
    py::list operations;
    for (size_t i = 0; i < n; ++i) operations.append(operation_at(d, layer_list[i], method_list[i], params_list[i]));
    if (truthy(verbose)) log_op(d, operations);
    return pyx::call_method(executor, PYX_ID(execute), model, operations, finetune_policy);
}

void define_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "log_op", [&d](py::object operations) { log_op(d, operations); }, "operations"_a,
                      "Logs at debug level the operator names (\"Methods {}\") and the parameter dictionaries "
                      "(\"Params {}\") of the operations; None for a skipped entry.");
    pyx::def_function(m, "quantize", [&d](py::object forge, py::object model, py::object methods,
                                          py::object q_params, py::object layers, py::object finetune_policy,
                                          py::object verbose) {
        return quantize_model(d, forge, model, methods, q_params, layers, finetune_policy, verbose);
    }, "forge"_a, "model"_a, "methods"_a, "q_params"_a, "layers"_a, "finetune_policy"_a = py::none(),
       "verbose"_a = false,
       "Quantizes each layer with its method and keyword settings (a None method leaves the layer alone); every "
       "operation is made and checked before the first runs. Returns the model, changed in place.");
}

py::object define_convolution2d_classifier(py::module_ &m, const Deps &d) {
    return pyx::def_function(m, "_is_convolution2d", [&d](py::object layer) {
        return is_instance(layer, d.Convolution2D);
    }, "layer"_a, "Whether `layer` is a Convolution2D: the classifier of a quantizer's single default bin.");
}

// ------------------------------------------------------------------ Quantizer

// The test is an assertion, so the bins are stored unchecked under `python -O`.
void check_bins(const Deps &d, py::handle bins) {
    if (pyx::assertions_disabled()) return;
    for (py::handle entry : bins) {
        auto [classifier, params] = unpack_pair(entry);
        pyx::check(PyCallable_Check(classifier.ptr()) && (params.is_none() || is_instance(params, d.Mapping)),
                   "bins: each entry must be a (callable classifier, mapping of params or None) pair, not " +
                       repr_text(entry));
    }
}

void quantizer_init(const Deps &d, py::object self, py::object forge, py::object q_params, py::object bins,
                    py::object layer_getter, py::object finetune_policy) {
    pyx::super(d.Quantizer, self).attr("__init__")(forge, layer_getter, finetune_policy);
    if (bins.is_none()) {
        py::list single;
        single.append(py::make_tuple(d.is_convolution2d, q_params));
        bins = single;
    } else {
        check_bins(d, bins);
    }
    self.attr(PYX_ID(bins)) = bins;
}

py::object quantizer_build_generator(const Deps &d, py::object self) {
    py::list policies;
    for (py::handle entry : self.attr(PYX_ID(bins))) {
        auto [classifier, params] = unpack_pair(entry);
        py::object factory = params.is_none() ? d.NoneOperation() : operation_from_setting(d, params);
        policies.append(py::make_tuple(classifier, factory));
    }
    return d.ForgePolicyBinGenerator(self.attr(PYX_ID(layer_getter)), policies);
}

py::object lazy_quantize(const Deps &d, py::object self, py::object model, py::object methods, py::object q_params,
                         py::object layer_select, py::object finetune_policy, py::object verbose) {
    py::object generator = pyx::call_method(self, PYX_ID(build_generator));
    py::object layers = layer_select.is_none() ? pyx::call_method(self, PYX_ID(get_layers), model)
                                               : pyx::call_method(layer_select, PYX_ID(get_from_model), model);
    py::object operations = pyx::call_method(generator, PYX_ID(generate_operations), layers);
    if (methods.is_none()) methods = pyx::call_method(self, PYX_ID(get_methods_names), operations);
    if (q_params.is_none()) q_params = pyx::call_method(self, PYX_ID(get_op_params), operations, py::str("params"));
    if (finetune_policy.is_none()) finetune_policy = self.attr(PYX_ID(finetune_policy));
    return quantize_model(d, self.attr(PYX_ID(forge)), model, methods, q_params, layers, finetune_policy, verbose);
}

void define_quantize_and_log(pyx::ClassBuilder &quantizer, const Deps &d) {
    quantizer
        .def("quantize", [](py::object self, py::object model, py::object verbose) {
            return self.attr(PYX_ID(apply))(model, "verbose"_a = verbose);
        }, "model"_a, "verbose"_a = false,
             "Generates the operations for `model`'s selected layers and executes them on it (logged first when "
             "`verbose`); returns the model.")
        .def("_log_operations", [&d](py::object, py::object operations) { log_op(d, operations); }, "operations"_a,
             "The operator names and parameter dictionaries, as log_op writes them.");
}

py::object define_quantizer(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder quantizer(m, "Quantizer", pyx::bases(d.ForgeApplicator));
    quantizer
        .doc("Quantizes the selected layers by ordered (classifier, setting) bins: the first bin whose classifier "
             "accepts a layer gives its setting; a None setting, or no accepting bin, leaves the layer alone. "
             "Without bins, one bin gives every Convolution2D the setting `q_params`.")
        .def("__init__", [&d](py::object self, py::object forge, py::object q_params, py::object bins,
                              py::object layer_getter, py::object finetune_policy) {
            quantizer_init(d, self, forge, q_params, bins, layer_getter, finetune_policy);
        }, "forge"_a, "q_params"_a = py::none(), "bins"_a = py::none(), "layer_getter"_a = py::none(),
             "finetune_policy"_a = py::none(),
             "Keeps the bins as given (each a pair of a callable and a setting mapping or None; AssertionError "
             "otherwise), or the single Convolution2D bin of `q_params` when `bins` is None.")
        .def("build_generator", [&d](py::object self) { return quantizer_build_generator(d, self); },
             "A new bin generator over the layer getter: per bin, no operation for a None setting, else a "
             "QuantizationOperation built from the setting (which must hold \"method\").")
        .def("lazy_quantize", [&d](py::object self, py::object model, py::object methods, py::object q_params,
                                   py::object layer_select, py::object finetune_policy, py::object verbose) {
            return lazy_quantize(d, self, model, methods, q_params, layer_select, finetune_policy, verbose);
        }, "model"_a, "methods"_a = py::none(), "q_params"_a = py::none(), "layer_select"_a = py::none(),
             "finetune_policy"_a = py::none(), "verbose"_a = false,
             "The bins applied to the layers of `layer_select` (else the quantizer's getter), any of the per-layer "
             "methods, settings or the fine-tuning policy replaced by the caller's, run through quantize(); "
             "returns the model.");
    define_quantize_and_log(quantizer, d);
    return quantizer.finalize();
}

// ------------------------------------------------ three-bin quantization bins

py::object define_bin_quantization_operation(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "BinQuantizationOperation", pyx::bases(d.QuantizationOperation))
        .doc("The quantization request of one bin of a three-bin quantizer: its operations name the method "
             "and share the settings whatever the entry (a layer or a group); the three-bin generator decides "
             "which members are quantized.")
        .def("_make_layer_op", [&d](py::object self, py::object) {
            return py::make_tuple(registered_method(d, self), self.attr(PYX_ID(q_params)));
        }, "layer"_a, "(method, q_params); RuntimeError when the method is not registered in Forge. The layer is not "
                      "tested.")
        .finalize();
}

/// Whether a view entry stands for several layers: a graph view ordered by
/// depth gives one list per depth.
bool is_layer_group(const Deps &d, py::handle entry) {
    return PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr()) || is_instance(entry, d.LayerGroup);
}

/// The operation of its bin for one layer: a 2-D convolution takes the bin's
/// method and settings, anything else an operation without a name.
py::object member_operation(const Deps &d, py::handle name, py::handle layer, py::handle params) {
    if (name.is_none() || !is_instance(layer, d.Convolution2D))
        return pyx::call_method(d.NoneOperation(), PYX_ID(make_layer_op), layer);
    return d.LayerOperation(name, layer, params);
}

// The base places each entry in its bin; a group entry then becomes one
// operation per member, each member keeping the bin of its group.
py::list ab_quantization_operations(const Deps &d, py::object self, py::object layers) {
    py::object binned = pyx::super(d.ABQuantizationGenerator, self).attr("generate_operations")(layers);
    py::list operations;
    for (py::handle binned_operation : binned) {
        py::object entry = binned_operation.attr(PYX_ID(layer));
        py::object name = binned_operation.attr(PYX_ID(name));
        py::object params = binned_operation.attr(PYX_ID(params));
        if (!is_layer_group(d, entry)) {
            operations.append(member_operation(d, name, entry, params));
            continue;
        }
        for (py::handle member : py::list(entry)) operations.append(member_operation(d, name, member, params));
    }
    return operations;
}

py::object define_ab_quantization_generator(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ABQuantizationGenerator", pyx::bases(d.ForgePolicyPivotsGenerator))
        .doc("The three-bin generator of a quantizer: pivots count entries of the view, a group entry gives one "
             "operation per member in its bin, and only 2-D convolutions are quantized.")
        .def("generate_operations", [&d](py::object self, py::object layers) {
            return ab_quantization_operations(d, self, layers);
        }, "layers"_a,
             "One operation per layer, groups expanded in order: the bin's quantization for a 2-D convolution, an "
             "operation without a name for the first bin and for any other layer.")
        .finalize();
}

// ---------------------------------------------------------------- ABQuantizer

/// A preset name as its FORGE_MAP entry (KeyError for an unknown name); a setting as it is.
py::object bin_setting(const Deps &d, py::object setting) {
    if (PyUnicode_Check(setting.ptr())) return d.FORGE_MAP[setting];
    return setting;
}

void ab_quantizer_init(const Deps &d, py::object self, py::object forge, py::object a, py::object b,
                       py::object a_bin_q_params, py::object b_bin_q_params, py::kwargs kwargs) {
    pyx::super(d.ABQuantizer, self).attr("__init__")(forge, a, b, **kwargs);
    self.attr(PYX_ID(a_bin_q_params)) = bin_setting(d, a_bin_q_params);
    self.attr(PYX_ID(b_bin_q_params)) = bin_setting(d, b_bin_q_params);
}

/// BinQuantizationOperation(**setting), the factory of one quantized bin.
py::object bin_operation_from_setting(const Deps &d, py::handle setting) {
    return d.BinQuantizationOperation(**keyword_arguments(setting, "argument after **"));
}

py::object ab_quantizer_build_generator(const Deps &d, py::object self) {
    py::tuple pivots = py::make_tuple(self.attr(PYX_ID(a)), self.attr(PYX_ID(b)));
    py::tuple policies =
        py::make_tuple(d.NoneOperation(), bin_operation_from_setting(d, self.attr(PYX_ID(a_bin_q_params))),
                       bin_operation_from_setting(d, self.attr(PYX_ID(b_bin_q_params))));
    return d.ABQuantizationGenerator(self.attr(PYX_ID(layer_getter)), pivots, policies,
                                     "absolute_pivots"_a = self.attr(PYX_ID(absolute_ab)));
}

py::object define_ab_quantizer(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder quantizer(m, "ABQuantizer", pyx::bases(d.ABForgeApplicator));
    quantizer
        .doc("Three-bin quantization of the selected layers at pivots a <= b: positions [0, a) are left alone, "
             "[a, b) take a_bin_q_params (default preset \"lsq_8\"), [b, N) b_bin_q_params (default \"lsq_2\"). "
             "A group entry of the view falls into one bin with all its members; only 2-D convolutions are "
             "quantized.")
        .def("__init__", [&d](py::object self, py::object forge, py::object a, py::object b,
                              py::object a_bin_q_params, py::object b_bin_q_params, py::kwargs kwargs) {
            ab_quantizer_init(d, self, forge, a, b, a_bin_q_params, b_bin_q_params, kwargs);
        }, "forge"_a, "a"_a = 0.0, "b"_a = 0.0, "a_bin_q_params"_a = "lsq_8", "b_bin_q_params"_a = "lsq_2",
             "Keeps each bin setting (a preset name is replaced by its FORGE_MAP entry, KeyError for an unknown "
             "one); `forge`, the pivots and the other keywords (absolute_ab, layer_getter, finetune_policy) go to "
             "the three-bin base.")
        .def("build_generator", [&d](py::object self) { return ab_quantizer_build_generator(d, self); },
             "A new ABQuantizationGenerator: no operation, then a BinQuantizationOperation of each bin setting.");
    define_quantize_and_log(quantizer, d);
    return quantizer.finalize();
}

} // namespace

PYBIND11_MODULE(precision, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.FORGE_MAP = define_forge_map(m, deps);
    deps.QuantizationOperation = define_quantization_operation(m, deps);
    define_functions(m, deps);
    deps.is_convolution2d = define_convolution2d_classifier(m, deps);
    deps.Quantizer = define_quantizer(m, deps);
    deps.BinQuantizationOperation = define_bin_quantization_operation(m, deps);
    deps.ABQuantizationGenerator = define_ab_quantization_generator(m, deps);
    deps.ABQuantizer = define_ab_quantizer(m, deps);
}
