import logging
import os
import pickle
import re
import subprocess
import sys
import weakref

import numpy as np
import pytest

from zorvat.errors import NotSupportedError
from zorvat.framework import model as mdl
from zorvat.framework import network as nw
from zorvat.framework.model import LayerGroup, Model, ModelChangeLogEntry
from helpers.tinyframework import (LayerOperation, NativeSeq, TinyConv2D, TinyForge,
                                   TinyGraphParser, TinyIdentity, TinyModel, TinyProfiler, TinySession, apply,
                                   tiny_native)

MODEL_LOGGER = "zorvat.framework.model"


@pytest.fixture
def model():
    np.random.seed(0)
    return TinyModel(tiny_native(), name="ref")


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == MODEL_LOGGER and (level is None or r.levelno == level)]


def layers(n):
    return [nw.BaseLayer(i) for i in range(n)]


def placement(layer):
    return layer.meta.get("parent"), layer.meta.get("id"), layer.model


# ---------------------------------------------------------------- LayerGroup


def test_empty_group():
    g = LayerGroup()
    assert (len(g), g.meta, g.model, g.flat_view(), repr(g)) == (0, {}, None, [], "<LayerGroup: []>")


def test_group_claims_children_on_construction_and_append():
    a, b, c, d = layers(4)
    g = LayerGroup([a, b, c])
    assert [placement(x) for x in (a, b, c)] == [(g, 0, None), (g, 1, None), (g, 2, None)]
    g.model = "M"
    g.append(d)
    assert placement(d) == (g, 3, "M") and a.model is None
    assert repr(g) == "<LayerGroup: [<BaseLayer>, <BaseLayer>, <BaseLayer>, <BaseLayer>]>"


@pytest.mark.parametrize("position,left,kept", [
    (0, ["b", "c"], ("a", 0)),
    (-1, ["a", "b"], ("c", 2)),
    (slice(0, 2), ["c"], ("b", 1)),
])
def test_delete_renumbers_the_rest(position, left, kept):
    named = {k: nw.BaseLayer(k) for k in "abc"}
    g = LayerGroup(list(named.values()))
    g.model = "M"
    del g[position]
    assert [x.native_layer for x in g] == left
    assert [placement(x) for x in g] == [(g, i, "M") for i in range(len(left))]
    gone = named[kept[0]]
    assert gone.meta["parent"] is g and gone.meta["id"] == kept[1]


def test_set_item_and_failed_operations():
    a, b, c, d = layers(4)
    g = LayerGroup([a, b, c])
    g[1] = d
    assert list(g) == [a, d, c] and placement(d) == (g, 1, None) and placement(b) == (g, 1, None)
    g[-1] = b
    assert b.meta["id"] == 2
    for bad in (lambda: g[3], lambda: g.__setitem__(5, a), lambda: g.__delitem__(7)):
        with pytest.raises(IndexError):
            bad()
    with pytest.raises(AttributeError):
        g.append(None)
    assert list(g) == [a, d, b]


@pytest.mark.parametrize("position, value, error, message", [
    (0, None, AttributeError, "meta"),                       # no layer: the group keeps its child
    (slice(0, 2), [nw.BaseLayer("x"), None], AttributeError, "meta"),
    (slice(0, 3, 2), [nw.BaseLayer("x")], ValueError, "extended slice"),
    (slice(0, 1), 5, TypeError, "^LayerGroup slice assignment needs an iterable of layers, not int$"),
    ("1", nw.BaseLayer("x"), TypeError, "^LayerGroup position i must be an integer, not str$"),
    (2 ** 63, nw.BaseLayer("x"), OverflowError, "^LayerGroup position i is out of range"),
    (-4, nw.BaseLayer("x"), IndexError, "^LayerGroup position i -4 is out of range for a group of 3 children$"),
])
def test_failed_set_item_changes_nothing(position, value, error, message):
    a, b, c = layers(3)
    g = LayerGroup([a, b, c])
    g.model = "M"
    with pytest.raises(error, match=message):
        g[position] = value
    assert list(g) == [a, b, c] and [placement(x) for x in g] == [(g, i, None) for i in range(3)]


def test_set_item_records_the_real_position_and_slices_renumber():
    a, b, c, d, e = layers(5)
    g = LayerGroup([a, b, c])
    g.model = "M"
    g[np.int64(-1)] = d
    assert list(g) == [a, b, d] and d.meta["id"] == 2 and type(d.meta["id"]) is int
    g[0:1] = [e, c]  # the slice grows the group: every child after it moves
    assert list(g) == [e, c, b, d]
    assert [placement(x) for x in g] == [(g, i, "M") for i in range(4)]
    g[::2] = LayerGroup([a, b])  # a group hands over its children
    assert list(g) == [a, c, b, d] and [x.meta["id"] for x in g] == [0, 1, 2, 3]
    assert a.meta["parent"] is g


