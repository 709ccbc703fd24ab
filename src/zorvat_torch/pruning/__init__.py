"""Channel pruning of PyTorch models (see ``prune``)."""
from zorvat_torch.pruning.prune import (GroupAwareConvPruner, PruningRefused, TorchGraphSurgeon,  # noqa: F401
                                        build_dependency_graph, dismantle_dependency_graph, grouped_channel_bins,
                                        logger, prune_module_channels, tied_channel_groups)

__all__ = ["TorchGraphSurgeon", "build_dependency_graph", "dismantle_dependency_graph", "prune_module_channels"]
