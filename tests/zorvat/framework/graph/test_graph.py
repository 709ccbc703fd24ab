"""The framework-neutral model graph on hand-made nodes and layers."""
import pytest

from zorvat.errors import GraphParsingError
from zorvat.framework.graph.graph import GraphMutation, GraphNode, ModelGraph, ModelGraphParser, NodeView


class Layer:
    """Stands for a layer object: the graph only reads `model` and `meta`."""

    def __init__(self, name, model=None):
        self.name = name
        self.model = model
        self.meta = {}

    def __repr__(self):
        return self.name


class Conv(Layer):
    pass


class Op(Layer):
    """An operation that exists only in the graph (an addition, a concatenation)."""


def build(entries, edges, mutations=()):
    """entries: 'name:Kind' texts in forward order; edges: 'a>b' texts."""
    layers = {}
    nodes = []
    for entry in entries:
        name, kind = entry.split(":")
        layers[name] = {"C": Conv, "O": Op}[kind](name)
        nodes.append((name, layers[name]))
    parser = ModelGraphParser()
    parser.graph_mutations.extend(mutations)
    graph = parser.parse(nodes, [tuple(e.split(">")) for e in edges])
    return graph, layers


def names(view):
    return [n.name for n in view]


def layer_names(groups):
    return [[l.name for l in g.to_layers()] for g in groups]


# a -> relu -> b -> c -> add -> fc, with a skip relu -> add: a residual block.
RESIDUAL = (["a:C", "relu:O", "b:C", "c:C", "add:O", "fc:C"],
            ["a>relu", "relu>b", "b>c", "relu>add", "c>add", "add>fc"])


@pytest.fixture
def residual():
    return build(*RESIDUAL)


def test_parse_keeps_order_and_depth_is_longest_path_from_inputs(residual):
    graph, layers = residual
    assert len(graph) == 6
    assert names(graph.nodes) == ["a", "relu", "b", "c", "add", "fc"]
    assert [n.native_depth for n in graph.nodes] == [0, 1, 2, 3, 4, 5]
    assert [n.layer for n in graph.nodes] == [layers[k] for k in ("a", "relu", "b", "c", "add", "fc")]
    assert graph.model is None


def test_parse_keeps_info_and_model():
    parser = ModelGraphParser()
    model = object()
    graph = parser.parse([("x", Conv("x"), {"shape": (1, 3)})], [], model=model)
    assert graph.model is model
    assert graph.nodes[0].info == {"shape": (1, 3)}


@pytest.mark.parametrize("nodes, edges, message", [
    ([("a", Conv("a")), ("a", Conv("b"))], [], "Duplicate graph node name: a"),
    ([("a", Conv("a"))], [("a", "zz")], "names an unknown node"),
    ([("a", Conv("a")), ("b", Conv("b"))], [("a", "b"), ("b", "a")], "cycle"),
    ([("a", Conv("a"))], [("a", "a")], "cycle"),
    ([("a",)], [], "(name, layer[, info])"),
    ([("a", Conv("a"))], [("a",)], "(source, destination)"),
])
def test_parse_rejects_malformed_traces(nodes, edges, message):
    with pytest.raises(GraphParsingError) as err:
        ModelGraphParser().parse(nodes, edges)
    assert message in str(err.value)


def test_inputs_outputs_and_their_ordered_union():
    graph, _ = build(["x:C", "y:C", "z:C", "w:C"], ["x>z", "y>z", "z>w"])
    assert names(graph.inputs()) == ["x", "y"]
    assert names(graph.outputs()) == ["w"]
    both = graph.inputs() | graph.outputs()
    assert names(both) == ["x", "y", "w"]
    assert {n.native_depth for n in both} == {0, 2}
    assert graph.nodes[0] in both and graph.nodes[2] not in both


def test_mutations_apply_in_order_and_none_keeps_the_graph():
    seen = []

    class Record(GraphMutation):
        def apply(self, graph):
            seen.append(len(graph))

    class DropOps(GraphMutation):
        def apply(self, graph):
            return graph.subgraph(graph.nodes.nodes_layer_filter(lambda l: not isinstance(l, Op)),
                                  preserve_connectivity=True)

    graph, _ = build(*RESIDUAL, mutations=[Record(), DropOps(), Record()])
    assert seen == [6, 4]
    assert names(graph.nodes) == ["a", "b", "c", "fc"]
    assert repr(DropOps()) == "<DropOps>"
    with pytest.raises(TypeError):
        GraphMutation()


