// Layer selection: which layers of a model an operation applies to, and in
// which order. A getter fetches candidates (the flat view of the layer tree,
// the groups an operator produced, a fixed set, or the model's graph) and
// filters them with a layer condition; `LayersGetter.factory` builds a getter
// from the short pattern texts that plan configurations hold.
//
// Conditions are small picklable classes rather than closures: getters travel
// inside plan configurations, which are copied and checkpointed.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/layer_pattern.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/nested_walk.hpp"
#include "zorvat/support/run_context.hpp"

#include <optional>
#include <set>
#include <string>
#include <unordered_set>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object LayerGroup, Linear, BaseConvolution, isquantized, logger, GraphParsingError, cast_tuple, ABCMeta;
    py::object BaseCondition;      // set by define_base_condition
    py::object ChainedCondition;   // set by define_chained_condition
    py::object QuantizedCondition; // set by define_quantized_condition
    py::object EntryCondition;     // set by define_entry_condition
    py::object LayersGetter;       // set by define_layers_getter
    py::object DefaultFlatGetter;  // set by define_default_flat_getter
    py::object QuantizedGetter;    // set by define_quantized_getter
    py::object PrimitiveGetter;    // set by define_primitive_getter
    py::object FixedGetter;        // set by define_fixed_getter
    py::object GraphGetter;        // set by define_graph_getter
};

// Load order: model, network, console_log, errors, then the tools helpers.
void load_deps(py::module_ &m, Deps &d) {
    d.LayerGroup = py::module_::import("zorvat.framework.model").attr("LayerGroup");
    py::module_ network = py::module_::import("zorvat.framework.network");
    d.Linear = network.attr("Linear");
    d.BaseConvolution = network.attr("BaseConvolution");
    d.isquantized = network.attr("isquantized");
    d.logger = take_logger(m);
    d.GraphParsingError = error_class("GraphParsingError");
    d.cast_tuple = py::module_::import("zorvat.core.tools").attr("cast_tuple");
    d.ABCMeta = py::module_::import("abc").attr("ABCMeta");
}

// The tokens of a pattern text: "_"-separated, exact, order and repetition free.
// A token outside layer_pattern_tokens() is passed over here; a run's
// configuration check refuses it.
struct PatternFlags {
    std::set<std::string> tokens;
    explicit PatternFlags(const std::string &text) {
        for (std::string &token : pattern_tokens(text)) tokens.insert(std::move(token));
    }
    bool has(const char *flag) const { return tokens.count(flag) > 0; }
};

// ------------------------------------------------------------------ conditions

// Whether the model leaves `layer` as it is (frozen, or used in more than one place): a layer of a recognised
// type in the model's data flow, which no operation selects.
bool left_as_is(py::handle layer) {
    py::object meta = pyx::getattr_or(layer, PYX_ID(meta), Py_None);
    return PyDict_Check(meta.ptr()) && truthy(meta.attr("get")("left_as_is"));
}

bool base_condition_holds(const Deps &d, py::object self, py::object layer) {
    if (truthy(self.attr(PYX_ID(include_linear))) && is_instance(layer, d.Linear)) return true;
    if (!is_instance(layer, d.BaseConvolution)) return false;
    if (!equal(py::int_(1), layer.attr(PYX_ID(groups))) && !truthy(self.attr(PYX_ID(include_groups))))
        return false;
    if (truthy(self.attr(PYX_ID(include_pointwise)))) return true;
    for (py::handle k : layer.attr(PYX_ID(kernel_size)))
        if (!equal(py::int_(1), k)) return true;
    return false;
}

py::object base_condition_repr(py::object self) {
    return py::str("base_condition(include_linear={}, include_groups={}, include_pointwise={})")
        .format(self.attr(PYX_ID(include_linear)), self.attr(PYX_ID(include_groups)),
                self.attr(PYX_ID(include_pointwise)));
}