def test_slices_membership_and_nesting():
    x, y, z = layers(3)
    inner = LayerGroup([y, z])
    inner.model = "inner"
    outer = LayerGroup([x, inner, LayerGroup()])
    outer.model = "outer"
    outer.append(inner)                       # placing a group does not revisit its children
    assert y.model is None and inner.model == "outer"
    assert outer.flat_view() == [x, y, z, y, z]
    part = outer[0:2]
    assert type(part) is list and part == [x, inner]
    part.clear()
    assert len(outer) == 4
    assert inner in outer and y not in outer and nw.BaseLayer(0) not in outer
    again = LayerGroup(inner)                 # a group hands over its children
    assert again.flat_view() == [y, z] and y.meta["parent"] is again


def _meta_readings(meta):
    """What each way of reading a mapping gives for its entries, as plain values."""
    copy = meta.copy()
    return {
        "index": {k: meta[k] for k in meta}, "get": {k: meta.get(k) for k in meta}, "dict()": dict(meta),
        "{**}": {**meta}, "**kwargs": (lambda **kw: kw)(**meta), "items()": dict(meta.items()),
        "values()": dict(zip(meta.keys(), meta.values())), "copy()": dict(copy), "| {}": meta | {},
        "{} |": {} | meta, "repr": repr(meta),
        "pop()": {k: copy.pop(k) for k in list(copy)},
    }


def test_meta_gives_the_parent_group_through_every_protocol_and_holds_it_weakly():
    outer, inner = LayerGroup(), LayerGroup()
    outer.append(inner)
    meta = inner.meta
    expected = {"parent": outer, "id": 0}
    for how, reading in _meta_readings(meta).items():
        assert reading == (repr(expected) if how == "repr" else expected), how
    assert meta == expected and expected == meta and not meta != expected and meta != {"parent": None, "id": 0}
    assert meta.items() == expected.items() and (("parent", outer) in meta.items())
    group, copied = pickle.loads(pickle.dumps((outer, meta)))
    assert copied == {"parent": group, "id": 0} and type(copied) is type(meta)
    assert meta.setdefault("parent") is outer and meta.popitem() == ("id", 0)
    # Every way of writing keeps the group behind a weak link: nothing holds the outer group but this test.
    for write in (lambda m, g: m.__setitem__("parent", g), lambda m, g: m.update(parent=g),
                  lambda m, g: m.update({"parent": g}), lambda m, g: m.__ior__({"parent": g}),
                  lambda m, g: (m.pop("parent"), m.setdefault("parent", g))):
        group = LayerGroup()
        write(meta, group)
        assert meta["parent"] is group
        del group
        assert meta["parent"] is None
    meta["parent"], meta["id"] = outer, 0
    built = type(meta)(parent=outer, id=0)
    assert built == expected
    gone = weakref.ref(outer)
    del outer, expected, built, reading
    assert gone() is None  # freed at once, without the cycle collector
    for how, reading in _meta_readings(meta).items():
        assert reading == (repr({"parent": None, "id": 0}) if how == "repr" else {"parent": None, "id": 0}), how


class _Truthy(nw.BaseLayer):
    def __bool__(self):
        if self.native_layer == "raise":
            raise ValueError("no truth value")
        return bool(self.native_layer)


def test_flat_view_leaves_out_false_entries_and_keeps_truth_errors():
    keep, drop = _Truthy("yes"), _Truthy("")
    assert LayerGroup([keep, drop]).flat_view() == [keep]
    with pytest.raises(ValueError, match="no truth value"):
        LayerGroup([keep, _Truthy("raise")]).flat_view()


def test_group_does_not_share_the_callers_list():
    items = layers(2)
    g = LayerGroup(items)
    items.append(nw.BaseLayer(9))
    assert len(g) == 2


# ---------------------------------------------------------------- Model core


