// The per-layer configuration of the "custom" and "quantization" modes: the
// user's `custom_compression` section is verified against the reference model
// and the operator registry, its precision entries become operator entries with
// complete parameters, each kept entry learns where its layer stands in the
// model's flat view, and the section is given the plan class that will apply it.
// Beside it: the operators' default parameters (as their classes declare them), the registry of layer-wise plan
// classes, and a generator of a starting configuration for a model.
#include "zorvat/plans/search_tools.hpp"
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/closest_name.hpp"
#include "zorvat/support/config_values.hpp"
#include "zorvat/support/kind_in_words.hpp"
#include "zorvat/support/left_as_is.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"
#include "zorvat/support/with_block.hpp"
#include "zorvat/support/yaml_file.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger;
    py::object Forge, UnknownLayer, Linear, BaseConvolution, Convolution2D, ZUserError, ZUserValueError;
    py::object ChannelPruning;
    py::object safe_dump, open;
    py::object ConfigHelper;  // set by define_config_helper
};

// Load order: the operator registry, then the console log (the module's logger).
void load_deps(py::module_ &m, Deps &d) {
    d.Forge = py::module_::import("zorvat.core.forge.forge").attr("Forge");
    d.ChannelPruning = py::module_::import("zorvat.core.forge.primitives._channel_pruning").attr("ChannelPruning");
    py::module_ network = py::module_::import("zorvat.framework.network");
    d.UnknownLayer = network.attr("UnknownLayer");
    d.Linear = network.attr("Linear");
    d.BaseConvolution = network.attr("BaseConvolution");
    d.Convolution2D = network.attr("Convolution2D");
    d.ZUserError = error_class("ZUserError");
    d.ZUserValueError = error_class("ZUserValueError");
    d.logger = take_logger(m);
    py::module_ yaml = py::module_::import("yaml");
    d.safe_dump = yaml.attr("safe_dump");
    d.open = py::module_::import("io").attr("open");
}

// The refusals' texts, as format strings: each value prints as str.format prints it.
constexpr const char *kBadPrecision =
    "Config file only supports 2b or 32b quantization                                    {} found for layer {}";
constexpr const char *kUnknownOperator = "Layer operator {} not in supported operators {}";
constexpr const char *kUnknownParameter = "Unknown parameter for operator {}";
constexpr const char *kNoDefaults = "Op: {} default params not found";
constexpr const char *kNoSection = "No custom_compression parameters found, expected 'quantization_args' or 'layers'";
constexpr const char *kNotInFlatView = "Layer {} in config is not among the layers of the model's flat view";
constexpr const char *kParamsNotDict = "params of layer {} must be a dictionary, not {}";
// A rule the engine refuses for its layer names its entry and the layer quoted, as every such refusal does.
constexpr const char *kUnknownLayerType =
    "custom_compression.layers[{0!r}]: {0!r} is {1} that the engine leaves as it is (a layer type it does not "
    "know, or a layer inside a block it does not know): no operator applies to it; the operators {2} exist for "
    "convolution and linear layers";
constexpr const char *kBlockOfUnknownLayers =
    "custom_compression.layers[{0!r}]: {0!r} is {1} that the engine leaves as it is, with the layers it holds "
    "({2}): it reads their weights itself, so no operator applies to it or to them; the operators {3} exist for "
    "convolution and linear layers";
constexpr const char *kSharedLayer =
    "custom_compression.layers[{0!r}]: {0!r} is {1} that the engine leaves as it is ({2}): {3}";

/// raise <exc_type>(message) with the message exactly as Python built it.
[[noreturn]] void refuse(py::handle exc_type, const py::str &message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}

