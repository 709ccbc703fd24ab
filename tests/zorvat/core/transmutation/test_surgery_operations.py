"""Pruning operations: method names and operator names, the operation factory and
its reference sizes, the ratio generator, and the model pruning function with
its explicit per-layer lists."""
import math

import numpy as np
import pytest

from zorvat.core.forge import Forge
from zorvat.core.forge.forge import LayerOperation
from zorvat.core.transmutation import surgery
from zorvat.core.transmutation.surgery import (_FORGE_MAP, _INVERSE_FORGE_MAP, RatioGenerator,
                                               _RatioBasedPruningOperation, log_op, prune)
from zorvat.framework.model import LayerGroup

from helpers.forge_doubles import ListGetter, RecordingPolicy, debug_lines
from helpers.surgery_doubles import conv_layer, prunes, surgery_model


def test_method_names_and_operator_names():
    assert _FORGE_MAP == {"random": "rcprune", "slice": "sprune", "l1_norm": "l1cprune", "l2_norm": "l2cprune"}
    assert list(_INVERSE_FORGE_MAP.items()) == [(op, method) for method, op in _FORGE_MAP.items()]


# ------------------------------------------------------------------ factory

@pytest.mark.parametrize("position, ref_size", [(0, 8), (4, 4), (1, None)])   # conv, linear, batch norm
def test_operation_records_the_output_size_of_convolutions_and_linear_layers(position, ref_size):
    layer = surgery_model().flat_view()[position]
    operation = _RatioBasedPruningOperation(0.3, "slice", 8).make_layer_op(layer)
    assert isinstance(operation, LayerOperation) and operation.layer is layer
    assert (operation.name, operation.params) == ("sprune", {"ratio": 0.3, "multiple_of": 8})
    assert layer.meta.get("ref_size") == ref_size


def test_unknown_method_fails_when_the_operation_is_made():
    conv = conv_layer(16)
    factory = _RatioBasedPruningOperation(0.5, "l3_norm")
    with pytest.raises(KeyError, match="l3_norm"):
        factory.make_layer_op(conv)
    assert conv.meta["ref_size"] == 16


def test_make_from_args_gives_the_operation():
    conv = conv_layer(4)
    operation = _RatioBasedPruningOperation.make_from_args(conv, 0.5, "random", 1)
    assert isinstance(operation, LayerOperation) and (operation.name, operation.params) == \
        ("rcprune", {"ratio": 0.5, "multiple_of": 1})
    with pytest.raises(TypeError):
        _RatioBasedPruningOperation.make_from_args(conv, 0.5, "random")


@pytest.mark.parametrize("ratio, multiple, error, message", [
    (1.5, 1, ValueError, r"^ratio must lie in \[0, 1\], got 1.5$"),
    (-0.1, 1, ValueError, r"^ratio must lie in \[0, 1\], got -0.1$"),
    (math.nan, 1, ValueError, r"^ratio must lie in \[0, 1\], got nan$"),
    (None, 1, TypeError, "^ratio must be a number, not NoneType$"),
    ("0.5", 1, TypeError, "^ratio must be a number, not str$"),
    (0.5, 0, ValueError, "^multiple_of must be at least 1, got 0$"),
    (0.5, 2.0, TypeError, "^multiple_of must be an integer, not float$"),
    (0.5, 2 ** 70, OverflowError, "^multiple_of is out of range"),
])
def test_bad_ratios_and_multiples_are_refused_before_the_layer_is_touched(ratio, multiple, error, message):
    conv = conv_layer(8)
    with pytest.raises(error, match=message):
        _RatioBasedPruningOperation(ratio, "random", multiple).make_layer_op(conv)
    assert "ref_size" not in conv.meta


def test_numpy_values_become_plain_numbers():
    operation = _RatioBasedPruningOperation(np.float64(0.3), "random", np.int64(2)).make_layer_op(conv_layer(8))
    assert operation.params == {"ratio": 0.3, "multiple_of": 2}
    assert [type(v) for v in operation.params.values()] == [float, int]
    assert repr(operation) == "(TinyConv2D, rcprune, {'ratio': 0.3, 'multiple_of': 2})"