def test_construction_order_and_fields(model):
    seen = {}

    class Probe(TinyModel):
        def _parse_native(self):
            seen["fields"] = sorted(vars(self))
            seen["group_model"] = self.layer_group.model is self
            super()._parse_native()

    m = Probe(tiny_native())
    assert seen == {"fields": ["layer_group", "native_model"], "group_model": True}
    assert re.fullmatch(r"Model_[0-9a-f]{8}", m.name) and m.name != Probe(tiny_native()).name
    assert (m.profiler, m._graph, m.graph, m._changelog, m._Model__corrupted_graph) == (None, None, None, [], False)
    assert type(m.graph_parser) is TinyGraphParser and type(m._graph_surgeon_session) is TinySession
    assert m.flat_view() == m.layer_group.flat_view() and len(m.flat_view()) == 6
    assert all(layer.model is m for layer in m.flat_view())
    assert TinyModel(tiny_native(), name="").name == ""
    assert repr(TinyModel(tiny_native(), name="Reference Model")) == "TinyModel(Reference Model)"


def test_default_graph_parser_is_the_graph_modules():
    from zorvat.framework.graph.graph import ModelGraphParser
    assert Model._graph_parsing_cls is ModelGraphParser


def test_abstract_model_and_default_session():
    with pytest.raises(TypeError):
        Model(None)

    class NoSession(TinyModel):
        _graph_surgeon_session_cls = mdl.Model._graph_surgeon_session_cls

    with pytest.raises(TypeError):
        NoSession(tiny_native())
    assert Model.backend is None


def test_base_bodies_of_abstract_hooks(model):
    assert Model.load_native_info(model, None) is model
    for name in ("dump_native_info", "_parse_native", "flat_native_dict_view", "get_parameters"):
        assert getattr(Model, name)(model) is None
    with pytest.raises(NotImplementedError):
        Model._parse_into_graph(model, None)


def test_profiler(model):
    first = model.enable_profiler({"train": 1})
    assert first is model.profiler and first.functions == ["default"]
    assert model.enable_profiler({}, None).functions == ["default"]
    second = model.enable_profiler({}, "eval")
    assert second is model.profiler and second is not first and second.functions == ["default", "eval"]


def test_checkpoint_hash_is_the_native_models_text(model):
    assert model.checkpoint_hash() == str(model.native_model)
    assert TinyModel(tiny_native()).checkpoint_hash() == model.checkpoint_hash()


# ---------------------------------------------------------- graph and session


def test_graph_caching_and_corruption(model, caplog):
    caplog.set_level(logging.DEBUG)
    assert model.graph is None and messages(caplog) == []
    g = model.parse_into_graph("args")
    assert g.model is model and model.parse_into_graph("other") is g and model.parse_calls == 1
    model.register_graph_mutation("mutation")
    assert model.graph_parser.graph_mutations == ["mutation"] and model.graph is g
    assert messages(caplog) == ["Registering graph mutation mutation on TinyModel(ref)"]
    model.replace_layer(model.flat_view()[5], TinyIdentity.build())
    caplog.clear()
    assert model.graph is g
    assert messages(caplog, logging.WARNING) == [
        "Graph of model 'TinyModel(ref)' is corrupted, returning potentially bad graph"]
    g2 = model.parse_into_graph("args")
    caplog.clear()
    assert g2 is not g and model.graph is g2 and messages(caplog) == [] and model.parse_calls == 2


def test_failed_parse_keeps_graph_and_flag(model):
    class Broken(TinyModel):
        def _parse_into_graph(self, args):
            raise ValueError("parse")

    m = Broken(tiny_native())
    with pytest.raises(ValueError):
        m.parse_into_graph(None)
    assert m._graph is None and m._Model__corrupted_graph is False


def test_surgeon_session_of_the_model(model):
    with model.graph_surgeon_session("args") as session:
        assert session is model._graph_surgeon_session
        surgeon = model.get_graph_surgeon()
        assert surgeon is model.get_graph_surgeon() and surgeon.model is model
    with pytest.raises(RuntimeError, match="Graph surgeon session was not started"):
        model.get_graph_surgeon()
    with pytest.raises(ZeroDivisionError):
        with model.graph_surgeon_session("args"):
            1 / 0
    # The failed block ended its session: the model opens the next one.
    with model.graph_surgeon_session("args"):
        assert model.get_graph_surgeon() is not surgeon
        with pytest.raises(RuntimeError, match="previous one was not terminated"):
            with model.graph_surgeon_session("args"):
                pass


# ------------------------------------------------------ replacement, change log


