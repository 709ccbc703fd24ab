"""The graph-surgeon session of PyTorch models.

The channel surgeon itself (pruning one layer's channels and propagating the
change through the dependency graph) lives in ``zorvat_torch.pruning``, which
needs the ``torch-pruning`` library; the session imports that module the first
time it needs a surgeon. ``TorchGraphSurgeonSession.graph_surgeon_cls``, when
set, names the surgeon class to build instead.
"""
import importlib

from zorvat.errors import NotSupportedError
from zorvat.framework.graph.surgeon import GraphSurgeonSession

__all__ = ["TorchGraphSurgeonSession"]


class TorchGraphSurgeonSession(GraphSurgeonSession):
    """Builds the PyTorch graph surgeon for a model and its example inputs."""

    graph_surgeon_cls = None

    def make_graph_surgeon(self, model, model_args):
        cls = type(self).graph_surgeon_cls
        if cls is None:
            try:
                pruning = importlib.import_module("zorvat_torch.pruning")
            except ImportError as err:
                raise NotSupportedError("No graph surgeon is installed for PyTorch models: channel pruning is not "
                                        "available") from err
            cls = pruning.TorchGraphSurgeon
        return cls(model, model_args)