# ---------------------------------------------------------------- generator

def test_generator_expands_groups_lists_and_tuples():
    conv1, conv_a, conv_b, conv2, conv3, conv4, conv5 = (conv_layer(n) for n in (4, 5, 6, 7, 8, 9, 10))
    group = LayerGroup()
    group.append(conv_a)
    group.append(conv_b)
    layers = [conv1, group, [conv2, conv3], (conv4,), conv5, []]
    generator = RatioGenerator(ListGetter(), "l1_norm", lambda entries: np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6]))
    with debug_lines(surgery.logger) as lines:
        operations = generator.generate_operations(layers)
    assert lines == [("DEBUG", "Ratios: [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]")]
    assert [(o.layer, o.name, o.params) for o in operations] == [
        (conv1, "l1cprune", {"ratio": 0.1, "multiple_of": 1}), (conv_a, "l1cprune", {"ratio": 0.2, "multiple_of": 1}),
        (conv_b, "l1cprune", {"ratio": 0.2, "multiple_of": 1}), (conv2, "l1cprune", {"ratio": 0.3, "multiple_of": 1}),
        (conv3, "l1cprune", {"ratio": 0.3, "multiple_of": 1}), (conv4, "l1cprune", {"ratio": 0.4, "multiple_of": 1}),
        (conv5, "l1cprune", {"ratio": 0.5, "multiple_of": 1})]
    assert [c.meta["ref_size"] for c in (conv1, conv_a, conv_b, conv2, conv3, conv4, conv5)] == [4, 5, 6, 7, 8, 9, 10]
    assert "ref_size" not in group.meta


@pytest.mark.parametrize("ratios, error", [([0.1, 0.2], AssertionError), ([0.1, 0.2, -math.inf], ValueError),
                                           ([0.1, None, 0.3], TypeError)])
def test_generator_refuses_the_ratios_before_making_any_operation(ratios, error):
    layers = [conv_layer(4) for _ in range(3)]
    generator = RatioGenerator(ListGetter(), "random", lambda entries: ratios)
    with pytest.raises(error):
        generator.generate_operations(layers)
    assert not any("ref_size" in layer.meta for layer in layers)


def test_generator_over_a_model_and_over_no_layers():
    model = surgery_model()
    generator = RatioGenerator(ListGetter(model.flat_view()[:1]), "slice", lambda entries: [0.5] * len(entries))
    assert [o.name for o in generator.generate(model)] == ["sprune"]
    with debug_lines(surgery.logger) as lines:
        assert RatioGenerator(ListGetter(), "slice", lambda entries: []).generate_operations([]) == []
    assert lines == [("DEBUG", "Ratios: []")]


# --------------------------------------------------------------------- prune

def convs(model):
    return [model.flat_view()[i] for i in (0, 2, 3)]


def test_prune_runs_one_operation_per_layer_in_one_session():
    model = surgery_model()
    layers = convs(model)
    policy = RecordingPolicy()
    with debug_lines(surgery.logger) as lines:
        result = prune(Forge(None), model, "inputs", (0.5, 0.25, 0.75), "l2_norm", layers, multiple_of=2,
                       finetune_policy=policy)
    assert result is model
    assert [(e.name, e.params) for e in model._changelog] == [
        ("l2cprune", {"ratio": r, "multiple_of": 2}) for r in (0.5, 0.25, 0.75)]
    assert model.surgery == ["open"] + [("prune", layer, n) for layer, n in zip(layers, (4, 2, 6))] + ["close"]
    assert [e[1] for e in policy.events if e[0] == "fine_tune"] == ["l2cprune"] * 3
    assert lines == []                                        # not verbose


