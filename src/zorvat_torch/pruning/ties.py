"""What binds the engine's choice of a layer's channels: the channels the model ties to one another (the halves
of a split, multiplied) and the bins of the grouped convolutions a pruning of the layer reaches."""
import torch_pruning as tp
from torch_pruning import ops
from torch_pruning.pruner import function as tp_function

from zorvat_torch.pruning.checks import output_width
from zorvat_torch.pruning.grouped import GroupAwareConvPruner, is_grouped
from zorvat_torch.pruning.refusals import in_one_line, library_notices_to_log, logger


# The library's node types that split a tensor into parts.
_SPLITTING = tuple(getattr(ops.OPTYPE, name) for name in ("SPLIT", "UNBIND") if hasattr(ops.OPTYPE, name))


def tied_channel_groups(graph, module):
    """The output channels of ``module`` that the model ties to one another, as lists of two indexes or more: a
    convolution whose output is split (``chunk``) and the halves multiplied, where a pruning of a channel of one
    half removes its partner in the other. Only a split brings a layer's channels back to itself, so a graph
    without one has none, and nothing is walked for it."""
    width = output_width(module)
    if width is None or module not in graph.module2node:
        return []
    if graph.has_splits is None:
        graph.has_splits = any(node.type in _SPLITTING for node in graph.module2node.values())
    if not graph.has_splits:
        return []
    walk = _walk_channels(graph, module, width)
    if walk is None:
        return []
    parent, _ = walk
    members = {}
    for i in range(width):
        members.setdefault(_root(parent, i), []).append(i)
    return [m for m in members.values() if len(m) > 1]


def grouped_channel_bins(graph, module):
    """The output channels of ``module`` as the grouped convolutions its pruning reaches split them (those with
    ``groups`` > 1 that are not depthwise, ``module`` itself among them): lists of indexes, one for each group (or
    each meet of the groups of several such convolutions), every one of which must lose as many channels as the
    others, or the convolution would lose unequal numbers per group. Empty where no such convolution is
    reached whole (every group of it by some channel of ``module``), so that nothing binds the choice; only a
    graph that holds a grouped convolution is walked for it."""
    width = output_width(module)
    if width is None or module not in graph.module2node:
        return []
    if graph.has_grouped is None:
        graph.has_grouped = any(is_grouped(node.module) for node in graph.module2node.values())
    if not graph.has_grouped or not _reaches_grouped(graph, module):
        return []
    walk = _walk_channels(graph, module, width)
    if walk is None:
        return []
    parent, reached = walk
    keys = [[] for _ in range(width)]
    for (node, handler), roots in reached.items():
        conv = node.module
        out = handler == handler.__self__.prune_out_channels
        per_group = (conv.out_channels if out else conv.in_channels) // conv.groups
        group_of = {}   # the tie class of a channel of ``module`` -> the groups of ``conv`` it reaches
        for idx, root in roots.items():
            group_of.setdefault(_root(parent, root), set()).add(idx // per_group)
        # A channel that reaches two groups, or groups that other layers feed too, cannot be balanced by the
        # choice of this layer's channels: the pruning itself says why.
        if any(len(g) != 1 for g in group_of.values()) or len(set().union(set(), *group_of.values())) != conv.groups:
            continue
        group_of = {cls: groups.pop() for cls, groups in group_of.items()}
        for i in range(width):
            keys[i].append(group_of.get(_root(parent, i)))
    bins = {}
    for i, key in enumerate(keys):
        bins.setdefault(tuple(key), []).append(i)
    return list(bins.values()) if len(bins) > 1 else []


def _reaches_grouped(graph, module):
    """Whether a pruning of ``module``'s output channels reaches a grouped convolution that is not depthwise: the
    walk of the dependencies alone, without the channels, which costs a residual stream's width less."""
    node = graph.module2node[module]
    if is_grouped(module):
        return True
    start = (node, graph.get_pruner_of_module(module).prune_out_channels)
    seen, stack = {start}, [start]
    while stack:
        node, fn = stack.pop()
        for dep in node.dependencies:
            key = (dep.target, dep.handler)
            if key in seen or not dep.is_triggered_by(fn):
                continue
            if is_grouped(dep.target.module) and isinstance(getattr(dep.handler, "__self__", None),
                                                             GroupAwareConvPruner):
                return True
            seen.add(key)
            stack.append(key)
    return False


def _walk_channels(graph, module, width):
    """``_channel_ties`` of ``module`` with the index mapping made anew, or None where the library cannot follow
    them (the pruning itself will say why, in words)."""
    try:
        with library_notices_to_log():
            graph.update_index_mapping()
            return _channel_ties(graph, module, width)
    except Exception as failure:
        logger.debug("The channels of a %s could not be followed: %s", type(module).__name__, in_one_line(failure))
        return None


def _root(parent, i):
    while parent[i] != i:
        parent[i] = parent[parent[i]]
        i = parent[i]
    return i


def _channel_ties(graph, module, width):
    """The library's walk of a pruning group of every output channel of ``module``, each index carrying the
    channel it comes from: where two channels reach the same index of the same operation (the two halves of a
    split, multiplied), they are tied. The library's own walk stops at an index it has seen, whichever channel
    brought it; this one notes who did. Returns the union-find parents of the channels, and, for each grouped
    convolution (not depthwise) the walk reaches, {(node, handler): {index: the channel that first reached it}}.
    """
    parent = list(range(width))
    pruning_fn = graph.get_pruner_of_module(module).prune_out_channels
    if isinstance(module, ops.TORCH_CONV) and module.groups == module.out_channels > 1:
        pruning_fn = tp_function.prune_depthwise_conv_out_channels
    node = graph.module2node[module]
    seen = {(node, pruning_fn, i): i for i in range(width)}
    grouped = {}
    if is_grouped(module):
        grouped[node, pruning_fn] = {i: i for i in range(width)}
    stack = [(node, pruning_fn, [tp._helpers._HybridIndex(idx=i, root_idx=i) for i in range(width)])]
    while stack:
        node, fn, idxs = stack.pop()
        for dep in node.dependencies:
            if not dep.is_triggered_by(fn):
                continue
            mapped = idxs
            for mapping in dep.index_mapping:
                if mapping is not None:
                    mapped = mapping(mapped)
            fresh = []
            record = None
            if is_grouped(dep.target.module) and isinstance(getattr(dep.handler, "__self__", None),
                                                             GroupAwareConvPruner):
                record = grouped.setdefault((dep.target, dep.handler), {})
            for i in mapped:
                key = (dep.target, dep.handler, i.idx)
                if key not in seen:
                    seen[key] = i.root_idx
                    fresh.append(i)
                    if record is not None and i.root_idx is not None and 0 <= i.root_idx < width:
                        record[i.idx] = i.root_idx
                    continue
                known = seen[key]
                if known is None or i.root_idx is None:
                    continue
                if 0 <= i.root_idx < width and 0 <= known < width:
                    parent[_root(parent, i.root_idx)] = _root(parent, known)
            if fresh:
                stack.append((dep.target, dep.handler, fresh))
    return parent, grouped
