"""The checks of a pruning group before anything is pruned: what the library would prune wrongly (unbalanced
grouped convolutions, depthwise ones of two widths), what the engine leaves as it is, what regroups the channels,
a layer left without channels; and whether only running the pruned model can tell that it still works."""
from torch import nn
from torch_pruning import ops
from torch_pruning.pruner import function as tp_function

from zorvat_torch.pruning.grouped import is_grouped, per_group_keep
from zorvat_torch.pruning.refusals import PruningRefused


# Layers whose every channel-carrying tensor the library's pruners resize, by exact class: a
# subclass (LSQConv2d's per-channel step sizes, a user's layer) may hold more.
_RESIZED_LAYERS = (nn.Conv1d, nn.Conv2d, nn.Conv3d, nn.ConvTranspose1d, nn.ConvTranspose2d, nn.ConvTranspose3d,
                   nn.BatchNorm1d, nn.BatchNorm2d, nn.BatchNorm3d, nn.Linear)

# Operations between layers that give each channel of their inputs one channel of their output.
_CHANNEL_WISE_OPS = frozenset({
    "ReluBackward0", "HardtanhBackward0", "LeakyReluBackward0", "EluBackward0", "GeluBackward0",
    "SiluBackward0", "SigmoidBackward0", "TanhBackward0", "HardswishBackward0", "HardsigmoidBackward0",
    "AddBackward0", "SubBackward0", "MulBackward0", "CloneBackward0",
    "MaxPool1DWithIndicesBackward0", "MaxPool2DWithIndicesBackward0", "MaxPool3DWithIndicesBackward0",
    "AvgPool2DBackward0", "AvgPool3DBackward0",
})


def _resized_in_full(node, graph):
    """Whether the library's pruning of ``node`` leaves nothing a forward pass could find wrong with it."""
    if node.grad_fn in graph.output_grad_fns:
        return False  # what the model returns changes shape
    module = node.module
    if type(module) in _RESIZED_LAYERS:
        # The group-aware pruner resizes a grouped convolution whole, its groups balanced (or the pruning refused);
        # the library's depthwise pruner changes the groups themselves.
        return getattr(module, "groups", 1) == 1 or is_grouped(module)
    if not isinstance(module, ops._ElementWiseOp) or node.grad_fn is None:
        return False
    # A None operand is a constant or a number: its shape was fixed when the model was written.
    return (node.grad_fn.name() in _CHANNEL_WISE_OPS
            and all(fn is not None for fn, _ in node.grad_fn.next_functions))


def needs_forward_check(graph, group):
    """Whether only running the pruned model can tell that it still works.

    Not when every layer and operation the group touches is one the library resizes in full
    and the trace saw every flow of tensors: the pruned model then runs by construction, and
    a forward pass (most of a prune's time on a real model) would tell nothing new.
    """
    if graph.untraced_flows:
        return True
    return not all(_resized_in_full(node, graph) for dep, _ in group for node in (dep.source, dep.target))


def output_width(module):
    if isinstance(module, ops.TORCH_CONV):
        return module.out_channels
    if isinstance(module, ops.TORCH_LINEAR):
        return module.out_features
    return None


def check_group(group, names, pruned):
    """Refuse what the library would prune wrongly: unbalanced grouped convolutions and
    depthwise convolutions whose input and output widths differ; a layer other than ``pruned`` is named."""
    for dep, idxs in group:
        try:
            _check_grouped(dep, idxs)
        except PruningRefused as refusal:
            module = dep.target.module
            if module is pruned:
                raise
            raise PruningRefused("pruning it would also prune {!r}: {}".format(
                names.get(id(module), type(module).__name__), refusal)) from None


def _check_grouped(dep, idxs):
    module = dep.target.module
    if not isinstance(module, ops.TORCH_CONV) or module.groups == 1:
        return
    plain = sorted({getattr(i, "idx", i) for i in idxs})
    handler = dep.handler
    if isinstance(getattr(handler, "__self__", None), tp_function.DepthwiseConvPruner):
        if module.in_channels != module.out_channels:
            raise PruningRefused("convolution with groups equal to its outputs but not to its inputs")
    elif is_grouped(module):
        width = module.out_channels if handler == handler.__self__.prune_out_channels else module.in_channels
        per_group_keep(width, module.groups, plain)


def refuse_reused(graph, group, names):
    """Refuse a pruning that reaches a module the engine leaves as it is: used in more than one place (its
    channels serve every use) or frozen."""
    for dep, _ in group:
        target = dep.target.module
        kept = graph.reused.get(id(target))
        if kept is not None:
            raise PruningRefused("it would change {!r}, which the engine leaves as it is ({})".format(
                names.get(id(target), type(target).__name__), kept.why))


def fenced(graph, group):
    """What regroups the channels of ``group`` (a channel shuffle, a pixel shuffle), in the user's words, or None.
    The library maps a channel through such an operation as if it stayed in its place, so a pruning through it
    would remove the wrong channels on its other side."""
    for dep, _ in group:
        why = graph.fences.get(dep.target)
        if why is not None:
            return why
    return None


def emptied_layer(graph, group, names):
    """What the library's own check refuses: a layer of ``group`` that would lose every channel, as
    "layer conv3 (8 channels)"; None when every layer keeps some. What the model returns is left to the check of
    its outputs, which runs the model: the library takes its axis 1 for channels, which it may not be."""
    for dep, idxs in group:
        module = dep.target.module
        if isinstance(module, ops._OutputOp):
            continue
        if graph.is_out_channel_pruning_fn(dep.handler):
            width = graph.get_out_channels(module)
        elif graph.is_in_channel_pruning_fn(dep.handler):
            width = graph.get_in_channels(module)
        else:
            continue
        if width is not None and width <= len(idxs):
            return "layer {} ({} channels)".format(names.get(id(module), type(module).__name__), width)
    return None
