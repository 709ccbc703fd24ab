"""Array-backed layers and a framework double for the compression primitives.

Each layer keeps its settings and numpy weights on a plain native object, so the
primitives can be checked on exact shapes and numbers; ``run`` pushes a tensor
through a layer or a chain of layers with ``torch.nn.functional`` to check that a
transform keeps the layer's function.
"""
import types

import numpy as np
import torch
import torch.nn.functional as F

from zorvat.framework import network as nw

_CONV_KEYS = ("in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation", "groups", "use_bias")


def _tuple(v, n):
    return tuple(v) if isinstance(v, (tuple, list)) else (v,) * n


class _WeightsBias:
    @property
    def weights(self):
        return self.native_layer.weight

    @weights.setter
    def weights(self, value):
        self.native_layer.weight = np.array(value)

    @property
    def bias(self):
        return self.native_layer.bias

    @bias.setter
    def bias(self, value):
        self.native_layer.bias = None if value is None else np.array(value)

    def to_cpu(self):
        return self

    def norm(self, n):
        w = self.weights
        if isinstance(self, nw.BaseTransposedConvolution):
            w = np.swapaxes(w, 0, 1)
        return np.linalg.norm(w.reshape(w.shape[0], -1), ord=n, axis=1)


def _native_property(name):
    return property(lambda self: getattr(self.native_layer, name),
                    lambda self, value: setattr(self.native_layer, name, value))


class _Conv(_WeightsBias):
    in_channels = _native_property("in_channels")
    out_channels = _native_property("out_channels")
    kernel_size = _native_property("kernel_size")
    stride = _native_property("stride")
    padding = _native_property("padding")
    dilation = _native_property("dilation")
    groups = _native_property("groups")

    @classmethod
    def build(cls, **params):
        unknown = set(params) - set(_CONV_KEYS)
        if unknown:
            raise TypeError("Unknown params given at construction of <{}>: {}".format(cls.__name__, unknown))
        d = cls.DIM
        groups = params.get("groups", 1)
        native = types.SimpleNamespace(
            in_channels=params["in_channels"], out_channels=params["out_channels"],
            kernel_size=_tuple(params["kernel_size"], d), stride=_tuple(params.get("stride", 1), d),
            padding=_tuple(params.get("padding", 0), d), dilation=_tuple(params.get("dilation", 1), d),
            groups=groups)
        if issubclass(cls, nw.BaseTransposedConvolution):
            first_two = (native.in_channels, native.out_channels // groups)
        else:
            first_two = (native.out_channels, native.in_channels // groups)
        native.weight = np.random.standard_normal(first_two + native.kernel_size).astype(np.float32)
        native.bias = (np.random.standard_normal(native.out_channels).astype(np.float32)
                       if params.get("use_bias", True) else None)
        return cls(native)


class Conv1D(_Conv, nw.Convolution1D):
    pass


class Conv2D(_Conv, nw.Convolution2D):
    pass


class Conv3D(_Conv, nw.Convolution3D):
    pass


class ConvT1D(_Conv, nw.ConvolutionTranspose1D):
    pass


class ConvT2D(_Conv, nw.ConvolutionTranspose2D):
    pass


class ConvT3D(_Conv, nw.ConvolutionTranspose3D):
    pass


class Dense(_WeightsBias, nw.Linear):
    in_dimensions = _native_property("in_features")
    out_dimensions = _native_property("out_features")

    @classmethod
    def build(cls, in_dimensions, out_dimensions, use_bias=True):
        native = types.SimpleNamespace(in_features=in_dimensions, out_features=out_dimensions)
        native.weight = np.random.standard_normal((out_dimensions, in_dimensions)).astype(np.float32)
        native.bias = np.random.standard_normal(out_dimensions).astype(np.float32) if use_bias else None
        return cls(native)


class Identity(nw.IdentityLayer):
    @classmethod
    def build(cls):
        return cls(types.SimpleNamespace())


class Other(nw.UnknownLayer):
    pass


_FORWARD = {1: Conv1D, 2: Conv2D, 3: Conv3D}


class Framework:
    """What the primitives ask of the framework object."""

    identity_layer_cls = Identity

    def get_conv_forward_cls(self, convlayer):
        return _FORWARD[convlayer.DIM]

    def get_conv_depthwise_cls(self, convlayer):
        return type(convlayer)


def conv(cls=Conv2D, in_channels=4, out_channels=6, kernel_size=3, **params):
    return cls.build(in_channels=in_channels, out_channels=out_channels, kernel_size=kernel_size, **params)


def run(layers, x):
    """Output of a layer, or of layers in data-flow order, on tensor ``x``."""
    if not isinstance(layers, (list, tuple)):
        layers = [layers]
    for layer in layers:
        w = torch.as_tensor(np.asarray(layer.weights, dtype=np.float32))
        b = None if layer.bias is None else torch.as_tensor(np.asarray(layer.bias, dtype=np.float32))
        if isinstance(layer, nw.Linear):
            x = F.linear(x, w, b)
            continue
        d = layer.DIM
        kwargs = dict(stride=layer.stride, padding=layer.padding, dilation=layer.dilation, groups=layer.groups)
        if isinstance(layer, nw.BaseTransposedConvolution):
            x = getattr(F, "conv_transpose{}d".format(d))(x, w, b, **kwargs)
        else:
            x = getattr(F, "conv{}d".format(d))(x, w, b, **kwargs)
    return x


def size(layer):
    """Parameter count, as the tools module counts it."""
    from zorvat.core.tools import get_layer_size
    return get_layer_size(layer)