def test_computational_view_is_a_topological_order_that_keeps_the_trace_order():
    # "late" is listed before its producer: the order must still follow the data flow.
    graph, _ = build(["late:C", "p:C", "q:C", "r:C"], ["p>late", "p>q", "q>r"])
    assert names(graph.computational_view()) == ["p", "late", "q", "r"]


def test_subgraph_with_and_without_preserved_connectivity(residual):
    graph, _ = residual
    convs = graph.nodes_layer_filter(lambda l: isinstance(l, Conv))
    assert isinstance(convs, NodeView) and names(convs) == ["a", "b", "c", "fc"]

    kept = graph.subgraph(convs, preserve_connectivity=True)
    assert names(kept.nodes) == ["a", "b", "c", "fc"]
    assert sorted((u.name, v.name) for u, v in kept.edges()) == [("a", "b"), ("a", "fc"), ("b", "c"), ("c", "fc")]
    # The nodes are shared, so their depth in the parsed graph is kept.
    assert [n.native_depth for n in kept.nodes] == [0, 2, 3, 5]

    direct = graph.subgraph(convs)
    assert [(u.name, v.name) for u, v in direct.edges()] == [("b", "c")]

    # A path joins two kept nodes only through removed nodes: a -> b -> c gives no a -> c.
    chain, _ = build(["a:C", "b:C", "c:C"], ["a>b", "b>c"])
    sub = chain.subgraph(chain.nodes, preserve_connectivity=True)
    assert [(u.name, v.name) for u, v in sub.edges()] == [("a", "b"), ("b", "c")]


def test_subgraph_refuses_a_foreign_node(residual):
    graph, _ = residual
    with pytest.raises(ValueError, match="is not in the graph"):
        graph.subgraph([GraphNode("stranger", Conv("s"))])


def test_endpoints_trimming(residual):
    graph, _ = residual
    once = graph.endpoints_trimmed_view()
    assert names(once.nodes) == ["relu", "b", "c", "add"]
    assert names(once.endpoints_trimmed_view().nodes) == ["b", "c"]
    assert len(once.endpoints_trimmed_view().endpoints_trimmed_view().endpoints_trimmed_view()) == 0
    lone, _ = build(["solo:C"], [])
    assert len(lone.endpoints_trimmed_view()) == 0
    assert len(graph) == 6  # views never change the graph they come from


@pytest.mark.parametrize("shortest, reverse, include, expected", [
    # Distances over the convolutions only: a->b->c->fc and the skip a->fc.
    (True, False, True, [["fc"], ["a", "c"], ["b"]]),
    (True, True, True, [["b"], ["a", "c"], ["fc"]]),
    (False, True, True, [["a"], ["b"], ["c"], ["fc"]]),
    (True, True, False, [["b"], ["a", "c"]]),
])
def test_distance_from_outputs(residual, shortest, reverse, include, expected):
    graph, _ = residual
    view = graph.distance_from_outputs_view((Conv,), grouped=True, shortest_path=shortest, reverse=reverse,
                                            include_output_nodes=include)
    assert layer_names(view) == expected


@pytest.mark.parametrize("shortest, include, expected", [
    (True, True, [["a"], ["b", "fc"], ["c"]]),
    (False, True, [["a"], ["b"], ["c"], ["fc"]]),
    (True, False, [["b", "fc"], ["c"]]),
])
def test_distance_from_inputs(residual, shortest, include, expected):
    graph, _ = residual
    view = graph.distance_from_inputs_view((Conv,), grouped=True, shortest_path=shortest, reverse=False,
                                           include_input_nodes=include)
    assert layer_names(view) == expected


def test_distance_views_edge_cases(residual):
    graph, _ = residual
    flat = graph.distance_from_inputs_view((Conv,), grouped=False)
    assert names(flat) == ["a", "b", "fc", "c"]
    assert graph.distance_from_outputs_view((Layer,), reverse=True)[0].to_layers()[0].name == "a"
    assert graph.distance_from_outputs_view((int,)) == []
    # Two independent branches: each measures to its own output.
    branches, _ = build(["x:C", "y:C", "u:C"], ["x>y"])
    assert layer_names(branches.distance_from_outputs_view((Conv,))) == [["y", "u"], ["x"]]


def test_node_view_operations(residual):
    graph, layers = residual
    view = graph.computational_view()
    deep = view.filter(lambda n: n.native_depth >= 3)
    assert names(deep) == ["c", "add", "fc"]
    assert deep.nodes_layer_filter(lambda l: isinstance(l, Op)).to_layers() == [layers["add"]]
    assert view.filter(lambda n: False).to_layers() == []
    assert len(view) == 6 and view[-1].name == "fc"


