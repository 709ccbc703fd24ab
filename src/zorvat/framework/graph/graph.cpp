// The model graph: nodes that refer to a model's layer objects, the directed
// edges of the data flow between them, and the views that layer selection
// orders layers by. Framework-neutral: a framework package traces its native
// model and hands `ModelGraphParser.parse` the nodes and edges it found.
//
// The graph is immutable once built: every view returns a new graph or a new
// node view, and nodes are shared between a graph and the graphs derived from
// it, so a node keeps the depth it was given when the model was parsed.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/weak_link.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
using namespace zorvat;

// ---------------------------------------------------------------------------
// Plain graph arithmetic on index adjacency lists (successors per node).
// ---------------------------------------------------------------------------
using Adj = std::vector<std::vector<int>>;

Adj reversed(const Adj &succ) {
    Adj pred(succ.size());
    for (size_t u = 0; u < succ.size(); ++u)
        for (int v : succ[u]) pred[v].push_back(static_cast<int>(u));
    return pred;
}

// Kahn's algorithm that always releases the lowest ready index first: when the
// nodes were listed in the order the forward pass runs them, that order comes
// back unchanged. Empty optional when the edges form a cycle.
std::optional<std::vector<int>> stable_topological_order(const Adj &succ) {
    const int n = static_cast<int>(succ.size());
    std::vector<int> indegree(n, 0);
    for (const auto &vs : succ)
        for (int v : vs) ++indegree[v];
    std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
    for (int u = 0; u < n; ++u)
        if (indegree[u] == 0) ready.push(u);
    std::vector<int> order;
    order.reserve(n);
    while (!ready.empty()) {
        int u = ready.top();
        ready.pop();
        order.push_back(u);
        for (int v : succ[u])
            if (--indegree[v] == 0) ready.push(v);
    }
    if (static_cast<int>(order.size()) != n) return std::nullopt;
    return order;
}

// Number of edges on the shortest (or longest) path from any source of the
// adjacency to each node, given a topological order of it.
std::vector<int> distances_from_sources(const Adj &succ, const std::vector<int> &order, bool shortest) {
    const int n = static_cast<int>(succ.size());
    const Adj pred = reversed(succ);
    std::vector<int> dist(n, 0);
    for (int u : order) {
        if (pred[u].empty()) continue;
        int best = shortest ? std::numeric_limits<int>::max() : 0;
        for (int p : pred[u]) best = shortest ? std::min(best, dist[p] + 1) : std::max(best, dist[p] + 1);
        dist[u] = best;
    }
    return dist;
}

// The same measured towards the sinks: walk the reversed adjacency in reverse order.
std::vector<int> distances_to_sinks(const Adj &succ, const std::vector<int> &order, bool shortest) {
    std::vector<int> rorder(order.rbegin(), order.rend());
    return distances_from_sources(reversed(succ), rorder, shortest);
}

// Edges among the kept nodes (indices of the full graph): u -> v when v is a
// successor of u, or is reached from u through removed nodes only.
Adj connectivity_preserving_edges(const Adj &succ, const std::vector<char> &keep, bool preserve) {
    const size_t n = succ.size();
    Adj out(n);
    std::vector<int> seen(n, -1);
    for (size_t u = 0; u < n; ++u) {
        if (!keep[u]) continue;
        const int stamp = static_cast<int>(u);
        std::vector<int> stack(succ[u].begin(), succ[u].end());
        while (!stack.empty()) {
            int v = stack.back();
            stack.pop_back();
            if (seen[v] == stamp) continue;
            seen[v] = stamp;
            if (keep[v]) out[u].push_back(v);
            else if (preserve) stack.insert(stack.end(), succ[v].begin(), succ[v].end());
        }
        std::sort(out[u].begin(), out[u].end());
    }
    return out;
}

