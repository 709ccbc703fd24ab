"""Batch-norm folding on engine layers holding plain arrays: which entries of a
getter's list pair up, the numbers the folded layer gets, and the getter's
widened condition."""
import numpy as np
import pytest

from zorvat.core.layer_select import DefaultFlatGetter, FixedGetter
from zorvat.core.transmutation import fusion
from zorvat.core.transmutation.fusion import bn_fuse, compute_alpha_beta

from helpers.forge_doubles import debug_lines
from helpers.fusion_doubles import batch_norm_tags, bn, conv, forge, linear, other
from helpers.selection_doubles import SelectionModel


def fold(layers, verbose=True):
    """bn_fuse over a model of `layers`, with a getter listing them as given; (model, result, debug lines)."""
    model = SelectionModel(layers)
    with debug_lines(fusion.logger) as lines:
        result = bn_fuse(forge(), model, FixedGetter(layers), verbose=verbose)
    return model, result, lines


@pytest.mark.parametrize("gamma, beta, mean, var, eps, alpha_out, beta_out", [
    ([2.0], [1.0], [3.0], [3.0], 1.0, [1.0], [-2.0]),
    ([1.0, 4.0], [0.0, 0.5], [0.0, -1.0], [1.0, 16.0], 0.0, [1.0, 1.0], [0.0, 1.5]),
])
def test_alpha_beta_of_a_batch_norm(gamma, beta, mean, var, eps, alpha_out, beta_out):
    norm = bn("b", len(gamma), gamma=gamma, beta=beta, mean=mean, var=var, eps=eps)
    alpha, shift = compute_alpha_beta(norm)
    np.testing.assert_allclose(alpha, alpha_out)
    np.testing.assert_allclose(shift, beta_out)
    # Computed in the arrays' own type, and the batch norm is only read.
    assert alpha.dtype == shift.dtype == np.float32
    np.testing.assert_array_equal(norm.running_mean, np.float32(mean))


def _seq(*specs):
    """Layers from ("c", width) / ("l", width) / ("b", width) / ("o",) specs, tagged by position."""
    made = {"c": conv, "l": linear, "b": bn}
    return [other(f"o{i}") if spec[0] == "o" else made[spec[0]](f"{spec[0]}{i}", spec[1], **dict(spec[2:]))
            for i, spec in enumerate(specs)]


@pytest.mark.parametrize("specs, kept", [
    ((), []),
    ((("c", 16),), []),
    ((("c", 16), ("b", 16)), []),
    ((("c", 16), ("b", 32)), ["b1"]),                      # another width: not this layer's batch norm
    ((("b", 16), ("c", 16), ("b", 16)), ["b0"]),           # only the entry just before may take one
    ((("c", 16), ("b", 16), ("b", 16)), ["b2"]),           # a batch norm never takes another
    ((("l", 16), ("b", 16)), []),
    ((("o",), ("c", 4), ("b", 4)), []),                    # the last two entries
    ((("b", 4), ("c", 4)), ["b0"]),                        # a last convolution is no first member
    ((("c", 4), ("o",), ("b", 4)), ["b2"]),                # adjacency is in the list
    ((("c", 4, ("transposed", True)), ("b", 4)), ["b1"]),  # output channels on the second axis
    ((("c", 4, ("quantized", True)), ("b", 4)), ["b1"]),
    ((("c", 4), ("b", 4, ("stats", False))), ["b1"]),      # no running statistics to fold
])
def test_which_entries_fold(specs, kept):
    layers = _seq(*specs)
    model, result, lines = fold(layers)
    assert result is model
    assert batch_norm_tags(model) == kept
    folded = sum(1 for s in specs if s[0] == "b") - len(kept)
    assert ("DEBUG", f"Applying batch norm fusing over {folded} layers") in lines
    # Each fold is one scaling of the layer, then the batch norm's replacement.
    assert [entry.name for entry in model._changelog] == ["abscale", "identity"] * folded


def test_the_operations_carry_alpha_and_beta():
    layers = [conv("c", 16), bn("b", 16)]
    model, _, _ = fold(layers)
    scale, replace = model._changelog
    assert sorted(scale.params) == ["alpha", "beta"]
    assert scale.params["alpha"].shape == scale.params["beta"].shape == (16,)
    assert (scale.fview_idx, replace.fview_idx, replace.params) == (0, 1, {})


@pytest.mark.parametrize("make", [
    lambda: conv("c", 4, bias=True), lambda: conv("c", 4, bias=False), lambda: linear("l", 4, bias=True),
])
def test_the_folded_layer_computes_what_the_pair_did(make):
    layer, norm = make(), bn("b", 4)
    weights, bias = layer.weights.copy(), layer.bias
    alpha, beta = compute_alpha_beta(norm)
    fold([layer, norm])
    shape = (-1,) + (1,) * (weights.ndim - 1)
    np.testing.assert_allclose(layer.weights, weights * alpha.reshape(shape), rtol=1e-6)
    # The layer's own bias goes through the batch norm too.
    expected = beta if bias is None else alpha * bias + beta
    np.testing.assert_allclose(layer.bias, expected, rtol=1e-6)


def test_a_pair_listed_twice_folds_once():
    layer, norm = conv("c", 4), bn("b", 4)
    weights = layer.weights.copy()
    model = SelectionModel([layer, norm])
    bn_fuse(forge(), model, FixedGetter([layer, norm, layer, norm]))
    alpha, _ = compute_alpha_beta(bn("b", 4))
    np.testing.assert_allclose(layer.weights, weights * alpha.reshape(-1, 1, 1, 1), rtol=1e-6)
    assert [entry.name for entry in model._changelog] == ["abscale", "identity"]


def test_a_bad_batch_norm_leaves_every_pair_unfolded():
    broken = bn("b3", 4)
    broken.eps = "not a number"
    layers = [conv("c0", 4), bn("b1", 4), conv("c2", 4), broken]
    weights = layers[0].weights.copy()
    model = SelectionModel(layers)
    with pytest.raises(TypeError):
        bn_fuse(forge(), model, FixedGetter(layers))
    # Every pair is judged before the first one is applied.
    np.testing.assert_array_equal(layers[0].weights, weights)
    assert batch_norm_tags(model) == ["b1", "b3"]


def test_without_verbose_nothing_is_logged():
    _, _, lines = fold([conv("c", 4), bn("b", 4)], verbose=False)
    assert lines == []


def test_the_getter_takes_batch_norms_from_then_on():
    # The flat getter's own condition takes convolutions only; the widened one also
    # takes the batch norm, across the unknown layer it still passes over.
    model = SelectionModel(_seq(("c", 4), ("o",), ("b", 4), ("c", 4)))
    getter = DefaultFlatGetter()
    bn_fuse(forge(), model, getter)
    assert batch_norm_tags(model) == []
    assert getter.condition(bn("x", 4)) and not getter.condition(other("o"))


def test_a_second_call_chains_the_condition_again_and_selects_the_same():
    model = SelectionModel(_seq(("c", 4), ("o",), ("b", 8), ("c", 4)))  # widths differ: nothing folds
    getter = DefaultFlatGetter()
    bn_fuse(forge(), model, getter)
    first = getter.condition
    selected = getter.get_from_model(model)
    bn_fuse(forge(), model, getter)
    assert getter.condition.conditions[0] is first
    assert getter.get_from_model(model) == selected
    assert [layer.tag for layer in selected] == ["c0", "b2", "c3"]
