"""Layer conditions, the flat-view getters, the graph getter and the pattern factory."""
import logging

import pytest

from helpers.selection_doubles import (BatchNorm, ForwardPass, SelectionModel, batchnorm, conv, Conv1d, identity,
                                       linear, tags, unknown)
from zorvat.core.layer_select import (DefaultFlatGetter, FixedGetter, GraphGetter, LayersGetter, PrimitiveGetter,
                                      QuantizedGetter, base_condition, chain_conditions)
from zorvat.errors import GraphParsingError
from zorvat.framework import network as nw
from zorvat.framework.model import LayerGroup
from zorvat.run_context import RunContext

LOGGER = "zorvat.core.layer_select"


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda level=None: [r.getMessage() for r in caplog.records
                               if r.name == LOGGER and (level is None or r.levelno == level)]


# ----------------------------------------------------------------- conditions

@pytest.mark.parametrize("layer, flags, expected", [
    (conv("c"), (False, False, True), True),
    (conv("t", transposed=True), (False, False, True), True),
    (conv("dw", groups=8), (False, False, True), False),
    (conv("g2", groups=2), (False, True, True), True),
    (conv("t2", groups=2, transposed=True), (False, False, True), False),
    (conv("pw", kernel=(1, 1), stride=(2, 2)), (True, True, False), False),
    (conv("pw", kernel=(1, 1)), (True, True, True), True),
    (conv("k13", kernel=(1, 3)), (False, False, False), True),
    (conv("pw1", kernel=(1,), cls=Conv1d), (False, False, False), False),
    (linear("fc"), (True, False, False), True),
    (linear("fc"), (False, True, True), False),
    (batchnorm("bn"), (True, True, True), False),
    (identity("id"), (True, True, True), False),
    (unknown("u"), (True, True, True), False),
    (nw.GraphLayer("add"), (True, True, True), False),
    (LayerGroup([conv("inside")]), (True, True, True), False),
])
def test_base_condition_over_layer_kinds(layer, flags, expected):
    assert base_condition(*flags)(layer) is expected
    assert base_condition(include_linear=flags[0], include_groups=flags[1], include_pointwise=flags[2])(layer) \
        is expected


def test_base_condition_defaults_include_linear_layers():
    assert base_condition()(linear("fc")) is True
    assert base_condition()(conv("dw", groups=4)) is False
    assert base_condition()(conv("pw", kernel=(1, 1))) is True


class Recorder:
    def __init__(self, answer):
        self.answer, self.calls = answer, 0

    def __call__(self, layer):
        self.calls += 1
        return self.answer


@pytest.mark.parametrize("and_chain, answers, expected, calls", [
    (True, [False, True], False, [1, 0]),
    (True, [True, True], True, [1, 1]),
    (False, [True, False], True, [1, 0]),
    (False, [0, None], False, [1, 1]),
    (True, [], True, []),
    (False, [], False, []),
])
def test_chain_conditions_short_circuit(and_chain, answers, expected, calls):
    conditions = [Recorder(a) for a in answers]
    assert chain_conditions(conditions, and_chain=and_chain)("layer") is expected
    assert [c.calls for c in conditions] == calls


def test_chain_conditions_refers_to_the_given_sequence():
    conditions = []
    chained = chain_conditions(conditions)
    assert chained("layer") is True
    conditions.append(lambda layer: False)
    assert chained("layer") is False


# ---------------------------------------------------------------- getter base

def test_layers_getter_is_abstract_with_a_default_fetch():
    with pytest.raises(TypeError):
        LayersGetter(base_condition())

    class Convs(LayersGetter):
        def get_from_model(self, model):
            return super().get_from_model(model)

    a, fc, b = conv("a"), linear("fc"), conv("b")
    model = SelectionModel([a, [fc, b]])
    getter = Convs(base_condition(False))
    assert getter.get_from_model(model) == [a, b]
    assert getter.get_native_from_model(model) == ["native-a", "native-b"]
    getter.condition = lambda layer: layer is fc
    assert getter.get_native_from_model(model) == ["native-fc"]
    getter.condition = lambda layer: False
    assert getter.get_native_from_model(model) == []


# ---------------------------------------------------------- flat-view getters