/// Whether `key` can be looked up at all: a value that cannot be hashed (a list
/// written as an operator name) is no key of any mapping rather than an error.
bool hashable(py::handle key) {
    if (PyObject_Hash(key.ptr()) != -1) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

bool is_dict(py::handle value) { return PyDict_Check(value.ptr()); }

/// dict(mapping): a new dictionary of the same entries.
py::dict dict_copy(py::handle mapping) {
    PyObject *copy = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), mapping.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

// ------------------------------------------------------------------ ConfigHelper

/// The default keyword arguments of each registered operator, as the operator
/// class declares them. An operator without DEFAULTS ("identity") cannot be
/// configured per layer.
py::dict operator_defaults(const Deps &d) {
    py::dict defaults;
    for (auto [op, cls] : py::dict(d.Forge.attr(PYX_ID(OPERATORS)))) {
        py::object row = pyx::getattr_or(cls, PYX_ID(DEFAULTS), Py_None);
        if (!row.is_none()) defaults[op] = dict_copy(row);  // a write to the table leaves the class as it is
    }
    // The order users read the rows in (and a generated configuration shows):
    // quantization, the pruning operators, then the factorisations.
    return in_order(defaults, {"lsq", "l1cprune", "l2cprune", "rcprune", "sprune", "abscale", "slicing", "svd", "cp",
                               "tucker"});
}

/// A new dictionary holding the row of `cls.defaults` named `op`: callers change
/// their copy, never the table.
py::dict default_params(py::object cls, py::object op) {
    py::object defaults = cls.attr(PYX_ID(defaults));
    if (!hashable(op) || !has_key(defaults, op)) refuse(PyExc_ValueError, py::str(kNoDefaults).format(op));
    return dict_copy(defaults[op]);
}

// `@ConfigHelper.register_plan_type(name)`: the class goes into the table of the
// class the registration was asked of, unchanged, replacing any earlier one.
py::object register_plan_type(py::object cls, py::object name) {
    return pyx::detail::make_fn<false>("register", "register", nullptr, [cls, name](py::object plan_cls) {
        cls.attr(PYX_ID(layerwise_plan_types))[name] = plan_cls;
        return plan_cls;
    }, py::arg("plan_cls"), "Enters `plan_cls` in the layer-wise plan types under the registered name; returns the class.");
}

py::object define_config_helper(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "ConfigHelper")
        .doc("The operators' default parameters for per-layer entries, and the registry of layer-wise plan types.")
        .attr("defaults", operator_defaults(d))
        .attr("layerwise_plan_types", py::dict())
        .def_classmethod("default_params", &default_params, "op"_a,
                         "A new copy of the default parameters of operator `op`; ValueError when it has none.")
        .def_classmethod("register_plan_type", &register_plan_type, "name"_a,
                         "A class decorator that enters the decorated plan class under `name` in "
                         "layerwise_plan_types and returns it unchanged.")
        .finalize();
}

// ------------------------------------------------------------------ CustomConfig

void custom_config_init(py::object self, py::object reference_model) {
    self.attr(PYX_ID(ref_model)) = reference_model;
    self.attr(PYX_ID(config)) = py::none();
}

py::object load(const Deps &, py::object self, py::object path) {
    py::object document = read_yaml_file(path_arg(path, "path"));
    self.attr(PYX_ID(config)) = document;
    return document;
}

void save(const Deps &d, py::object path, py::object config) {
    py::object target = path_arg(path, "path");
    // The document is made before the file is opened: a value YAML cannot hold as
    // plain data (a parsed section's plan class) leaves an existing file as it was.
    // The model's layer order is kept, so that the file reads like the model.
    py::object document = d.safe_dump(config, "sort_keys"_a = false);
    py::object file = d.open(target, "w+", "encoding"_a = "utf-8");
    with_block(file, "the opened file", py::none(), [&](py::object f) { return f.attr("write")(document); });
}

