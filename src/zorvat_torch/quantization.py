"""Learned-step-size quantization (LSQ) of 2-D convolutions.

``LSQConv2d`` is an ``nn.Conv2d`` whose weights and input are fake-quantized:
rounded onto a grid of ``step * [qmin, qmax]`` in the forward pass, with the
step sizes learned by the training loop like any other parameter. The layer
that holds one (``TorchQuantizedConvolution2D``) gives an ``LSQStub`` as its
``__quantized__``; the operator that makes such layers is ``TorchLSQ`` in
``zorvat_torch.operators``.

Ranges: "bipolar" is the signed range [-2^(b-1), 2^(b-1) - 1], "unipolar"
[0, 2^b - 1] (negative values clip to 0).

The step sizes start uninitialised. The first forward pass in training mode
sets them from that batch's input and from the weights (per output channel
with ``channel_quant``): LSQ's ``2 * mean|x| / sqrt(qmax)``, capped at
``max|x| / qmax`` (see ``initial_step``). Until then the layer computes as the
float convolution it came from: the engine runs models in eval mode on random
sample inputs (profiling, sanity checks), and a scale taken from those would
have nothing to do with the real data.
"""
import logging
import math

import numpy as np
import torch
from torch import nn

from zorvat.framework.network import QuantizationStub
from zorvat.run_context import say_once_a_training

__all__ = ["LSQConv2d", "LSQStub", "check_settings", "initial_step", "lsq_fake_quantize",
           "quantization_range"]

# Under the engine's root logger, so that these lines reach the run log with the engine's own.
logger = logging.getLogger("zorvat.torch.quantization")

POLARITIES = ("bipolar", "unipolar")
ACT_POLARITIES = POLARITIES + ("inferred",)
MIN_BITS, MAX_BITS = 2, 16

# Floor of a step size: a step at or below zero would divide by zero, and one
# that the optimizer drives negative is read by its magnitude.
MIN_STEP = 1e-8


# ------------------------------------------------------------------ settings