def test_replace_leaf_by_list_records_tucker(model):
    forge = TinyForge()
    old = model.flat_view()[3]                 # second conv inside the nested group
    parent = old.meta["parent"]
    new = [TinyConv2D.build(in_channels=8, out_channels=2, kernel_size=(1, 1)) for _ in range(3)]
    op = LayerOperation("tucker", old, {"rank": 2})
    model.replace_layer(old, new, op)
    group = parent[1]
    assert type(group) is LayerGroup and placement(group) == (parent, 1, model)
    assert [placement(x) for x in group] == [(group, i, model) for i in range(3)]
    assert group.meta["primitive"] == "tucker" and list(group) == new
    assert len(model.flat_view()) == 8 and model._Model__corrupted_graph
    assert model._changelog == [ModelChangeLogEntry(3, "tucker", {"rank": 2})]
    assert model._changelog[-1] == (3, "tucker", {"rank": 2}) and model._changelog[-1].params is op.params
    op.params["rank"] = 5
    assert model._changelog[-1].params == {"rank": 5}
    assert placement(old) == (parent, 1, model)          # the old element is not touched
    assert model.native_model.children[2].children[1].children[0] is new[0].native_layer
    del forge


def test_replace_group_records_positions_of_its_children(model):
    forge = TinyForge()
    group = model.flat_view()[2].meta["parent"]
    apply(model, forge, "pointwise", group, channels=8)
    assert model._changelog[-1].fview_idx == (2, 3)
    assert model.flat_view()[2].meta["primitive"] == "pointwise"


@pytest.mark.parametrize("new_factory,wrapped", [
    (lambda: TinyIdentity.build(), False),
    (lambda: [TinyIdentity.build()], True),
    (lambda: (TinyIdentity.build(), TinyIdentity.build()), True),
    (lambda: LayerGroup([TinyIdentity.build()]), True),
])
def test_replace_wraps_sequences_and_groups(model, new_factory, wrapped):
    new = new_factory()
    old = model.flat_view()[1]
    model.replace_layer(old, new)
    placed = model.layer_group[1]
    assert (type(placed) is LayerGroup) is wrapped
    assert (placed is new) is (not wrapped) or isinstance(new, nw.BaseLayer)
    assert model._changelog == [] and "primitive" not in placed.meta and model._Model__corrupted_graph


@pytest.mark.parametrize("old_meta,new_meta,expected", [
    ({"inheritance": 2}, {}, 2),
    ({}, {}, None),
    ({}, {"inheritance": 7}, 7),
])
def test_inheritance_is_carried_over(model, old_meta, new_meta, expected):
    old = model.flat_view()[0]
    old.meta.update(old_meta)
    new = TinyIdentity.build()
    new.meta.update(new_meta)
    model.replace_layer(old, new, LayerOperation("op", old, {}))
    assert new.meta.get("inheritance") == expected


def test_replace_layer_of_another_model_changes_nothing(model):
    other = TinyModel(tiny_native())
    new = TinyIdentity.build()
    with pytest.raises(AttributeError, match="^Cannot replace layer, old_layer doesn't belong to this model$"):
        model.replace_layer(other.flat_view()[0], new, LayerOperation("op", None, {}))
    assert new.meta == {} and model._changelog == [] and not model._Model__corrupted_graph


def test_failed_replacement_leaves_no_history(model):
    class Failing(TinyModel):
        def _replace_native_layer(self, old_layer, new_layer):
            raise OSError("native")

    m = Failing(tiny_native())
    before = list(m.flat_view())
    with pytest.raises(OSError):
        m.replace_layer(before[0], TinyIdentity.build(), LayerOperation("op", before[0], {}))
    assert m._changelog == [] and m.flat_view() == before and not m._Model__corrupted_graph


def test_removed_element_is_refused_with_a_source_operation(model):
    old = model.flat_view()[0]
    model.replace_layer(old, TinyIdentity.build())
    with pytest.raises(ValueError):
        model.replace_layer(old, TinyIdentity.build(), LayerOperation("op", old, {}))
    assert model._changelog == []


class _Unplaceable(TinyIdentity):
    """A new layer that cannot join a model."""

    def __setattr__(self, name, value):
        if name == "model" and value is not None:
            raise AttributeError("this layer cannot join a model")
        super().__setattr__(name, value)


def _natives(native):
    return [_natives(c) if isinstance(c, NativeSeq) else c for c in native.children]


def _model_state(model):
    return (_natives(model.native_model), model.flat_view(), [placement(x) for x in model.flat_view()],
            list(model._changelog), model._Model__corrupted_graph)


def _native_fails(model):
    def fail(old_layer, new_layer):
        raise OSError("native")
    model._replace_native_layer = fail


