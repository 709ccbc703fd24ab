import collections
import contextlib
import math
import re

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


# ---- hostile input -----------------------------------------------------------------


def deep_dict(levels):
    deep = {}
    for _ in range(levels):
        deep = {"d": deep}
    return deep


def self_holding():
    """A YAML anchor of an enclosing mapping, as a loader gives it: `a: &x {b: *x}`."""
    inner = {}
    inner["b"] = inner
    return {"a": inner}


@pytest.mark.parametrize("call, name", [
    (lambda: tools.update_dict({}, self_holding()), "override"),
    (lambda: tools.update_dict({"a": {"c": 1}}, self_holding()), "override"),
    (lambda: tools.nested_dict_shallow_copy(self_holding()), "dictionary"),
])
def test_dictionary_that_contains_itself_is_refused(call, name):
    with pytest.raises(ValueError, match=f"^{name} contains itself"):
        call()


@pytest.mark.parametrize("call", [
    lambda deep: tools.update_dict({}, deep),
    lambda deep: tools.update_dict(deep_dict(10), deep),
    lambda deep: tools.nested_dict_shallow_copy(deep),
])
def test_dictionary_deeper_than_the_recursion_limit_is_refused(call):
    with pytest.raises(RecursionError):
        call(deep_dict(50_000))
    # nothing of the refused walk stays behind
    assert tools.update_dict({"a": {"b": 1}}, {"a": {"c": 2}}) == {"a": {"b": 1, "c": 2}}


def test_cycle_in_base_only_is_merged_like_any_dictionary():
    # The merge follows the override's levels: a base that refers to itself is
    # walked only as deep as the override goes.
    base = {"n": 1}
    base["self"] = base
    out = tools.update_dict(base, {"self": {"self": {"m": 2}}})
    assert out is base and base["m"] == 2 and base["self"] is base


class SelfListingGroup:
    def __init__(self, *others):
        self.others = list(others)

    def flat_view(self):
        return [self] + self.others


class Chain:
    def __init__(self, next_=None):
        self.next = next_

    def flat_view(self):
        return [self.next]


def test_group_listed_among_its_own_leaves_is_refused():
    leaf = WeightLayer(np.zeros(3), None)
    with pytest.raises(ValueError, match="^layer contains itself"):
        tools.get_layer_size(SelfListingGroup(leaf))
    first = Chain()
    first.next = Chain(first)  # two groups listing each other
    with pytest.raises(ValueError, match="^layer contains itself"):
        tools.get_layer_size(first)
    shared = Group(leaf)
    assert tools.get_layer_size(Group(shared, shared)) == 6  # a group reached twice is no cycle


def test_group_nesting_past_the_recursion_limit_is_refused():
    group = Chain(WeightLayer(np.zeros(2), None))
    for _ in range(50_000):
        group = Chain(group)
    with pytest.raises(RecursionError):
        tools.get_layer_size(group)