def _bits(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError("{} must be an integer number of bits, got {!r}".format(name, value))
    if not MIN_BITS <= value <= MAX_BITS:
        raise ValueError("{} must be between {} and {} bits, got {}".format(name, MIN_BITS, MAX_BITS, value))
    return int(value)


def _choice(value, name, accepted):
    if not isinstance(value, str) or value not in accepted:
        raise ValueError("{} must be one of {}, got {!r}".format(name, ", ".join(map(repr, accepted)), value))
    return value


def _flag(value, name):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("{} must be True or False, got {!r}".format(name, value))
    return bool(value)


def check_settings(wbits, abits, polarity, channel_quant=False, act_polarity="bipolar"):
    """The LSQ settings as plain Python values; ValueError or TypeError naming a bad one."""
    return {"wbits": _bits(wbits, "wbits"), "abits": _bits(abits, "abits"),
            "polarity": _choice(polarity, "polarity", POLARITIES),
            "channel_quant": _flag(channel_quant, "channel_quant"),
            "act_polarity": _choice(act_polarity, "act_polarity", ACT_POLARITIES)}


# ------------------------------------------------------------------ numerics

def quantization_range(bits, signed):
    """(qmin, qmax) of ``bits``-bit integers: signed (bipolar) or not (unipolar)."""
    if signed:
        return -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return 0, (1 << bits) - 1


def _round_ste(x):
    # Rounded value forward, identity backward (straight-through estimator).
    return (torch.round(x) - x).detach() + x


def _scale_gradient(x, factor):
    """``x`` itself, its gradient times ``factor`` on the way back.

    A hook rather than arithmetic: ``(x - x * f).detach() + x * f`` can be one
    unit in the last place off ``x``, enough to move a value across a rounding
    boundary, and a recorded forward pass (which has no backward) would then
    round differently from the eager one.
    """
    if factor != 1.0 and x.requires_grad and torch.is_grad_enabled():
        x = x.view_as(x)  # an alias: a hook on the parameter itself would scale all its gradients
        x.register_hook(lambda grad: grad * factor)
    return x


def lsq_fake_quantize(x, step, qmin, qmax, grad_factor=1.0):
    """``x`` rounded onto the grid ``step * [qmin, qmax]`` (``step`` broadcasts against ``x``).

    Gradients as LSQ defines them, the same as those of torch's
    ``_fake_quantize_learnable_per_tensor_affine`` / ``_per_channel_affine`` with a
    zero point of 0: straight through the rounding where the rounded value is in
    range, zero outside; the step's gradient times ``grad_factor``. Written with
    plain operations (no fused quantize op) so that any bit width traces and
    exports to ONNX, where quantize/dequantize nodes accept 8-bit ranges only.
    """
    s = _scale_gradient(step, grad_factor).abs().clamp_min(MIN_STEP)
    return torch.clamp(_round_ste(x / s), qmin, qmax) * s


def initial_step(values, qmax, per_channel=False):
    """The first step size of ``values``: one, or one per slice along the first axis with ``per_channel``.

    LSQ's 2 * mean|values| / sqrt(qmax), but never coarser than max|values| / qmax,
    the step at which the largest value just fits: a larger step clips nothing
    more and only rounds more coarsely (at 8 bits LSQ's step alone is several
    times that, some 5% error on a convolution's output). Never below MIN_STEP.
    """
    magnitude = values.abs().flatten(1) if per_channel else values.abs().reshape(1, -1)
    lsq = 2.0 * magnitude.mean(1) / math.sqrt(qmax)
    fits = magnitude.amax(1) / qmax
    return torch.minimum(lsq, fits).clamp_min(MIN_STEP)


def _capturing():
    """Whether the forward pass is being recorded (jit.trace, torch.compile, torch.export / ONNX export)."""
    return torch.jit.is_tracing() or torch.compiler.is_compiling() or torch.compiler.is_exporting()


def _grad_factor(count, qmax):
    """LSQ's step gradient scale for a step shared by ``count`` values: 1 / sqrt(count * qmax)."""
    return 1.0 / math.sqrt(count * qmax)


# -------------------------------------------------------------------- module

class LSQConv2d(nn.Conv2d):
    """A ``Conv2d`` whose weights and input are fake-quantized with learned step sizes.

    ``wbits`` / ``polarity``: bits and range of the weights, one step per output
    channel when ``channel_quant``, else one for the whole tensor. ``abits`` /
    ``act_polarity``: bits and range of the input, one step per tensor.
    ``act_polarity`` "inferred" is decided by the first training batch: "unipolar"
    when every value of that batch's input is >= 0 (a ReLU in front, say),
    "bipolar" as soon as one is negative; later batches never change it.

    State: ``weight_step`` and ``act_step`` are parameters (the loop trains them;
    ``zorvat_torch.model.count_parameters`` leaves them out of the model size);
    the buffers ``initialized`` and ``act_signed`` record whether the steps were
    set and the input range. The forward pass reads them as tensors, never as
    Python flags, so a ``state_dict`` or pickle round trip, an in-place copy of
    the state (a moving-average model) and a trace or export all follow them.
    Until the first training-mode forward pass the layer computes as a plain
    ``Conv2d`` and sets nothing; recording a forward pass never sets anything.
    """

    def __init__(self, in_channels, out_channels, kernel_size, stride=1, padding=0, dilation=1, groups=1,
                 bias=True, padding_mode="zeros", device=None, dtype=None, *, wbits=8, abits=8, polarity="bipolar",
                 channel_quant=False, act_polarity="bipolar"):
        settings = check_settings(wbits, abits, polarity, channel_quant, act_polarity)
        super().__init__(in_channels, out_channels, kernel_size, stride=stride, padding=padding, dilation=dilation,
                         groups=groups, bias=bias, padding_mode=padding_mode, device=device, dtype=dtype)
        self.wbits = settings["wbits"]
        self.abits = settings["abits"]
        self.polarity = settings["polarity"]
        self.channel_quant = settings["channel_quant"]
        self.act_polarity = settings["act_polarity"]
        place = {"device": self.weight.device, "dtype": self.weight.dtype}
        self.weight_step = nn.Parameter(torch.ones(out_channels if self.channel_quant else 1, **place))
        self.act_step = nn.Parameter(torch.ones(1, **place))
        self.register_buffer("initialized", torch.tensor(False, device=self.weight.device))
        self.register_buffer("act_signed", torch.tensor(self.act_polarity != "unipolar", device=self.weight.device))

    @classmethod
    def from_float(cls, conv, **settings):
        """A quantized copy of ``conv`` (any ``nn.Conv2d``, quantized or not) with the given settings.

        Same geometry, device, dtype and training flag; its own copy of the
        weights and bias (a quantized source gives its float weights); step
        sizes uninitialised.
        """
        new = cls(conv.in_channels, conv.out_channels, conv.kernel_size, stride=conv.stride, padding=conv.padding,
                  dilation=conv.dilation, groups=conv.groups, bias=conv.bias is not None,
                  padding_mode=conv.padding_mode, device=conv.weight.device, dtype=conv.weight.dtype, **settings)
        with torch.no_grad():
            new.weight.copy_(conv.weight)
            if conv.bias is not None:
                new.bias.copy_(conv.bias)
        new.weight.requires_grad_(conv.weight.requires_grad)
        if conv.bias is not None:
            new.bias.requires_grad_(conv.bias.requires_grad)
        new.train(conv.training)
        return new

    # -- state
    @property
    def is_initialized(self):
        """Whether a training batch has set the step sizes (before that the layer computes in float)."""
        return bool(self.initialized)

    @property
    def resolved_act_polarity(self):
        """The input range in use: "bipolar" or "unipolar" ("inferred" until the first training batch decides)."""
        if self.act_polarity == "inferred" and not self.is_initialized:
            return "inferred"
        return "bipolar" if bool(self.act_signed) else "unipolar"

    def weight_range(self):
        """(qmin, qmax) of the weights."""
        return quantization_range(self.wbits, self.polarity == "bipolar")

    def input_range(self):
        """(qmin, qmax) of the input, as tensors that follow the ``act_signed`` buffer."""
        low, high = quantization_range(self.abits, True)
        signed = self.act_signed
        return torch.where(signed, low, 0), torch.where(signed, high, quantization_range(self.abits, False)[1])

    def step_parameters(self):
        """The learned step sizes (quantizer state, not weights of the model)."""
        return [self.weight_step, self.act_step]

    def _initialise(self, x):
        """Sets the step sizes from the first training batch ``x``; a batch that is not finite sets nothing."""
        with torch.no_grad():
            if not bool(torch.isfinite(x).all()):
                # Every batch of the training would say it, in every quantized layer after the first that meets
                # it: once a training. The input is the layer's, not the batch (a batch that is not finite is
                # refused when it is drawn): NaN comes from the layers before it.
                say_once_a_training("quantized input not finite", "A quantized convolution's input holds NaN or "
                                    "infinite values at its first training batch, so its step sizes stay unset "
                                    "and it computes as a float convolution until a batch gives it finite values "
                                    "(the layers before it give NaN: the warnings of this training say why)",
                                    logger=logger.name, level="warning")
                return
            if self.act_polarity == "inferred":
                self.act_signed.fill_(bool((x < 0).any()))
            self.act_step.copy_(initial_step(x, quantization_range(self.abits, bool(self.act_signed))[1]))
            self.weight_step.copy_(initial_step(self.weight, self.weight_range()[1], self.channel_quant))
            self.initialized.fill_(True)

    # -- computation
    def quantized_weight(self):
        """The weights as the initialised layer uses them."""
        qmin, qmax = self.weight_range()
        step = self.weight_step
        # Recording a forward pass needs no gradient scale, and its sizes may be traced values.
        factor = 1.0 if _capturing() else _grad_factor(self.weight.numel() // step.numel(), qmax)
        return lsq_fake_quantize(self.weight, step.view(-1, 1, 1, 1), qmin, qmax, factor)

    def quantized_input(self, x):
        """The input ``x`` as the initialised layer sees it."""
        qmin, qmax = self.input_range()
        factor = 1.0
        if not _capturing():
            # Counted per sample, as LSQ counts a layer's features; an input without batch axis is one sample.
            factor = _grad_factor(math.prod(x.shape[-3:]), quantization_range(self.abits, bool(self.act_signed))[1])
        return lsq_fake_quantize(x, self.act_step, qmin, qmax, factor)

    def forward(self, input):
        if self.training and not _capturing() and not self.is_initialized:
            self._initialise(input)
        # Both paths, chosen by the buffer: a Python branch on it would be frozen
        # into a trace and cannot be exported.
        ready = self.initialized
        x = torch.where(ready, self.quantized_input(input), input)
        w = torch.where(ready, self.quantized_weight(), self.weight)
        return self._conv_forward(x, w, self.bias)

    def snap_weights_to_grid(self):
        """Replaces the float weights by their quantized values, so that the weights an export writes are
        those the layer computes with (the output does not change). Returns whether it did: a layer
        whose step sizes were never set is left as it is, with a warning."""
        if not self.is_initialized:
            logger.warning("LSQ layer exported before any training batch set its step sizes: "
                           "it computes as a float convolution")
            return False
        with torch.no_grad():
            self.weight.copy_(self.quantized_weight())
        return True

    def extra_repr(self):
        return "{}, wbits={}, abits={}, polarity={}, act_polarity={}, channel_quant={}".format(
            super().extra_repr(), self.wbits, self.abits, self.polarity, self.act_polarity, self.channel_quant)


# ---------------------------------------------------------------------- stub

def _steps(step, ready):
    return [float(v) for v in step.detach().cpu().reshape(-1)] if ready else None


class LSQStub(QuantizationStub):
    """What the engine sees of an LSQ-quantized convolution: its bit widths, polarities and kvorx description."""

    def __init__(self, layer, name="lsq"):
        super().__init__(layer, name)

    @property
    def quantizer(self):
        """The layer's native ``LSQConv2d``."""
        return self._layer.native_layer

    @property
    def weights_nbits(self):
        return self.quantizer.wbits

    @property
    def activations_nbits(self):
        return self.quantizer.abits

    @property
    def polarity(self):
        return self.quantizer.polarity

    @property
    def act_polarity(self):
        """The input range in use ("inferred" until the first training batch decides it)."""
        return self.quantizer.resolved_act_polarity

    def kvorx_format(self):
        """The convolution's kvorx description with its LSQ settings; the step sizes are None until set."""
        q = self.quantizer
        return {"layer_type": "Conv2d", "in_channels": q.in_channels, "out_channels": q.out_channels,
                "kernels": tuple(q.kernel_size), "quant_a_bits": q.abits, "quant_w_bits": q.wbits,
                "quant_type": "lsq", "quant_w_polarity": q.polarity, "quant_a_polarity": q.resolved_act_polarity,
                "quant_channel_wise": q.channel_quant, "quant_w_steps": _steps(q.weight_step, q.is_initialized),
                "quant_a_steps": _steps(q.act_step, q.is_initialized)}

    def prepare_for_export(self):
        """Snaps the float weights onto their quantization grid (``LSQConv2d.snap_weights_to_grid``): the
        exported weights are then exactly the quantized ones. The layer stays trainable."""
        self.quantizer.snap_weights_to_grid()