@pytest.mark.parametrize("tree, kwargs, expected", [
    (["A", "lB"], {"include_linear": True}, ["A"]),
    (["A", "lB"], {"include_linear": True, "include_last_linear": True}, ["A", "B"]),
    (["A", "lB"], {"include_linear": True, "remove_first": True}, []),
    (["A", "lB", "C"], {"include_linear": True}, ["A", "B", "C"]),
    (["A", "lB", "C"], {"include_linear": True, "remove_first": True}, ["B", "C"]),
    (["lB"], {"include_linear": True, "include_last_linear": True, "remove_first": True}, []),
    (["A"], {"remove_first": True}, []),
    ([], {"remove_first": True, "include_last_linear": True}, []),
    (["A", "lB", "C"], {}, ["A", "C"]),
    (["A", "bn", "C"], {"include_linear": True, "remove_first": True}, ["C"]),
])
def test_default_flat_getter(tree, kwargs, expected):
    def make(entry):
        if entry == "bn":
            return batchnorm(entry)
        return linear(entry[1:]) if entry.startswith("l") else conv(entry)

    model = SelectionModel([make(e) for e in tree])
    assert tags(DefaultFlatGetter(**kwargs).get_from_model(model)) == expected


def test_default_flat_getter_drops_a_trailing_linear_of_a_wider_condition():
    model = SelectionModel([conv("A"), linear("B")])
    getter = DefaultFlatGetter()
    assert tags(getter.get_from_model(model)) == ["A"]
    getter.condition = lambda layer: True
    assert tags(getter.get_from_model(model)) == ["A"]
    getter.include_last_linear = True
    assert tags(getter.get_from_model(model)) == ["A", "B"]


@pytest.fixture
def quantized_model():
    return SelectionModel([
        conv("dw", groups=4, quantized=True), conv("pw", kernel=(1, 1), quantized=True),
        conv("tr", transposed=True, quantized=True), conv("plain"), batchnorm("bn", quantized=True),
        linear("fc", quantized=True), linear("fc_plain"),
    ])


@pytest.mark.parametrize("kwargs, expected", [
    ({}, ["dw", "pw", "tr", "fc"]),
    ({"include_linear": False}, ["dw", "pw", "tr"]),
    ({"include_convolution": False}, ["fc"]),
    ({"include_linear": False, "include_convolution": False}, []),
])
def test_quantized_getter(quantized_model, kwargs, expected):
    assert tags(QuantizedGetter(**kwargs).get_from_model(quantized_model)) == expected


def test_quantized_getter_asks_isquantized_before_the_layer_kind():
    asked = []

    class Probe(BatchNorm):
        def __quantized__(self):
            asked.append(self.tag)
            if self.tag == "broken":
                raise RuntimeError("stub lookup failed")
            return None

    plain = Probe("native-plain")
    plain.tag = "plain"
    assert QuantizedGetter().get_from_model(SelectionModel([plain])) == []
    assert asked == ["plain", "plain"]  # once for the linear test, once more for the convolution test

    broken = Probe("native-broken")
    broken.tag = "broken"
    # A batch norm is never selected, but its failing stub still reaches the caller.
    with pytest.raises(RuntimeError, match="stub lookup failed"):
        QuantizedGetter().get_from_model(SelectionModel([broken]))


def test_primitive_getter_finds_whole_blocks_in_tree_order():
    tucker = [conv("t1"), conv("t2"), conv("t3")]
    svd = [linear("s1"), linear("s2")]
    cp = [conv("c1"), conv("c2")]
    model = SelectionModel([conv("first"), [conv("plain"), tucker], cp, svd, linear("fc")])
    plain_group, cp_group, svd_group = model.layer_group[1], model.layer_group[2], model.layer_group[3]
    tucker_group = plain_group[1]
    tucker_group.meta["primitive"] = "tucker"
    cp_group.meta["primitive"] = "cp"
    svd_group.meta["primitive"] = "svd"
    model.layer_group[0].meta["primitive"] = "tucker"  # a single layer is never reported

    getter = PrimitiveGetter(["tucker", "svd"])
    assert getter.primitives == ("tucker", "svd")
    assert getter.get_from_model(model) == [tucker_group, svd_group]
    assert not hasattr(getter, "condition")

    # A match nested in a match is not reported on its own; a matching root is the whole result.
    plain_group.meta["primitive"] = "svd"
    assert getter.get_from_model(model) == [plain_group, svd_group]
    model.layer_group.meta["primitive"] = "tucker"
    assert getter.get_from_model(model) == [model.layer_group]
    assert PrimitiveGetter(("abscale",)).get_from_model(SelectionModel([conv("x"), [conv("y")]])) == []