/// Scaling without factors fails inside the operator, after the operations before it have changed the model:
/// refused by its key while the configuration is checked, and again when a plan is built from one not checked.
void refuse_scaling_without_factors(const Deps &d, py::handle config_name, py::handle params) {
    if (!is_dict(params) || !has_key(params, py::str("operator")) || !equal(params["operator"], py::str("abscale")))
        return;
    if (!has_key(params, py::str("params"))) return;  // refused as any operator without its params
    py::object given = params["params"];
    if (!is_dict(given)) return;  // the operator refuses it as it refuses any non-mapping
    if (has_key(given, py::str("alpha")) && !given["alpha"].is_none()) return;
    refuse(d.ZUserValueError, py::str("custom_compression.layers[" + repr_text(config_name) +
                                      "]: the 'abscale' operator needs 'alpha' in its params (the scale factors); "
                                      "none was given"));
}

void verify_operator_entry(const Deps &d, py::object config_name, py::object params) {
    py::object op = has_key(params, py::str("operator")) ? py::object(params["operator"]) : py::str("lsq");
    py::object operators = d.Forge.attr(PYX_ID(OPERATORS));
    if (!hashable(op) || !has_key(operators, op))
        refuse(PyExc_ValueError, py::str(kUnknownOperator).format(op, py::list(operators)));
    py::dict defaults = d.ConfigHelper.attr("default_params")(op);
    if (!has_key(params, py::str("params"))) return;
    py::object user_params = params["params"];
    if (!is_dict(user_params))
        refuse(PyExc_TypeError, py::str(kParamsNotDict).format(config_name, py::str(type_name(user_params))));
    for (py::handle key : py::list(user_params))
        if (!defaults.contains(key)) refuse(PyExc_ValueError, py::str(kUnknownParameter).format(op));
    refuse_scaling_without_factors(d, config_name, params);
}

/// A layer used in more than one place (called twice, tied weights) or frozen is
/// left as it is: a rule that would change it is refused with the reason.
void refuse_shared_layer(const Deps &d, py::handle config_name, py::handle layer) {
    py::object shared = layer.attr(PYX_ID(meta)).attr("get")("left_as_is");
    if (shared.is_none()) return;
    const std::string kind = with_article(type_name(layer.attr(PYX_ID(native_layer))));
    refuse(d.ZUserError, py::str(kSharedLayer).format(config_name, py::str(kind), shared,
                                                      py::str(left_as_is_remedy(left_as_is_causes(layer)))));
}

/// Whether the entry would change its layer: a reduced precision or an operator (32 bits and an empty entry
/// leave it as it is).
bool entry_changes(py::object params) {
    return has_key(params, py::str("precision")) ? !equal(params["precision"], py::int_(32)) : truthy(params);
}

/// What a layer takes, as a rule's advice names it: the factorisation of its kind ('svd' for a linear layer,
/// 'tucker' or 'cp' for a convolution of one group), a pruning, and 'lsq' for a 2-D convolution.
/// Tucker and CP factorise a convolution's weights as one tensor; a grouped one holds a filter bank per group,
/// which no such block fits.
bool one_group_convolution(const Deps &d, py::handle layer) {
    return is_instance(layer, d.BaseConvolution) && equal(layer.attr("groups"), py::int_(1));
}

/// The layers whose output channels a pruning removes, and which the factorisations and LSQ take.
bool channel_layer(const Deps &d, py::handle layer) {
    return is_instance(layer, d.Linear) || is_instance(layer, d.BaseConvolution);
}

std::string what_the_layer_takes(const Deps &d, py::handle layer) {
    std::vector<std::string> takes;
    if (is_instance(layer, d.Linear))
        takes.push_back("'svd'");
    else if (one_group_convolution(d, layer))
        takes.insert(takes.end(), {"'tucker'", "'cp'"});
    takes.push_back("a pruning");
    if (is_instance(layer, d.Convolution2D)) takes.push_back("'lsq'");
    std::string out;
    for (size_t i = 0; i < takes.size(); ++i) out += (i == 0 ? "" : i + 1 == takes.size() ? " or " : ", ") + takes[i];
    return out;
}

