// The unit plan: one final touch applied to a finished model, no search. The
// only final touch is "bn_fuse", which folds batch norms into the layers that
// feed them.
//
// Which pairs fold is read from the model's traced graph, not from the order of
// its layers: a batch norm folds into a layer only when the batch norm's only
// input is that layer's output and nothing else reads that output (the rule of
// torch.fx's own conv-bn fusion). Declaration order says nothing about data
// flow: it would fold across an activation, into the wrong convolution when
// modules are declared out of execution order, or into a convolution whose
// output also feeds a skip connection, and each of those changes what the model
// computes. A model whose graph cannot be parsed keeps its batch norms.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/unpack.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object logger, fusion, Forge, FixedGetter, GraphParsingError;
    py::object BaseConvolution, Linear, BaseBatchNorm;
};

// Load order: batch-norm fusion (which loads the layers, layer selection and
// the operator registry), then those three for what this module reads of them,
// the errors and the console log (the module's logger).
void load_deps(py::module_ &m, Deps &d) {
    d.fusion = py::module_::import("zorvat.core.transmutation.fusion");
    py::module_ network = py::module_::import("zorvat.framework.network");
    d.BaseConvolution = network.attr("BaseConvolution");
    d.Linear = network.attr("Linear");
    d.BaseBatchNorm = network.attr("BaseBatchNorm");
    d.FixedGetter = py::module_::import("zorvat.core.layer_select").attr("FixedGetter");
    d.Forge = py::module_::import("zorvat.core.forge.forge").attr("Forge");
    d.GraphParsingError = error_class("GraphParsingError");
    d.logger = take_logger(m);
}

// ------------------------------------------------------------- final touches

enum class FinalTouch { bn_fuse };
constexpr const char *kFinalTouches = "'bn_fuse'";

FinalTouch final_touch_of(py::handle value) {
    const std::string name = str_arg(value, "final_touch");
    if (name == "bn_fuse") return FinalTouch::bn_fuse;
    pyx::raise(PyExc_ValueError, "Unknown final touch " + repr_text(value) + "; the final touches are " + kFinalTouches);
}

void check_config(py::handle config) {
    PyObject *p = config.ptr();
    if (!config.is_none() && !(PyMapping_Check(p) && !PySequence_Check(p)))
        pyx::raise(PyExc_TypeError, "config must be a mapping or None, not " + type_name(config));
}

// The configuration's "verbose" entry; off when it says nothing.
bool verbose_of(py::handle config) {
    check_config(config);
    if (config.is_none()) return false;
    return truthy(config.attr("get")("verbose", false));
}

// ----------------------------------------------------------- data-flow pairs

