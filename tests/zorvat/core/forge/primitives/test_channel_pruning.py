"""Channel pruning: counts under the multiple rule, channel choice, guards and the side effect."""
import random
import re

import numpy as np
import pytest

from helpers import primitive_doubles as pd
from zorvat.framework import network as nw


class Surgeon:
    """Removes the channels from the layer's weights only, and records the calls."""

    def __init__(self, error=False):
        self.error = error
        self.calls = []

    def prune_channels(self, layer, idxs):
        self.calls.append((layer, list(idxs)))
        if not self.error:
            axis = 1 if isinstance(layer, nw.BaseTransposedConvolution) else 0
            layer.weights = np.delete(layer.weights, idxs, axis=axis)
        return self.error


class Model:
    def __init__(self, error=False):
        self.surgeon = Surgeon(error)

    def get_graph_surgeon(self):
        return self.surgeon


def owned(layer, model):
    layer.model = model
    return layer


def conv_of_width(width, cls=pd.Conv2D):
    return pd.conv(cls, in_channels=2, out_channels=width, kernel_size=1)


@pytest.mark.parametrize("width, ratio, multiple_of, count", [
    (10, 0.25, 1, 2),   # 2.5 rounds to the even 2
    (6, 0.25, 1, 2),    # 1.5 rounds to the even 2
    (64, 0.2, 2, 12),
    (64, 0.2, 4, 12),
    (64, 0.2, 8, 8),
    (96, 0.3, 8, 24),
    (64, 0.0, 4, 0),
    (7, 0.05, 2, 0),
])
def test_prune_count(lt, fw, width, ratio, multiple_of, count):
    op = lt.SlicePruning(fw, ratio=ratio, multiple_of=multiple_of)
    idxs, k = op._get_prune_info(conv_of_width(width))
    assert (idxs, k) == (list(range(width)), count)


@pytest.mark.parametrize("make", [
    lambda: conv_of_width(6),
    lambda: pd.Dense.build(3, 6),
    lambda: pd.conv(pd.ConvT2D, in_channels=4, out_channels=6),
    # weights (4, 3, 3, 3): a transposed layer holds out / groups channels per group
    lambda: pd.conv(pd.ConvT2D, in_channels=4, out_channels=6, groups=2),
    lambda: pd.conv(pd.ConvT2D, in_channels=6, out_channels=6, groups=6),
])
def test_every_output_channel_is_prunable(lt, fw, make):
    assert lt.SlicePruning(fw, ratio=0.5).get_prunable_idxs(make()) == list(range(6))


def test_extra_from_multiple_is_never_negative(lt, fw):
    assert lt.SlicePruning(fw, ratio=0.5, multiple_of=4)._get_extra_from_multiple(conv_of_width(5), 7) == 2


def test_slice_pruning_takes_the_last_channels(lt, fw):
    layer = conv_of_width(10)
    new, side = lt.SlicePruning(fw, ratio=0.25).transform_layer(layer)
    assert new is layer
    assert isinstance(side, lt.ChannelPruningSideEffect)
    assert (side.layer, side.idxs, side.primitive.ratio) == (layer, [8, 9], 0.25)


def test_zero_ratio_still_gives_a_side_effect(lt, fw):
    model = Model()
    layer = owned(conv_of_width(8), model)
    new, side = lt.SlicePruning(fw, ratio=0, multiple_of=4).transform_layer(layer)
    assert side.idxs == [] and not side.resolve(model)
    assert model.surgeon.calls == [(layer, [])]


def test_random_pruning_draws_distinct_channels_in_draw_order(lt, fw):
    layer = conv_of_width(20)
    random.seed(7)
    expected = random.sample(list(range(20)), 5)
    random.seed(7)
    _, side = lt.RandomChannelPruning(fw, ratio=0.25).transform_layer(layer)
    assert side.idxs == expected and len(set(expected)) == 5


@pytest.mark.parametrize("cls, n", [("L1ChannelPruning", 1), ("L2ChannelPruning", 2)])
def test_norm_pruning_takes_the_smallest_norms(lt, fw, cls, n):
    layer = pd.Dense.build(2, 3)
    layer.weights = np.array([[3.0, 0.0], [1.0, 0.0], [2.0, 0.0]], dtype=np.float32)  # norms 3, 1, 2
    op = getattr(lt, cls)(fw, ratio=0.67)
    assert op.N == n
    assert op.get_idxs(layer) == [1, 2]
    assert lt._LnChannelPruning.N is NotImplemented


def test_pruning_cannot_estimate(lt, fw):
    for name in ("SlicePruning", "RandomChannelPruning", "L1ChannelPruning", "L2ChannelPruning"):
        with pytest.raises(TypeError, match="^Channel pruning contains side-effect which makes it impossible to "
                                            "estimate the resulting size from one layer operation.$"):
            getattr(lt, name)(fw, ratio=0.5).estimate_size(conv_of_width(4))