/// What a rule's refusal advises after naming the layer's kind. A batch norm (or an identity) has no channels
/// of its own to prune, factorise or quantize: it follows the layer before it, which a pruning narrows with it.
std::string advice_for(const Deps &d, py::handle layer) {
    if (!channel_layer(d, layer))
        return ", whose channels follow the layer before it: prune that layer, which narrows it too";
    return ": give it " + what_the_layer_takes(d, layer);
}

/// The operator an entry that changes its layer asks for: a reduced precision (whatever operator the entry
/// names beside it, which the precision replaces) and an entry without an operator quantize with 'lsq'.
std::string entry_operator(py::handle params) {
    if (has_key(params, py::str("precision"))) return "lsq";
    if (!has_key(params, py::str("operator"))) return "lsq";
    py::object op = params["operator"];
    return PyUnicode_Check(op.ptr()) ? text(op) : std::string();
}

/// Whether the registry's operator `op` prunes channels (its class is a channel pruning).
bool is_pruning(const Deps &d, const std::string &op) {
    py::object operators = d.Forge.attr(PYX_ID(OPERATORS));
    py::str name(op);
    if (!has_key(operators, name)) return false;
    py::object cls = operators[name];
    if (!PyType_Check(cls.ptr())) return false;
    const int sub = PyObject_IsSubclass(cls.ptr(), d.ChannelPruning.ptr());
    if (sub < 0) throw py::error_already_set();
    return sub == 1;
}

/// The factorisations take one kind of layer each ("svd" a linear layer, "tucker" and "cp" a convolution), and
/// LSQ 2-D convolutions: a rule that names a layer of another kind is the user's slip, refused by its key before
/// anything trains rather than failing inside the first step, with what that layer takes.
void refuse_operator_of_other_kind(const Deps &d, py::handle config_name, py::handle params, py::handle layer,
                                   py::handle native) {
    const std::string op = entry_operator(params);
    const std::string entry = "custom_compression.layers[" + repr_text(config_name) + "]: ";
    const std::string found = repr_text(config_name) + " is " + with_article(type_name(native)) + advice_for(d, layer);
    if (op == "svd" && !is_instance(layer, d.Linear))
        refuse(d.ZUserError, entry + "the operator 'svd' factorises linear layers, and " + found);
    if ((op == "tucker" || op == "cp") && !is_instance(layer, d.BaseConvolution))
        refuse(d.ZUserError, entry + "the operator '" + op + "' factorises convolutions, and " + found);
    if ((op == "tucker" || op == "cp") && !one_group_convolution(d, layer))
        refuse(d.ZUserError, entry + "the operator '" + op + "' factorises convolutions of one group, and " +
                                 repr_text(config_name) + " is " + with_article(type_name(native)) + " of " +
                                 text(layer.attr("groups")) + " groups: give it " + what_the_layer_takes(d, layer));
    if (!channel_layer(d, layer) && is_pruning(d, op))
        refuse(d.ZUserError, entry + "the operator '" + op + "' prunes the output channels of convolution and linear "
                                 "layers, and " + found);
    // Slicing narrows the inner widths of a factorised block; a rule names one layer, never such a block.
    if (op == "slicing" && !PySequence_Check(layer.ptr()))
        refuse(d.ZUserError, entry + "the operator 'slicing' narrows the inner ranks of a factorised block, and " +
                                 repr_text(config_name) + " is one layer, " + with_article(type_name(native)) +
                                 advice_for(d, layer));
    if (op == "lsq" && !is_instance(layer, d.Convolution2D)) {
        const std::string asked = has_key(params, py::str("precision"))
                                      ? "{precision: " + text(params["precision"]) + "} quantizes with LSQ, which "
                                      : std::string("the operator 'lsq' ");
        refuse(d.ZUserError, entry + asked + "quantizes 2-D convolutions only, and " + found + ", or leave it out");
    }
}