def test_primitive_getter_refuses_a_tree_that_contains_itself():
    model = SelectionModel([conv("a"), [conv("b"), [conv("c")]]])
    inner = model.layer_group[1][1]
    inner.append(model.layer_group[1])
    with pytest.raises(ValueError, match="^the model's layer tree contains itself"):
        PrimitiveGetter("tucker").get_from_model(model)
    # A group met twice on different paths is no cycle.
    shared = SelectionModel([[conv("x")]])
    shared.layer_group.append(shared.layer_group[0])
    shared.layer_group[0].meta["primitive"] = "cp"
    assert PrimitiveGetter("cp").get_from_model(shared) == [shared.layer_group[0]] * 2


def test_primitive_getter_stops_at_the_recursion_limit():
    import sys

    model = SelectionModel([])
    group = model.layer_group
    for _ in range(sys.getrecursionlimit() + 10):
        group.append(LayerGroup())
        group = group[0]
    with pytest.raises(RecursionError):
        PrimitiveGetter("tucker").get_from_model(model)


def test_fixed_getter():
    a, b, c = conv("a"), linear("b"), conv("c")
    model = SelectionModel([a, b, c])
    assert FixedGetter([]).get_from_model(model) == []
    assert FixedGetter([c, a, b]).get_from_model(model) == [c, a, b]
    assert FixedGetter((c, a, b), condition=base_condition(False)).get_from_model(model) == [c, a]
    getter = FixedGetter([a, b])
    assert getter.layers == (a, b)
    with pytest.raises(AssertionError, match=r"^Layer\(s\) do not belong to model$"):
        getter.get_from_model(model.clone())
    assert getter.get_from_model(model) == [a, b]


# ---------------------------------------------------------------- graph getter

def residual_model(edges=None):
    """stem -> r1 -> c1 -> c2 -> add -> pw -> head -> fc with the skip r1 -> add.
    'r1' and 'add' exist only in the graph; 'pw' is pointwise, 'head' is grouped."""
    layers = [conv("stem"), conv("c1"), conv("c2"), conv("pw", kernel=(1, 1)), conv("head", groups=2),
              linear("fc")]
    default = [("stem", "r1"), ("r1", "c1"), ("c1", "c2"), ("r1", "add"), ("c2", "add"), ("add", "pw"),
               ("pw", "head"), ("head", "fc")]
    order = ["stem", "r1", "c1", "c2", "add", "pw", "head", "fc"]
    return SelectionModel([layers[0], layers[1:3], layers[3:]], edges=default if edges is None else edges,
                          nodes=order)


@pytest.mark.parametrize("kwargs, expected, trim_lines", [
    ({}, ["c1", "c2", "pw"], ["Trimming Graph I/O nodes: 6 -> 4"]),
    ({"include_linear": True}, ["c1", "c2", "pw"], ["Trimming Graph I/O nodes: 6 -> 4"]),
    ({"trim_io": False}, ["stem", "c1", "c2", "pw"], []),
    ({"trim_io": False, "include_linear": True, "include_groups": True}, ["stem", "c1", "c2", "pw", "head", "fc"],
     []),
    ({"trim_io": 2, "include_groups": True, "include_linear": True}, ["c2", "pw"],
     ["Trimming Graph I/O nodes: 6 -> 4", "Trimming Graph I/O nodes: 4 -> 2"]),
    ({"include_pointwise": False, "sub_view_type": "longest"}, ["c1", "c2"], ["Trimming Graph I/O nodes: 6 -> 4"]),
])
def test_graph_getter_computational_view(debug_log, kwargs, expected, trim_lines):
    model = residual_model()
    forward = ForwardPass()
    getter = GraphGetter(forward, **kwargs, run=None)
    assert tags(getter.get_from_model(model)) == expected
    assert [m for m in debug_log() if m.startswith("Trimming")] == trim_lines
    assert forward.calls == [1]
    assert model.parse_calls == [("random-batch", 1)]