@pytest.mark.parametrize("case, error", [
    ("new layer cannot join the model", AttributeError),
    ("new group has a child that cannot", AttributeError),
    ("old layer has no place", KeyError),
    ("old layer was taken out before", ValueError),
    ("native replacement fails", OSError),
])
@pytest.mark.parametrize("with_operation", [False, True])
def test_failed_replacement_changes_nothing(model, case, error, with_operation):
    old = model.flat_view()[3]
    old.meta["inheritance"] = 1
    new = TinyIdentity.build()
    if case == "new layer cannot join the model":
        new = _Unplaceable.build()
    elif case == "new group has a child that cannot":
        new = [TinyIdentity.build(), _Unplaceable.build()]
    elif case == "old layer has no place":
        del old.meta["parent"]
    elif case == "old layer was taken out before":
        model.replace_layer(old, TinyIdentity.build())
    else:
        _native_fails(model)
    if not isinstance(new, list):
        new.meta["native_id"] = "own"  # what the new layer already carries is kept as well
    before, old_meta = _model_state(model), dict(old.meta)
    new_meta = None if isinstance(new, list) else dict(new.meta)
    with pytest.raises(error):
        model.replace_layer(old, new, LayerOperation("tucker", old, {}) if with_operation else None)
    assert _model_state(model) == before and old.meta == old_meta and old.model is model
    if new_meta is not None:
        assert new.meta == new_meta and new.model is None


# ---------------------------------------------------------------------- replay


def _history(model, forge):
    """split conv0 -> [a, b]; then replace that group by one pointwise conv; then split conv 3."""
    apply(model, forge, "split", model.flat_view()[0], rank=2)
    apply(model, forge, "pointwise", model.flat_view()[0].meta["parent"], channels=8)
    apply(model, forge, "split", model.flat_view()[3], rank=4)


def _classes(model):
    return [type(layer).__name__ for layer in model.flat_view()]


def test_replay_from_scratch_rebuilds_the_architecture(model, caplog):
    forge = TinyForge()
    source = model.clone()
    _history(source, forge)
    target = model.clone()
    apply(target, forge, "refuse", target.flat_view()[0])       # cancelled: not recorded
    target._changelog.append(ModelChangeLogEntry(0, "bogus", {}))  # a history that must go
    caplog.set_level(logging.DEBUG)
    target.rebuild_arch(TinyForge(), source._changelog, model_args="args")
    assert _classes(target) == _classes(source)
    assert [(e.fview_idx, e.name) for e in target._changelog] == [(e.fview_idx, e.name) for e in source._changelog]
    assert all(a.params is b.params for a, b in zip(target._changelog, source._changelog))
    log = messages(caplog)
    assert log[0] == "Rebuilding architecture"
    assert log[1] == "Rebuilding wipes out the changelog. Current model had 1 items in its changelog"
    assert [m for m in log if m.startswith("Rebuilding ") and "/" in m] == [
        "Rebuilding 1/3 with <(TinyConv2D, split, {'rank': 2})>",
        "Rebuilding 2/3 with <(LayerGroup, pointwise, {'channels': 8})>",
        "Rebuilding 3/3 with <(TinyConv2D, split, {'rank': 4})>"]
    assert not target._graph_surgeon_session.in_session()


def test_replay_on_top_keeps_leading_entries(model, caplog):
    forge = TinyForge()
    source = model.clone()
    _history(source, forge)
    target = model.clone()
    apply(target, forge, "split", target.flat_view()[0], rank=2)
    apply(target, forge, "pointwise", target.flat_view()[0].meta["parent"], channels=8)
    leading = list(target._changelog)
    caplog.set_level(logging.DEBUG)
    target.rebuild_arch(forge, source._changelog, rebuild_from_scratch=False)
    assert _classes(target) == _classes(source)
    assert target._changelog[:2] == leading and len(target._changelog) == 3
    log = messages(caplog)
    assert "Rebuilding arch on top of current changelog (diff in items is 3 (new) - 2 (current))" in log
    assert "Rebuilding 1/1 with <(TinyConv2D, split, {'rank': 4})>" in log


@pytest.mark.parametrize("given", [["a"], ["a", "x", "c"]])
def test_replay_on_top_refuses_another_history(model, given):
    model._changelog = [ModelChangeLogEntry(0, n, {}) for n in ("a", "b")]
    with pytest.raises(AssertionError, match="^model's changelog is not considered a partial version of "
                                             "unpickled changelog$"):
        model.rebuild_arch(TinyForge(), [ModelChangeLogEntry(0, n, {}) for n in given], rebuild_from_scratch=False)
    assert [e.name for e in model._changelog] == ["a", "b"]