@pytest.mark.parametrize("ref_size, proceeds", [(None, True), (48, True), (40, True), (64, False)])
def test_over_pruning_guard(lt, fw, log, ref_size, proceeds):
    layer = pd.conv(in_channels=4, out_channels=48)
    if ref_size is not None:
        layer.meta["ref_size"] = ref_size
    new, side = lt.SlicePruning(fw, ratio=0.5).transform_layer(layer)
    assert (side is not None) == proceeds
    if not proceeds:
        assert new is None
        assert log.messages == ["Layer <Conv2D (48, 4, 3, 3)> is being over pruned, aborting op"]


def test_width_that_misses_the_multiple_is_skipped(lt, fw, log):
    # 7 channels can only keep a multiple of 2 by removing an odd count, which the rule never does
    layer = conv_of_width(7)
    assert lt.SlicePruning(fw, ratio=0.05, multiple_of=2).transform_layer(layer) == (None, None)
    assert log.records[-1][0] == "DEBUG"
    assert "cannot keep a width that is a multiple of 2" in log.messages[-1]
    assert layer.weights.shape[0] == 7


@pytest.mark.parametrize("make, attr, axis", [
    (lambda: pd.conv(pd.ConvT2D, in_channels=3, out_channels=8), "out_channels", 1),
    (lambda: pd.Dense.build(3, 8), "out_dimensions", 0),
    (lambda: conv_of_width(8), "out_channels", 0),
])
def test_resolution_writes_the_new_width(lt, fw, make, attr, axis):
    model = Model()
    layer = owned(make(), model)
    _, side = lt.SlicePruning(fw, ratio=0.25).transform_layer(layer)
    assert side.idxs == [6, 7]
    assert not side.resolve(model)
    assert getattr(layer, attr) == layer.weights.shape[axis] == 6


def test_failed_resolution_keeps_the_width(lt, fw):
    model = Model(error=True)
    layer = owned(conv_of_width(8), model)
    _, side = lt.SlicePruning(fw, ratio=0.25).transform_layer(layer)
    assert side.resolve(model) is True
    assert layer.out_channels == 8


def test_resolution_refuses_an_unrelated_model(lt, fw):
    owner, other = Model(), Model()   # a layer links to its model weakly: the test keeps it
    layer = owned(conv_of_width(8), owner)
    _, side = lt.SlicePruning(fw, ratio=0.25).transform_layer(layer)
    with pytest.raises(RuntimeError, match="^Trying to prune a layer with an unrelated model$"):
        side.resolve(other)
    assert other.surgeon.calls == [] and owner.surgeon.calls == []


@pytest.mark.parametrize("params, error", [
    ({"ratio": 1.5}, ValueError),
    ({"ratio": -0.1}, ValueError),
    ({"ratio": None}, TypeError),
    ({"ratio": 0.5, "multiple_of": 0}, ValueError),
    ({"ratio": 0.5, "multiple_of": 2.5}, ValueError),
])
def test_limits_are_checked_when_the_operator_is_built(lt, fw, params, error):
    with pytest.raises(error):
        lt.SlicePruning(fw, **params)


class GroupingSurgeon(Surgeon):
    """Tells the groups it was given as those of a grouped convolution the layer feeds."""

    def __init__(self, bins):
        super().__init__()
        self.bins = bins

    def tied_channels(self, layer):
        return []

    def channel_groups(self, layer):
        return self.bins


class Session:
    def in_session(self):
        return True


# The choice takes as many of each group (the last ones here); a surgeon is Python code, so the groups it tells are
# checked, and a wrong index is refused naming the surgeon's method.
@pytest.mark.parametrize("bins, chosen", [
    ([[0, 1, 2], [3, 4, 5]], [2, 5]),
    ([[0, 7]], "channel_groups: channel 7 is outside [0, 6) or in two groups"),
    ([[0, 1], [1, 2]], "channel_groups: channel 1 is outside [0, 6) or in two groups"),
])
def test_the_groups_a_surgeon_tells_bind_the_choice_once_checked(lt, fw, bins, chosen):
    model = Model()
    model.surgeon, model._graph_surgeon_session = GroupingSurgeon(bins), Session()
    layer = owned(conv_of_width(6), model)
    if isinstance(chosen, str):
        with pytest.raises(ValueError, match=re.escape(chosen)):
            lt.SlicePruning(fw, ratio=0.34).get_idxs(layer)
    else:
        assert sorted(lt.SlicePruning(fw, ratio=0.34).get_idxs(layer)) == chosen


def test_the_pruning_classes_stay_where_pickles_name_them(lt):
    # Channel pruning has a module of its own; its classes are still _layer_transforms' by name and by identity.
    import pickle

    from zorvat.core.forge.primitives import _channel_pruning
    for name in ("ChannelPruning", "ChannelPruningSideEffect", "RatioBasedChannelPrunning", "SlicePruning",
                 "_LnChannelPruning", "RandomChannelPruning", "L1ChannelPruning", "L2ChannelPruning"):
        cls = getattr(lt, name)
        assert cls is getattr(_channel_pruning, name) and cls.__module__ == lt.__name__
        assert pickle.loads(pickle.dumps(cls)) is cls
    assert _channel_pruning.logger is lt.logger
