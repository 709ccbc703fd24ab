"""The concrete operators of PyTorch models that the framework registers.

``TorchLSQ`` is the operator behind the engine's "lsq" operation: it turns a
2-D convolution layer into a quantized copy (``TorchQuantizedConvolution2D``
holding an ``LSQConv2d``).
"""
from torch import nn

from zorvat.core.forge.primitives.base import Primitive
from zorvat.core.forge.primitives.quantization import LSQ
from zorvat.framework.network import Convolution2D
from zorvat_torch.layers import TorchQuantizedConvolution2D
from zorvat_torch.quantization import LSQConv2d, check_settings

__all__ = ["TorchLSQ"]


class TorchLSQ(Primitive):
    """The concrete "lsq" operator: replaces a 2-D convolution layer by an LSQ-quantized copy.

    Built by ``factory_abs_to_concrete`` from the engine's neutral operator (or
    directly with the same arguments). Settings are checked here: ``wbits`` and
    ``abits`` integers from 2 to 16, ``polarity`` "bipolar" or "unipolar",
    ``act_polarity`` also "inferred", ``channel_quant`` a bool. "inferred" makes
    the input range "unipolar" when every value of the layer's input in the first
    training batch is >= 0 and "bipolar" otherwise, for good. The layer handed in
    is left unchanged; the copy computes in float until its first training batch
    sets its step sizes (see ``LSQConv2d``), and its size is that of the layer.
    """

    NAME = "lsq"
    DEFAULTS = LSQ.DEFAULTS  # the per-layer defaults are those of the operator it stands in for

    def __init__(self, framework, wbits, abits, polarity, channel_quant=False, act_polarity="bipolar"):
        settings = check_settings(wbits, abits, polarity, channel_quant, act_polarity)
        super().__init__(framework)
        self.wbits = settings["wbits"]
        self.abits = settings["abits"]
        self.polarity = settings["polarity"]
        self.channel_quant = settings["channel_quant"]
        self.act_polarity = settings["act_polarity"]

    @classmethod
    def factory_abs_to_concrete(cls, operator):
        """The concrete operator for the neutral ``operator`` (its framework and settings; it is not changed)."""
        return cls(operator.framework, operator.wbits, operator.abits, operator.polarity,
                   channel_quant=operator.channel_quant, act_polarity=operator.act_polarity)

    def settings(self):
        return {"wbits": self.wbits, "abits": self.abits, "polarity": self.polarity,
                "channel_quant": self.channel_quant, "act_polarity": self.act_polarity}

    def _transform_layer(self, layer):
        if not isinstance(layer, Convolution2D) or not isinstance(getattr(layer, "native_layer", None), nn.Conv2d):
            raise TypeError("LSQ quantizes 2-D convolution layers only, got {!r}".format(layer))
        return TorchQuantizedConvolution2D(LSQConv2d.from_float(layer.native_layer, **self.settings()))