bool chained_condition_holds(py::object self, py::object layer) {
    const bool and_chain = truthy(self.attr(PYX_ID(and_chain)));
    for (py::handle cond : self.attr(PYX_ID(conditions))) {
        const bool ok = truthy(cond(layer));
        if (and_chain && !ok) return false;
        if (!and_chain && ok) return true;
    }
    return and_chain;
}

py::object define_base_condition(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_BaseCondition")
        .doc("Accepts linear layers (when asked) and convolutions that pass the groups and pointwise tests.")
        .def("__init__", [](py::object self, py::object include_linear, py::object include_groups,
                            py::object include_pointwise) {
            self.attr(PYX_ID(include_linear)) = include_linear;
            self.attr(PYX_ID(include_groups)) = include_groups;
            self.attr(PYX_ID(include_pointwise)) = include_pointwise;
        }, "include_linear"_a, "include_groups"_a, "include_pointwise"_a, "A condition with the given options.")
        .def("__call__", [&d](py::object self, py::object layer) { return base_condition_holds(d, self, layer); },
             "layer"_a, "Whether the layer is a linear layer or convolution this condition accepts.")
        .def("__repr__", &base_condition_repr)
        .finalize();
}

py::object define_chained_condition(py::module_ &m) {
    return pyx::ClassBuilder(m, "_ChainedCondition")
        .doc("All (and_chain) or any of the given conditions, asked in order until one decides.")
        .def("__init__", [](py::object self, py::object conditions, py::object and_chain) {
            self.attr(PYX_ID(conditions)) = conditions; // the caller's sequence, not a copy
            self.attr(PYX_ID(and_chain)) = and_chain;
        }, "conditions"_a, "and_chain"_a, "A condition over `conditions`, kept as given (not copied).")
        .def("__call__", &chained_condition_holds, "layer"_a,
             "Whether all (and_chain) or any of the conditions hold for the layer.")
        .def("__repr__", [](py::object self) {
            return py::str("chain_conditions({!r}, and_chain={})")
                .format(self.attr(PYX_ID(conditions)), self.attr(PYX_ID(and_chain)));
        })
        .finalize();
}

py::object define_quantized_condition(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_QuantizedCondition")
        .doc("Accepts quantized layers of one kind while that kind is included.")
        .def("__init__", [](py::object self, py::object include, py::object layer_type) {
            self.attr(PYX_ID(include)) = include;
            self.attr(PYX_ID(layer_type)) = layer_type;
        }, "include"_a, "layer_type"_a, "A condition on quantized layers of `layer_type`.")
        .def("__call__", [&d](py::object self, py::object layer) {
            return truthy(d.isquantized(layer)) && truthy(self.attr(PYX_ID(include))) &&
                   is_instance(layer, self.attr(PYX_ID(layer_type)));
        }, "layer"_a, "Whether the layer is quantized and of the included kind.")
        .finalize();
}

py::object define_entry_condition(py::module_ &m) {
    return pyx::ClassBuilder(m, "_EntryCondition")
        .doc("Answers with the entry itself, so every layer passes.")
        .def("__call__", [](py::object, py::object layer) { return layer; }, "layer"_a, "The layer itself.")
        .finalize();
}

void define_condition_functions(py::module_ &m, const Deps &d) {
    pyx::def_function(m, "base_condition", [&d](py::object include_linear, py::object include_groups,
                                                py::object include_pointwise) {
        return d.BaseCondition(include_linear, include_groups, include_pointwise);
    }, "include_linear"_a = true, "include_groups"_a = false, "include_pointwise"_a = true,
       "A layer condition over linear layers and convolutions (groups and pointwise kernels optional).");
    pyx::def_function(m, "chain_conditions", [&d](py::object conditions, py::object and_chain) {
        return d.ChainedCondition(conditions, and_chain);
    }, "conditions"_a, "and_chain"_a = true,
       "A layer condition that holds when all (and_chain) or any of `conditions` hold.");
}