def test_empty_replay_and_sessions(model, caplog):
    caplog.set_level(logging.DEBUG)
    old = model._changelog
    model.rebuild_arch(TinyForge(), [])
    assert messages(caplog) == ["Rebuilding architecture"] and model._changelog == [] and model._changelog is not old
    model._graph_surgeon_session.start(model, "outer")
    model.rebuild_arch(TinyForge(), [])           # a session it did not start stays open
    assert model._graph_surgeon_session.in_session()
    with pytest.raises(RuntimeError, match="previous one was not terminated"):
        model.rebuild_arch(TinyForge(), [], model_args="args")
    model._graph_surgeon_session.end()


def test_failing_replay_ends_its_own_session(model):
    bad = [ModelChangeLogEntry(0, "split", {"rank": 2}), ModelChangeLogEntry(0, "nope", {})]
    with pytest.raises(NotImplementedError, match="Unsupported forge operation: nope"):
        model.rebuild_arch(TinyForge(), bad, model_args="args")
    assert not model._graph_surgeon_session.in_session()
    assert [e.name for e in model._changelog] == ["split"]


def test_replay_whose_session_fails_to_cache_does_not_leave_it_open(model):
    class NoCache(TinySession):
        def make_graph_surgeon(self, model, model_args):
            surgeon = super().make_graph_surgeon(model, model_args)
            surgeon.cache = lambda: 1 / 0
            return surgeon

    model._graph_surgeon_session = NoCache()
    with pytest.raises(ZeroDivisionError):
        model.rebuild_arch(TinyForge(), [], model_args="args")
    assert not model._graph_surgeon_session.in_session()


@pytest.mark.parametrize("fview_idx,error,message", [
    ((0, 2), AssertionError, r"^change log entry positions fview_idx \(0, 2\) must name the layers of one group, "
                             "but they belong to several$"),
    ((2, 4), AssertionError, "belong to several"),
    (40, IndexError, "^change log entry position fview_idx 40 is out of range for a flat view of 6 layers$"),
    # A change log read from a file must not pick a layer by a position it never recorded.
    (-1, IndexError, "position fview_idx -1 is out of range"),
    ((2, -3), IndexError, "position fview_idx -3 is out of range"),
    (slice(0, 2), TypeError, "^change log entry position fview_idx must be an integer, not slice$"),
    ("2", TypeError, "must be an integer, not str$"),
    ((), ValueError, "^change log entry positions fview_idx must name at least one layer$"),
])
def test_replay_entry_that_does_not_match_the_model(model, fview_idx, error, message):
    before = model.flat_view()
    with pytest.raises(error, match=message):
        model.rebuild_arch(TinyForge(), [ModelChangeLogEntry(fview_idx, "pointwise", {"channels": 8})])
    assert model.flat_view() == before


# ------------------------------------------------------------ clone / absorb


def test_clone_is_independent(model):
    model.enable_profiler({})
    model.parse_into_graph("args")
    profiler, graph = model.profiler, model._graph
    copy = model.clone(retain_profiler=True)
    assert type(copy) is TinyModel and copy.name == model.name
    assert model.profiler is profiler and model._graph is graph
    assert profiler.clone_calls == [(copy.native_model, True)] and copy.profiler.native_model is copy.native_model
    assert graph.clone_calls == [(copy, model)] and copy.graph.model is copy
    assert copy.native_model is not model.native_model
    for a, b in zip(copy.flat_view(), model.flat_view()):
        assert a is not b and a.model is copy and a.native_layer is not b.native_layer
        assert a.meta["native_parent"] is not b.meta["native_parent"]
    copy.flat_view()[0].weights[...] = 0
    assert model.flat_view()[0].weights.any()
    apply(copy, TinyForge(), "split", copy.flat_view()[0], rank=2)
    assert len(model.flat_view()) == 6 and model._changelog == [] and len(copy._changelog) == 1
    assert model.native_model.children[0] is model.flat_view()[0].native_layer


def test_clone_without_profiler_or_graph(model):
    copy = model.clone()
    assert copy.profiler is None and copy._graph is None
    model.parse_into_graph("args")
    model.replace_layer(model.flat_view()[5], TinyIdentity.build())
    graph = model._graph
    copy = model.clone()
    assert copy._graph is None and copy._Model__corrupted_graph and graph.clone_calls == []


def test_clone_when_graph_clone_fails(model, caplog):
    graph = model.parse_into_graph("args")
    graph.fail_clone = AssertionError()
    caplog.set_level(logging.DEBUG)
    copy = model.clone()
    assert copy._graph is None and model._graph is graph
    assert messages(caplog, logging.DEBUG) == ["Unable to clone graph of model"]
    graph.fail_clone = ValueError("other")
    model.enable_profiler({})
    profiler = model.profiler
    with pytest.raises(ValueError):
        model.clone()
    assert model._graph is graph and model.profiler is profiler


