"""The engine's layer classes bound to ``torch.nn`` modules.

Weights, biases and batch-norm statistics go in and out as numpy arrays (a copy:
changing a returned array never changes the layer; assigning one replaces the
parameter). Kernel geometry reads as a tuple per spatial dimension and accepts an
integer or a tuple when written. Every other ``nn.Module`` becomes an
``UnknownLayer`` when a model is parsed (see ``zorvat_torch.model``).
"""
import numpy as np
import torch
from torch import nn

from zorvat.core.tools import int_to_tuple
from zorvat.framework import network as nw
from zorvat_torch.quantization import LSQConv2d, LSQStub

__all__ = ["TorchConvolution1D", "TorchConvolution2D", "TorchConvolution3D", "TorchConvolutionTranspose1D",
           "TorchConvolutionTranspose2D", "TorchConvolutionTranspose3D", "TorchBatchNorm1D", "TorchBatchNorm2D",
           "TorchBatchNorm3D", "TorchLinear", "TorchIdentityLayer", "TorchQuantizedConvolution2D", "LAYER_CLASSES",
           "layer_class_for", "is_torch_block"]


def to_numpy(tensor):
    return None if tensor is None else tensor.detach().cpu().numpy().copy()


def _as_array(module, name, value, old):
    """``value`` as an array with the axes of tensor ``name`` of ``module`` (one axis when
    there is none yet, as for a bias): the module's forward pass reads them by position."""
    array = np.asarray(value)
    ndim = old.dim() if old is not None else 1
    if array.ndim != ndim:
        shown = {"weight": "weights"}.get(name, name)
        raise ValueError("{} of a {} must be an array of {} dimension{}, got shape {}".format(
            shown, type(module).__name__, ndim, "" if ndim == 1 else "s", array.shape))
    return array


def _replace_parameter(module, name, value):
    """Sets parameter ``name`` of ``module`` to ``value`` (array or None), keeping dtype and device."""
    if value is None:
        module.register_parameter(name, None)
        return
    old = getattr(module, name)
    array = _as_array(module, name, value, old)
    dtype = old.dtype if old is not None else torch.get_default_dtype()
    device = old.device if old is not None else None
    requires_grad = old.requires_grad if old is not None else True
    data = torch.as_tensor(array, dtype=dtype, device=device).clone()
    module.register_parameter(name, nn.Parameter(data, requires_grad=requires_grad))


def _replace_buffer(module, name, value):
    old = getattr(module, name)
    data = torch.as_tensor(_as_array(module, name, value, old), dtype=old.dtype if old is not None else None,
                           device=old.device if old is not None else None).clone()
    module.register_buffer(name, data)


class _TorchWeightsBias:
    """weights/bias/to_cpu of a module with ``weight`` and ``bias`` parameters."""

    def _parameter(self, name):
        return to_numpy(getattr(self.native_layer, name))

    @property
    def weights(self):
        return self._parameter("weight")

    @weights.setter
    def weights(self, value):
        _replace_parameter(self.native_layer, "weight", value)

    @property
    def weights_shape(self):
        """The shape of ``weights``, read without copying them (the engine reads shapes often)."""
        weight = self.native_layer.weight
        return None if weight is None else tuple(weight.shape)

    @property
    def bias(self):
        return self._parameter("bias")

    @bias.setter
    def bias(self, value):
        _replace_parameter(self.native_layer, "bias", value)

    def to_cpu(self):
        self.native_layer.cpu()


class _OutputNorm:
    """ln-norm of each output channel's weights (output channels first), read from the parameter in place: a
    pruning asks every layer for its norms, and a copy of a wide layer's weights (with numpy's squares of them)
    cost more than the norms themselves."""

    def _per_output_channel(self):
        w = self.native_layer.weight.detach()
        return w.reshape(w.shape[0], -1)

    def norm(self, n):
        with torch.no_grad():
            return torch.linalg.vector_norm(self._per_output_channel(), ord=n, dim=1).cpu().numpy()


def _geometry(name):
    def get(self):
        value = getattr(self.native_layer, name)
        return value if isinstance(value, str) else tuple(int_to_tuple(value, n=self.DIM))

    def set_(self, value):
        setattr(self.native_layer, name, value if isinstance(value, str) else int_to_tuple(value, n=self.DIM))

    return property(get, set_)


_CONV_MAP = {"in_channels": "in_channels", "out_channels": "out_channels", "kernel_size": "kernel_size",
             "stride": "stride", "padding": "padding", "dilation": "dilation", "groups": "groups",
             "use_bias": "bias", "padding_mode": "padding_mode"}


class _TorchConvolution(_TorchWeightsBias, _OutputNorm):
    native_map = _CONV_MAP
    kernel_size = _geometry("kernel_size")
    stride = _geometry("stride")
    padding = _geometry("padding")
    dilation = _geometry("dilation")

    @property
    def padding_mode(self):
        """How the border that ``padding`` adds is filled: "zeros", "reflect", "replicate" or "circular".
        The layers that replace this one (factorised or sliced blocks) are built with it."""
        return self.native_layer.padding_mode