// --------------------------------------------------------------- LayersGetter

py::object graph_getter_from_flags(const Deps &d, const PatternFlags &f, py::object forward_pass, py::object run,
                                   bool include_linear, bool include_groups, bool include_pointwise) {
    pyx::check(!forward_pass.is_none(), "'LayersGetter' factory asked for 'GraphGetter' but 'forward_pass' is None");
    const char *view = f.has("dfo") ? "distance_from_outputs" : f.has("dfi") ? "distance_from_inputs" : "computational";
    return d.GraphGetter(forward_pass, f.has("sp"), "include_linear"_a = include_linear, "view_type"_a = view,
                         "sub_view_type"_a = f.has("lp") ? "longest" : "shortest",
                         "include_groups"_a = include_groups, "include_pointwise"_a = include_pointwise,
                         "trim_io"_a = !f.has("not"), "run"_a = run);
}

// The pattern's tokens: q (quantized; el, ec exclude linear or convolution), g
// (graph; dfo, dfi, lp, sp, not), otherwise the flat view (rf, ill); il, ig, ep
// widen or narrow the base condition of the flat and graph getters.
py::object getter_from_pattern(const Deps &d, py::object pattern, py::object forward_pass, py::object run) {
    if (is_instance(pattern, d.LayersGetter)) return pattern;
    if (pattern.is_none()) pattern = py::str("");
    if (!py::isinstance<py::str>(pattern))
        pyx::raise(PyExc_TypeError, text(py::str("A layer getter pattern is a text, got {!r}").format(pattern)));
    const PatternFlags f(text(pattern));
    if (f.has("q"))
        return d.QuantizedGetter("include_linear"_a = !f.has("el"), "include_convolution"_a = !f.has("ec"));
    const bool include_linear = f.has("il"), include_groups = f.has("ig"), include_pointwise = !f.has("ep");
    if (f.has("g"))
        return graph_getter_from_flags(d, f, forward_pass, run, include_linear, include_groups, include_pointwise);
    return d.DefaultFlatGetter("include_linear"_a = include_linear, "include_groups"_a = include_groups,
                               "include_pointwise"_a = include_pointwise, "remove_first"_a = f.has("rf"),
                               "include_last_linear"_a = f.has("ill"));
}

// The default fetch, which the flat-view getters extend.
py::list condition_filtered_flat_view(py::object self, py::object model) {
    py::object condition = self.attr(PYX_ID(condition));
    py::list out;
    for (py::handle layer : pyx::call_method(model, PYX_ID(flat_view)))
        if (truthy(condition(layer))) out.append(layer);
    return out;
}

// A getter gives layers, or (the distance views of a graph getter) lists of
// layers; the natives keep that shape.
py::list native_layers_of(py::object self, py::object model) {
    py::list out;
    for (py::handle entry : pyx::call_method(self, PYX_ID(get_from_model), model)) {
        if (!PyList_Check(entry.ptr())) {
            out.append(entry.attr(PYX_ID(native_layer)));
            continue;
        }
        py::list group;
        for (py::handle layer : entry) group.append(layer.attr(PYX_ID(native_layer)));
        out.append(group);
    }
    return out;
}

