"""The graph surgeon of a PyTorch model: the dependency graph traced once per session, the choices it binds, and
the pruning of a layer's channels."""
from zorvat.framework.graph.surgeon import GraphSurgeon
from zorvat_torch.pruning.graph import dismantle_dependency_graph
from zorvat_torch.pruning.prune import prune_module_channels
from zorvat_torch.pruning.refusals import refused, logger
from zorvat_torch.pruning.ties import grouped_channel_bins, tied_channel_groups
from zorvat_torch.pruning.trace import build_dependency_graph


class TorchGraphSurgeon(GraphSurgeon):
    """Graph surgeon of a PyTorch model: the dependency graph is traced by ``cache``
    and dropped by ``release_cache``."""

    def __init__(self, model, model_args):
        super().__init__(model, model_args)
        self._dependency_graph = None
        self._untraceable = None

    def cache(self):
        # The model ran on these inputs before any search: a failure here is the library's, which cannot trace
        # the model (an operation it cannot map fences that operation alone, and does not end up here). No
        # layer of it can be pruned, and each request says why rather than the run ending in the library's
        # error.
        try:
            self._dependency_graph = build_dependency_graph(self.model.native_model, self.model_args)
            self._untraceable = None
        except MemoryError:
            raise
        except Exception as failure:
            self._dependency_graph = None
            self._untraceable = ("the pruning library cannot trace this model, so the engine cannot follow its "
                                 "channels (the run log has the library's error)")
            logger.debug("The pruning library failed to trace the model: %s: %s", type(failure).__name__, failure)

    def release_cache(self):
        graph, self._dependency_graph = self._dependency_graph, None
        if graph is not None:
            dismantle_dependency_graph(graph)

    def tied_channels(self, layer):
        return self._for_choice(tied_channel_groups, layer)

    def channel_groups(self, layer):
        return self._for_choice(grouped_channel_bins, layer)

    def _for_choice(self, tell, layer):
        # A model the library failed to trace is not traced again for a choice: its pruning says why.
        if self._dependency_graph is None and self._untraceable is None:
            self.cache()
        if self._dependency_graph is None:
            return []
        return tell(self._dependency_graph, layer.native_layer)

    def prune_channels(self, layer, idxs):
        if self._dependency_graph is None:
            self.cache()
        if self._dependency_graph is None:
            names = {id(module): name for name, module in self.model.native_model.named_modules()}
            return refused(names.get(id(layer.native_layer), type(layer.native_layer).__name__), self._untraceable)
        error, self._dependency_graph = prune_module_channels(
            self._dependency_graph, self.model.native_model, self.model_args, layer.native_layer, idxs)
        return error