class _TorchTransposed(_TorchConvolution):
    # Only a transposed layer takes an output padding: building a forward one with it
    # is refused as an unknown parameter.
    native_map = dict(_CONV_MAP, output_padding="output_padding")
    output_padding = _geometry("output_padding")

    def _per_output_channel(self):
        # (in, out / groups, k...): output channel g * out_g + j lives in group g, column j.
        w = self.native_layer.weight.detach()
        groups = self.groups
        in_g, out_g = w.shape[0] // groups, w.shape[1]
        w = w.reshape(groups, in_g, out_g, -1).permute(0, 2, 1, 3)
        return w.reshape(groups * out_g, -1)


def _conv(name, base, native_cls, mixin=_TorchConvolution):
    return nw.define_abstract_properties(type(name, (mixin, base), {"native_layer_cls": native_cls,
                                                                   "__module__": __name__}))


TorchConvolution1D = _conv("TorchConvolution1D", nw.Convolution1D, nn.Conv1d)
TorchConvolution2D = _conv("TorchConvolution2D", nw.Convolution2D, nn.Conv2d)
TorchConvolution3D = _conv("TorchConvolution3D", nw.Convolution3D, nn.Conv3d)


class TorchQuantizedConvolution2D(TorchConvolution2D):
    """A 2-D convolution quantized by LSQ (its native layer an ``LSQConv2d``); ``__quantized__`` gives its stub.

    Built from neutral arguments it also takes the LSQ settings (``wbits``,
    ``abits``, ``polarity``, ``channel_quant``, ``act_polarity``).
    """

    native_layer_cls = LSQConv2d
    native_map = dict(_CONV_MAP, wbits="wbits", abits="abits", polarity="polarity", channel_quant="channel_quant",
                      act_polarity="act_polarity")

    def __quantized__(self):
        return LSQStub(self)


TorchConvolutionTranspose1D = _conv("TorchConvolutionTranspose1D", nw.ConvolutionTranspose1D, nn.ConvTranspose1d,
                                    _TorchTransposed)
TorchConvolutionTranspose2D = _conv("TorchConvolutionTranspose2D", nw.ConvolutionTranspose2D, nn.ConvTranspose2d,
                                    _TorchTransposed)
TorchConvolutionTranspose3D = _conv("TorchConvolutionTranspose3D", nw.ConvolutionTranspose3D, nn.ConvTranspose3d,
                                    _TorchTransposed)


class _TorchBatchNorm(_TorchWeightsBias):
    native_map = {"dimensions": "num_features", "eps": "eps"}

    def _parameter(self, name):
        value = getattr(self.native_layer, name)
        if value is None:
            # Built with affine=False: no scale and shift parameters, so it scales by
            # one and shifts by zero (assigning them gives it real parameters).
            value = torch.full((self.native_layer.num_features,), 1.0 if name == "weight" else 0.0)
        return to_numpy(value)

    @property
    def weights_shape(self):
        return (self.native_layer.num_features,)

    @property
    def running_mean(self):
        return to_numpy(self.native_layer.running_mean)

    @running_mean.setter
    def running_mean(self, value):
        _replace_buffer(self.native_layer, "running_mean", value)

    @property
    def running_var(self):
        return to_numpy(self.native_layer.running_var)

    @running_var.setter
    def running_var(self, value):
        _replace_buffer(self.native_layer, "running_var", value)


def _bn(name, base, native_cls):
    return nw.define_abstract_properties(type(name, (_TorchBatchNorm, base), {"native_layer_cls": native_cls,
                                                                              "__module__": __name__}))


TorchBatchNorm1D = _bn("TorchBatchNorm1D", nw.BatchNorm1D, nn.BatchNorm1d)
TorchBatchNorm2D = _bn("TorchBatchNorm2D", nw.BatchNorm2D, nn.BatchNorm2d)
TorchBatchNorm3D = _bn("TorchBatchNorm3D", nw.BatchNorm3D, nn.BatchNorm3d)


@nw.define_abstract_properties
class TorchLinear(_TorchWeightsBias, _OutputNorm, nw.Linear):
    native_layer_cls = nn.Linear
    native_map = {"in_dimensions": "in_features", "out_dimensions": "out_features", "use_bias": "bias"}


@nw.define_abstract_properties
class TorchIdentityLayer(nw.IdentityLayer):
    native_layer_cls = nn.Identity
    native_map = {}


# The native classes the engine knows. A user's subclass of one is that class's kind when it computes what its
# base does (``own_computation`` says why not otherwise).
LAYER_CLASSES = {
    nn.Conv1d: TorchConvolution1D, nn.Conv2d: TorchConvolution2D, nn.Conv3d: TorchConvolution3D,
    LSQConv2d: TorchQuantizedConvolution2D,
    nn.ConvTranspose1d: TorchConvolutionTranspose1D, nn.ConvTranspose2d: TorchConvolutionTranspose2D,
    nn.ConvTranspose3d: TorchConvolutionTranspose3D,
    nn.BatchNorm1d: TorchBatchNorm1D, nn.BatchNorm2d: TorchBatchNorm2D, nn.BatchNorm3d: TorchBatchNorm3D,
    nn.Linear: TorchLinear, nn.Identity: TorchIdentityLayer,
}


