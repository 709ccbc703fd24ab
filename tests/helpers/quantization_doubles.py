"""A framework double with a concrete "lsq" quantization class, for quantizing the
tiny models of tinyframework through the real operator registry.

    fw = quantizing_framework()              # "lsq" registered; its own method table
    fw = quantizing_framework(registered=False)
    fw.lsq.received                          # every neutral operator handed over, in order
    settings_of(layer)                       # the settings a quantized tiny layer was made with

Each framework class holds its own QUANTIZATION table, so that a registration
here never reaches the shared table of the Framework base class.
"""
from helpers.framework_doubles import make_framework_cls
from helpers.tinyframework import TinyConv2D

SETTINGS = ("wbits", "abits", "polarity", "channel_quant", "act_polarity")


class QuantizedTinyConv2D(TinyConv2D):
    """A tiny 2-D convolution that reports itself quantized with the settings it carries."""
    settings = None

    def __quantized__(self):
        return self.settings


class TinyLSQ:
    """The concrete LSQ of the double framework: replaces a convolution by a
    quantized copy of it carrying the neutral operator's settings."""
    NAME = "lsq"
    received = None  # a list of its own in each framework's class

    def __init__(self, operator):
        self.operator = operator

    @classmethod
    def factory_abs_to_concrete(cls, operator):
        cls.received.append(operator)
        return cls(operator)

    def transform_layer(self, layer):
        new = QuantizedTinyConv2D.build(in_channels=layer.in_channels, out_channels=layer.out_channels,
                                        kernel_size=layer.kernel_size, padding=layer.padding)
        new.weights = layer.weights.copy()
        new.settings = {key: getattr(self.operator, key) for key in SETTINGS}
        return new, None


def quantizing_framework(registered=True):
    lsq = type("TinyLSQ", (TinyLSQ,), {"received": []})
    cls = make_framework_cls("QuantFramework", QUANTIZATION={}, lsq=lsq)
    if registered:
        cls.register_quantization_method(lsq)
    return cls()


def settings_of(layer):
    return layer.settings if isinstance(layer, QuantizedTinyConv2D) else None