// Renumber the kept nodes 0..k-1 in their order; edges follow.
Adj compact(const Adj &edges, const std::vector<char> &keep, std::vector<int> &kept) {
    std::vector<int> new_index(edges.size(), -1);
    kept.clear();
    for (size_t u = 0; u < edges.size(); ++u)
        if (keep[u]) {
            new_index[u] = static_cast<int>(kept.size());
            kept.push_back(static_cast<int>(u));
        }
    Adj out(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        for (int v : edges[kept[i]]) out[i].push_back(new_index[v]);
    return out;
}

// ---------------------------------------------------------------------------
// Conversions between the Python-side state and the arithmetic above.
// ---------------------------------------------------------------------------

// The items of `value` as a tuple. An argument may be any iterable (a generator
// of nodes is fine); an attribute holding graph state must be a sequence, as the
// graph itself stores it. Anything else is a TypeError naming `what`.
py::tuple items_of(py::handle value, const std::string &what, const char *expected, bool sequence_only) {
    if (PyTuple_Check(value.ptr())) return py::reinterpret_borrow<py::tuple>(value);
    bool usable = PySequence_Check(value.ptr()) != 0;
    if (!usable && !sequence_only) {
        PyObject *it = PyObject_GetIter(value.ptr());
        if (!it && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        usable = it != nullptr;
        Py_XDECREF(it);
    }
    if (!usable) pyx::raise(PyExc_TypeError, what + " must be " + expected + ", not " + type_name(value));
    PyObject *items = PySequence_Tuple(value.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(items);
}

py::tuple nodes_of(py::handle graph) {
    return items_of(graph.attr(PYX_ID(_nodes)), type_name(graph) + "._nodes", "a sequence of graph nodes", true);
}

// The successor rows of a graph of `n` nodes. They are stored in a Python
// attribute that anyone may rebind, and every index is used to address C++
// arrays, so each one is checked: a row per node, each index a node's.
Adj adjacency_of(py::handle graph, size_t n) {
    const std::string what = type_name(graph) + "._successors";
    py::tuple rows = items_of(graph.attr(PYX_ID(_successors)), what, "a sequence of successor rows", true);
    if (rows.size() != n)
        pyx::raise(PyExc_ValueError, what + " must hold one row per node: " + std::to_string(rows.size()) +
                                         " rows for " + std::to_string(n) + " nodes");
    Adj succ(n);
    for (size_t u = 0; u < n; ++u) {
        const std::string row_name = what + "[" + std::to_string(u) + "]";
        for (py::handle v : items_of(rows[u], row_name, "a sequence of node indices", true)) {
            const long long index = int_arg<long long>(v, row_name + " entry", false);
            if (index < 0 || static_cast<unsigned long long>(index) >= n)
                pyx::raise(PyExc_IndexError, row_name + " holds node index " + std::to_string(index) +
                                                 ", out of range for " + std::to_string(n) +
                                                 " nodes (node indices count from 0)");
            succ[u].push_back(static_cast<int>(index));
        }
    }
    return succ;
}

/// A graph's nodes and successor rows, read and checked together.
struct GraphState {
    py::tuple nodes;
    Adj succ;
};

GraphState state_of(py::handle graph) {
    py::tuple nodes = nodes_of(graph);
    Adj succ = adjacency_of(graph, nodes.size());
    return {nodes, std::move(succ)};
}

py::tuple adjacency_to_python(const Adj &succ) {
    py::tuple rows(succ.size());
    for (size_t u = 0; u < succ.size(); ++u) {
        py::tuple row(succ[u].size());
        for (size_t i = 0; i < succ[u].size(); ++i) row[i] = py::int_(succ[u][i]);
        rows[u] = row;
    }
    return rows;
}

// Position of every node object of a graph, by identity.
std::unordered_map<PyObject *, int> positions(const py::tuple &nodes) {
    std::unordered_map<PyObject *, int> pos;
    for (size_t i = 0; i < nodes.size(); ++i) pos.emplace(nodes[i].ptr(), static_cast<int>(i));
    return pos;
}

std::vector<int> topological_order_or_raise(const Adj &succ) {
    auto order = stable_topological_order(succ);
    if (!order) throw py::value_error("The graph has a cycle");
    return *order;
}

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object ABC, shallow_copy, GraphParsingError, logger;
    py::object WeakLink;   // from the network module
    py::object GraphNode;  // set by define_graph_node
    py::object NodeView;   // set by define_node_view
    py::object ModelGraph; // set by define_model_graph
};

void load_deps(py::module_ &m, Deps &d) {
    d.ABC = py::module_::import("abc").attr("ABC");
    d.shallow_copy = py::module_::import("copy").attr("copy");
    d.GraphParsingError = error_class("GraphParsingError");
    d.logger = take_logger(m);
    d.WeakLink = py::module_::import("zorvat.framework.network").attr("_WeakLink");
}

py::object make_view(const Deps &d, const py::tuple &nodes, const std::vector<int> &idx) {
    py::tuple picked(idx.size());
    for (size_t i = 0; i < idx.size(); ++i) picked[i] = nodes[idx[i]];
    return d.NodeView(picked);
}

// A new graph of the same class as `like`, built without running a subclass's
// constructor: views never re-validate what their parent already holds.
py::object new_graph_like(py::handle like, py::tuple nodes, const Adj &succ, py::handle model) {
    py::object cls = py::type::of(like);
    py::object g = cls.attr("__new__")(cls);
    g.attr(PYX_ID(_nodes)) = nodes;
    g.attr(PYX_ID(_successors)) = adjacency_to_python(succ);
    g.attr(PYX_ID(model)) = model;
    return g;
}

// `keep` has one entry per node of `state`.
py::object subgraph_of(py::handle graph, const GraphState &state, const std::vector<char> &keep, bool preserve) {
    std::vector<int> kept;
    Adj succ = compact(connectivity_preserving_edges(state.succ, keep, preserve), keep, kept);
    py::tuple picked(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) picked[i] = state.nodes[kept[i]];
    return new_graph_like(graph, picked, succ, graph.attr(PYX_ID(model)));
}

// Nodes whose layer is one of `layer_types`, as a keep-mask over the graph.
std::vector<char> layer_type_mask(const py::tuple &nodes, py::handle layer_types) {
    std::vector<char> keep(nodes.size(), 0);
    for (size_t i = 0; i < nodes.size(); ++i)
        keep[i] = static_cast<char>(is_instance(nodes[i].attr(PYX_ID(layer)), layer_types));
    return keep;
}

// Nodes of the given layer types grouped by their distance to the sinks
// (towards_outputs) or from the sources of the graph those nodes form when
// every other node is bridged over. Groups ascend in distance, descend with
// `reverse`; within a group nodes keep computational order.
py::object distance_view(const Deps &d, py::handle graph, py::handle layer_types, bool grouped, bool shortest,
                         bool reverse, bool include_endpoints, bool towards_outputs) {
    const GraphState state = state_of(graph);
    const py::tuple &nodes = state.nodes;
    std::vector<char> keep = layer_type_mask(nodes, layer_types);
    std::vector<int> kept;
    Adj succ = compact(connectivity_preserving_edges(state.succ, keep, true), keep, kept);
    std::vector<int> order = topological_order_or_raise(succ);
    std::vector<int> dist = towards_outputs ? distances_to_sinks(succ, order, shortest)
                                            : distances_from_sources(succ, order, shortest);
    int max_dist = -1;
    for (int x : dist) max_dist = std::max(max_dist, x);
    std::vector<std::vector<int>> by_distance(max_dist + 1);
    for (int u : order)
        if (include_endpoints || dist[u] > 0) by_distance[dist[u]].push_back(kept[u]);
    if (reverse) std::reverse(by_distance.begin(), by_distance.end());

    if (!grouped) {
        std::vector<int> flat;
        for (const auto &group : by_distance) flat.insert(flat.end(), group.begin(), group.end());
        return make_view(d, nodes, flat);
    }
    py::list groups;
    for (const auto &group : by_distance)
        if (!group.empty()) groups.append(make_view(d, nodes, group));
    return groups;
}

[[noreturn]] void fail_clone(const std::string &why) { pyx::raise(PyExc_AssertionError, why); }

// ------------------------------------------------------------------ GraphNode

py::object define_graph_node(py::module_ &m) {
    return pyx::ClassBuilder(m, "GraphNode")
        .doc("One node of a model graph: the layer object it stands for, its name in the traced\n"
             "model, `native_depth` (the number of edges on the longest path from an input node of\n"
             "the graph as parsed) and `info`, whatever the framework recorded about it.")
        .def("__init__", [](py::object self, py::object name, py::object layer, py::object native_depth,
                            py::object info) {
            self.attr(PYX_ID(name)) = name;
            self.attr(PYX_ID(layer)) = layer;
            self.attr(PYX_ID(native_depth)) = native_depth;
            self.attr(PYX_ID(info)) = info;
        }, "name"_a, "layer"_a, "native_depth"_a = 0, "info"_a = py::none(), "A node standing for `layer`.")
        .def("__repr__", [](py::object self) {
            return py::str("<GraphNode {}: {!r}>")
                .format(py::getattr(self, PYX_ID(name), py::none()), py::getattr(self, PYX_ID(layer), py::none()));
        })
        .finalize();
}

// ------------------------------------------------------------------- NodeView

bool view_contains(py::object self, py::object item) {
    for (py::handle n : nodes_of(self))
        if (n.is(item)) return true;
    return false;
}

// Ordered union: this view's nodes, then the other's that are new.
py::object view_union(const Deps &d, py::object self, py::object other) {
    py::list out;
    std::unordered_map<PyObject *, int> seen;
    auto add = [&](py::handle n) {
        if (seen.emplace(n.ptr(), 0).second) out.append(n);
    };
    for (py::handle n : nodes_of(self)) add(n);
    for (py::handle n : items_of(other, "other", "an iterable of graph nodes", false)) add(n);
    return d.NodeView(py::tuple(out));
}

// The nodes for which predicate(node), or predicate(node.layer) with `of_layer`.
py::object view_filtered(const Deps &d, py::object self, py::object predicate, bool of_layer) {
    py::list out;
    for (py::handle n : nodes_of(self))
        if (truthy(predicate(of_layer ? py::object(n.attr(PYX_ID(layer))) : py::reinterpret_borrow<py::object>(n))))
            out.append(n);
    return d.NodeView(py::tuple(out));
}

py::list view_layers(py::object self) {
    py::list out;
    for (py::handle n : nodes_of(self)) out.append(n.attr(PYX_ID(layer)));
    return out;
}

py::object define_node_view(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "NodeView")
        .doc("An ordered, read-only selection of graph nodes.")
        .def("__init__", [](py::object self, py::object nodes) {
            self.attr(PYX_ID(_nodes)) = items_of(nodes, "nodes", "an iterable of graph nodes", false);
        }, "nodes"_a = py::tuple(), "A view of `nodes`, in their order.")
        .def("__len__", [](py::object self) { return nodes_of(self).size(); })
        .def("__iter__", [](py::object self) { return py::iter(nodes_of(self)); })
        .def("__getitem__", [](py::object self, py::object index) -> py::object { return nodes_of(self)[index]; }, "index"_a,
             "The node at `index`, or a tuple of the nodes of a slice.")
        .def("__contains__", &view_contains, "item"_a, "Whether this very node object is in the view.")
        .def("__or__", [&d](py::object self, py::object other) { return view_union(d, self, other); }, "other"_a,
             "This view's nodes, then those of `other` that are not in it.")
        .def("__repr__", [](py::object self) {
            return py::str("NodeView({!r})").format(py::list(py::getattr(self, PYX_ID(_nodes), py::tuple())));
        })
        .def("filter", [&d](py::object self, py::object predicate) { return view_filtered(d, self, predicate, false); },
             "predicate"_a, "The nodes for which `predicate(node)` is true, in order.")
        .def("nodes_layer_filter", [&d](py::object self, py::object predicate) {
            return view_filtered(d, self, predicate, true);
        }, "predicate"_a, "The nodes for which `predicate(node.layer)` is true, in order.")
        .def("to_layers", &view_layers, "The layers of the nodes, in order.")
        .finalize();
}

// ----------------------------------------------------------------- ModelGraph

void init_model_graph(py::object self, py::object nodes, py::object edges, py::object model) {
    py::tuple ns = items_of(nodes, "nodes", "an iterable of graph nodes", false);
    auto pos = positions(ns);
    if (pos.size() != ns.size()) throw py::value_error("A node is listed twice in the graph");
    Adj succ(ns.size());
    for (py::handle e : items_of(edges, "edges", "an iterable of (source, destination) node pairs", false)) {
        py::tuple pair = items_of(e, "an edge", "a (source, destination) pair of nodes", false);
        if (pair.size() != 2) throw py::value_error("An edge is a pair of nodes");
        auto a = pos.find(pair[0].ptr()), b = pos.find(pair[1].ptr());
        if (a == pos.end() || b == pos.end())
            throw py::value_error(text(py::str("Edge {!r} joins a node that is not in the graph").format(pair)));
        succ[a->second].push_back(b->second);
    }
    for (auto &row : succ) {
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
    }
    topological_order_or_raise(succ);
    self.attr(PYX_ID(_nodes)) = ns;
    self.attr(PYX_ID(_successors)) = adjacency_to_python(succ);
    self.attr(PYX_ID(model)) = model;
}

py::list edge_pairs(py::object self) {
    const GraphState state = state_of(self);
    py::list out;
    for (size_t u = 0; u < state.succ.size(); ++u)
        for (int v : state.succ[u]) out.append(py::make_tuple(state.nodes[u], state.nodes[v]));
    return out;
}

// The nodes with no edge into them (sources) or out of them (sinks), in graph order.
py::object graph_ends(const Deps &d, py::object self, bool sources) {
    const GraphState state = state_of(self);
    const Adj rows = sources ? reversed(state.succ) : state.succ;
    std::vector<int> idx;
    for (size_t u = 0; u < rows.size(); ++u)
        if (rows[u].empty()) idx.push_back(static_cast<int>(u));
    return make_view(d, state.nodes, idx);
}

py::object subgraph_by_nodes(py::object self, py::object nodes, bool preserve_connectivity) {
    const GraphState state = state_of(self);
    auto pos = positions(state.nodes);
    std::vector<char> keep(state.nodes.size(), 0);
    for (py::handle n : items_of(nodes, "nodes", "an iterable of graph nodes", false)) {
        auto it = pos.find(n.ptr());
        if (it == pos.end()) throw py::value_error(text(py::str("Node {!r} is not in the graph").format(n)));
        keep[it->second] = 1;
    }
    return subgraph_of(self, state, keep, preserve_connectivity);
}

// Removing sources and sinks breaks no path between the nodes that stay, so
// the remaining edges are exactly the direct ones.
py::object endpoints_trimmed(py::object self) {
    const GraphState state = state_of(self);
    const Adj pred = reversed(state.succ);
    std::vector<char> keep(state.succ.size(), 0);
    for (size_t u = 0; u < state.succ.size(); ++u) keep[u] = !state.succ[u].empty() && !pred[u].empty();
    return subgraph_of(self, state, keep, false);
}

// The layer a node of the cloned graph refers to: the layer at the same place
// of the copy's flat view, or a copy of a layer that exists only in the graph
// (one copy per layer, however many nodes share it).
py::object layer_in_copy(const Deps &d, py::object layer, const std::unordered_map<PyObject *, int> &src_pos,
                         const py::list &dst_flat, std::unordered_map<PyObject *, py::object> &graph_only) {
    auto it = src_pos.find(layer.ptr());
    if (it != src_pos.end()) {
        py::object new_layer = dst_flat[it->second];
        if (!py::type::of(new_layer).is(py::type::of(layer)))
            fail_clone("Cannot clone graph, the copy's layers do not match the source model");
        return new_layer;
    }
    if (!py::getattr(layer, PYX_ID(model), py::none()).is_none())
        fail_clone(text(py::str("Cannot clone graph, layer {!r} is not in the source model").format(layer)));
    auto found = graph_only.find(layer.ptr());
    if (found != graph_only.end()) return found->second;
    py::object new_layer = d.shallow_copy(layer);
    if (py::hasattr(layer, PYX_ID(meta))) new_layer.attr(PYX_ID(meta)) = layer.attr(PYX_ID(meta)).attr("copy")();
    graph_only.emplace(layer.ptr(), new_layer);
    return new_layer;
}

// Carry the graph over to a deep copy of its model: every node that stands for
// a layer of the source's tree gets the layer at the same place of the copy's
// tree; layers that exist only in the graph are copied. Anything else means the
// graph does not fit the copy.
py::object clone_graph(const Deps &d, py::object self, py::object copy, py::object source_model) {
    py::object own_model = self.attr(PYX_ID(model));
    py::object source = source_model.is_none() ? own_model : source_model;
    if (source.is_none()) fail_clone("Cannot clone a graph that belongs to no model");
    if (!own_model.is_none() && !own_model.is(source))
        fail_clone("Cannot clone graph, it was not parsed from the source model");
    py::list src_flat = source.attr("flat_view")();
    py::list dst_flat = copy.attr("flat_view")();
    if (py::len(src_flat) != py::len(dst_flat))
        fail_clone("Cannot clone graph, the copy's layers do not match the source model");
    auto src_pos = positions(py::tuple(src_flat));

    const GraphState state = state_of(self);
    py::tuple new_nodes(state.nodes.size());
    std::unordered_map<PyObject *, py::object> graph_only;
    for (size_t i = 0; i < state.nodes.size(); ++i) {
        py::object new_layer = layer_in_copy(d, state.nodes[i].attr(PYX_ID(layer)), src_pos, dst_flat, graph_only);
        py::object new_node = d.shallow_copy(state.nodes[i]);
        new_node.attr(PYX_ID(layer)) = new_layer;
        new_nodes[i] = new_node;
    }
    return new_graph_like(self, new_nodes, state.succ, copy);
}

py::object computational_view(const Deps &d, py::object self) {
    const GraphState state = state_of(self);
    return make_view(d, state.nodes, topological_order_or_raise(state.succ));
}

py::object define_model_graph(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder graph(m, "ModelGraph");
    def_weak_attribute(graph, "model", d.WeakLink, "The model this graph was parsed from (held weakly), or None.");
    return graph
        .doc("Directed acyclic graph of a model's layers in data-flow order.\n\n"
             "Built from `nodes` (GraphNode objects, best listed in the order the forward pass\n"
             "runs them) and `edges` (pairs of those nodes). Views never change the graph.")
        .def("__init__", &init_model_graph, "nodes"_a, "edges"_a = py::tuple(), "model"_a = py::none(),
             "A graph of `nodes` and `edges`; a repeated node, a foreign node or a cycle is a ValueError.")
        .def("__len__", [](py::object self) { return py::len(nodes_of(self)); })
        .def("__repr__", [](py::object self) {
            py::object nodes = py::getattr(self, PYX_ID(_nodes), py::tuple());
            return py::str("<{} of {} nodes>").format(py::type::of(self).attr("__name__"), py::len(nodes));
        })
        .def_property_readonly("nodes", [&d](py::object self) { return d.NodeView(nodes_of(self)); },
                               "Every node, in the order the graph was built with.")
        .def("edges", &edge_pairs, "Every edge as a (source, destination) pair of nodes.")
        .def("inputs", [&d](py::object self) { return graph_ends(d, self, true); },
             "The nodes no edge leads to.")
        .def("outputs", [&d](py::object self) { return graph_ends(d, self, false); },
             "The nodes no edge leaves.")
        .def("nodes_layer_filter", [&d](py::object self, py::object predicate) {
            return d.NodeView(nodes_of(self)).attr("nodes_layer_filter")(predicate);
        }, "predicate"_a, "The nodes for which `predicate(node.layer)` is true, in graph order.")
        .def("computational_view", [&d](py::object self) { return computational_view(d, self); },
             "Every node in an order the forward pass can run them, the graph order wherever it allows.")
        .def("subgraph", &subgraph_by_nodes, "nodes"_a, "preserve_connectivity"_a = false,
             "The graph of the given nodes; with `preserve_connectivity`, nodes joined through removed "
             "nodes keep an edge.")
        .def("endpoints_trimmed_view", &endpoints_trimmed, "The graph without its input and output nodes.")
        .def("distance_from_outputs_view", [&d](py::object self, py::object layer_types, bool grouped,
                                                bool shortest_path, bool reverse, bool include_output_nodes) {
            return distance_view(d, self, layer_types, grouped, shortest_path, reverse, include_output_nodes, true);
        }, "layer_types"_a, "grouped"_a = true, "shortest_path"_a = true, "reverse"_a = false,
           "include_output_nodes"_a = true,
           "The nodes of `layer_types` by their distance to the outputs: a list of views when grouped, "
           "else one view.")
        .def("distance_from_inputs_view", [&d](py::object self, py::object layer_types, bool grouped,
                                               bool shortest_path, bool reverse, bool include_input_nodes) {
            return distance_view(d, self, layer_types, grouped, shortest_path, reverse, include_input_nodes, false);
        }, "layer_types"_a, "grouped"_a = true, "shortest_path"_a = true, "reverse"_a = false,
           "include_input_nodes"_a = true,
           "The nodes of `layer_types` by their distance from the inputs: a list of views when grouped, "
           "else one view.")
        .def("clone", [&d](py::object self, py::object copy, py::object source_model) {
            return clone_graph(d, self, copy, source_model);
        }, "copy"_a, "source_model"_a = py::none(),
           "This graph over `copy`, a deep copy of the model it was parsed from (or of `source_model`).")
        .finalize();
}

// -------------------------------------------------------------- GraphMutation

void define_graph_mutation(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "GraphMutation", pyx::bases(d.ABC))
        .doc("A change the parser applies to every graph it parses, for models known in advance to\n"
             "need special handling. `apply(graph)` returns the graph to use (or None when it\n"
             "changed nothing).")
        .def("apply", [](py::object, py::object) -> py::object { pyx::raise(PyExc_NotImplementedError); },
             "graph"_a, pyx::abstract,
             "Must return the graph to use in place of `graph`, or None when it leaves `graph` as it is.")
        .def("__repr__", [](py::object self) { return py::str("<{}>").format(py::type::of(self).attr("__name__")); })
        .finalize();
}