/// An entry of what the parser recorded about a node (borrowed), or null when
/// it recorded none.
PyObject *info_entry(py::handle node, py::handle key) {
    py::object info = py::getattr(node, PYX_ID(info), py::none());
    if (!PyDict_Check(info.ptr())) return nullptr;
    PyObject *entry = PyDict_GetItemWithError(info.ptr(), key.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    return entry;
}

bool info_flag(py::handle node, py::handle key) {
    PyObject *entry = info_entry(node, key);
    return entry && truthy(entry);
}

/// The data flow of a parsed graph, by node position: who feeds whom, which
/// layer each node calls, and which nodes the model returns (a reader outside
/// the graph). -1 stands for a neighbour outside the graph's nodes.
struct DataFlow {
    std::vector<std::vector<int>> succ, pred;
    std::vector<char> returned;
    std::vector<int> layer;  // per node: its layer's position among the distinct layers
    std::vector<int> calls;  // per distinct layer: how many nodes call it
};

/// The (producer, batch norm) node pairs where the batch norm's only input is the
/// producer's output, the producer's output goes nowhere else, and each of the
/// two layers is called once in the whole graph (a shared layer cannot change
/// for one of its calls alone).
std::vector<std::pair<int, int>> sole_consumer_pairs(const DataFlow &flow, const std::vector<char> &is_batch_norm,
                                                     const std::vector<char> &is_producer) {
    std::vector<std::pair<int, int>> pairs;
    for (size_t v = 0; v < flow.pred.size(); ++v) {
        if (!is_batch_norm[v] || flow.pred[v].size() != 1) continue;
        const int u = flow.pred[v][0];
        if (u < 0 || !is_producer[u] || flow.succ[u].size() != 1 || flow.returned[u]) continue;
        if (flow.calls[flow.layer[u]] != 1 || flow.calls[flow.layer[v]] != 1) continue;
        pairs.emplace_back(u, static_cast<int>(v));
    }
    return pairs;
}

DataFlow data_flow_of(const py::list &nodes, py::object graph) {
    DataFlow flow;
    const size_t n = nodes.size();
    flow.succ.resize(n);
    flow.pred.resize(n);
    flow.returned.resize(n);
    std::unordered_map<PyObject *, int> position, layer_position;
    py::list layers;  // holds every layer counted, so that no address is reused while we count
    for (size_t i = 0; i < n; ++i) {
        position.emplace(nodes[i].ptr(), static_cast<int>(i));
        py::object layer = nodes[i].attr(PYX_ID(layer));
        layers.append(layer);
        auto [it, fresh] = layer_position.emplace(layer.ptr(), static_cast<int>(flow.calls.size()));
        if (fresh) flow.calls.push_back(0);
        ++flow.calls[it->second];
        flow.layer.push_back(it->second);
        flow.returned[i] = info_flag(nodes[i], PYX_ID(model_output));
    }
    auto find = [&](py::handle node) {
        auto it = position.find(node.ptr());
        return it == position.end() ? -1 : it->second;
    };
    for (py::handle edge : pyx::call_method(graph, PYX_ID(edges))) {
        auto [source, destination] = unpack_pair(edge);
        const int a = find(source), b = find(destination);
        if (a >= 0) flow.succ[a].push_back(b);
        if (b >= 0) flow.pred[b].push_back(a);
    }
    return flow;
}

// A linear layer's features lie on the last axis of its output, a batch norm's
// channels on the second: they are the same axis only for a (batch, features)
// output. A graph that did not record the shape gives no such assurance.
bool has_two_axis_output(py::handle node) {
    PyObject *shape = info_entry(node, PYX_ID(shape));
    if (!shape) return false;
    return PyTuple_Check(shape) ? PyTuple_GET_SIZE(shape) == 2 : PyList_Check(shape) && PyList_GET_SIZE(shape) == 2;
}

// Whether the batch norm of `bn_node` can fold into the layer of `producer`:
// batch-norm fusion's own judgement of the two layers, and a linear layer only
// on a two-axis output.
bool foldable(const Deps &d, py::handle producer, py::handle bn_node) {
    py::object layer = producer.attr(PYX_ID(layer));
    if (is_instance(layer, d.Linear) && !has_two_axis_output(producer)) return false;
    return d.fusion.attr("fold_refusal")(layer, bn_node.attr(PYX_ID(layer))).is_none();
}

py::object parsed_graph(const Deps &d, py::object self, py::object model) {
    py::object splits = self.attr(PYX_ID(data_splits));
    py::object forward_pass = splits[py::str("train")].attr(PYX_ID(forward_pass));
    py::object inputs = pyx::call_method(forward_pass, PYX_ID(create_random_model_inputs), 1);
    try {
        return pyx::call_method(model, PYX_ID(parse_into_graph), inputs);
    } catch (py::error_already_set &e) {
        if (!e.matches(d.GraphParsingError)) throw;
        d.logger.attr("warning")("The graph of %s cannot be parsed, no batch norm is folded: %s", model, e.value());
        return py::none();
    }
}

py::list foldable_pairs(const Deps &d, py::object self, py::object model) {
    py::list out;
    py::object graph = parsed_graph(d, self, model);
    if (graph.is_none()) return out;
    py::list nodes(graph.attr(PYX_ID(nodes)));
    const DataFlow flow = data_flow_of(nodes, graph);
    std::vector<char> is_batch_norm(nodes.size()), is_producer(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        py::object layer = nodes[i].attr(PYX_ID(layer));
        is_batch_norm[i] = is_instance(layer, d.BaseBatchNorm);
        is_producer[i] = is_instance(layer, d.BaseConvolution) || is_instance(layer, d.Linear);
    }
    for (auto [u, v] : sole_consumer_pairs(flow, is_batch_norm, is_producer))
        if (foldable(d, nodes[u], nodes[v]))
            out.append(py::make_tuple(nodes[u].attr(PYX_ID(layer)), nodes[v].attr(PYX_ID(layer))));
    return out;
}

// --------------------------------------------------------------------- run

py::object fold_batch_norms(const Deps &d, py::object self, py::object model) {
    py::list layers;
    for (py::handle pair : pyx::call_method(self, PYX_ID(foldable_pairs), model)) {
        auto [layer, bn] = unpack_pair(pair);
        layers.append(layer);
        layers.append(bn);
    }
    py::object forge = d.Forge(self.attr(PYX_ID(framework)));
    const bool verbose = verbose_of(self.attr(PYX_ID(config)));
    return d.fusion.attr("bn_fuse")(forge, model, d.FixedGetter(layers), "verbose"_a = verbose);
}

py::object run(const Deps &d, py::object self) {
    const FinalTouch touch = final_touch_of(self.attr(PYX_ID(final_touch)));
    py::object model = self.attr(PYX_ID(model));
    // The reference model is shared by the whole run and never changes.
    if (model.is(self.attr(PYX_ID(reference_model)))) model = pyx::call_method(model, PYX_ID(clone));
    switch (touch) {
    case FinalTouch::bn_fuse: return fold_batch_norms(d, self, model);
    }
    return model;
}

void unit_plan_init(py::object self, py::object final_touch, py::object framework, py::object data_splits,
                    py::object model, py::object config, py::object reference_model) {
    // Refused here, before any plan of the run has spent its time on the model.
    final_touch_of(final_touch);
    check_config(config);
    self.attr(PYX_ID(final_touch)) = final_touch;
    self.attr(PYX_ID(framework)) = framework;
    self.attr(PYX_ID(data_splits)) = data_splits;
    self.attr(PYX_ID(model)) = model;
    self.attr(PYX_ID(config)) = config;
    self.attr(PYX_ID(reference_model)) = reference_model;
}

void define_unit_plan(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "UnitPlan")
        .doc("Applies one final touch to a finished model: \"bn_fuse\" folds its batch norms into the layers that "
             "feed them.")
        .attr("FINAL_TOUCHES", py::make_tuple("bn_fuse"))
        .def("__init__", &unit_plan_init, "final_touch"_a, "framework"_a, "data_splits"_a, "model"_a, "config"_a,
             "reference_model"_a,
             "A plan for `final_touch` on `model`; an unknown final touch is a ValueError and a config that is "
             "not a mapping (or None) a TypeError.")
        .def("run", [&d](py::object self) { return run(d, self); },
             "Applies the final touch and returns the finished model: `model` changed in place, or a changed "
             "clone when `model` is the reference model.")
        .def("foldable_pairs", [&d](py::object self, py::object model) { return foldable_pairs(d, self, model); },
             "model"_a,
             "The (layer, batch norm) pairs of `model` that fold, in graph order, read from its graph traced on "
             "the \"train\" split's random inputs; none, with a warning, when the graph cannot be parsed.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(unit_plan, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    define_unit_plan(m, deps);
}
