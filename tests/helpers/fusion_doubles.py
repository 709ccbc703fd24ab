"""Layers with real arrays for the batch-norm folding tests, on the layer-selection
doubles (tagged engine layers in a `SelectionModel`, whose graph is given as tag
edges), and the operator registry they fold through.

    model = SelectionModel([conv("c", 4), bn("b", 4)], edges=[("c", "b")])
    fusion.bn_fuse(forge(), model, FixedGetter(model.flat_view()))
"""
import numpy as np

from zorvat.core.forge import Forge

from helpers import selection_doubles as sd
from helpers.primitive_doubles import Framework


def _arrays(layer, weights, bias):
    layer.weights = np.asarray(weights, dtype=np.float32)
    layer.bias = None if bias is None else np.asarray(bias, dtype=np.float32)
    return layer


def conv(tag, out=4, inputs=2, bias=True, transposed=False, quantized=False):
    """A 3x3 convolution of `out` output channels with random weights (and bias)."""
    rng = np.random.default_rng(len(tag) * 7 + out)
    layer = sd.conv(tag, transposed=transposed, quantized=quantized)
    shape = (inputs, out, 3, 3) if transposed else (out, inputs, 3, 3)
    return _arrays(layer, rng.standard_normal(shape), rng.standard_normal(out) if bias else None)


def linear(tag, out=4, inputs=3, bias=True):
    rng = np.random.default_rng(len(tag) * 11 + out)
    return _arrays(sd.linear(tag), rng.standard_normal((out, inputs)), rng.standard_normal(out) if bias else None)


def bn(tag, width=4, gamma=None, beta=None, mean=None, var=None, eps=1e-5, stats=True):
    """A batch norm of `width` channels; unset arrays are random (variances positive).
    Without `stats` it keeps no running statistics (both are None)."""
    rng = np.random.default_rng(len(tag) * 13 + width)
    layer = _arrays(sd.batchnorm(tag), rng.uniform(0.5, 2, width) if gamma is None else gamma,
                    rng.uniform(-1, 1, width) if beta is None else beta)
    layer.running_mean = None if not stats else np.asarray(rng.uniform(-1, 1, width) if mean is None else mean,
                                                           dtype=np.float32)
    layer.running_var = None if not stats else np.asarray(rng.uniform(0.5, 2, width) if var is None else var,
                                                          dtype=np.float32)
    layer.eps = eps
    return layer


def other(tag):
    return sd.unknown(tag)


def forge():
    """The real registry ("abscale", "identity") over a framework that builds identity layers."""
    return Forge(Framework())


def batch_norm_tags(model):
    """The tags of the batch norms still in the model (a folded one became an identity layer)."""
    return [layer.tag for layer in model.flat_view() if isinstance(layer, sd.BatchNorm)]