// ----------------------------------------------------------- ModelGraphParser

// The traced node records in forward-pass order, and each name's position.
// Names are told apart as the objects they are (by == and hash), not by their
// text: two names that print alike are still two nodes.
struct TracedNodes {
    py::list records;
    py::dict index;
};

// The position `index` gives `name`, or -1; `what` names the name in the error
// for one that cannot be a key.
int position_of_name(const py::dict &index, py::handle name, const char *what) {
    if (PyObject_Hash(name.ptr()) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        pyx::raise(PyExc_TypeError, std::string(what) + " must be hashable, not " + type_name(name));
    }
    PyObject *found = PyDict_GetItemWithError(index.ptr(), name.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    return static_cast<int>(PyLong_AsLong(found));
}

TracedNodes read_traced_nodes(const Deps &d, py::object nodes) {
    TracedNodes out;
    for (py::handle rec : items_of(nodes, "nodes", "an iterable of (name, layer[, info]) records", false)) {
        py::tuple r = items_of(rec, "a graph node record", "a (name, layer[, info]) sequence", false);
        if (r.size() != 2 && r.size() != 3)
            pyx::raise(d.GraphParsingError, "A graph node is described by (name, layer[, info])");
        if (position_of_name(out.index, r[0], "a graph node name") >= 0)
            pyx::raise(d.GraphParsingError, "Duplicate graph node name: " + text(r[0]));
        out.index[r[0]] = py::int_(py::len(out.index));
        out.records.append(r);
    }
    return out;
}

Adj read_traced_edges(const Deps &d, py::object edges, const py::dict &index) {
    Adj succ(py::len(index));
    for (py::handle e : items_of(edges, "edges", "an iterable of (source name, destination name) pairs", false)) {
        py::tuple pair = items_of(e, "a graph edge", "a (source name, destination name) pair", false);
        if (pair.size() != 2) pyx::raise(d.GraphParsingError, "A graph edge is a (source, destination) pair");
        const int a = position_of_name(index, pair[0], "a graph edge's source name");
        const int b = position_of_name(index, pair[1], "a graph edge's destination name");
        if (a < 0 || b < 0)
            pyx::raise(d.GraphParsingError, text(py::str("Graph edge {!r} names an unknown node").format(pair)));
        succ[a].push_back(b);
    }
    return succ;
}

// nodes: (name, layer) or (name, layer, info) in the order the forward pass
// runs them; edges: (source name, destination name).
py::object parse_traced(const Deps &d, py::object self, py::object nodes, py::object edges, py::object model) {
    TracedNodes traced = read_traced_nodes(d, nodes);
    Adj succ = read_traced_edges(d, edges, traced.index);
    auto order = stable_topological_order(succ);
    if (!order) pyx::raise(d.GraphParsingError, "The traced graph has a cycle");
    std::vector<int> depth = distances_from_sources(succ, *order, false);

    py::list graph_nodes;
    for (size_t i = 0; i < traced.records.size(); ++i) {
        py::tuple r = traced.records[i];
        py::object info = r.size() == 3 ? py::object(r[2]) : py::object(py::none());
        graph_nodes.append(d.GraphNode(r[0], r[1], depth[i], info));
    }
    py::list graph_edges;
    for (size_t u = 0; u < succ.size(); ++u)
        for (int v : succ[u]) graph_edges.append(py::make_tuple(graph_nodes[u], graph_nodes[v]));
    py::object g = d.ModelGraph(graph_nodes, graph_edges, model);
    for (py::handle mut : py::list(self.attr(PYX_ID(graph_mutations)))) {
        py::object result = mut.attr("apply")(g);
        if (!result.is_none()) g = result;
    }
    d.logger.attr("debug")("Parsed graph of %s nodes and %s edges", py::len(g), py::len(g.attr("edges")()));
    return g;
}

void define_model_graph_parser(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder(m, "ModelGraphParser")
        .doc("Turns the nodes and edges a framework package traced into a ModelGraph, then applies\n"
             "the registered graph mutations in order.")
        .def("__init__", [](py::object self) { self.attr(PYX_ID(graph_mutations)) = py::list(); },
             "A parser with no graph mutations.")
        .def("parse", [&d](py::object self, py::object nodes, py::object edges, py::object model) {
            return parse_traced(d, self, nodes, edges, model);
        }, "nodes"_a, "edges"_a, "model"_a = py::none(),
           "The graph of the traced `nodes` ((name, layer[, info]) in forward-pass order) and `edges` "
           "((source name, destination name)), after the graph mutations.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(graph, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    load_deps(m, deps);
    deps.GraphNode = define_graph_node(m);
    deps.NodeView = define_node_view(m, deps);
    deps.ModelGraph = define_model_graph(m, deps);
    define_graph_mutation(m, deps);
    define_model_graph_parser(m, deps);
}