py::object define_layers_getter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "LayersGetter", py::tuple(), py::dict("metaclass"_a = d.ABCMeta))
        .doc("Chooses the ordered layers of a model that an operation applies to.")
        .def_staticmethod("factory", [&d](py::object pattern, py::object forward_pass, py::object run) {
            return getter_from_pattern(d, pattern, forward_pass, run);
        }, "pattern"_a = py::none(), "forward_pass"_a = py::none(), py::kw_only(), "run"_a,
           "The getter a pattern text names (a getter is returned as is; None or '' is the flat view); a graph "
           "getter chooses layers in `run` (a RunContext, or None outside a run).\n\n"
           "A pattern is tokens joined by '_', in any order:\n"
           "  q    quantized layers only; with el (no linear) or ec (no convolutions)\n"
           "  g    the model's graph (needs `forward_pass`); with dfo or dfi (groups by distance from the "
           "outputs or inputs), lp or sp (longest or shortest path within a group; sp also parses strictly) "
           "and not (keep the graph's input and output layers, which are trimmed otherwise)\n"
           "  otherwise the flat view; with rf (remove the first layer) and ill (include the last linear)\n"
           "  il (include linear layers), ig (include grouped convolutions) and ep (exclude pointwise "
           "convolutions) apply to the flat and graph views.\n"
           "Examples: 'g_il' (the graph's inner layers, linear ones included), 'g_not' (every convolution, "
           "the graph's ends included), 'q_el' (quantized convolutions).")
        .def("__init__", [](py::object self, py::object condition) { self.attr(PYX_ID(condition)) = condition; },
             "condition"_a, "A getter that keeps the layers for which `condition(layer)` is true.")
        .def("get_from_model", &condition_filtered_flat_view, "model"_a, pyx::abstract,
             "Must return the chosen layers of `model` in the order the operation visits them; the default "
             "is the flat view filtered by the condition.")
        .def("get_native_from_model", &native_layers_of, "model"_a,
             "The native layers of the layers `get_from_model` chooses, in the same order.")
        .finalize();
}

// ----------------------------------------------------------- DefaultFlatGetter

// Whether the first layer the flat view's condition accepts is also the first of the model's layers that
// the condition would accept were none left as it is (a frozen first layer keeps that place).
bool first_accepted_is_first(py::object self, py::object model) {
    py::object condition = self.attr(PYX_ID(condition));
    for (py::handle layer : pyx::call_method(model, PYX_ID(flat_view))) {
        if (truthy(condition(layer))) return true;
        if (left_as_is(layer)) return false;
    }
    return true;
}

py::object flat_getter_layers(const Deps &d, py::object self, py::object model) {
    py::list layers = pyx::super(d.DefaultFlatGetter, self).attr("get_from_model")(model);
    if (py::len(layers) > 0 && is_instance(layers[py::len(layers) - 1], d.Linear) &&
        !truthy(self.attr(PYX_ID(include_last_linear))))
        layers.attr("pop")();
    if (py::len(layers) > 0 && truthy(self.attr(PYX_ID(remove_first))) && first_accepted_is_first(self, model))
        layers.attr("pop")(0);
    return layers;
}

py::object define_default_flat_getter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "DefaultFlatGetter", pyx::bases(d.LayersGetter))
        .doc("The flat view filtered by a base condition, optionally without a trailing linear layer and without "
             "the first entry.")
        .def("__init__", [&d](py::object self, py::object include_linear, py::object include_groups,
                              py::object include_pointwise, py::object include_last_linear, py::object remove_first) {
            self.attr(PYX_ID(include_last_linear)) = include_last_linear;
            self.attr(PYX_ID(remove_first)) = remove_first;
            pyx::super(d.DefaultFlatGetter, self)
                .attr("__init__")(d.BaseCondition(include_linear, include_groups, include_pointwise));
        }, "include_linear"_a = false, "include_groups"_a = false, "include_pointwise"_a = true,
           "include_last_linear"_a = false, "remove_first"_a = false,
           "A flat-view getter over a base condition of the given options.")
        .def("get_from_model", [&d](py::object self, py::object model) { return flat_getter_layers(d, self, model); },
             "model"_a, "The accepted layers of the flat view, trimmed at the ends as the getter was asked.")
        .finalize();
}

// ------------------------------------------------------------- QuantizedGetter

void init_quantized_getter(const Deps &d, py::object self, py::object include_linear,
                           py::object include_convolution) {
    py::object cond_lin = d.QuantizedCondition(include_linear, d.Linear);
    py::object cond_conv = d.QuantizedCondition(include_convolution, d.BaseConvolution);
    pyx::super(d.QuantizedGetter, self)
        .attr("__init__")(d.ChainedCondition(py::make_tuple(cond_lin, cond_conv), false));
}