def test_graph_getter_parses_once_but_asks_for_inputs_every_time():
    model = residual_model()
    forward = ForwardPass()
    getter = GraphGetter(forward, run=None)
    first = getter.get_from_model(model)
    assert getter.get_from_model(model) == first
    assert forward.calls == [1, 1]
    assert len(model.parse_calls) == 1
    assert getter.get_native_from_model(model) == ["native-c1", "native-c2", "native-pw"]


def test_graph_getter_on_a_clone_selects_the_clone_layers_from_the_carried_graph():
    model = residual_model()
    getter = GraphGetter(ForwardPass(), run=None)
    original = getter.get_from_model(model)
    copy = model.clone()
    selected = getter.get_from_model(copy)
    assert tags(selected) == tags(original)
    assert all(layer.model is copy for layer in selected)
    # The copy inherited the record of the one parse and did not parse again.
    assert len(model.parse_calls) == 1 and len(copy.parse_calls) == 1


@pytest.mark.parametrize("kwargs, expected", [
    # Along the shortest path the skip puts the stem beside c2 (3 from fc); along the longest it is 5 away.
    ({"view_type": "distance_from_outputs", "trim_io": False, "include_linear": True, "include_groups": True},
     [["c1"], ["stem", "c2"], ["pw"], ["head"], ["fc"]]),
    ({"view_type": "distance_from_outputs", "trim_io": False}, [["c1"], ["stem", "c2"], ["pw"]]),
    ({"view_type": "distance_from_outputs", "trim_io": False, "sub_view_type": "longest"},
     [["stem"], ["c1"], ["c2"], ["pw"]]),
    ({"view_type": "distance_from_inputs", "trim_io": False, "include_linear": True},
     [["stem"], ["c1", "pw"], ["c2"], ["fc"]]),
    # Trimming drops the nodes at the depth of the stem (0) and of fc (7).
    ({"view_type": "distance_from_outputs", "include_linear": True}, [["c1"], ["c2"], ["pw"]]),
])
def test_graph_getter_distance_views(debug_log, kwargs, expected):
    groups = GraphGetter(ForwardPass(), **kwargs, run=None).get_from_model(residual_model())
    assert [tags(g) for g in groups] == expected
    assert debug_log()[-1] == "Returning depth count %d" % len(expected)


def test_distance_trimming_matches_depth_not_node():
    # Two parallel stems: 'side' is no input of the graph (it follows 'stem0') but shares the
    # depth of the output 'fc', so trimming removes it from its group as well.
    a, b, side, out, fc = conv("a"), conv("b"), conv("side"), conv("out"), linear("fc")
    edges = [("a", "b"), ("b", "out"), ("out", "fc"), ("a", "side"), ("b", "x1"), ("x1", "x2"), ("x2", "side"),
             ("side", "fc")]
    model = SelectionModel([a, b, side, out, fc], edges=edges, nodes=["a", "b", "out", "x1", "x2", "side", "fc"])
    graph = model.parse_into_graph(None)
    depth = {n.name: n.native_depth for n in graph.nodes}
    assert depth["side"] == 4 and depth["out"] == 2 and depth["fc"] == 5
    untrimmed = GraphGetter(ForwardPass(), trim_io=False, view_type="distance_from_inputs",
                            run=None).get_from_model(model)
    assert [tags(g) for g in untrimmed] == [["a"], ["b", "side"], ["out"]]
    depth_of_fc = GraphGetter(ForwardPass(), view_type="distance_from_inputs", run=None).get_from_model(model)
    assert [tags(g) for g in depth_of_fc] == [["b", "side"], ["out"]]
    fc_node = [n for n in graph.nodes if n.name == "fc"][0]
    fc_node.native_depth = 4  # now 'side' shares the output's depth
    trimmed = GraphGetter(ForwardPass(), view_type="distance_from_inputs", run=None).get_from_model(model)
    assert [tags(g) for g in trimmed] == [["b"], ["out"]]


def test_distance_view_with_every_group_empty(debug_log):
    model = SelectionModel([conv("a"), linear("fc")], edges=[("a", "fc")])
    assert GraphGetter(ForwardPass(), view_type="distance_from_outputs", run=None).get_from_model(model) == []
    assert debug_log(logging.DEBUG)[-1] == "Returning depth count 0"