def closest_multiple(k, m):
    """Reference: the multiple of m closest to k (ties upward), never below m."""
    return max(m, (2 * k + m) // (2 * m) * m)


@pytest.mark.parametrize("k, m", [
    (2 ** 62, 3), (2 ** 63 + 1, 3), (-2 ** 63, 5), (10 ** 30 + 7, 7), (3 * 2 ** 62 - 1, 2 ** 63),
    (5, 2 ** 64), (2 ** 64 + 2 ** 62, 2 ** 63),
])
def test_multiple_of_is_exact_for_any_integer(k, m):
    assert tools.multiple_of(k, m) == closest_multiple(k, m)
    assert tools.multiple_of([k], m) == [closest_multiple(k, m)]


@pytest.mark.parametrize("k, m, expected", [
    (1e30, 3, int(math.floor(1e30 / 3 + 0.5)) * 3),
    (2.5, 10 ** 400, 10 ** 400),  # a step beyond any float
    (-1e300, 7, 7),
])
def test_multiple_of_float_values(k, m, expected):
    assert tools.multiple_of(k, m) == expected


@pytest.mark.parametrize("call, error, message", [
    (lambda: tools.multiple_of(5, 2.0), TypeError, "multiple must be an integer, not float"),
    (lambda: tools.multiple_of(5, "4"), TypeError, "multiple must be an integer, not str"),
    (lambda: tools.multiple_of(-(2 ** 70), -(2 ** 70)), ValueError, "multiple must be a positive integer"),
    (lambda: tools.multiple_of("5", 4), TypeError, "k must be a number, not str"),
    (lambda: tools.multiple_of([4, None], 4), TypeError, "each value of k must be a number, not NoneType"),
    (lambda: tools.int_to_tuple(3, 2 ** 63), OverflowError, "n is out of range"),
    (lambda: tools.int_to_tuple(3, -2 ** 63 - 1), OverflowError, "n is out of range"),
    (lambda: tools.int_to_tuple(3, "2"), TypeError, "n must be an integer, not str"),
    (lambda: tools.ceil("1"), TypeError, "x must be a number, not str"),
    (lambda: tools.floor(None), TypeError, "x must be a number, not NoneType"),
])
def test_bad_arguments_are_named(call, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        call()


@pytest.mark.parametrize("n, expected", [(-5, ()), (np.int64(2), ("v", "v")), (True, ("v",))])
def test_int_to_tuple_counts(n, expected):
    assert tools.int_to_tuple("v", n) == expected


def test_int_to_tuple_too_large_for_memory():
    with pytest.raises(MemoryError):
        tools.int_to_tuple(3, 2 ** 62)


def _with(values, dtype, at=None, value=None):
    array = np.asarray(values, dtype=dtype).copy()
    if at is not None:
        array[at] = value
    return array


FINITE_SCANS = {
    "float32 finite": (_with(np.arange(10), np.float32), True),
    "float32 NaN": (_with(np.arange(10), np.float32, 3, np.nan), False),
    "float32 -inf": (_with(np.arange(10), np.float32, 0, -np.inf), False),
    "float32 largest finite, whose sum overflows": (np.full(8, np.finfo(np.float32).max, np.float32), True),
    "float32 NaN in the last of several blocks": (_with(np.zeros(10_000), np.float32, -1, np.nan), False),
    "float32 +inf inside a later block": (_with(np.zeros(10_000), np.float32, 4_100, np.inf), False),
    "float64 inf": (_with(np.arange(10), np.float64, 9, np.inf), False),
    "float64 NaN inside a later block": (_with(np.zeros(10_001), np.float64, 5_001, np.nan), False),
    "float64 -inf in the last value of an odd length": (_with(np.zeros(4_099), np.float64, -1, -np.inf), False),
    "float64 finite and subnormal": (np.array([5e-324, -1e308, 0.0]), True),
    "float32 large and tiny finite values of both signs": (np.tile(np.array(
        [np.finfo(np.float32).max, -np.finfo(np.float32).max, 1e-45, -0.0], np.float32), 5_000), True),
    "float32 signalling NaN": (_with(np.zeros(64), np.float32, 40, np.frombuffer(b"\x01\x00\x80\x7f", np.float32)[0]),
                               False),
    "float32 starting off its alignment, NaN last": (_with(np.zeros(4_101), np.float32, -1, np.nan)[1:], False),
    "float64 starting off its alignment, finite": (np.ones(4_101)[1:], True),
    "empty": (np.zeros(0, np.float32), True),
    "2-d, C-contiguous": (_with(np.zeros((4, 5)), np.float32, (3, 4), np.nan), False),
    "not contiguous": (np.zeros((4, 5), np.float32).T, None),
    "float16": (np.zeros(4, np.float16), None),
    "integers": (np.zeros(4, np.int32), None),
    "bytes": (b"\x00\x00\xc0\x7f", None),
    "no buffer": ([1.0, float("nan")], None),
}


@pytest.mark.parametrize("obj, finite", FINITE_SCANS.values(), ids=FINITE_SCANS.keys())
def test_buffer_all_finite_judges_native_floats_and_leaves_the_rest_to_the_caller(obj, finite):
    assert tools.buffer_all_finite(obj) is finite


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_buffer_all_finite_finds_a_bad_value_at_every_place_of_a_round(dtype, bad):
    # Every lane of every vector the scan reads at once, in a whole round, the round after it and the rest.
    values = np.zeros(2 * 4 * 32 // np.dtype(dtype).itemsize + 7, dtype)
    for at in range(len(values)):
        assert tools.buffer_all_finite(_with(values, dtype, at, bad)) is False, at
