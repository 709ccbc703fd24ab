"""Doubles for the per-layer configuration: layer-wise plan classes to register
(the real ones register themselves when their module loads), a stand-in "lsq"
operator for a registry that has none yet, and a tiny model whose layer names
are given, in an order of their own.

    model = NamedTinyModel(native, {"head": linear, "stem": conv})
"""
from helpers.tinyframework import TinyModel


class CustomPlanDouble:
    """Stands for the plan that applies a "layers" section."""


class QuantPlanDouble:
    """Stands for the plan that applies "quantization_args"."""


class OtherPlanDouble:
    """A later registration under a name already taken."""


class LsqDouble:
    """Accepts the "lsq" keyword settings; enough for a registry entry."""
    NAME = "lsq"

    def __init__(self, framework=None, wbits=2, abits=2, polarity="bipolar", channel_quant=False,
                 act_polarity="unipolar"):
        self.settings = dict(wbits=wbits, abits=abits, polarity=polarity, channel_quant=channel_quant,
                             act_polarity=act_polarity)


class NamedTinyModel(TinyModel):
    """A TinyModel whose flat_native_dict_view is the given {name: native layer}."""

    def __init__(self, native_model, names, name=None):
        super().__init__(native_model, name=name)
        self.names = names

    def flat_native_dict_view(self):
        return dict(self.names)