/// An entry that would change its layer (a reduced precision or an operator; 32
/// bits and an empty entry leave it as it is) must name a layer the engine knows:
/// an attention, a normalisation or an embedding has no operator, and the run
/// would otherwise fail deep inside the plan.
void refuse_unknown_layer(const Deps &d, py::object self, py::object config_name, py::object params,
                          py::object named_layers) {
    if (!entry_changes(params)) return;
    py::object native = named_layers[config_name];
    for (py::handle layer : pyx::call_method(self.attr(PYX_ID(ref_model)), PYX_ID(flat_view))) {
        if (!py::object(layer.attr(PYX_ID(native_layer))).is(native)) continue;
        refuse_shared_layer(d, config_name, layer);
        if (is_instance(layer, d.UnknownLayer))
            refuse(d.ZUserError, py::str(kUnknownLayerType).format(config_name,
                                                                   py::str(with_article(type_name(native))),
                                                                   py::list(d.Forge.attr(PYX_ID(OPERATORS)))));
        refuse_operator_of_other_kind(d, config_name, params, layer, native);
        return;
    }
}

/// The names of the layers below the module `name` names (those the flat view names "<name>.<...>"), the
/// closest first.
std::vector<std::string> held_layer_names(const std::string &name, py::handle named_layers) {
    std::vector<std::string> held;
    const std::string prefix = name + ".";
    for (py::handle key : named_layers)
        if (PyUnicode_Check(key.ptr()) && text(key).rfind(prefix, 0) == 0) held.push_back(text(key));
    auto depth = [](const std::string &s) { return std::count(s.begin(), s.end(), '.'); };
    std::stable_sort(held.begin(), held.end(), [&](const std::string &a, const std::string &b) {
        return depth(a) < depth(b);
    });
    return held;
}

/// The flat-view layer over the native module `native`, or none.
py::object layer_over(py::object model, py::handle native) {
    for (py::handle layer : pyx::call_method(model, PYX_ID(flat_view)))
        if (py::object(layer.attr(PYX_ID(native_layer))).is(native)) return py::reinterpret_borrow<py::object>(layer);
    return py::none();
}

/// The class name of the module that holds `layer` `levels` groups above its own parent: each module holding
/// layers is a group of the layer tree, which records the native module it sits in. Empty when the tree does
/// not tell.
std::string holder_type(py::object layer, long levels) {
    py::object element = layer;
    for (long i = 0; i <= levels; ++i) {
        py::object meta = element.attr("meta");
        const char *key = i == levels ? "native_parent" : "parent";
        if (!has_key(meta, py::str(key)) || meta[key].is_none()) return "";
        element = meta[key];
    }
    return type_name(element);
}

/// A rule naming a module that holds layers rather than one layer: refused, as what it names is no layer of
/// the flat view. When every layer it holds is one the engine leaves as it is (the block reads their weights
/// itself), the refusal says so; otherwise it names the layers a rule may name instead.
void refuse_layer_holder(const Deps &d, py::object self, py::object config_name, py::object params,
                         py::object named_layers, const std::vector<std::string> &held) {
    py::object model = self.attr(PYX_ID(ref_model));
    const std::string name = text(config_name);
    bool all_unknown = true;
    py::object closest = py::none();
    for (const std::string &h : held) {
        py::object layer = layer_over(model, named_layers[py::str(h)]);
        if (closest.is_none()) closest = layer;
        if (layer.is_none() || !is_instance(layer, d.UnknownLayer)) all_unknown = false;
    }
    std::string shown;
    for (size_t i = 0; i < held.size() && i < 4; ++i) shown += (i ? ", " : "") + held[i];
    if (held.size() > 4) shown += ", ...";
    if (all_unknown) {
        if (!entry_changes(params)) return;
        const long levels = std::count(held.front().begin(), held.front().end(), '.') -
                            std::count(name.begin(), name.end(), '.') - 1;
        std::string type = closest.is_none() ? "" : holder_type(closest, levels);
        const std::string kind = with_article(type.empty() ? "block" : type);
        refuse(d.ZUserError, py::str(kBlockOfUnknownLayers).format(config_name, py::str(kind), py::str(shown),
                                                                   py::list(d.Forge.attr(PYX_ID(OPERATORS)))));
    }
    refuse(d.ZUserError, "custom_compression.layers[" + repr_text(config_name) + "]: " + repr_text(config_name) +
                             " holds layers rather than being one (" + shown +
                             "); a rule names one layer, as model.named_modules() names it");
}

