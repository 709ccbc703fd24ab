// Layer selection: which layers of a model an operation applies to, and in
// which order. A getter fetches candidates (the flat view of the layer tree,
// the groups an operator produced, a fixed set, or the model's graph) and
// filters them with a layer condition; `LayersGetter.factory` builds a getter
// from the short pattern texts that plan configurations hold.
//
// Conditions are small picklable classes rather than closures: getters travel
// inside plan configurations, which are copied and checkpointed.
#include "zorvat/support/module.hpp"

#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The tokens of a pattern text: "_"-separated, exact, order and repetition free.
struct PatternFlags {
    std::set<std::string> tokens;
    explicit PatternFlags(const std::string &text) {
        std::string token;
        std::istringstream in(text);
        while (std::getline(in, token, '_')) tokens.insert(token);
    }
    bool has(const char *flag) const { return tokens.count(flag) > 0; }
};

} // namespace

PYBIND11_MODULE(layer_select, m) {
    // Load order: model, network, console_log, errors, then the tools helpers.
    py::object LayerGroup = py::module_::import("zorvat.framework.model").attr("LayerGroup");
    auto network = py::module_::import("zorvat.framework.network");
    py::object Linear = network.attr("Linear");
    py::object BaseConvolution = network.attr("BaseConvolution");
    py::object isquantized = network.attr("isquantized");
    py::object logger = zorvat::module_logger("zorvat.core.layer_select");
    py::object GraphParsingError = zorvat::error_class("GraphParsingError");
    py::object cast_tuple = py::module_::import("zorvat.core.tools").attr("cast_tuple");
    py::object ABCMeta = py::module_::import("abc").attr("ABCMeta");
    m.attr("logger") = logger;
    py::handle module = m; // the factory looks the getter classes up when it is called

    // ------------------------------------------------------------- conditions
    pyx::ClassBuilder base_cond(m, "_BaseCondition");
    base_cond.doc("Accepts linear layers (when asked) and convolutions that pass the groups and pointwise tests.")
        .def("__init__", [](py::object self, py::object include_linear, py::object include_groups,
                            py::object include_pointwise) {
            self.attr(PYX_ID(include_linear)) = include_linear;
            self.attr(PYX_ID(include_groups)) = include_groups;
            self.attr(PYX_ID(include_pointwise)) = include_pointwise;
        }, "include_linear"_a, "include_groups"_a, "include_pointwise"_a)
        .def("__call__", [Linear, BaseConvolution](py::object self, py::object layer) {
            if (py::bool_(self.attr(PYX_ID(include_linear))) && is_instance(layer, Linear)) return true;
            if (!is_instance(layer, BaseConvolution)) return false;
            if (!py::int_(1).equal(layer.attr(PYX_ID(groups))) && !py::bool_(self.attr(PYX_ID(include_groups))))
                return false;
            if (py::bool_(self.attr(PYX_ID(include_pointwise)))) return true;
            for (py::handle k : layer.attr(PYX_ID(kernel_size)))
                if (!py::int_(1).equal(k)) return true;
            return false;
        }, "layer"_a)
        .def("__repr__", [](py::object self) {
            return py::str("base_condition(include_linear={}, include_groups={}, include_pointwise={})")
                .format(self.attr(PYX_ID(include_linear)), self.attr(PYX_ID(include_groups)),
                        self.attr(PYX_ID(include_pointwise)));
        });
    py::object BaseCondition = base_cond.finalize();

    pyx::ClassBuilder chained(m, "_ChainedCondition");
    chained.doc("All (and_chain) or any of the given conditions, asked in order until one decides.")
        .def("__init__", [](py::object self, py::object conditions, py::object and_chain) {
            self.attr(PYX_ID(conditions)) = conditions; // the caller's sequence, not a copy
            self.attr(PYX_ID(and_chain)) = and_chain;
        }, "conditions"_a, "and_chain"_a)
        .def("__call__", [](py::object self, py::object layer) {
            const bool and_chain = py::bool_(self.attr(PYX_ID(and_chain)));
            for (py::handle cond : self.attr(PYX_ID(conditions))) {
                const bool ok = py::bool_(cond(layer));
                if (and_chain && !ok) return false;
                if (!and_chain && ok) return true;
            }
            return and_chain;
        }, "layer"_a)
        .def("__repr__", [](py::object self) {
            return py::str("chain_conditions({!r}, and_chain={})")
                .format(self.attr(PYX_ID(conditions)), self.attr(PYX_ID(and_chain)));
        });
    py::object ChainedCondition = chained.finalize();

    pyx::ClassBuilder quant_cond(m, "_QuantizedCondition");
    quant_cond.doc("Accepts quantized layers of one kind while that kind is included.")
        .def("__init__", [](py::object self, py::object include, py::object layer_type) {
            self.attr(PYX_ID(include)) = include;
            self.attr(PYX_ID(layer_type)) = layer_type;
        }, "include"_a, "layer_type"_a)
        .def("__call__", [isquantized](py::object self, py::object layer) {
            return py::bool_(isquantized(layer)) && py::bool_(self.attr(PYX_ID(include))) &&
                   is_instance(layer, self.attr(PYX_ID(layer_type)));
        }, "layer"_a);
    py::object QuantizedCondition = quant_cond.finalize();

    pyx::ClassBuilder entry_cond(m, "_EntryCondition");
    entry_cond.doc("Answers with the entry itself, so every layer passes.")
        .def("__call__", [](py::object, py::object layer) { return layer; }, "layer"_a);
    py::object EntryCondition = entry_cond.finalize();

    m.def("base_condition", [BaseCondition](py::object include_linear, py::object include_groups,
                                            py::object include_pointwise) {
        return BaseCondition(include_linear, include_groups, include_pointwise);
    }, "include_linear"_a = true, "include_groups"_a = false, "include_pointwise"_a = true,
       "A layer condition over linear layers and convolutions (groups and pointwise kernels optional).");
    m.def("chain_conditions", [ChainedCondition](py::object conditions, py::object and_chain) {
        return ChainedCondition(conditions, and_chain);
    }, "conditions"_a, "and_chain"_a = true,
       "A layer condition that holds when all (and_chain) or any of `conditions` hold.");
    py::object base_condition = m.attr("base_condition");
    py::object chain_conditions = m.attr("chain_conditions");

    // ------------------------------------------------------------ LayersGetter
    pyx::ClassBuilder getter(m, "LayersGetter", py::tuple(), py::dict("metaclass"_a = ABCMeta));
    getter.doc("Chooses the ordered layers of a model that an operation applies to.")
        .def_staticmethod("factory", [module](py::object pattern, py::object forward_pass) -> py::object {
            if (is_instance(pattern, module.attr("LayersGetter"))) return pattern;
            if (pattern.is_none()) pattern = py::str("");
            if (!py::isinstance<py::str>(pattern))
                pyx::raise(PyExc_TypeError, std::string(py::str("A layer getter pattern is a text, got {!r}")
                                                            .format(pattern)));
            const PatternFlags f(pattern.cast<std::string>());
            if (f.has("q"))
                return module.attr("QuantizedGetter")("include_linear"_a = !f.has("el"),
                                                      "include_convolution"_a = !f.has("ec"));
            const bool include_linear = f.has("il"), include_groups = f.has("ig"), include_pointwise = !f.has("ep");
            if (f.has("g")) {
                pyx::check(!forward_pass.is_none(),
                           "'LayersGetter' factory asked for 'GraphGetter' but 'forward_pass' is None");
                const char *view = f.has("dfo") ? "distance_from_outputs"
                                   : f.has("dfi") ? "distance_from_inputs"
                                                  : "computational";
                return module.attr("GraphGetter")(
                    forward_pass, f.has("sp"), "include_linear"_a = include_linear, "view_type"_a = view,
                    "sub_view_type"_a = f.has("lp") ? "longest" : "shortest", "include_groups"_a = include_groups,
                    "include_pointwise"_a = include_pointwise, "trim_io"_a = !f.has("not"));
            }
            return module.attr("DefaultFlatGetter")("include_linear"_a = include_linear,
                                                    "include_groups"_a = include_groups,
                                                    "include_pointwise"_a = include_pointwise,
                                                    "remove_first"_a = f.has("rf"),
                                                    "include_last_linear"_a = f.has("ill"));
        }, "pattern"_a = py::none(), "forward_pass"_a = py::none())
        .def("__init__", [](py::object self, py::object condition) {
            self.attr(PYX_ID(condition)) = condition;
        }, "condition"_a)
        .def("get_from_model", [](py::object self, py::object model) {
            // The default fetch, which the flat-view getters extend.
            py::object condition = self.attr(PYX_ID(condition));
            py::list out;
            for (py::handle layer : pyx::call_method(model, PYX_ID(flat_view)))
                if (py::bool_(condition(layer))) out.append(layer);
            return out;
        }, "model"_a, pyx::abstract)
        .def("get_native_from_model", [](py::object self, py::object model) {
            py::list out;
            for (py::handle layer : pyx::call_method(self, PYX_ID(get_from_model), model))
                out.append(layer.attr(PYX_ID(native_layer)));
            return out;
        }, "model"_a);
    py::object LayersGetter = getter.finalize();

    // ------------------------------------------------------- DefaultFlatGetter
    pyx::ClassBuilder flat(m, "DefaultFlatGetter", pyx::bases(LayersGetter));
    pyx::TypeRef FlatRef = flat.ref();
    flat.doc("The flat view filtered by a base condition, optionally without a trailing linear layer and without "
             "the first entry.")
        .def("__init__", [FlatRef, base_condition](py::object self, py::object include_linear,
                                                   py::object include_groups, py::object include_pointwise,
                                                   py::object include_last_linear, py::object remove_first) {
            self.attr(PYX_ID(include_last_linear)) = include_last_linear;
            self.attr(PYX_ID(remove_first)) = remove_first;
            pyx::super(*FlatRef, self)
                .attr("__init__")(base_condition(include_linear, include_groups, include_pointwise));
        }, "include_linear"_a = false, "include_groups"_a = false, "include_pointwise"_a = true,
           "include_last_linear"_a = false, "remove_first"_a = false)
        .def("get_from_model", [FlatRef, Linear](py::object self, py::object model) {
            py::list layers = pyx::super(*FlatRef, self).attr("get_from_model")(model);
            if (py::len(layers) > 0 && is_instance(layers[py::len(layers) - 1], Linear) &&
                !py::bool_(self.attr(PYX_ID(include_last_linear))))
                layers.attr("pop")();
            if (py::len(layers) > 0 && py::bool_(self.attr(PYX_ID(remove_first)))) layers.attr("pop")(0);
            return layers;
        }, "model"_a);
    flat.finalize();

    // --------------------------------------------------------- QuantizedGetter
    pyx::ClassBuilder quant(m, "QuantizedGetter", pyx::bases(LayersGetter));
    pyx::TypeRef QuantRef = quant.ref();
    quant.doc("The quantized linear layers and convolutions of the flat view.")
        .def("__init__", [QuantRef, QuantizedCondition, chain_conditions, Linear, BaseConvolution](
                             py::object self, py::object include_linear, py::object include_convolution) {
            py::object cond_lin = QuantizedCondition(include_linear, Linear);
            py::object cond_conv = QuantizedCondition(include_convolution, BaseConvolution);
            pyx::super(*QuantRef, self).attr("__init__")(chain_conditions(py::make_tuple(cond_lin, cond_conv),
                                                                          "and_chain"_a = false));
        }, "include_linear"_a = true, "include_convolution"_a = true)
        .def("get_from_model", [QuantRef](py::object self, py::object model) {
            return pyx::super(*QuantRef, self).attr("get_from_model")(model);
        }, "model"_a);
    quant.finalize();

    // --------------------------------------------------------- PrimitiveGetter
    pyx::ClassBuilder prim(m, "PrimitiveGetter", pyx::bases(LayersGetter));
    prim.doc("The layer groups that the named operators produced, depth-first; a matching group is taken whole.")
        .def("__init__", [cast_tuple](py::object self, py::object primitives) {
            self.attr(PYX_ID(primitives)) = cast_tuple(primitives);
        }, "primitives"_a)
        .def("get_from_model", [LayerGroup](py::object self, py::object model) {
            py::tuple wanted = self.attr(PYX_ID(primitives));
            py::list out;
            std::function<void(py::handle)> visit = [&](py::handle group) {
                py::object primitive = group.attr(PYX_ID(meta)).attr("get")("primitive");
                if (wanted.contains(primitive)) {
                    out.append(group);
                    return;
                }
                for (py::handle child : group)
                    if (is_instance(child, LayerGroup)) visit(child);
            };
            visit(model.attr(PYX_ID(layer_group)));
            return out;
        }, "model"_a);
    prim.finalize();

    // ------------------------------------------------------------- FixedGetter
    pyx::ClassBuilder fixed(m, "FixedGetter", pyx::bases(LayersGetter));
    pyx::TypeRef FixedRef = fixed.ref();
    fixed.doc("A fixed set of layers of one model, filtered by a condition (by default every layer passes).")
        .def("__init__", [FixedRef, EntryCondition, cast_tuple](py::object self, py::object layers,
                                                                py::object condition) {
            if (condition.is_none()) condition = EntryCondition();
            pyx::super(*FixedRef, self).attr("__init__")(condition);
            self.attr(PYX_ID(layers)) = cast_tuple(layers);
        }, "layers"_a, "condition"_a = py::none())
        .def("get_from_model", [](py::object self, py::object model) {
            py::tuple layers = self.attr(PYX_ID(layers));
            for (py::handle layer : layers)
                if (!py::object(layer.attr(PYX_ID(model))).is(model)) {
                    pyx::check(false, "Layer(s) do not belong to model");
                    break;
                }
            py::object condition = self.attr(PYX_ID(condition));
            py::list out;
            for (py::handle layer : layers)
                if (py::bool_(condition(layer))) out.append(layer);
            return out;
        }, "model"_a);
    fixed.finalize();

    // ------------------------------------------------------------- GraphGetter
    pyx::ClassBuilder graph(m, "GraphGetter", pyx::bases(LayersGetter));
    pyx::TypeRef GraphRef = graph.ref();
    graph.doc("Chooses layers from the model's graph: in computational order, or grouped by their distance to the "
              "outputs or from the inputs. Falls back to the flat view when the model cannot be parsed, unless "
              "parsing is strict.")
        .attr("recognized_layer_types", py::make_tuple(Linear, BaseConvolution))
        .def("__init__", [GraphRef, base_condition](py::object self, py::object forward_pass,
                                                    py::object strict_parsing, py::object include_linear,
                                                    py::object include_groups, py::object include_pointwise,
                                                    py::object trim_io, py::object view_type,
                                                    py::object sub_view_type) {
            pyx::check(view_type.equal(py::str("computational")) ||
                       view_type.equal(py::str("distance_from_outputs")) ||
                       view_type.equal(py::str("distance_from_inputs")));
            pyx::check(sub_view_type.equal(py::str("shortest")) || sub_view_type.equal(py::str("longest")));
            self.attr(PYX_ID(view_type)) = view_type;
            self.attr(PYX_ID(sub_view_type)) = sub_view_type;
            self.attr(PYX_ID(forward_pass)) = forward_pass;
            self.attr(PYX_ID(strict_parsing)) = strict_parsing;
            self.attr(PYX_ID(include_linear)) = include_linear;
            self.attr(PYX_ID(include_groups)) = include_groups;
            self.attr(PYX_ID(include_pointwise)) = include_pointwise;
            self.attr(PYX_ID(trim_io)) = trim_io;
            pyx::super(*GraphRef, self)
                .attr("__init__")(base_condition(include_linear, include_groups, include_pointwise));
        }, "forward_pass"_a, "strict_parsing"_a = false, "include_linear"_a = false, "include_groups"_a = false,
           "include_pointwise"_a = true, "trim_io"_a = true, "view_type"_a = "computational",
           "sub_view_type"_a = "shortest")
        .def("get_from_model", [module, GraphParsingError, logger](py::object self, py::object model) -> py::object {
            py::object graph;
            try {
                py::object inputs = pyx::call_method(self.attr(PYX_ID(forward_pass)),
                                                     PYX_ID(create_random_model_inputs), 1);
                graph = pyx::call_method(model, PYX_ID(parse_into_graph), inputs);
            } catch (py::error_already_set &e) {
                if (!e.matches(GraphParsingError)) throw;
                if (py::bool_(self.attr(PYX_ID(strict_parsing)))) {
                    logger.attr("error")("Error in graph parsing and 'strict_parsing' is True");
                    throw;
                }
                logger.attr("warning")("Error in graph parsing and 'strict_parsing' is False, defaulting to FlatView");
                // trim_io stands for both ends of the flat view as well.
                py::object trim_io = self.attr(PYX_ID(trim_io));
                py::object fallback = module.attr("DefaultFlatGetter")(
                    "include_linear"_a = self.attr(PYX_ID(include_linear)),
                    "include_groups"_a = self.attr(PYX_ID(include_groups)),
                    "include_pointwise"_a = self.attr(PYX_ID(include_pointwise)), "include_last_linear"_a = trim_io,
                    "remove_first"_a = trim_io);
                return pyx::call_method(fallback, PYX_ID(get_from_model), model);
            }

            const long trim_count = py::int_(self.attr(PYX_ID(trim_io))).cast<long>();
            py::object condition = self.attr(PYX_ID(condition));
            py::object types = self.attr(PYX_ID(recognized_layer_types));
            const std::string view_type = py::str(self.attr(PYX_ID(view_type)));

            // The graph of the recognised layers alone, joined where other operations stood between them.
            auto layers_only = [types](py::object g) {
                py::cpp_function recognized([types](py::object layer) { return is_instance(layer, types); });
                return g.attr("subgraph")(g.attr("nodes_layer_filter")(recognized),
                                          "preserve_connectivity"_a = true);
            };

            if (view_type == "computational") {
                graph = layers_only(graph);
                for (long i = 0; i < trim_count; ++i) {
                    const size_t before = py::len(graph);
                    graph = graph.attr("endpoints_trimmed_view")();
                    logger.attr("debug")("Trimming Graph I/O nodes: " + std::to_string(before) + " -> " +
                                         std::to_string(py::len(graph)));
                }
                return py::list(
                    graph.attr("computational_view")().attr("nodes_layer_filter")(condition).attr("to_layers")());
            }

            pyx::check(trim_count <= 1, "Not implemented trimming > 1 for non-computational view");
            const bool shortest = py::str(self.attr(PYX_ID(sub_view_type))).cast<std::string>() == "shortest";
            py::object node_views;
            if (view_type == "distance_from_outputs")
                node_views = graph.attr("distance_from_outputs_view")(types, "grouped"_a = true,
                                                                      "shortest_path"_a = shortest,
                                                                      "reverse"_a = true,
                                                                      "include_output_nodes"_a = true);
            else
                node_views = graph.attr("distance_from_inputs_view")(types, "grouped"_a = true,
                                                                     "shortest_path"_a = shortest,
                                                                     "reverse"_a = false,
                                                                     "include_input_nodes"_a = true);
            py::set endpoints;
            if (trim_count == 1) {
                // The ends are the first and last layers, as in the computational view: the
                // parsed graph's own ends may be operations around them (input scaling, a
                // final softmax) whose depths no layer shares.
                py::object layer_graph = layers_only(graph);
                py::object ends = layer_graph.attr("inputs")() | layer_graph.attr("outputs")();
                for (py::handle node : ends) endpoints.add(node.attr(PYX_ID(native_depth)));
            }
            py::cpp_function away_from_ends([endpoints](py::object node) {
                return !endpoints.contains(node.attr(PYX_ID(native_depth)));
            });
            py::list groups;
            for (py::handle view : node_views) {
                py::list layers(
                    view.attr("filter")(away_from_ends).attr("nodes_layer_filter")(condition).attr("to_layers")());
                if (py::len(layers) > 0) groups.append(layers);
            }
            logger.attr("debug")("Returning depth count %d", py::len(groups));
            return groups;
        }, "model"_a);
    graph.finalize();
}
