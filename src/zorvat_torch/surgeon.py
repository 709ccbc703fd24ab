"""The graph-surgeon session of PyTorch models.

The channel surgeon itself (pruning one layer's channels and propagating the
change through the dependency graph) lives in ``zorvat_torch.pruning``, which
installs it as ``TorchGraphSurgeonSession.graph_surgeon_cls`` when it loads; the
session loads that module the first time it needs a surgeon.
"""
from zorvat.errors import NotSupportedError
from zorvat.framework.graph.surgeon import GraphSurgeonSession

__all__ = ["TorchGraphSurgeonSession"]


class TorchGraphSurgeonSession(GraphSurgeonSession):
    """Builds the installed PyTorch graph surgeon for a model and its example inputs."""

    graph_surgeon_cls = None

    def make_graph_surgeon(self, model, model_args):
        cls = type(self).graph_surgeon_cls
        if cls is None:
            try:
                from zorvat_torch import pruning  # noqa: F401  (loading it installs the surgeon)
            except ImportError:
                pass
            cls = type(self).graph_surgeon_cls
        if cls is None:
            raise NotSupportedError("No graph surgeon is installed for PyTorch models: channel pruning is not "
                                    "available")
        return cls(model, model_args)