void verify_layer(const Deps &d, py::object self, py::object config_name, py::object params,
                  py::object named_layers) {
    const std::vector<std::string> held =
        has_key(named_layers, config_name) || !PyUnicode_Check(config_name.ptr())
            ? std::vector<std::string>{}
            : held_layer_names(text(config_name), named_layers);
    if (!held.empty()) {
        pyx::check(is_dict(params));
        refuse_layer_holder(d, self, config_name, params, named_layers, held);
        return;  // an entry that changes nothing: the section drops it
    }
    if (!has_key(named_layers, config_name)) {
        // The run stops here, before anything trains: the message names the
        // entry and the layer meant, not the whole model.
        std::vector<std::string> names;
        for (py::handle name : named_layers)
            if (PyUnicode_Check(name.ptr())) names.push_back(text(name));
        std::optional<std::string> meant = closest_name(text(config_name), names);
        refuse(d.ZUserValueError, "custom_compression.layers[" + repr_text(config_name) +
                                 "]: the model has no layer of that name; " +
                                 (meant ? "did you mean '" + *meant + "'?"
                                        : "name layers as model.named_modules() names them"));
    }
    pyx::check(is_dict(params), "custom_compression.layers[" + repr_text(config_name) + "] must be a dict, not " +
                                    type_name(params));
    if (has_key(params, py::str("precision"))) {
        py::object precision = params["precision"];
        if (!supported_precision(precision))
            refuse(PyExc_ValueError, py::str(kBadPrecision).format(precision, config_name));
    } else if (truthy(params)) {
        verify_operator_entry(d, config_name, params);
    }
    refuse_unknown_layer(d, self, config_name, params, named_layers);
}

py::object convert_layer(const Deps &d, py::object params) {
    py::object lsq = py::str("lsq");
    if (has_key(params, py::str("precision"))) {
        py::object precision = params["precision"];
        const bool two = equal(precision, py::int_(2));
        if (!two && !equal(precision, py::int_(8))) return py::none();  // full precision: the layer stays as it is
        if (PyObject_DelItemString(params.ptr(), "precision") < 0) throw py::error_already_set();
        params["operator"] = lsq;
        py::dict quantization = d.ConfigHelper.attr("default_params")(lsq);
        if (!two) {
            quantization["wbits"] = 8;
            quantization["abits"] = 8;
            quantization["act_polarity"] = "bipolar";
        }
        params["params"] = quantization;
        return params;
    }
    if (!truthy(params)) return params;
    if (!has_key(params, py::str("operator")) || !truthy(params["operator"])) params["operator"] = lsq;
    py::dict complete = d.ConfigHelper.attr("default_params")(params["operator"]);
    complete.attr("update")(params["params"]);
    params["params"] = complete;
    return params;
}

/// The position of `native` in the flat view's native layers (its first one).
Py_ssize_t flat_index(const py::list &natives, py::handle native, py::handle config_name) {
    for (size_t i = 0; i < natives.size(); ++i)
        if (equal(natives[i], native)) return static_cast<Py_ssize_t>(i);
    refuse(PyExc_ValueError, py::str(kNotInFlatView).format(config_name));
}

