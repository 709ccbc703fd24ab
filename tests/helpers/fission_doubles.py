"""Doubles for the decomposition transmutation.

    layer = conv(64, 32)                  # a TinyConv2D whose weights have shape (64, 32, 3, 3)
    layer = linear(100, 50)               # a TinyLinear whose weights have shape (100, 50)
    stub = EVBMFStub((10, 3))             # stands for brest.evbmf_rank_estimator (install with monkeypatch)
    estimator = CountingRank((2, 2))      # a RankEstimator that counts its estimates
    forge = RecordingForge()              # records each executed operation and declines it
"""
import numpy as np

from zorvat.core.transmutation.fission import RankEstimator

from helpers.tinyframework import NativeConv, NativeLinear, TinyConv2D, TinyLinear


def conv(out_channels, in_channels, kernel=(3, 3)):
    return TinyConv2D(NativeConv(in_channels, out_channels, kernel))


def linear(out_dimensions, in_dimensions):
    return TinyLinear(NativeLinear(in_dimensions, out_dimensions))


class EVBMFStub:
    """Answers every weight tensor with `ranks`; records (shape, fallback ratio) per call."""

    def __init__(self, ranks):
        self.ranks = ranks
        self.calls = []

    def __call__(self, weights, rank_ratio_if_EVBMF_fails=0.2):
        self.calls.append((np.shape(weights), rank_ratio_if_EVBMF_fails))
        return self.ranks


class CountingEstimator:
    """A rank estimator double: returns `ranks` for every layer and counts its calls."""

    def __init__(self, ranks):
        self.ranks = ranks
        self.layers = []

    def __call__(self, layer):
        self.layers.append(layer)
        return self.ranks


class CountingRank(RankEstimator):
    """A RankEstimator that estimates `ranks` for any weights and counts its estimates."""

    def __init__(self, ranks, **kwargs):
        super().__init__(**kwargs)
        self.ranks = ranks
        self.estimates = 0

    def estimate(self, weights):
        self.estimates += 1
        return self.ranks


class RecordingForge:
    """A forge whose operators decline every layer: each executed operation is kept
    in `executed`, and the model is left as it is."""

    def __init__(self):
        self.executed = []

    def execute(self, operation, model=None):
        self.executed.append(operation)
        return None