def test_clone_gives_the_source_back_its_profiler_when_the_copy_fails(model):
    class BadProfiler(TinyProfiler):
        def clone(self, model=None, retain_status=False):
            raise RuntimeError("profiler")

    model.profiler = BadProfiler()
    graph = model.parse_into_graph("args")
    profiler = model.profiler
    with pytest.raises(RuntimeError, match="profiler"):
        model.clone()
    assert model.profiler is profiler and model._graph is graph


def test_absorb_native(model):
    assert model.absorb_native(model) is model
    trained = model.clone()
    mine = model.flat_view()
    places = [placement(x) for x in mine]
    assert model.absorb_native(trained) is model
    assert model.native_model is trained.native_model
    for a, b, place in zip(model.flat_view(), trained.flat_view(), places):
        assert a.native_layer is b.native_layer and placement(a) == place
        assert a.meta["native_id"] == b.meta["native_id"]
    assert model.flat_view() == mine


def _empty_model():
    class Empty(TinyModel):
        def _parse_native(self):
            pass
    return Empty(tiny_native())


def test_absorb_native_of_empty_models_takes_the_native_model():
    a, b = _empty_model(), _empty_model()
    assert a.absorb_native(b).native_model is b.native_model


@pytest.mark.parametrize("spoil,error,message", [
    (lambda o: o.layer_group.append(TinyIdentity.build()), AssertionError,
     "Cannot absorb native, incompatible model flat view"),
    (lambda o: o.replace_layer(o.flat_view()[-1], TinyIdentity.build()), AssertionError,
     "Cannot absorb native, layer UnknownLayer should be of same type TinyIdentity"),
    (lambda o: o.flat_view()[-1].meta.pop("native_id"), KeyError, "native_id"),
])
def test_absorb_native_checks_every_pair_first(model, spoil, error, message):
    other = model.clone()
    spoil(other)
    natives = [x.native_layer for x in model.flat_view()]
    native_model = model.native_model
    with pytest.raises(error, match=message):
        model.absorb_native(other)
    assert [x.native_layer for x in model.flat_view()] == natives and model.native_model is native_model


def test_absorb_native_checks_also_under_optimize(tmp_path):
    code = """
import sys; sys.path.insert(0, {tests!r})
from helpers.tinyframework import TinyModel, TinyIdentity, tiny_native
a = TinyModel(tiny_native()); b = a.clone()
b.replace_layer(b.flat_view()[-1], TinyIdentity.build())
natives = [x.native_layer for x in a.flat_view()]
try:
    a.absorb_native(b)
except AssertionError:
    pass
assert [x.native_layer for x in a.flat_view()] == natives and not sys.flags.optimize == 0
print("ok")
""".format(tests=os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env)
    assert out.stdout.strip() == "ok", out.stderr


# -------------------------------------------------------------------- exports


class Recording(TinyModel):
    def __getattribute__(self, name):
        if name.startswith("export_to_") and name != "export_to_pkl":
            def hook(*args, **kwargs):
                object.__getattribute__(self, "calls").append((name, args, kwargs))
                return name
            return hook
        return super().__getattribute__(name)


@pytest.mark.parametrize("fmt,hook,line", [
    ("onnx", "export_to_onnx", "Exporting to ONNX format"),
    ("jit", "export_to_jit", "Exporting to PyTorch JIT format"),
    ("tflite", "export_to_tflite", "Exporting to TFLite format"),
    ("native", "export_to_native", "Exporting to Native format"),
    ("kvorx", "export_to_kvorx", "Exporting to HalvorinRT format"),
])
def test_save_as_dispatch(caplog, fmt, hook, line):
    m = Recording(tiny_native())
    m.calls = []
    caplog.set_level(logging.INFO)
    assert m.save_as(fmt, path="p", save_format="x") == hook
    assert m.calls == [(hook, (), {"path": "p", "save_format": "x"})]
    assert messages(caplog, logging.INFO) == [line]
    plain = TinyModel(tiny_native())
    with pytest.raises(NotImplementedError):
        plain.save_as(fmt, **({"path": "p"} if fmt == "native" else {"dataloader": None}))


@pytest.mark.parametrize("fmt", ["ONNX", "h5", ""])
def test_save_as_unknown_format(model, caplog, fmt):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(NotSupportedError, match="^Unknown save format '{}'$".format(fmt)):
        model.save_as(fmt, path="p")
    assert messages(caplog) == []