/// A Tucker rank beyond the layer's channels is cut to them, and a factorisation
/// at full rank grows the layer and is given up: legal, but never what was meant.
void warn_rank_beyond_layer(const Deps &d, py::handle name, py::handle entry, py::handle layer) {
    if (!equal(entry["operator"], py::str("tucker"))) return;
    py::object params = entry["params"];
    if (!is_dict(params) || !has_key(params, py::str("rank"))) return;
    py::object weights = pyx::getattr_or(layer, PYX_ID(weights), Py_None);
    py::object shape = weights.is_none() ? py::object(py::none()) : pyx::getattr_or(weights, PYX_ID(shape), Py_None);
    if (shape.is_none() || py::len(shape) < 2) return;
    py::object rank = params["rank"];
    py::object out_rank = rank, in_rank = rank;
    if (PyList_Check(rank.ptr()) || PyTuple_Check(rank.ptr())) {
        if (py::len(rank) != 2) return;
        out_rank = rank[py::int_(0)];
        in_rank = rank[py::int_(1)];
    }
    py::object out = shape[py::int_(0)], in = shape[py::int_(1)];
    if (!PyLong_Check(out_rank.ptr()) || !PyLong_Check(in_rank.ptr())) return;
    if (!greater(out_rank, out) && !greater(in_rank, in)) return;
    d.logger.attr("warning")("custom_compression.layers[" + repr_text(name) + "]: the tucker rank " + repr_text(rank) +
                             " is larger than the layer (" + text(out) + " output and " + text(in) +
                             " input channels); it is cut to the layer's size, and a factorisation that would "
                             "not make the layer smaller leaves it unchanged");
}

void parse_layers(const Deps &d, py::object self, py::object config) {
    py::object layers = config["layers"];
    py::object model = self.attr(PYX_ID(ref_model));
    py::object named_layers = pyx::call_method(model, PYX_ID(flat_native_dict_view));
    py::list view(pyx::call_method(model, PYX_ID(flat_view)));
    py::list natives;
    for (py::handle layer : view) natives.append(layer.attr(PYX_ID(native_layer)));
    // Over the names as they were: the loop removes entries from the section itself.
    for (py::handle name : py::list(layers)) {
        py::object entry = layers[name];
        pyx::call_method(self, PYX_ID(verify_layer), name, entry, named_layers);
        py::object converted = pyx::call_method(self, PYX_ID(convert_layer), entry);
        if (!truthy(converted)) {
            layers.attr("pop")(name, py::none());
            continue;
        }
        const Py_ssize_t index = flat_index(natives, named_layers[name], name);
        converted["flat_idx"] = index;
        warn_rank_beyond_layer(d, name, converted, view[static_cast<size_t>(index)]);
        layers[name] = converted;
    }
}

py::object plan_type(const Deps &d, const char *name) {
    return d.ConfigHelper.attr(PYX_ID(layerwise_plan_types))[name];
}

py::object parse(const Deps &d, py::object self, py::object config) {
    pyx::check(is_dict(config), "config must be a dict (the custom_compression section), not " + type_name(config));
    if (has_key(config, py::str("layers")) && is_dict(config["layers"])) {
        parse_layers(d, self, config);
        config["plan_type"] = plan_type(d, "custom");
    } else if (has_key(config, py::str("quantization_args"))) {
        config["plan_type"] = plan_type(d, "quant");
    } else {
        refuse(PyExc_ValueError, py::str(kNoSection));
    }
    return config;
}