py::object define_quantized_getter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "QuantizedGetter", pyx::bases(d.LayersGetter))
        .doc("The quantized linear layers and convolutions of the flat view.")
        .def("__init__", [&d](py::object self, py::object include_linear, py::object include_convolution) {
            init_quantized_getter(d, self, include_linear, include_convolution);
        }, "include_linear"_a = true, "include_convolution"_a = true,
           "A getter of the quantized layers of the included kinds.")
        .def("get_from_model", [&d](py::object self, py::object model) {
            return pyx::super(d.QuantizedGetter, self).attr("get_from_model")(model);
        }, "model"_a, "The quantized layers of the flat view, in its order.")
        .finalize();
}

// ------------------------------------------------------------- PrimitiveGetter

// Depth-first over the layer tree: a group the wanted operators produced is
// taken whole, without looking inside it.
void collect_primitive_groups(const Deps &d, NestedWalk &walk, py::handle group, const py::tuple &wanted,
                              py::list &out) {
    auto level = walk.enter(group);
    py::object primitive = group.attr(PYX_ID(meta)).attr("get")("primitive");
    if (wanted.contains(primitive)) {
        out.append(group);
        return;
    }
    for (py::handle child : group)
        if (is_instance(child, d.LayerGroup)) collect_primitive_groups(d, walk, child, wanted, out);
}

py::list primitive_groups(const Deps &d, py::object self, py::object model) {
    NestedWalk walk("the model's layer tree");
    py::list out;
    collect_primitive_groups(d, walk, model.attr(PYX_ID(layer_group)), self.attr(PYX_ID(primitives)), out);
    return out;
}

py::object define_primitive_getter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "PrimitiveGetter", pyx::bases(d.LayersGetter))
        .doc("The layer groups that the named operators produced, depth-first; a matching group is taken whole.")
        .def("__init__", [&d](py::object self, py::object primitives) {
            self.attr(PYX_ID(primitives)) = d.cast_tuple(primitives);
        }, "primitives"_a, "A getter of the groups made by the operator (or operators) named `primitives`.")
        .def("get_from_model", [&d](py::object self, py::object model) { return primitive_groups(d, self, model); },
             "model"_a, "The outermost groups of the model that the named operators produced, depth-first.")
        .finalize();
}

// ----------------------------------------------------------------- FixedGetter

void init_fixed_getter(const Deps &d, py::object self, py::object layers, py::object condition) {
    if (condition.is_none()) condition = d.EntryCondition();
    pyx::super(d.FixedGetter, self).attr("__init__")(condition);
    self.attr(PYX_ID(layers)) = d.cast_tuple(layers);
}

py::list fixed_getter_layers(py::object self, py::object model) {
    py::tuple layers = self.attr(PYX_ID(layers));
    for (py::handle layer : layers)
        if (!py::object(layer.attr(PYX_ID(model))).is(model)) {
            pyx::check(false, "Layer(s) do not belong to model");
            break;
        }
    py::object condition = self.attr(PYX_ID(condition));
    py::list out;
    for (py::handle layer : layers)
        if (truthy(condition(layer))) out.append(layer);
    return out;
}

py::object define_fixed_getter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "FixedGetter", pyx::bases(d.LayersGetter))
        .doc("A fixed set of layers of one model, filtered by a condition (by default every layer passes).")
        .def("__init__", [&d](py::object self, py::object layers, py::object condition) {
            init_fixed_getter(d, self, layers, condition);
        }, "layers"_a, "condition"_a = py::none(), "A getter of the given layers that pass `condition`.")
        .def("get_from_model", &fixed_getter_layers, "model"_a,
             "The fixed layers that pass the condition, in their order; they must belong to `model`.")
        .finalize();
}

// ----------------------------------------------------------------- GraphGetter

