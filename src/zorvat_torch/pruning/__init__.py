"""Channel pruning of PyTorch models with the change carried to every dependent layer.

The dependency graph comes from the ``torch-pruning`` library: it is traced once
from the model's example inputs when a graph-surgeon session starts and kept
until the session ends. Pruning output channels of one layer removes, in the
same step, the matching input channels of the layers that consume them, the
entries of batch norms, and the channels coupled to them through residual
additions, concatenations, products (a gate) and depthwise convolutions. The
graph also holds what the forward pass computes from the data and leaves unused
(the residual sum of a WaveNet's last block): the layers that feed it run at
every pass, so they are pruned with the rest.

Where the channels go between layers is followed with ``channel_flow``:
a sum, mean or max over the channels ends them (the product before it still ties
its operands), an operand broadcast along them is not tied to them, and an
operation that regroups them (a channel shuffle, a pixel shuffle, a reshape into
heads) fences them: the library would map a channel through it as if it stayed in
its place.

Grouped convolutions that are not depthwise are pruned group-aware: a layer's
channels can be removed from such a convolution only when every group loses
the same number of them. ``grouped_channel_bins`` tells the engine's choice of
channels which of a layer's channels fall into which group, so that it chooses
them group by group. A request that breaks that rule, removes every channel
of a layer, names channels that do not exist, makes the model fail on its example
inputs or changes the shape of what the model returns (pruning the layer that
gives the model's outputs), or whose channels reach a fenced operation (or one
the library fails to map), is refused: the surgeon's error flag is
the reason in words, which the console line of the declined rule shows, and the
model is left exactly as it was: a pruning that had to be undone is checked by
running the model, which must give back what it gave before. A search meets
such layers all the time (an attention block whose width must stay a multiple of
its heads, say) and goes on with its next candidate. The pruned model is run on
its example inputs to find out only where the dependency graph cannot vouch for
it (an operation whose sizes the forward code may fix, a flow autograd did not
record, the model's outputs); elsewhere the library's resizing leaves nothing to
find.

A pruning that changes the width of other layers with it (layers tied to it by a
residual addition or a concatenation) names them at info level: the user asked
for one layer and gets several.

``TorchGraphSurgeonSession`` (``zorvat_torch.surgeon``) loads this module the
first time a session needs a surgeon: loading it changes nothing elsewhere.

The package is laid out as the library's own ``dependency`` package is: ``graph`` (the
dependency graph and its index mappings), ``channel_flow`` (where the channels go),
``trace`` (the forward pass watched and the graph built), ``grouped`` (the group-aware
convolution pruner), ``checks`` and ``refusals`` (what is refused and in which words),
``ties`` (tied channels and grouped-convolution bins), ``prune`` (a pruning and its undo)
and ``surgeon`` (the graph surgeon the engine calls).
"""
# The package's public names, where users and pickles found them when it was one module.
from zorvat_torch.pruning.graph import dismantle_dependency_graph
from zorvat_torch.pruning.grouped import GroupAwareConvPruner  # noqa: F401
from zorvat_torch.pruning.prune import prune_module_channels
from zorvat_torch.pruning.refusals import PruningRefused, logger  # noqa: F401
from zorvat_torch.pruning.surgeon import TorchGraphSurgeon
from zorvat_torch.pruning.ties import grouped_channel_bins, tied_channel_groups  # noqa: F401
from zorvat_torch.pruning.trace import build_dependency_graph

__all__ = ["TorchGraphSurgeon", "build_dependency_graph", "dismantle_dependency_graph", "prune_module_channels"]