void define_custom_config(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "CustomConfig")
        .doc("Reads, verifies and converts the per-layer configuration section of a reference model.")
        .def("__init__", &custom_config_init, "reference_model"_a,
             "Keeps the reference model; no configuration is loaded yet.")
        .def("load", [&d](py::object self, py::object path) { return load(d, self, path); }, "path"_a,
             "Reads the YAML file at `path` (plain data only), keeps it as `config` and returns it.")
        .def("parse", [&d](py::object self, py::object config) { return parse(d, self, config); }, "config"_a,
             "Verifies and converts a custom_compression section in place, sets its plan_type and returns it.")
        .def("verify_layer", [&d](py::object self, py::object config_name, py::object params,
                                  py::object named_layers) { verify_layer(d, self, config_name, params, named_layers); },
             "config_name"_a, "params"_a, "named_layers"_a,
             "Raises on an entry that names no layer of the model, an unsupported precision, an unknown "
             "operator or an unknown parameter.")
        .def("convert_layer", [&d](py::object, py::object params) { return convert_layer(d, params); }, "params"_a,
             "Turns a verified entry into its operator form with complete params, in place; None for full "
             "precision.")
        .def("save", [&d](py::object, py::object path, py::object config) { save(d, path, config); },
             "path"_a, "config"_a, "Writes `config` as plain YAML to `path`, replacing the file.")
        .finalize();
}

// ---------------------------------------------------- generate_layerwise_config

py::dict generate_layerwise_config(const Deps &d, py::object ref_model, py::object layer_getter,
                                   py::object all_quant, py::object as_developer) {
    py::dict layers;
    py::list selected(pyx::call_method(layer_getter, PYX_ID(get_native_from_model), ref_model));
    const bool quantize = truthy(all_quant);
    const bool operator_form = quantize && truthy(as_developer);
    py::object view = pyx::call_method(ref_model, PYX_ID(flat_native_dict_view));
    for (py::handle item : py::list(view.attr("items")())) {
        auto [name, native] = unpack_pair(item);
        if (!selected.contains(native)) continue;
        py::dict entry;
        // LSQ takes 2-D convolutions only: the other layers selected stay in float.
        if (quantize && !is_instance(layer_over(ref_model, native), d.Convolution2D)) {
            entry["precision"] = 32;
        } else if (operator_form) {
            entry["operator"] = "lsq";
            entry["params"] = d.ConfigHelper.attr("default_params")("lsq");
        } else {
            entry["precision"] = quantize ? 2 : 32;
        }
        layers[name] = entry;
    }
    py::dict section;
    section["layers"] = layers;
    py::dict result;
    result["custom_compression"] = section;
    return result;
}

void define_refuse_shared_layer(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "refuse_shared_layer", [&d](py::object config_name, py::object layer) {
        refuse_shared_layer(d, config_name, layer);
    }, "config_name"_a, "layer"_a,
       "Raises ZUserError when `layer` (named `config_name` in the per-layer section) is used in more than one "
       "place, which the engine leaves as it is.");
}

void define_refuse_scaling_without_factors(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "refuse_scaling_without_factors", [&d](py::object config_name, py::object entry) {
        refuse_scaling_without_factors(d, config_name, entry);
    }, "config_name"_a, "entry"_a,
       "Raises ZUserValueError when `entry` (named `config_name` in the per-layer section) asks for 'abscale' "
       "without its scale factors, 'alpha'.");
}

void define_generate_layerwise_config(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "generate_layerwise_config", [&d](py::object ref_model, py::object layer_getter,
                                                           py::object all_quant, py::object as_developer) {
        return generate_layerwise_config(d, ref_model, layer_getter, all_quant, as_developer);
    }, "ref_model"_a, "layer_getter"_a, "all_quant"_a = false, "as_developer"_a = false,
       "A new {'custom_compression': {'layers': ...}} with one entry per layer the getter selects, in the "
       "model's order: 2-bit when `all_quant` (as an lsq operator entry when also `as_developer`), else 32-bit.");
}

} // namespace

PYBIND11_MODULE(layerwise_config, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.ConfigHelper = define_config_helper(m, deps);
    define_custom_config(m, deps);
    define_generate_layerwise_config(m, deps);
    define_refuse_shared_layer(m, deps);
    define_refuse_scaling_without_factors(m, deps);
}