def test_distance_view_refuses_trimming_twice_after_parsing():
    model = residual_model()
    with pytest.raises(AssertionError, match="^Not implemented trimming > 1 for non-computational view$"):
        GraphGetter(ForwardPass(), trim_io=2, view_type="distance_from_inputs", run=None).get_from_model(model)
    assert model.graph is not None


@pytest.mark.parametrize("view_type, sub_view_type, message", [
    ("flat", "shortest", "GraphGetter view_type must be 'computational', 'distance_from_outputs' or "
                         "'distance_from_inputs', not 'flat'"),
    ("computational", "median", "GraphGetter sub_view_type must be 'shortest' or 'longest', not 'median'"),
])
def test_graph_getter_refuses_unknown_views(view_type, sub_view_type, message):
    with pytest.raises(AssertionError) as err:
        GraphGetter(ForwardPass(), view_type=view_type, sub_view_type=sub_view_type, run=None)
    assert str(err.value) == message


@pytest.mark.parametrize("attribute, value, view_type", [
    ("view_type", "flat", "computational"),
    ("view_type", "distance", "distance_from_inputs"),
    ("sub_view_type", "median", "distance_from_outputs"),
])
def test_graph_getter_refuses_an_unknown_view_when_it_selects(attribute, value, view_type):
    # The check at construction is an assertion (gone under -O): an unknown view
    # must not pass for another one when the layers are chosen.
    getter = GraphGetter(ForwardPass(), view_type=view_type, run=None)
    setattr(getter, attribute, value)
    with pytest.raises(ValueError, match=f"^GraphGetter {attribute} must be .*, not '{value}'$"):
        getter.get_from_model(residual_model())


@pytest.mark.parametrize("trim_io, error, message", [
    ("1", TypeError, "^GraphGetter trim_io must be an integer, not str$"),
    (1.0, TypeError, "^GraphGetter trim_io must be an integer, not float$"),
    (None, TypeError, "^GraphGetter trim_io must be an integer, not NoneType$"),
    (2 ** 64, OverflowError, "^GraphGetter trim_io is out of range"),
])
def test_graph_getter_refuses_a_bad_trim_count(trim_io, error, message):
    with pytest.raises(error, match=message):
        GraphGetter(ForwardPass(), trim_io=trim_io, run=None).get_from_model(residual_model())


def test_trimming_stops_once_the_graph_is_empty(debug_log):
    getter = GraphGetter(ForwardPass(), trim_io=1000, include_linear=True, include_groups=True, run=None)
    assert getter.get_from_model(residual_model()) == []
    assert [m for m in debug_log() if m.startswith("Trimming")] == [
        "Trimming Graph I/O nodes: 6 -> 4", "Trimming Graph I/O nodes: 4 -> 2", "Trimming Graph I/O nodes: 2 -> 0"]


def test_native_layers_of_a_distance_view_keep_its_groups():
    getter = GraphGetter(ForwardPass(), view_type="distance_from_outputs", trim_io=False, run=None)
    model = residual_model()
    assert [tags(g) for g in getter.get_from_model(model)] == [["c1"], ["stem", "c2"], ["pw"]]
    assert getter.get_native_from_model(model) == [["native-c1"], ["native-stem", "native-c2"], ["native-pw"]]


def _untraceable():
    return SelectionModel([conv("first"), conv("dw", groups=2), conv("mid"), linear("last")], edges=None)


@pytest.mark.parametrize("trim_io, expected", [(True, ["dw", "mid", "last"]), (False, ["first", "dw", "mid"]),
                                               (2, ["dw", "mid", "last"]), (-3, ["first", "dw", "mid"])])
def test_graph_getter_falls_back_to_the_flat_view(debug_log, trim_io, expected):
    model = _untraceable()
    getter = GraphGetter(ForwardPass(), trim_io=trim_io, include_linear=True, include_groups=True, run=None)
    for _ in range(3):
        assert tags(getter.get_from_model(model)) == expected
    # Every fallback is in the run log; the console hears of it once, in words about the model.
    assert debug_log(logging.DEBUG) == ["Error in graph parsing and 'strict_parsing' is False, defaulting to "
                                        "FlatView"] * 3
    (told,) = debug_log(logging.WARNING)
    assert told.startswith("Layers are chosen in the order the model defines them instead of by its data flow, as "
                           "the model's graph cannot be parsed (") and "data-dependent control flow" in told
    # Used on its own, a getter tells once in the process, or in the run under way.
    another = GraphGetter(ForwardPass(), trim_io=trim_io, include_linear=True, include_groups=True, run=None)
    another.get_from_model(model)
    assert len(debug_log(logging.WARNING)) == 1
    run = RunContext()
    run.begin()
    another.get_from_model(model)
    run.end()
    assert len(debug_log(logging.WARNING)) == 2


