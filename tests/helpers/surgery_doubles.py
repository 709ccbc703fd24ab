"""A tiny model for channel-pruning tests whose graph surgeon records the session
and every prune it is asked for, and may refuse chosen layers.

    model = surgery_model()             # tiny_native() with a recording surgeon
    model.surgery                       # ["open", ("prune", layer, n), ..., "close"]
    model.refused.add(layer)            # the surgeon answers that layer with an error
    conv = conv_layer(16)               # a standalone 1x1 TinyConv2D with 16 outputs
"""
import numpy as np

from zorvat.framework.graph.surgeon import GraphSurgeon, GraphSurgeonSession

from helpers.tinyframework import TinyConv2D, TinyModel, tiny_native


class RecordingSurgeon(GraphSurgeon):
    def prune_channels(self, layer, idxs):
        self.model.surgery.append(("prune", layer, len(idxs)))
        return any(layer is refused for refused in self.model.refused)

    def cache(self):
        self.model.surgery.append("open")

    def release_cache(self):
        self.model.surgery.append("close")


class RecordingSession(GraphSurgeonSession):
    def make_graph_surgeon(self, model, model_args):
        return RecordingSurgeon(model, model_args)


class SurgeryModel(TinyModel):
    _graph_surgeon_session_cls = RecordingSession


def surgery_model():
    """conv(3->8), bn(8), [conv(8->8), conv(8->8)], linear(8->4), other; three convolutions selected by default."""
    np.random.seed(0)
    model = SurgeryModel(tiny_native(), name="ref")
    model.surgery, model.refused = [], []
    return model


def conv_layer(out_channels):
    return TinyConv2D.build(in_channels=2, out_channels=out_channels, kernel_size=(1, 1))


def prunes(model):
    """The (layer, number of channels) of each prune the surgeon was asked for."""
    return [(entry[1], entry[2]) for entry in model.surgery if isinstance(entry, tuple)]