// The views a graph getter orders layers by, and the paths its distances follow.
enum class GraphView { computational, distance_from_outputs, distance_from_inputs };
constexpr const char *kViewTypes = "'computational', 'distance_from_outputs' or 'distance_from_inputs'";
constexpr const char *kSubViewTypes = "'shortest' or 'longest'";

std::optional<GraphView> graph_view_of(py::handle view_type) {
    if (equal(view_type, py::str("computational"))) return GraphView::computational;
    if (equal(view_type, py::str("distance_from_outputs"))) return GraphView::distance_from_outputs;
    if (equal(view_type, py::str("distance_from_inputs"))) return GraphView::distance_from_inputs;
    return std::nullopt;
}

// Whether distances follow the shortest path; empty for an unknown sub-view type.
std::optional<bool> shortest_path_of(py::handle sub_view_type) {
    if (equal(sub_view_type, py::str("shortest"))) return true;
    if (equal(sub_view_type, py::str("longest"))) return false;
    return std::nullopt;
}

std::string unknown_view_text(const char *name, const char *accepted, py::handle value) {
    return std::string("GraphGetter ") + name + " must be " + accepted + ", not " + repr_text(value);
}

void init_graph_getter(const Deps &d, py::object self, py::object forward_pass, py::object strict_parsing,
                       py::object include_linear, py::object include_groups, py::object include_pointwise,
                       py::object trim_io, py::object view_type, py::object sub_view_type, py::object run) {
    if (!graph_view_of(view_type)) pyx::check(false, unknown_view_text("view_type", kViewTypes, view_type));
    if (!shortest_path_of(sub_view_type))
        pyx::check(false, unknown_view_text("sub_view_type", kSubViewTypes, sub_view_type));
    self.attr(PYX_ID(view_type)) = view_type;
    self.attr(PYX_ID(sub_view_type)) = sub_view_type;
    self.attr(PYX_ID(forward_pass)) = forward_pass;
    self.attr(PYX_ID(strict_parsing)) = strict_parsing;
    self.attr(PYX_ID(include_linear)) = include_linear;
    self.attr(PYX_ID(include_groups)) = include_groups;
    self.attr(PYX_ID(include_pointwise)) = include_pointwise;
    self.attr(PYX_ID(trim_io)) = trim_io;
    self.attr(PYX_ID(run)) = run;
    pyx::super(d.GraphGetter, self)
        .attr("__init__")(d.BaseCondition(include_linear, include_groups, include_pointwise));
}

// trim_io counts how often the graph's input and output layers are trimmed (True
// once); 0 or less trims nothing.
long trim_count_of(py::handle trim_io) {
    return std::max(int_arg<long>(trim_io, "GraphGetter trim_io"), 0L);
}

// What a graph getter gives when the model cannot be parsed: the flat view with
// the same options, trim_io standing for both of its ends.
py::object flat_view_fallback(const Deps &d, py::object self, py::object model) {
    py::bool_ trim_io(trim_count_of(self.attr(PYX_ID(trim_io))) > 0);
    py::object fallback = d.DefaultFlatGetter(
        "include_linear"_a = self.attr(PYX_ID(include_linear)), "include_groups"_a = self.attr(PYX_ID(include_groups)),
        "include_pointwise"_a = self.attr(PYX_ID(include_pointwise)), "include_last_linear"_a = trim_io,
        "remove_first"_a = trim_io);
    return pyx::call_method(fallback, PYX_ID(get_from_model), model);
}

// The graph of the recognised layers alone, joined where other operations stood between them. Layers left as
// they are count: they are where the data flow starts or ends, and the layer after a frozen first one is not
// the model's first.
py::object recognized_layers_graph(py::object graph, py::object types) {
    py::cpp_function recognized([types](py::object layer) { return is_instance(layer, types) || left_as_is(layer); });
    return graph.attr("subgraph")(graph.attr("nodes_layer_filter")(recognized), "preserve_connectivity"_a = true);
}

