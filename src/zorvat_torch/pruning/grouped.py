"""Grouped convolutions that are not depthwise, pruned group-aware: a layer's channels can be removed from such a
convolution only when every group loses the same number of them."""
import torch
from torch_pruning import ops
from torch_pruning.pruner import function as tp_function

from zorvat_torch.pruning.refusals import PruningRefused


def is_grouped(module):
    """A grouped convolution whose groups do not each hold exactly one input and one output channel."""
    return (isinstance(module, ops.TORCH_CONV) and module.groups > 1
            and not (module.groups == module.in_channels == module.out_channels))


def per_group_keep(width, groups, idxs):
    """Local indexes kept in each group, refusing a removal that would unbalance the groups."""
    per_group = width // groups
    removed = [set() for _ in range(groups)]
    for i in idxs:
        removed[i // per_group].add(i % per_group)
    counts = {len(r) for r in removed}
    if len(counts) != 1:
        raise PruningRefused(
            "grouped convolution with {} groups would lose unequal numbers of channels per group".format(groups))
    if counts.pop() >= per_group:
        raise PruningRefused("grouped convolution would lose every channel of its groups")
    return [[j for j in range(per_group) if j not in r] for r in removed]


def _select_per_group(weight, axis_groups, axis_keep, keep):
    """Weight slices of every group along ``axis_groups``, each keeping its own ``keep`` along ``axis_keep``."""
    chunks = torch.chunk(weight, len(keep), dim=axis_groups)
    parts = [torch.index_select(c, axis_keep, torch.as_tensor(k, dtype=torch.long, device=weight.device))
             for c, k in zip(chunks, keep)]
    return torch.cat(parts, dim=axis_groups)


class GroupAwareConvPruner(tp_function.ConvPruner):
    """Convolution pruner that also handles grouped convolutions correctly.

    A forward convolution's weight is (out, in / groups, k...), a transposed one's
    (in, out / groups, k...): the axis that holds whole channels is pruned by
    plain selection, the per-group axis group by group.
    """

    def prune_out_channels(self, layer, idxs):
        if layer.groups == 1:
            return super().prune_out_channels(layer, idxs)
        keep = per_group_keep(layer.out_channels, layer.groups, idxs)
        per_group = layer.out_channels // layer.groups
        flat = [g * per_group + j for g, k in enumerate(keep) for j in k]
        if not layer.transposed:
            layer.weight = self._prune_parameter_and_grad(layer.weight, flat, 0)
        else:
            layer.weight = torch.nn.Parameter(_select_per_group(layer.weight.data, 0, 1, keep))
        if layer.bias is not None:
            layer.bias = self._prune_parameter_and_grad(layer.bias, flat, 0)
        layer.out_channels = len(flat)
        return layer

    def prune_in_channels(self, layer, idxs):
        if layer.groups == 1:
            return super().prune_in_channels(layer, idxs)
        keep = per_group_keep(layer.in_channels, layer.groups, idxs)
        per_group = layer.in_channels // layer.groups
        flat = [g * per_group + j for g, k in enumerate(keep) for j in k]
        if not layer.transposed:
            layer.weight = torch.nn.Parameter(_select_per_group(layer.weight.data, 0, 1, keep))
        else:
            layer.weight = self._prune_parameter_and_grad(layer.weight, flat, 0)
        layer.in_channels = len(flat)
        return layer