@pytest.mark.parametrize("hook,required", [("export_to_onnx", {"dataloader": None}),
                                           ("export_to_jit", {"dataloader": None}),
                                           ("export_to_tflite", {"dataloader": None}),
                                           ("export_to_native", {"path": "p"}),
                                           ("export_to_kvorx", {})])
def test_base_export_hooks(model, hook, required):
    with pytest.raises(NotImplementedError):
        getattr(model, hook)(**required)
    if required:
        with pytest.raises(TypeError):
            getattr(model, hook)()
    assert getattr(Model, hook).__doc__.rstrip().endswith(".")


def test_prepare_quantization_export(model, caplog):
    prepared = []

    class Stub(nw.QuantizationStub):
        weights_nbits = activations_nbits = 8

        def prepare_for_export(self):
            prepared.append(self._layer)

        def kvorx_format(self):
            return {}

    class QIdentity(TinyIdentity):
        def __quantized__(self):
            return Stub(self)

    caplog.set_level(logging.DEBUG)
    assert model.prepare_quantization_export() is None and prepared == []
    assert messages(caplog) == ["Processing model for quantization export"]
    fv = model.flat_view()
    q = [QIdentity.build(), QIdentity.build()]
    model.replace_layer(fv[1], q[0])
    model.replace_layer(fv[3], q[1])
    model.prepare_quantization_export()
    assert prepared == q


# ---------------------------------------------------------------------- pickle


def test_dump_pkl_info(model):
    info = model.dump_pkl_info()
    assert list(info) == ["changelog", "native_info", "model_args"]
    assert info["changelog"] is model._changelog and info["model_args"] is None
    assert model.dump_pkl_info(model_args="x")["model_args"] == "x"


def test_entry_pickles_by_module_path():
    entry = ModelChangeLogEntry((1, 2), "tucker", {"rank": 3})
    assert ModelChangeLogEntry.__module__ == "zorvat.framework.model"
    back = pickle.loads(pickle.dumps(entry))
    assert type(back) is ModelChangeLogEntry and back == entry and back.fview_idx == (1, 2)


def test_pickle_then_replay_onto_a_fresh_model(model, tmp_path, caplog):
    forge = TinyForge()
    exported = model.clone()
    _history(exported, forge)
    exported.flat_view()[1].weights[...] = 3.0
    path = str(tmp_path / "model.pkl")
    caplog.set_level(logging.INFO)
    assert exported.save_as("pkl", path=path, model_args="args") is None
    assert os.path.exists(path)
    assert messages(caplog, logging.INFO) == ["Exporting to pkl format",
                                             "Model has been exported to pkl format: " + path]
    caplog.clear()
    fresh = model.clone()
    assert fresh.load_from_pkl(path, TinyForge()) is fresh
    assert messages(caplog, logging.INFO) == ["Model reloaded from " + path]
    assert _classes(fresh) == _classes(exported)
    for a, b in zip(fresh.flat_view(), exported.flat_view()):
        if isinstance(a, nw.BaseWeightsBiasLayer):
            np.testing.assert_array_equal(a.weights, b.weights)
    assert [e.name for e in fresh._changelog] == ["split", "pointwise", "split"]
    assert not fresh._graph_surgeon_session.in_session()


def test_load_pkl_info_replays_then_loads_native_state():
    class Watch(TinySession):
        def start(self, model, model_args):
            raise AssertionError("no session expected without model_args")

    class Recording(TinyModel):
        _graph_surgeon_session_cls = Watch

        def load_native_info(self, native_state):
            self.loaded = (native_state, len(self.flat_view()))
            return self

    m = Recording(tiny_native())
    info = {"changelog": [ModelChangeLogEntry(0, "split", {"rank": 2})], "native_info": "state"}
    assert m.load_pkl_info(info, TinyForge()) is m
    assert m.loaded == ("state", 7)
    with pytest.raises(KeyError):
        m.load_pkl_info({"native_info": "state"}, TinyForge())
    assert len(m.flat_view()) == 7
    # Without weights the architecture is rebuilt and the fresh weights stay: the lookup's own KeyError.
    fresh = Recording(tiny_native())
    with pytest.raises(KeyError) as caught:
        fresh.load_pkl_info({"changelog": info["changelog"]}, TinyForge())
    assert type(caught.value) is KeyError and caught.value.args == ("native_info",)
    assert len(fresh.flat_view()) == 7 and not hasattr(fresh, "loaded")


def test_load_from_missing_file_changes_nothing(model, tmp_path):
    with pytest.raises(FileNotFoundError):
        model.load_from_pkl(str(tmp_path / "missing.pkl"), TinyForge())
    assert len(model.flat_view()) == 6 and model._changelog == []