// A layer the forward pass calls more than once has a node per call: it is chosen
// once, where it is first met, as an operation replaces it once for every call.
py::list first_calls(py::handle layers, std::unordered_set<PyObject *> &seen) {
    py::list out;
    for (py::handle layer : layers)
        if (seen.insert(layer.ptr()).second) out.append(layer);
    return out;
}

py::object computational_layers(const Deps &d, py::object graph, py::object types, py::object condition,
                                long trim_count) {
    graph = recognized_layers_graph(graph, types);
    // Once the graph is empty, trimming changes nothing more: a large count ends there.
    for (long i = 0; i < trim_count && py::len(graph) > 0; ++i) {
        const size_t before = py::len(graph);
        graph = graph.attr("endpoints_trimmed_view")();
        d.logger.attr("debug")("Trimming Graph I/O nodes: " + std::to_string(before) + " -> " +
                               std::to_string(py::len(graph)));
    }
    std::unordered_set<PyObject *> seen;
    return first_calls(graph.attr("computational_view")().attr("nodes_layer_filter")(condition).attr("to_layers")(),
                       seen);
}

py::object distance_grouped_layers(const Deps &d, py::object self, py::object graph, py::object types,
                                   py::object condition, long trim_count, GraphView view) {
    pyx::check(trim_count <= 1, "Not implemented trimming > 1 for non-computational view");
    py::object sub_view_type = self.attr(PYX_ID(sub_view_type));
    const std::optional<bool> shortest = shortest_path_of(sub_view_type);
    if (!shortest) pyx::raise(PyExc_ValueError, unknown_view_text("sub_view_type", kSubViewTypes, sub_view_type));
    py::object node_views;
    if (view == GraphView::distance_from_outputs)
        node_views = graph.attr("distance_from_outputs_view")(types, "grouped"_a = true, "shortest_path"_a = *shortest,
                                                              "reverse"_a = true, "include_output_nodes"_a = true);
    else
        node_views = graph.attr("distance_from_inputs_view")(types, "grouped"_a = true, "shortest_path"_a = *shortest,
                                                             "reverse"_a = false, "include_input_nodes"_a = true);
    py::set endpoints;
    if (trim_count == 1) {
        // The ends are the first and last layers, as in the computational view: the
        // parsed graph's own ends may be operations around them (input scaling, a
        // final softmax) whose depths no layer shares.
        py::object layer_graph = recognized_layers_graph(graph, types);
        py::object ends = layer_graph.attr("inputs")() | layer_graph.attr("outputs")();
        for (py::handle node : ends) endpoints.add(node.attr(PYX_ID(native_depth)));
    }
    py::cpp_function away_from_ends([endpoints](py::object node) {
        return !endpoints.contains(node.attr(PYX_ID(native_depth)));
    });
    py::list groups;
    std::unordered_set<PyObject *> seen;
    for (py::handle view_nodes : node_views) {
        py::list layers = first_calls(
            view_nodes.attr("filter")(away_from_ends).attr("nodes_layer_filter")(condition).attr("to_layers")(), seen);
        if (py::len(layers) > 0) groups.append(layers);
    }
    d.logger.attr("debug")("Returning depth count %d", py::len(groups));
    return groups;
}

// The fallback happens at every step of a search; the user hears of it once per
// run, in words that say what it means for the model, and the run log has the rest.
// A getter handed no run (`run=None`: used on its own, or by a check) tells as run_context::say_once does.
void tell_untraced_once(const Deps &d, py::object self, py::error_already_set &e) {
    const std::string line =
        "Layers are chosen in the order the model defines them instead of by its data flow, as the model's graph "
        "cannot be parsed (" + text(e.value()) + "): the search may take layers that a traced graph leaves out, "
        "such as the model's first or last layer.";
    run_context::say_once(run_context::run_of(self), py::str("untraced graph"), line,
                          text(d.logger.attr("name")).c_str(), "warning");
}