def test_graph_constructor_validates(residual):
    graph, _ = residual
    a, b = GraphNode("a", Conv("a")), GraphNode("b", Conv("b"))
    assert len(ModelGraph([a, b], [(a, b), (a, b)]).edges()) == 1
    with pytest.raises(ValueError, match="cycle"):
        ModelGraph([a, b], [(a, b), (b, a)])
    with pytest.raises(ValueError, match="not in the graph"):
        ModelGraph([a], [(a, b)])
    with pytest.raises(ValueError, match="twice"):
        ModelGraph([a, a])


class TreeModel:
    """A model as the graph sees it: a flat view of layers that know their model."""

    def __init__(self, layers):
        self.layers = layers
        for layer in layers:
            layer.model = self

    def flat_view(self):
        return list(self.layers)


@pytest.fixture
def parsed_model():
    a, b, fc = Conv("a"), Conv("b"), Conv("fc")
    model = TreeModel([a, b, fc])
    add = Op("add")
    graph = ModelGraphParser().parse(
        [("a", a), ("b", b), ("add", add), ("fc", fc)], [("a", "b"), ("a", "add"), ("b", "add"), ("add", "fc")],
        model=model)
    return model, graph


def test_clone_carries_the_graph_to_the_copy(parsed_model):
    model, graph = parsed_model
    copy = TreeModel([Conv("a2"), Conv("b2"), Conv("fc2")])
    cloned = graph.clone(copy, source_model=model)
    assert cloned.model is copy and graph.model is model
    assert [l.name for l in cloned.computational_view().to_layers()] == ["a2", "b2", "add", "fc2"]
    # The graph-only layer is copied, not shared; depths and edges are kept.
    assert cloned.nodes[2].layer is not graph.nodes[2].layer
    assert cloned.nodes[2].layer.meta is not graph.nodes[2].layer.meta
    assert [n.native_depth for n in cloned.nodes] == [n.native_depth for n in graph.nodes]
    assert [(u.name, v.name) for u, v in cloned.edges()] == [(u.name, v.name) for u, v in graph.edges()]
    assert graph.nodes[0].layer.name == "a"


@pytest.mark.parametrize("make_copy, source", [
    (lambda m: TreeModel([Conv("a2"), Conv("b2")]), "own"),                 # a layer less
    (lambda m: TreeModel([Conv("a2"), Op("b2"), Conv("fc2")]), "own"),      # another layer class
    (lambda m: TreeModel([Conv("a2"), Conv("b2"), Conv("fc2")]), "other"),  # graph of another model
    (lambda m: TreeModel([Conv("a2"), Conv("b2"), Conv("fc2")]), "none"),   # graph of no model
])
def test_clone_raises_assertion_error_when_the_graph_does_not_fit(parsed_model, make_copy, source):
    model, graph = parsed_model
    if source == "other":
        kwargs = {"source_model": TreeModel([Conv("p"), Conv("q"), Conv("r")])}
    elif source == "none":
        graph.model = None
        kwargs = {}
    else:
        kwargs = {"source_model": model}
    with pytest.raises(AssertionError):
        graph.clone(make_copy(model), **kwargs)


def test_clone_refuses_a_layer_of_another_tree(parsed_model):
    model, graph = parsed_model
    stray = Conv("stray", model=object())
    bad = ModelGraph(list(graph.nodes) + [GraphNode("stray", stray)], graph.edges(), model=model)
    with pytest.raises(AssertionError, match="not in the source model"):
        bad.clone(TreeModel([Conv("a2"), Conv("b2"), Conv("fc2")]), source_model=model)


# --------------------------------------------------- state rebound from Python

def _views(graph):
    """Every way of reading a graph's nodes and edges together."""
    return [graph.edges, graph.inputs, graph.outputs, graph.computational_view, graph.endpoints_trimmed_view,
            lambda: graph.subgraph([]), lambda: graph.distance_from_inputs_view((Conv,)),
            lambda: graph.clone(TreeModel([]), source_model=TreeModel([]))]