# What a module computes with: a subclass that defines one of these computes something of its own. torch names
# no public hook for a convolution's computation (its forward calls _conv_forward, which subclasses override), nor
# for what a call runs (_call_impl): those two are torch's own names.
_COMPUTING = ("forward", "_conv_forward", "__call__", "_call_impl")

# torch's normalisations that keep running statistics (their public classes: batch and instance norms, lazy,
# synchronised and quantized ones).
STATISTICS_NORMS = (nn.BatchNorm1d, nn.BatchNorm2d, nn.BatchNorm3d, nn.LazyBatchNorm1d, nn.LazyBatchNorm2d,
                    nn.LazyBatchNorm3d, nn.SyncBatchNorm, nn.InstanceNorm1d, nn.InstanceNorm2d, nn.InstanceNorm3d,
                    nn.LazyInstanceNorm1d, nn.LazyInstanceNorm2d, nn.LazyInstanceNorm3d,
                    torch.ao.nn.quantized.BatchNorm2d, torch.ao.nn.quantized.BatchNorm3d)


def _known_base(cls):
    """The nearest class of ``cls``'s bases that the engine knows, or None."""
    return next((base for base in cls.__mro__[1:] if base in LAYER_CLASSES), None)


def own_computation(module):
    """Why ``module``, of a user's subclass of a class the engine knows, is not that class's kind, in words, or
    None when it computes what its base does (or is no such subclass). The engine prunes a layer by resizing its
    weights and replaces it by layers of its own (factorised, quantized): a forward of the subclass's own, or
    tensors it holds beside the base's (a mask in a buffer), would be lost or left of the old width."""
    cls = type(module)
    base = _known_base(cls) if cls not in LAYER_CLASSES else None
    if base is None:
        return None
    own = [name for klass in cls.__mro__[:cls.__mro__.index(base)] for name in _COMPUTING if name in vars(klass)]
    extra = unresized_tensors(module)
    if not own and not extra:
        return None
    has = (["a forward of its own"] if own else []) + (["the {} {} beside its weights".format(
        "tensor" if len(extra) == 1 else "tensors", ", ".join(repr(n) for n in extra))] if extra else [])
    return "a subclass of {} with {}, which the engine would neither carry into the layers it makes nor " \
           "resize".format(base.__name__, " and ".join(has))


def unresized_tensors(module):
    """The names of the parameters and buffers that ``module``, of a user's subclass of a class the engine knows,
    holds beside its base's: a pruning that resizes the base's weights leaves them as they are."""
    base = _known_base(type(module)) if type(module) not in LAYER_CLASSES else None
    if base is None:
        return []
    mine = {name for name, _ in module.named_parameters(recurse=False)} | \
        {name for name, _ in module.named_buffers(recurse=False)}
    return sorted(mine - _base_tensors(base, module))


def _base_tensors(base, module):
    """The parameters and buffers a module of class ``base`` holds: a convolution's or linear layer's weight and
    bias, a batch norm's statistics, an LSQ convolution's step sizes."""
    names = {"weight", "bias"}
    if issubclass(base, STATISTICS_NORMS):
        names |= {"running_mean", "running_var", "num_batches_tracked"}
    if base is LSQConv2d:
        names |= {name for name, _ in module.named_parameters(recurse=False)} | \
            {name for name, _ in module.named_buffers(recurse=False)}
    return names


def layer_class_for(module):
    """The engine layer class of a native module, or None for an unknown one. A user's subclass of a class the
    engine knows is that class's kind when it computes what its base does."""
    cls = type(module)
    known = LAYER_CLASSES.get(cls)
    if known is not None or cls.__module__.startswith("torch."):
        return known
    base = _known_base(cls)
    if base is None or own_computation(module) is not None:
        return None
    return LAYER_CLASSES[base]


# torch's modules that only hold others: a model's own layers sit in them.
_CONTAINERS = (nn.Sequential, nn.ModuleList, nn.ModuleDict)


def is_torch_block(module):
    """Whether ``module`` is one of torch's own modules that holds layers (attention, transformer layers).

    Their forward passes read their layers' weights directly (in evaluation mode
    through one fused kernel) instead of calling the layers: a layer replaced
    inside them (a factorised block has no ``weight``) breaks the block, so the
    engine sees their layers as layers it does not know, and traces each block
    whole, as ``torch.fx`` does.
    """
    return (type(module).__module__.startswith(("torch.nn.", "torch.ao.nn.")) and not isinstance(module, _CONTAINERS)
            and next(module.children(), None) is not None)