py::object graph_getter_layers(const Deps &d, py::object self, py::object model) {
    py::object graph;
    try {
        py::object inputs = pyx::call_method(self.attr(PYX_ID(forward_pass)), PYX_ID(create_random_model_inputs), 1);
        graph = pyx::call_method(model, PYX_ID(parse_into_graph), inputs);
    } catch (py::error_already_set &e) {
        if (!e.matches(d.GraphParsingError)) throw;
        if (truthy(self.attr(PYX_ID(strict_parsing)))) {
            d.logger.attr("error")("Error in graph parsing and 'strict_parsing' is True");
            throw;
        }
        d.logger.attr("debug")("Error in graph parsing and 'strict_parsing' is False, defaulting to FlatView");
        tell_untraced_once(d, self, e);
        return flat_view_fallback(d, self, model);
    }
    const long trim_count = trim_count_of(self.attr(PYX_ID(trim_io)));
    py::object condition = self.attr(PYX_ID(condition));
    py::object types = self.attr(PYX_ID(recognized_layer_types));
    // Checked here too: the check at construction is an assertion, gone under -O,
    // and an unknown view must never pass for one of the others.
    py::object view_type = self.attr(PYX_ID(view_type));
    const std::optional<GraphView> view = graph_view_of(view_type);
    if (!view) pyx::raise(PyExc_ValueError, unknown_view_text("view_type", kViewTypes, view_type));
    if (*view == GraphView::computational) return computational_layers(d, graph, types, condition, trim_count);
    return distance_grouped_layers(d, self, graph, types, condition, trim_count, *view);
}

py::object define_graph_getter(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "GraphGetter", pyx::bases(d.LayersGetter))
        .doc("Chooses layers from the model's graph: in computational order, or grouped by their distance to the "
             "outputs or from the inputs. Falls back to the flat view when the model cannot be parsed, unless "
             "parsing is strict.")
        .attr("recognized_layer_types", py::make_tuple(d.Linear, d.BaseConvolution))
        .def("__init__", [&d](py::object self, py::object forward_pass, py::object strict_parsing,
                              py::object include_linear, py::object include_groups, py::object include_pointwise,
                              py::object trim_io, py::object view_type, py::object sub_view_type, py::object run) {
            init_graph_getter(d, self, forward_pass, strict_parsing, include_linear, include_groups,
                              include_pointwise, trim_io, view_type, sub_view_type, run);
        }, "forward_pass"_a, "strict_parsing"_a = false, "include_linear"_a = false, "include_groups"_a = false,
           "include_pointwise"_a = true, "trim_io"_a = true, "view_type"_a = "computational",
           "sub_view_type"_a = "shortest", py::kw_only(), "run"_a,
           "A graph getter; `forward_pass` makes the inputs the model is traced with. `run`: the RunContext it "
           "chooses layers in, which says the flat-view fallback once per run; None, a getter used on its own, "
           "says it once per getter.")
        .def("get_from_model", [&d](py::object self, py::object model) { return graph_getter_layers(d, self, model); },
             "model"_a,
             "The accepted layers in computational order, or a list of groups of them by distance for the "
             "distance views.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(layer_select, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.BaseCondition = define_base_condition(m, deps);
    deps.ChainedCondition = define_chained_condition(m);
    deps.QuantizedCondition = define_quantized_condition(m, deps);
    deps.EntryCondition = define_entry_condition(m);
    define_condition_functions(m, deps);
    deps.LayersGetter = define_layers_getter(m, deps);
    deps.DefaultFlatGetter = define_default_flat_getter(m, deps);
    deps.QuantizedGetter = define_quantized_getter(m, deps);
    deps.PrimitiveGetter = define_primitive_getter(m, deps);
    deps.FixedGetter = define_fixed_getter(m, deps);
    deps.GraphGetter = define_graph_getter(m, deps);
}
