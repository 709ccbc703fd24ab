// The model graph: nodes that refer to a model's layer objects, the directed
// edges of the data flow between them, and the views that layer selection
// orders layers by. Framework-neutral: a framework package traces its native
// model and hands `ModelGraphParser.parse` the nodes and edges it found.
//
// The graph is immutable once built: every view returns a new graph or a new
// node view, and nodes are shared between a graph and the graphs derived from
// it, so a node keeps the depth it was given when the model was parsed.
#include "zorvat/support/module.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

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
Adj adjacency_of(py::handle graph) {
    py::tuple rows = graph.attr(PYX_ID(_successors));
    Adj succ(rows.size());
    for (size_t u = 0; u < rows.size(); ++u)
        for (py::handle v : py::reinterpret_borrow<py::tuple>(rows[u])) succ[u].push_back(v.cast<int>());
    return succ;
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

py::tuple nodes_of(py::handle graph) { return graph.attr(PYX_ID(_nodes)); }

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

struct Classes {
    py::object node_view;  // NodeView
    py::object graph_node; // GraphNode
};

py::object make_view(const Classes &c, const py::tuple &nodes, const std::vector<int> &idx) {
    py::tuple picked(idx.size());
    for (size_t i = 0; i < idx.size(); ++i) picked[i] = nodes[idx[i]];
    return c.node_view(picked);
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

py::object subgraph_of(py::handle graph, const std::vector<char> &keep, bool preserve) {
    py::tuple nodes = nodes_of(graph);
    std::vector<int> kept;
    Adj succ = compact(connectivity_preserving_edges(adjacency_of(graph), keep, preserve), keep, kept);
    py::tuple picked(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) picked[i] = nodes[kept[i]];
    return new_graph_like(graph, picked, succ, graph.attr(PYX_ID(model)));
}

// Nodes whose layer is one of `layer_types`, as a keep-mask over the graph.
std::vector<char> layer_type_mask(const py::tuple &nodes, py::handle layer_types) {
    std::vector<char> keep(nodes.size(), 0);
    for (size_t i = 0; i < nodes.size(); ++i) {
        int r = PyObject_IsInstance(nodes[i].attr(PYX_ID(layer)).ptr(), layer_types.ptr());
        if (r < 0) throw py::error_already_set();
        keep[i] = static_cast<char>(r);
    }
    return keep;
}

// Nodes of the given layer types grouped by their distance to the sinks
// (towards_outputs) or from the sources of the graph those nodes form when
// every other node is bridged over. Groups ascend in distance, descend with
// `reverse`; within a group nodes keep computational order.
py::object distance_view(const Classes &c, py::handle graph, py::handle layer_types, bool grouped, bool shortest,
                         bool reverse, bool include_endpoints, bool towards_outputs) {
    py::tuple nodes = nodes_of(graph);
    std::vector<char> keep = layer_type_mask(nodes, layer_types);
    std::vector<int> kept;
    Adj succ = compact(connectivity_preserving_edges(adjacency_of(graph), keep, true), keep, kept);
    std::vector<int> order = topological_order_or_raise(succ);
    std::vector<int> dist = towards_outputs ? distances_to_sinks(succ, order, shortest)
                                            : distances_from_sources(succ, order, shortest);
    int max_dist = -1;
    for (int d : dist) max_dist = std::max(max_dist, d);
    std::vector<std::vector<int>> by_distance(max_dist + 1);
    for (int u : order)
        if (include_endpoints || dist[u] > 0) by_distance[dist[u]].push_back(kept[u]);
    if (reverse) std::reverse(by_distance.begin(), by_distance.end());

    if (!grouped) {
        std::vector<int> flat;
        for (const auto &group : by_distance) flat.insert(flat.end(), group.begin(), group.end());
        return make_view(c, nodes, flat);
    }
    py::list groups;
    for (const auto &group : by_distance)
        if (!group.empty()) groups.append(make_view(c, nodes, group));
    return groups;
}

[[noreturn]] void fail_clone(const std::string &why) { pyx::raise(PyExc_AssertionError, why); }

} // namespace

PYBIND11_MODULE(graph, m) {
    auto abc = py::module_::import("abc");
    auto copy_mod = py::module_::import("copy");
    py::object GraphParsingError = zorvat::error_class("GraphParsingError");
    py::object logger = zorvat::module_logger("zorvat.framework.graph.graph");
    m.attr("logger") = logger;
    py::object shallow_copy = copy_mod.attr("copy");

    auto classes = std::make_shared<Classes>();

    // ----------------------------------------------------------------- GraphNode
    pyx::ClassBuilder node(m, "GraphNode");
    node.doc("One node of a model graph: the layer object it stands for, its name in the traced\n"
             "model, `native_depth` (the number of edges on the longest path from an input node of\n"
             "the graph as parsed) and `info`, whatever the framework recorded about it.")
        .def("__init__", [](py::object self, py::object name, py::object layer, py::object native_depth,
                            py::object info) {
            self.attr(PYX_ID(name)) = name;
            self.attr(PYX_ID(layer)) = layer;
            self.attr(PYX_ID(native_depth)) = native_depth;
            self.attr(PYX_ID(info)) = info;
        }, "name"_a, "layer"_a, "native_depth"_a = 0, "info"_a = py::none())
        .def("__repr__", [](py::object self) {
            return py::str("<GraphNode {}: {!r}>")
                .format(py::getattr(self, PYX_ID(name), py::none()), py::getattr(self, PYX_ID(layer), py::none()));
        });
    classes->graph_node = node.finalize();

    // ------------------------------------------------------------------ NodeView
    pyx::ClassBuilder view(m, "NodeView");
    view.doc("An ordered, read-only selection of graph nodes.")
        .def("__init__", [](py::object self, py::object nodes) {
            self.attr(PYX_ID(_nodes)) = py::tuple(nodes);
        }, "nodes"_a = py::tuple())
        .def("__len__", [](py::object self) { return py::len(self.attr(PYX_ID(_nodes))); })
        .def("__iter__", [](py::object self) { return self.attr(PYX_ID(_nodes)).attr("__iter__")(); })
        .def("__getitem__", [](py::object self, py::object index) {
            return self.attr(PYX_ID(_nodes))[index];
        }, "index"_a)
        .def("__contains__", [](py::object self, py::object item) {
            for (py::handle n : py::reinterpret_borrow<py::tuple>(self.attr(PYX_ID(_nodes))))
                if (n.is(item)) return true;
            return false;
        }, "item"_a)
        .def("__or__", [classes](py::object self, py::object other) -> py::object {
            // Ordered union: this view's nodes, then the other's that are new.
            py::list out;
            std::unordered_map<PyObject *, int> seen;
            auto add = [&](py::handle n) {
                if (seen.emplace(n.ptr(), 0).second) out.append(n);
            };
            for (py::handle n : py::reinterpret_borrow<py::tuple>(self.attr(PYX_ID(_nodes)))) add(n);
            for (py::handle n : other) add(n);
            return classes->node_view(py::tuple(out));
        }, "other"_a)
        .def("__repr__", [](py::object self) {
            return py::str("NodeView({!r})").format(py::list(py::getattr(self, PYX_ID(_nodes), py::tuple())));
        })
        .def("filter", [classes](py::object self, py::object predicate) {
            py::list out;
            for (py::handle n : py::reinterpret_borrow<py::tuple>(self.attr(PYX_ID(_nodes))))
                if (py::bool_(predicate(n))) out.append(n);
            return classes->node_view(py::tuple(out));
        }, "predicate"_a)
        .def("nodes_layer_filter", [classes](py::object self, py::object predicate) {
            py::list out;
            for (py::handle n : py::reinterpret_borrow<py::tuple>(self.attr(PYX_ID(_nodes))))
                if (py::bool_(predicate(n.attr(PYX_ID(layer))))) out.append(n);
            return classes->node_view(py::tuple(out));
        }, "predicate"_a)
        .def("to_layers", [](py::object self) {
            py::list out;
            for (py::handle n : py::reinterpret_borrow<py::tuple>(self.attr(PYX_ID(_nodes))))
                out.append(n.attr(PYX_ID(layer)));
            return out;
        });
    classes->node_view = view.finalize();

    // ---------------------------------------------------------------- ModelGraph
    pyx::ClassBuilder graph(m, "ModelGraph");
    graph.doc("Directed acyclic graph of a model's layers in data-flow order.\n\n"
              "Built from `nodes` (GraphNode objects, best listed in the order the forward pass\n"
              "runs them) and `edges` (pairs of those nodes). Views never change the graph.")
        .def("__init__", [](py::object self, py::object nodes, py::object edges, py::object model) {
            py::tuple ns(nodes);
            auto pos = positions(ns);
            if (pos.size() != ns.size()) throw py::value_error("A node is listed twice in the graph");
            Adj succ(ns.size());
            for (py::handle e : edges) {
                py::tuple pair(py::reinterpret_borrow<py::object>(e));
                if (pair.size() != 2) throw py::value_error("An edge is a pair of nodes");
                auto a = pos.find(pair[0].ptr()), b = pos.find(pair[1].ptr());
                if (a == pos.end() || b == pos.end())
                    throw py::value_error(std::string(py::str("Edge {!r} joins a node that is not in the graph")
                                                          .format(pair)));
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
        }, "nodes"_a, "edges"_a = py::tuple(), "model"_a = py::none())
        .def("__len__", [](py::object self) { return py::len(nodes_of(self)); })
        .def("__repr__", [](py::object self) {
            py::object nodes = py::getattr(self, PYX_ID(_nodes), py::tuple());
            return py::str("<{} of {} nodes>").format(py::type::of(self).attr("__name__"), py::len(nodes));
        })
        .def_property_readonly("nodes", [classes](py::object self) { return classes->node_view(nodes_of(self)); })
        .def("edges", [](py::object self) {
            py::tuple nodes = nodes_of(self);
            Adj succ = adjacency_of(self);
            py::list out;
            for (size_t u = 0; u < succ.size(); ++u)
                for (int v : succ[u]) out.append(py::make_tuple(nodes[u], nodes[v]));
            return out;
        })
        .def("inputs", [classes](py::object self) {
            py::tuple nodes = nodes_of(self);
            Adj pred = reversed(adjacency_of(self));
            std::vector<int> idx;
            for (size_t u = 0; u < pred.size(); ++u)
                if (pred[u].empty()) idx.push_back(static_cast<int>(u));
            return make_view(*classes, nodes, idx);
        })
        .def("outputs", [classes](py::object self) {
            py::tuple nodes = nodes_of(self);
            Adj succ = adjacency_of(self);
            std::vector<int> idx;
            for (size_t u = 0; u < succ.size(); ++u)
                if (succ[u].empty()) idx.push_back(static_cast<int>(u));
            return make_view(*classes, nodes, idx);
        })
        .def("nodes_layer_filter", [classes](py::object self, py::object predicate) {
            return classes->node_view(nodes_of(self)).attr("nodes_layer_filter")(predicate);
        }, "predicate"_a)
        .def("computational_view", [classes](py::object self) {
            return make_view(*classes, nodes_of(self), topological_order_or_raise(adjacency_of(self)));
        })
        .def("subgraph", [](py::object self, py::object nodes, bool preserve_connectivity) {
            py::tuple all = nodes_of(self);
            auto pos = positions(all);
            std::vector<char> keep(all.size(), 0);
            for (py::handle n : nodes) {
                auto it = pos.find(n.ptr());
                if (it == pos.end())
                    throw py::value_error(std::string(py::str("Node {!r} is not in the graph").format(n)));
                keep[it->second] = 1;
            }
            return subgraph_of(self, keep, preserve_connectivity);
        }, "nodes"_a, "preserve_connectivity"_a = false)
        .def("endpoints_trimmed_view", [](py::object self) {
            // Removing sources and sinks breaks no path between the nodes that
            // stay, so the remaining edges are exactly the direct ones.
            Adj succ = adjacency_of(self);
            Adj pred = reversed(succ);
            std::vector<char> keep(succ.size(), 0);
            for (size_t u = 0; u < succ.size(); ++u) keep[u] = !succ[u].empty() && !pred[u].empty();
            return subgraph_of(self, keep, false);
        })
        .def("distance_from_outputs_view", [classes](py::object self, py::object layer_types, bool grouped,
                                                     bool shortest_path, bool reverse, bool include_output_nodes) {
            return distance_view(*classes, self, layer_types, grouped, shortest_path, reverse,
                                 include_output_nodes, true);
        }, "layer_types"_a, "grouped"_a = true, "shortest_path"_a = true, "reverse"_a = false,
           "include_output_nodes"_a = true)
        .def("distance_from_inputs_view", [classes](py::object self, py::object layer_types, bool grouped,
                                                    bool shortest_path, bool reverse, bool include_input_nodes) {
            return distance_view(*classes, self, layer_types, grouped, shortest_path, reverse,
                                 include_input_nodes, false);
        }, "layer_types"_a, "grouped"_a = true, "shortest_path"_a = true, "reverse"_a = false,
           "include_input_nodes"_a = true)
        .def("clone", [shallow_copy](py::object self, py::object copy, py::object source_model) {
            // Carry the graph over to a deep copy of its model: every node that
            // stands for a layer of the source's tree gets the layer at the same
            // place of the copy's tree; layers that exist only in the graph are
            // copied. Anything else means the graph does not fit the copy.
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

            py::tuple nodes = nodes_of(self);
            py::tuple new_nodes(nodes.size());
            std::unordered_map<PyObject *, py::object> graph_only;
            for (size_t i = 0; i < nodes.size(); ++i) {
                py::object layer = nodes[i].attr(PYX_ID(layer));
                py::object new_layer;
                auto it = src_pos.find(layer.ptr());
                if (it != src_pos.end()) {
                    new_layer = dst_flat[it->second];
                    if (!py::type::of(new_layer).is(py::type::of(layer)))
                        fail_clone("Cannot clone graph, the copy's layers do not match the source model");
                } else if (py::getattr(layer, PYX_ID(model), py::none()).is_none()) {
                    auto found = graph_only.find(layer.ptr());
                    if (found == graph_only.end()) {
                        new_layer = shallow_copy(layer);
                        if (py::hasattr(layer, PYX_ID(meta)))
                            new_layer.attr(PYX_ID(meta)) = layer.attr(PYX_ID(meta)).attr("copy")();
                        graph_only.emplace(layer.ptr(), new_layer);
                    } else {
                        new_layer = found->second;
                    }
                } else {
                    fail_clone(std::string(py::str("Cannot clone graph, layer {!r} is not in the source model")
                                               .format(layer)));
                }
                py::object new_node = shallow_copy(nodes[i]);
                new_node.attr(PYX_ID(layer)) = new_layer;
                new_nodes[i] = new_node;
            }
            return new_graph_like(self, new_nodes, adjacency_of(self), copy);
        }, "copy"_a, "source_model"_a = py::none());
    graph.finalize();
    py::object ModelGraph = m.attr("ModelGraph");

    // ------------------------------------------------------------- GraphMutation
    pyx::ClassBuilder mutation(m, "GraphMutation", pyx::bases(abc.attr("ABC")));
    mutation.doc("A change the parser applies to every graph it parses, for models known in advance to\n"
                 "need special handling. `apply(graph)` returns the graph to use (or None when it\n"
                 "changed nothing).")
        .def("apply", [](py::object, py::object) -> py::object {
            pyx::raise(PyExc_NotImplementedError);
        }, "graph"_a, pyx::abstract)
        .def("__repr__", [](py::object self) {
            return py::str("<{}>").format(py::type::of(self).attr("__name__"));
        });
    mutation.finalize();

    // ---------------------------------------------------------- ModelGraphParser
    pyx::ClassBuilder parser(m, "ModelGraphParser");
    parser.doc("Turns the nodes and edges a framework package traced into a ModelGraph, then applies\n"
               "the registered graph mutations in order.")
        .def("__init__", [](py::object self) { self.attr(PYX_ID(graph_mutations)) = py::list(); })
        .def("parse", [classes, ModelGraph, GraphParsingError, logger](py::object self, py::object nodes,
                                                                        py::object edges, py::object model) {
            // nodes: (name, layer) or (name, layer, info) in the order the forward
            // pass runs them; edges: (source name, destination name).
            py::list records;
            std::unordered_map<std::string, int> index;
            for (py::handle rec : nodes) {
                py::tuple r(py::reinterpret_borrow<py::object>(rec));
                if (r.size() != 2 && r.size() != 3)
                    pyx::raise(GraphParsingError, "A graph node is described by (name, layer[, info])");
                std::string name = py::str(r[0]);
                if (!index.emplace(name, static_cast<int>(index.size())).second)
                    pyx::raise(GraphParsingError, "Duplicate graph node name: " + name);
                records.append(r);
            }
            Adj succ(index.size());
            for (py::handle e : edges) {
                py::tuple pair(py::reinterpret_borrow<py::object>(e));
                if (pair.size() != 2) pyx::raise(GraphParsingError, "A graph edge is a (source, destination) pair");
                auto a = index.find(std::string(py::str(pair[0]))), b = index.find(std::string(py::str(pair[1])));
                if (a == index.end() || b == index.end())
                    pyx::raise(GraphParsingError, std::string(py::str("Graph edge {!r} names an unknown node")
                                                                  .format(pair)));
                succ[a->second].push_back(b->second);
            }
            auto order = stable_topological_order(succ);
            if (!order) pyx::raise(GraphParsingError, "The traced graph has a cycle");
            std::vector<int> depth = distances_from_sources(succ, *order, false);

            py::list graph_nodes;
            for (size_t i = 0; i < records.size(); ++i) {
                py::tuple r = records[i];
                py::object info = r.size() == 3 ? py::object(r[2]) : py::object(py::none());
                graph_nodes.append(classes->graph_node(r[0], r[1], depth[i], info));
            }
            py::list graph_edges;
            for (size_t u = 0; u < succ.size(); ++u)
                for (int v : succ[u]) graph_edges.append(py::make_tuple(graph_nodes[u], graph_nodes[v]));
            py::object g = ModelGraph(graph_nodes, graph_edges, model);
            for (py::handle mut : py::list(self.attr(PYX_ID(graph_mutations)))) {
                py::object result = mut.attr("apply")(g);
                if (!result.is_none()) g = result;
            }
            logger.attr("debug")("Parsed graph of %s nodes and %s edges", py::len(g), py::len(g.attr("edges")()));
            return g;
        }, "nodes"_a, "edges"_a, "model"_a = py::none());
    parser.finalize();
}