def test_none_ratio_leaves_its_layer_alone_and_its_method_unread():
    model = surgery_model()
    layers = convs(model)
    with debug_lines(surgery.logger) as lines:
        prune(Forge(None), model, None, [0.5, None, 0.2], ["random", "no such method", "slice"], layers, verbose=True)
    assert lines == [("DEBUG", "Methods ['random', None, 'slice']"), ("DEBUG", "Ratios [0.5, None, 0.2]")]
    assert [e.name for e in model._changelog] == ["rcprune", "sprune"]
    assert [layer for layer, _ in prunes(model)] == [layers[0], layers[2]]
    assert "ref_size" not in layers[1].meta


def test_layer_select_wins_over_layers():
    model = surgery_model()
    chosen = convs(model)[1:]
    prune(Forge(None), model, None, [0.5, 0.5], layers=convs(model), layer_select=ListGetter(chosen))
    assert [layer for layer, _ in prunes(model)] == chosen


@pytest.mark.parametrize("ratios, methods, layers, error, message", [
    ([0.5, 0.5, 0.5], ("random", "slice"), True, RuntimeError,
     "^Lists of layers, methods and ratios should be of equal length$"),
    ([0.5, 0.5], "random", True, RuntimeError, "^Lists of layers, methods and ratios should be of equal length$"),
    (0.5, "random", True, TypeError, "has no len"),           # a ratio is never repeated per layer
    ([0.5, 0.5, 0.5], "random", False, TypeError, "^prune needs the layers to prune: give layers or layer_select$"),
    ([0.5, 0.5, 1.5], "random", True, ValueError, r"^ratios\[2\] must lie in \[0, 1\], got 1.5$"),
    ([0.5, "x", 0.5], "random", True, TypeError, r"^ratios\[1\] must be a number, not str$"),
])
def test_bad_lists_fail_before_anything_is_made(ratios, methods, layers, error, message):
    model = surgery_model()
    chosen = convs(model)
    with pytest.raises(error, match=message):
        prune(Forge(None), model, None, ratios, methods, chosen if layers else None)
    assert model.surgery == [] and model._changelog == []
    assert not any("ref_size" in layer.meta for layer in chosen)


def test_bad_multiple_fails_before_anything_is_made():
    model = surgery_model()
    with pytest.raises(ValueError, match="^multiple_of must be at least 1, got 0$"):
        prune(Forge(None), model, None, [0.5], layers=convs(model)[:1], multiple_of=0)
    assert model.surgery == []


def test_empty_lists_still_open_and_end_the_session():
    model = surgery_model()
    assert prune(Forge(None), model, None, [], "random", []) is model
    assert model.surgery == ["open", "close"]


def test_session_already_open():
    model = surgery_model()
    with model.graph_surgeon_session(None):
        with pytest.raises(RuntimeError, match="^Cannot start a new graph surgeon session as previous one was not "
                                               "terminated$"):
            prune(Forge(None), model, None, [0.5], layers=convs(model)[:1])
        assert model._graph_surgeon_session.in_session()
    assert prunes(model) == []


def test_an_error_inside_the_session_ends_it_and_passes_through():
    model, other = surgery_model(), surgery_model()
    layers = convs(model)[:1] + convs(other)[:1]
    with pytest.raises(RuntimeError, match="^Trying to prune a layer with an unrelated model$"):
        prune(Forge(None), model, None, [0.5, 0.5], layers=layers)
    assert model.surgery == ["open", ("prune", layers[0], 4), "close"]
    assert not model._graph_surgeon_session.in_session()
    prune(Forge(None), model, None, [0.5], layers=layers[:1])   # the model can open a session again


def test_refused_prune_is_skipped():
    model = surgery_model()
    layers = convs(model)
    model.refused.append(layers[1])
    prune(Forge(None), model, None, [0.5, 0.5, 0.5], layers=layers)
    assert [layer for layer, _ in prunes(model)] == layers
    assert [e.fview_idx for e in model._changelog] == [0, 3]


def test_log_op_needs_pruning_operators():
    with pytest.raises(KeyError, match="tucker"):
        log_op([LayerOperation("tucker", conv_layer(4), {"rank": 2})])