@pytest.mark.parametrize("successors, error, message", [
    (((5,), (), ()), IndexError, r"ModelGraph._successors\[0\] holds node index 5, out of range for 3 nodes"),
    (((), (-1,), ()), IndexError, r"ModelGraph._successors\[1\] holds node index -1"),
    (((1,), (2,)), ValueError, "one row per node: 2 rows for 3 nodes"),
    (((1,), (2,), (), ()), ValueError, "4 rows for 3 nodes"),
    (((1,), ("2",), ()), TypeError, r"ModelGraph._successors\[1\] entry must be an integer, not str"),
    (((1,), (True,), ()), TypeError, "must be an integer, not bool"),
    (((2 ** 64,), (), ()), OverflowError, "out of range"),
    (((1,), 2, ()), TypeError, r"ModelGraph._successors\[1\] must be a sequence of node indices, not int"),
    ({0: (1,)}, TypeError, "ModelGraph._successors must be a sequence of successor rows, not dict"),
])
def test_rebound_successors_are_checked_before_use(successors, error, message):
    graph, _ = build(["a:C", "b:C", "c:C"], ["a>b", "b>c"])
    graph._successors = successors
    for read in _views(graph):
        with pytest.raises(error, match=message):
            read()


def test_rebound_nodes_must_stay_a_sequence():
    graph, _ = build(["a:C", "b:C"], ["a>b"])
    view = graph.computational_view()
    graph._nodes = list(graph._nodes)  # any sequence is fine
    assert names(graph.outputs()) == ["b"]
    for holder, name in ((graph, "ModelGraph"), (view, "NodeView")):
        holder._nodes = {n: None for n in holder._nodes}
        with pytest.raises(TypeError, match=f"^{name}._nodes must be a sequence of graph nodes, not dict$"):
            len(holder)
    for read in (len, list, lambda v: v[0], lambda v: v.to_layers(), lambda v: v | view, lambda v: v.filter(bool)):
        with pytest.raises(TypeError, match="NodeView._nodes must be a sequence"):
            read(view)
    with pytest.raises(TypeError, match="ModelGraph._nodes must be a sequence"):
        graph.edges()


@pytest.mark.parametrize("call, message", [
    (lambda: ModelGraph(5), "^nodes must be an iterable of graph nodes, not int$"),
    (lambda: ModelGraph([], edges=5), "^edges must be an iterable of"),
    (lambda: ModelGraph([GraphNode("a", 1)], edges=[5]), "^an edge must be a"),
    (lambda: NodeView(5), "^nodes must be an iterable of graph nodes, not int$"),
    (lambda: NodeView() | 5, "^other must be an iterable of graph nodes, not int$"),
    (lambda: ModelGraphParser().parse(5, []), "^nodes must be an iterable of"),
    (lambda: ModelGraphParser().parse([("a", 1)], 5), "^edges must be an iterable of"),
    (lambda: ModelGraphParser().parse([5], []), "^a graph node record must be a"),
    (lambda: ModelGraphParser().parse([("a", 1)], [5]), "^a graph edge must be a"),
    (lambda: ModelGraphParser().parse([(["a"], 1)], []), "^a graph node name must be hashable, not list$"),
    (lambda: ModelGraphParser().parse([("a", 1)], [("a", {})]), "destination name must be hashable, not dict$"),
])
def test_arguments_that_are_no_collections_are_type_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_arguments_may_be_any_iterable():
    a, b = GraphNode("a", Conv("a")), GraphNode("b", Conv("b"))
    graph = ModelGraph(iter([a, b]), (pair for pair in [(a, b)]))
    assert graph.edges() == [(a, b)]
    assert names(NodeView(n for n in (a, b))) == ["a", "b"]
    parsed = ModelGraphParser().parse(iter([["x", Conv("x")], ("y", Conv("y"))]), iter([["x", "y"]]))
    assert [(u.name, v.name) for u, v in parsed.edges()] == [("x", "y")]


def test_node_names_are_told_apart_by_value_not_by_their_text():
    odd = "conv\udcff"  # a name with a byte that is not UTF-8, as a file name can carry
    graph = ModelGraphParser().parse([(1, Conv("int")), ("1", Conv("str")), (odd, Conv("odd")),
                                      ("conv\\udcff", Conv("escaped"))], [("1", odd), (1, "1")])
    assert [n.name for n in graph.nodes] == [1, "1", odd, "conv\\udcff"]
    assert [(u.layer.name, v.layer.name) for u, v in graph.edges()] == [("int", "str"), ("str", "odd")]
    with pytest.raises(GraphParsingError, match="names an unknown node"):
        ModelGraphParser().parse([(1, Conv("int"))], [("1", 1)])
    with pytest.raises(GraphParsingError, match=r"^Duplicate graph node name: conv\\udcff$"):
        ModelGraphParser().parse([(odd, Conv("a")), (odd, Conv("b"))], [])