def test_the_flat_view_fallback_is_told_once_per_run_whatever_getters_choose_in_it(debug_log):
    model = _untraceable()
    first, second = RunContext(), RunContext()
    getters = [GraphGetter(ForwardPass(), run=first), LayersGetter.factory("g_il", ForwardPass(), run=first),
               GraphGetter(ForwardPass(), trim_io=False, run=second)]
    for getter in getters * 2:
        getter.get_from_model(model)
    assert len(debug_log(logging.WARNING)) == 2
    # The run keeps the notice, not the getter: a getter used on its own afterwards still tells.
    GraphGetter(ForwardPass(), run=None).get_from_model(model)
    assert len(debug_log(logging.WARNING)) == 3


def test_strict_graph_getter_lets_the_parsing_error_through(debug_log):
    model = _untraceable()
    with pytest.raises(GraphParsingError, match="data-dependent control flow"):
        GraphGetter(ForwardPass(), strict_parsing=True, run=None).get_from_model(model)
    assert debug_log(logging.ERROR) == ["Error in graph parsing and 'strict_parsing' is True"]
    assert debug_log(logging.WARNING) == []


def test_graph_getter_lets_other_failures_through_silently(debug_log):
    class Broken(ForwardPass):
        def create_random_model_inputs(self, batch_size):
            raise RuntimeError("no data loader")

    class SubError(GraphParsingError):
        pass

    with pytest.raises(RuntimeError, match="no data loader"):
        GraphGetter(Broken(), run=None).get_from_model(residual_model())
    assert debug_log() == []

    model = residual_model()
    model._parse_into_graph = lambda args: (_ for _ in ()).throw(SubError("subclass"))
    assert tags(GraphGetter(ForwardPass(), trim_io=False, run=None).get_from_model(model)) == ["stem", "c1", "c2", "pw"]


# -------------------------------------------------------------------- factory

def _describe(getter):
    cond = getter.condition
    if isinstance(getter, QuantizedGetter):
        lin, cv = cond.conditions
        return type(getter).__name__, {"include_linear": lin.include, "include_convolution": cv.include}
    flags = {"include_linear": cond.include_linear, "include_groups": cond.include_groups,
             "include_pointwise": cond.include_pointwise}
    if isinstance(getter, GraphGetter):
        flags.update(strict_parsing=getter.strict_parsing, trim_io=getter.trim_io, view_type=getter.view_type,
                     sub_view_type=getter.sub_view_type)
    else:
        flags.update(include_last_linear=getter.include_last_linear, remove_first=getter.remove_first)
    return type(getter).__name__, flags


FLAT = dict(include_linear=False, include_groups=False, include_pointwise=True, include_last_linear=False,
            remove_first=False)
GRAPH = dict(include_linear=False, include_groups=False, include_pointwise=True, strict_parsing=False, trim_io=True,
             view_type="computational", sub_view_type="shortest")


