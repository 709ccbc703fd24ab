import collections
import contextlib

import numpy as np
import pytest

from zorvat.core import tools


@pytest.mark.parametrize("value, as_list, as_tuple", [
    (None, [], ()),
    ([1, 2], [1, 2], (1, 2)),
    ((3, "a"), [3, "a"], (3, "a")),
    (5, [5], (5,)),
    ("epochs", ["epochs"], ("epochs",)),
    ({"k": 1}, [{"k": 1}], ({"k": 1},)),
    # a record built on a tuple (a loop trigger) is one value, not its fields
    (collections.namedtuple("Rec", "key value")("epoch", 1), [("epoch", 1)], (("epoch", 1),)),
])
def test_casts(value, as_list, as_tuple):
    assert tools.cast_list(value) == as_list
    assert tools.cast_tuple(value) == as_tuple


def test_cast_list_gives_a_list_the_caller_may_extend():
    given = [1, 2]
    out = tools.cast_list(given)
    out.append(3)
    assert given == [1, 2]


@pytest.mark.parametrize("value, n, expected", [
    (3, 2, (3, 3)), (1, 3, (1, 1, 1)), (1, 0, ()), ((1, 2), 2, (1, 2)), ([2, 2, 2], 3, (2, 2, 2)),
    ((1, 2, 3), 2, (1, 2, 3)), (np.int64(2), 2, (2, 2)),
])
def test_int_to_tuple(value, n, expected):
    assert tools.int_to_tuple(value, n=n) == expected


def test_update_dict_merges_recursively_and_override_wins():
    base = {"a": {"b": 1, "c": {"d": 2, "e": 3}}, "f": 4, "g": {"h": 5}}
    override = {"a": {"c": {"d": 20}, "x": 9}, "f": {"new": 1}, "g": 6, "i": {"j": 7}}
    out = tools.update_dict(base, override)
    assert out is base
    assert out == {"a": {"b": 1, "c": {"d": 20, "e": 3}, "x": 9}, "f": {"new": 1}, "g": 6, "i": {"j": 7}}
    out["i"]["j"] = 0  # the merged levels do not alias the override's
    assert override["i"] == {"j": 7}


def test_nested_dict_shallow_copy():
    leaf = [1, 2]
    source = {"a": {"b": {"c": leaf}}, "d": leaf}
    copy = tools.nested_dict_shallow_copy(source)
    assert copy == source
    assert copy["a"] is not source["a"] and copy["a"]["b"] is not source["a"]["b"]
    assert copy["a"]["b"]["c"] is leaf and copy["d"] is leaf
    copy["a"]["b"]["new"] = 1
    assert "new" not in source["a"]["b"]


@pytest.mark.parametrize("keys, expected", [
    (["a", "b"], (1, True)), (("a",), ({"b": 1, "n": None}, True)), ("z", (5, True)),
    (("a", "n"), (None, True)),  # a stored none is found
    (["a", "x"], (None, False)), (["a", "b", "c"], (None, False)), (("z", "q"), (None, False)),
    ([], ({"a": {"b": 1, "n": None}, "z": 5}, True)),
])
def test_nested_dict_get(keys, expected):
    assert tools.nested_dict_get({"a": {"b": 1, "n": None}, "z": 5}, keys) == expected


def test_nested_dict_get_gives_the_stored_section_itself():
    config = {"full_trainer": {"scheduler": {"interval": "epoch"}}}
    section, found = tools.nested_dict_get(config, ("full_trainer", "scheduler"))
    assert found and section is config["full_trainer"]["scheduler"]


@pytest.mark.parametrize("x, c, f", [
    (2.1, 3, 2), (-2.1, -2, -3), (5, 5, 5), (3.0, 3, 3), (np.float64(7.5), 8, 7), (np.int32(4), 4, 4),
    (10 ** 20, 10 ** 20, 10 ** 20), (1e300, int(1e300), int(1e300)),
])
def test_ceil_floor(x, c, f):
    assert (tools.ceil(x), tools.floor(x)) == (c, f)
    assert type(tools.ceil(x)) is int and type(tools.floor(x)) is int


@pytest.mark.parametrize("x, error", [(float("inf"), OverflowError), (float("nan"), ValueError), ("1", TypeError)])
def test_ceil_floor_errors(x, error):
    with pytest.raises(error):
        tools.ceil(x)
    with pytest.raises(error):
        tools.floor(x)


@pytest.mark.parametrize("k, m, expected", [
    (7, 1, 7), ((3, 5), 1, (3, 5)),
    (5, 4, 4), (6, 4, 8), (7, 4, 8), (2, 4, 4), (1, 4, 4), (0, 4, 4), (3, 2, 4), (10, 8, 8), (12, 8, 16),
    ((1, 5), 4, (4, 4)), ([6, 7, 13], 4, [8, 8, 12]), (np.int64(9), 2, 10), (9.4, 4, 8),
])
def test_multiple_of(k, m, expected):
    out = tools.multiple_of(k, m)
    assert out == expected and type(out) is type(expected)


def test_multiple_of_one_returns_the_value_itself():
    ranks = [3, 5]
    assert tools.multiple_of(ranks, 1) is ranks


@pytest.mark.parametrize("m", [0, -2])
def test_multiple_of_needs_a_positive_step(m):
    with pytest.raises(ValueError):
        tools.multiple_of(5, m)


class WeightLayer:
    def __init__(self, weights, bias):
        self.weights, self.bias = weights, bias

    def flat_view(self):
        return [self]


class OpaqueLayer:
    def flat_view(self):
        return [self]


class Group:
    def __init__(self, *children):
        self.children = children

    def flat_view(self):
        return [leaf for c in self.children for leaf in c.flat_view()]


@pytest.mark.parametrize("layer, size", [
    (WeightLayer(np.zeros((4, 3, 3, 3)), np.zeros(4)), 112),
    (WeightLayer(np.zeros((10, 20)), None), 200),
    (OpaqueLayer(), 0),
    (Group(WeightLayer(np.zeros((2, 3)), np.zeros(2)), Group(OpaqueLayer(), WeightLayer(np.zeros(5), None))), 13),
    (Group(), 0),
])
def test_get_layer_size(layer, size):
    assert tools.get_layer_size(layer) == size


def test_get_layer_size_does_not_hide_a_failing_property():
    class Broken(WeightLayer):
        @property
        def weights(self):
            raise RuntimeError("native layer gone")

    with pytest.raises(RuntimeError, match="native layer gone"):
        tools.get_layer_size(Broken.__new__(Broken))


def test_nullcontext():
    assert tools.nullcontext is contextlib.nullcontext