@pytest.mark.parametrize("pattern, cls, changes", [
    (None, "DefaultFlatGetter", {}),
    ("", "DefaultFlatGetter", {}),
    ("rf_ill", "DefaultFlatGetter", {"include_last_linear": True, "remove_first": True}),
    ("il_ep", "DefaultFlatGetter", {"include_linear": True, "include_pointwise": False}),
    ("il_sp_dfo", "DefaultFlatGetter", {"include_linear": True}),
    ("G", "DefaultFlatGetter", {}),
    ("q", "QuantizedGetter", {"include_linear": True, "include_convolution": True}),
    ("q_el", "QuantizedGetter", {"include_linear": False, "include_convolution": True}),
    ("q_ec_g_il", "QuantizedGetter", {"include_linear": True, "include_convolution": False}),
    ("Q", "DefaultFlatGetter", {}),
    ("g", "GraphGetter", {}),
    ("g_il", "GraphGetter", {"include_linear": True}),
    ("il_g", "GraphGetter", {"include_linear": True}),
    ("g__il", "GraphGetter", {"include_linear": True}),
    ("g__il_", "GraphGetter", {"include_linear": True}),
    (" g", "DefaultFlatGetter", {}),
    ("g_sp_ig", "GraphGetter", {"include_groups": True, "strict_parsing": True}),
    ("g_not_ig", "GraphGetter", {"include_groups": True, "trim_io": False}),
    ("g_il_dfo", "GraphGetter", {"include_linear": True, "view_type": "distance_from_outputs"}),
    ("g_il_sp_dfo", "GraphGetter", {"include_linear": True, "strict_parsing": True,
                                    "view_type": "distance_from_outputs"}),
    ("g_dfi", "GraphGetter", {"view_type": "distance_from_inputs"}),
    ("g_dfi_dfo_lp", "GraphGetter", {"view_type": "distance_from_outputs", "sub_view_type": "longest"}),
    ("g_rf_ill", "GraphGetter", {}),
    ("g_rf_ill_g", "GraphGetter", {}),
])
def test_factory_patterns(pattern, cls, changes):
    forward = ForwardPass()
    getter = LayersGetter.factory(pattern, forward, run=None)
    if cls == "QuantizedGetter":
        expected = changes
    else:
        expected = dict(GRAPH if cls == "GraphGetter" else FLAT, **changes)
    assert _describe(getter) == (cls, expected)
    if cls == "GraphGetter":
        assert getter.forward_pass is forward


def test_factory_returns_a_getter_unchanged_and_needs_a_forward_pass_for_graphs():
    class Custom(DefaultFlatGetter):
        pass

    for getter in (Custom(), PrimitiveGetter(("cp",)), GraphGetter(ForwardPass(), run=None)):
        assert LayersGetter.factory(getter, run=None) is getter
    assert isinstance(LayersGetter.factory("q_g", run=None), QuantizedGetter)
    assert isinstance(LayersGetter.factory(run=None), DefaultFlatGetter)
    with pytest.raises(AssertionError, match="^'LayersGetter' factory asked for 'GraphGetter' but 'forward_pass' "
                                             "is None$"):
        LayersGetter.factory("g_il", run=None)
    with pytest.raises(TypeError, match="is a text"):
        LayersGetter.factory(3, run=None)


def test_factory_reads_a_pattern_with_a_character_utf8_cannot_hold():
    # Such a text comes from a file name with a byte that is not UTF-8; its token is unknown and ignored.
    assert _describe(LayersGetter.factory("il_\udcff", run=None)) == ("DefaultFlatGetter",
                                                                      dict(FLAT, include_linear=True))
    assert _describe(LayersGetter.factory("g_\udcff_not", ForwardPass(), run=None)) == (
        "GraphGetter", dict(GRAPH, trim_io=False))
    assert isinstance(LayersGetter.factory("g\udcff", run=None), DefaultFlatGetter)


def test_assertion_checks_disappear_under_python_O():
    import os
    import subprocess
    import sys

    import zorvat

    code = "\n".join([
        "from helpers.selection_doubles import SelectionModel, conv",
        "from zorvat.core.layer_select import FixedGetter, LayersGetter",
        "getter = LayersGetter.factory('g', run=None)",
        "print(type(getter).__name__, getter.forward_pass)",
        "a = conv('a')",
        "print(FixedGetter([a]).get_from_model(SelectionModel([a]).clone()) == [a])",
    ])
    package_root = os.path.dirname(os.path.dirname(zorvat.__file__))
    tests_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, tests_root]))
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.split() == ["GraphGetter", "None", "True"]


@pytest.mark.parametrize("pattern", ["", "il_rf", "q_el", "g_il_dfo"])
def test_getters_survive_pickling_and_deep_copies(pattern):
    import copy
    import pickle

    model = residual_model()
    for layer in model.flat_view()[:2]:
        layer.stub = object()
    getter = LayersGetter.factory(pattern, ForwardPass(), run=None)
    expected = getter.get_from_model(model)
    for twin in (pickle.loads(pickle.dumps(getter)), copy.deepcopy(getter)):
        assert type(twin) is type(getter)
        assert twin.get_from_model(model) == expected
