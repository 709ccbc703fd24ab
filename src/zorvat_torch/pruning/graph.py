"""The dependency graph of torch-pruning with the engine's own index mappings: the group-aware convolution
pruner, the measured widths of concatenations and flattens, the operations that regroup the channels fenced, and
an operation the library fails to map fenced where it fails."""
import math

import torch_pruning as tp
from torch import nn
from torch_pruning import ops
from torch_pruning.dependency import index_mapping as tp_index_mapping

from zorvat_torch.pruning.channel_flow import place_text
from zorvat_torch.pruning.grouped import GroupAwareConvPruner, is_grouped
from zorvat_torch.pruning.refusals import in_one_line, logger


class DependencyGraph(tp.DependencyGraph):
    """torch-pruning's dependency graph with the group-aware convolution pruner and its own index mappings of the
    operations that move channels to other indexes (``update_index_mapping``)."""

    def __init__(self):
        # The library's graph maps the indexes anew through its module's ``update_index_mapping``, which it offers
        # no other way to change: that one function is replaced, once, by one that hands the engine's graphs to
        # their own method and every other graph (a user's own use of the library) to the library's.
        if tp_index_mapping.update_index_mapping is _library_update_index_mapping:
            tp_index_mapping.update_index_mapping = _update_index_mapping
        super().__init__()
        # Shapes of what the model returned while it was traced, and the autograd nodes that made it.
        self.output_shapes = None
        self.output_grad_fns = frozenset()
        # Whether some module was fed a tensor that autograd does not link to the example inputs
        # (detached, computed without gradients): a flow the graph cannot see.
        self.untraced_flows = True
        # Detached copies of what the model returned on its example inputs, as the leaves of its result, while
        # they still tell what the model computes: a pruning that is undone must give them back.
        self.example_outputs = None
        # The ends of what the forward pass computed but does not return (a residual sum the last block leaves
        # unused), handed to the trace beside the model's outputs.
        self.dead_ends = []
        # The model's module names by id, taken when a prune first needs them.
        self.module_names = None
        # {id(module): why} for the modules the engine leaves as they are: those used in more than one place
        # (called twice, tied weights), one set of weights for several uses, and frozen ones, which no
        # fine-tuning could mend: no pruning may change their channels.
        self.reused = {}
        # {reshape node: values per channel} of the reshapes that flatten (batch, channels, ...) into
        # (batch, features), as measured while tracing.
        self.flatten_strides = {}
        # {node: what regroups the channels there, in the user's words}: a pruning whose channels reach one of
        # these nodes is declined. None until the trace has found them.
        self.fences = None
        # {node: the Place where the forward pass made it}.
        self.places = {}
        # The reshapes that keep the channel axis whole.
        self.whole_reshapes = frozenset()
        # Whether the traced graph holds a split of a tensor, the only way a layer's channels are tied to one
        # another; None until asked.
        self.has_splits = None
        # Whether the traced graph holds a grouped convolution that is not depthwise, whose groups bind the choice
        # of a layer's channels; None until asked.
        self.has_grouped = None
        # The nodes ``update_index_mapping`` maps, with the identity and size of the node table they were read from.
        self._mapped_nodes = None
        self.REGISTERED_PRUNERS[ops.OPTYPE.CONV] = GroupAwareConvPruner()
        pruners = [p for p in self.REGISTERED_PRUNERS.values() if p is not None]
        self._in_channel_pruning_fn = {p.prune_in_channels for p in pruners}
        self._out_channel_pruning_fn = {p.prune_out_channels for p in pruners}

    def get_pruner_of_module(self, module):
        """The library takes every convolution with one output per group for a depthwise one, whose input and
        output channels it removes alike: one whose groups each read several inputs (``Conv2d(32, 16, groups=16)``)
        would lose the wrong inputs. Such a convolution is grouped, and its pruner the group-aware one."""
        if is_grouped(module):
            return self.REGISTERED_PRUNERS[ops.OPTYPE.CONV]
        return super().get_pruner_of_module(module)

    def follow(self, flow):
        """Makes the graph follow the channels as ``flow`` (``channel_flow``) found them: nothing after
        a node that ends them and no operand broadcast along them is tied to them, and no pruning is followed past
        a node that regroups them."""
        for node in flow.ends:
            for out in set(node.outputs):
                _untie(node, out)
            if isinstance(node.module, ops._OutputOp):
                node.module.shape = None   # what the model returns has none of these channels
        for node, operand in flow.broadcast:
            _untie(node, operand)
        self.places, self.whole_reshapes, self.fences = flow.places, frozenset(flow.whole), {}
        for node, why in flow.fences.items():
            self.fence(node, why)

    def fence(self, node, why):
        """A pruning that reaches ``node`` is declined for ``why``: the walk of its group stops there."""
        self.fences[node] = why
        node.dependencies.clear()

    def update_index_mapping(self):
        """The library maps the indexes of every concatenation, split and reshape anew before each pruning group;
        this graph maps the measured flattens by their measured stride, maps nothing through a fenced node, and
        fences a node the library fails on."""
        # Called before every layer's pruning: the few nodes that move channels are picked out of a deep model's
        # thousand once, and again only when the trace changed the nodes.
        nodes = self.module2node
        key = (id(nodes), len(nodes))
        if self._mapped_nodes is None or self._mapped_nodes[0] != key:
            self._mapped_nodes = (key, [node for node in nodes.values() if node.type in _MAPPINGS])
        for node in self._mapped_nodes[1]:
            self._map(_MAPPINGS[node.type], node)

    def _map(self, mapping, node):
        """``mapping`` of ``node`` where nothing fences it, each index mapping it sets made to name the node when
        it fails. Where the library fails to map an operation (its own bookkeeping of the widths around it gives
        out), the operation is fenced: a pruning that reaches it is declined, and every other goes ahead. While
        the graph is being traced (no fences yet), the mapping is made again once the widths are measured."""
        if self.fences is not None and node in self.fences:
            return
        try:
            mapping(self, node)
        except _MAPPING_ERRORS as failure:
            if self.fences is not None:
                logger.debug("The pruning library cannot map the channels of %s: %s", node.name,
                             in_one_line(failure))
                self.fence(node, unmapped_text(self, node))
            return
        for dep in _around(node):
            for k, index_mapping in enumerate(dep.index_mapping):
                if index_mapping is not None and not isinstance(index_mapping, _NodeMapping):
                    dep.index_mapping[k] = _NodeMapping(index_mapping, node)

    def _map_reshape(self, node):
        """The library's index mapping of a reshape, but for one that keeps the channel axis whole (each channel
        maps to itself, where the library would guess a stride from the widths around it) and a flatten whose
        stride was measured."""
        stride = 1 if node in self.whole_reshapes else self.flatten_strides.get(node)
        if stride is None:
            return tp_index_mapping.update_reshape_index_mapping(self, node)
        # One value per channel maps each channel to itself; more map a channel to its run of features.
        forward = tp_index_mapping._FlattenIndexMapping(stride=stride) if stride > 1 else None
        backward = tp_index_mapping._FlattenIndexMapping(stride=stride, reverse=True) if stride > 1 else None
        for dep in _around(node):   # what the library guessed of this reshape before the widths were measured
            guessed = dep.index_mapping[0]
            if isinstance(guessed, _NodeMapping) and guessed.node is node:
                guessed = guessed.mapping
            if isinstance(guessed, tp_index_mapping._FlattenIndexMapping):
                dep.index_mapping[0] = None
        for source in node.inputs:
            for dep in node.dependencies:
                if dep.target == source:
                    dep.index_mapping[0] = backward
            for dep in source.dependencies:
                if dep.target == node:
                    dep.index_mapping[0] = forward
        return None

    def _trace_computational_graph(self, module2node, output, gradfn2module, reused, visited=None):
        visited = set() if visited is None else visited
        # The library walks back from what the model returns only: a layer whose result nothing returned reads
        # would keep its width while the layers around it lose channels, and the model would fail at its next
        # pass. The ends of those unused computations are walked with the first output.
        ends, self.dead_ends = self.dead_ends, []
        nodes = super()._trace_computational_graph(module2node, output, gradfn2module, reused, visited=visited)
        for end in ends:
            nodes = super()._trace_computational_graph(module2node, end, gradfn2module, reused, visited=visited)
            # Nothing reads an unused result: it has no width to keep (a penalty kept aside may have no channel
            # axis at all), and the library leaves an output without a shape as it is.
            gradfn2module[end.grad_fn].shape = None
        return nodes


def _flatten_stride(node, shapes):
    """Values per channel of a reshape that makes (batch, features) of (batch, channels, ...); None for another
    reshape or one whose shapes were not seen."""
    before = getattr(node.grad_fn, "_saved_self_sym_sizes", None) or getattr(node.grad_fn, "_saved_self_sizes", None)
    after = shapes.get(node.grad_fn)
    if before is None or after is None or len(before) < 3 or len(after) != 2:
        return None
    before = [int(n) for n in before]
    if after[0] != before[0] or after[1] != math.prod(before[1:]):
        return None
    return math.prod(before[2:])


def measure_widths(graph, shapes):
    """Sets the parts of each concatenation along the channels and the stride of each flatten from the shapes
    measured while tracing, where they were all seen."""
    for node in graph.module2node.values():
        if node.type == ops.OPTYPE.RESHAPE:
            stride = _flatten_stride(node, shapes)
            if stride is not None:
                graph.flatten_strides[node] = stride
        elif node.type == ops.OPTYPE.CONCAT and getattr(node.grad_fn, "_saved_dim", None) == 1:
            parts = [shapes.get(fn) for fn, _ in node.grad_fn.next_functions]
            if len(parts) == len(node.inputs) and all(p is not None and len(p) > 1 for p in parts):
                node.module.concat_sizes = [p[1] for p in parts]


# The index mappings of the operations that move channels to other indexes, by node type: the library's, but for
# the measured flattens.
_MAPPINGS = {ops.OPTYPE.CONCAT: tp_index_mapping.update_concat_index_mapping,
             ops.OPTYPE.SPLIT: tp_index_mapping.update_split_index_mapping,
             ops.OPTYPE.RESHAPE: DependencyGraph._map_reshape,
             ops.OPTYPE.UNBIND: tp_index_mapping.update_unbind_index_mapping,
             ops.OPTYPE.EXPAND: tp_index_mapping.update_expand_index_mapping,
             ops.OPTYPE.SLICE: tp_index_mapping.update_slice_index_mapping}
_library_update_index_mapping = tp_index_mapping.update_index_mapping


def _update_index_mapping(graph):
    """The library's ``update_index_mapping`` for every graph but the engine's, which map their indexes their
    own way."""
    if isinstance(graph, DependencyGraph):
        graph.update_index_mapping()
    else:
        _library_update_index_mapping(graph)


# What the library's index mappings raise where its own bookkeeping of the widths gives out: a width its shape
# inference could not find (None) in its arithmetic, offsets fewer than the operation's operands, a width it
# inferred as 0 (an operand straight from the model's inputs) that it divides by. Only these fence an operation;
# any other exception is a fault, which must surface rather than quietly put a layer out of the search's reach.
_MAPPING_ERRORS = (TypeError, IndexError, ZeroDivisionError)
_MAPPED_OPS = {ops.OPTYPE.CONCAT: "concatenation", ops.OPTYPE.SPLIT: "split", ops.OPTYPE.UNBIND: "unbind",
               ops.OPTYPE.EXPAND: "expand", ops.OPTYPE.SLICE: "slice", ops.OPTYPE.RESHAPE: "reshape"}


class Unmapped(Exception):
    """The library's index mapping of ``node`` failed while a pruning group was walked."""

    def __init__(self, node):
        super().__init__(node)
        self.node = node


class _NodeMapping:
    """One of the library's index mappings of the dependencies around ``node``: a failure is the node's."""
    __slots__ = ("mapping", "node")

    def __init__(self, mapping, node):
        self.mapping, self.node = mapping, node

    def __call__(self, idxs):
        try:
            return self.mapping(idxs)
        except _MAPPING_ERRORS as failure:
            raise Unmapped(self.node) from failure


def unmapped_text(graph, node):
    return "the {} {}, which the pruning library cannot map".format(
        _MAPPED_OPS.get(node.type, "operation"), place_text(graph.places.get(node)))


def _around(node):
    """The dependencies from ``node`` and to it."""
    return list(node.dependencies) + [dep for other in {*node.inputs, *node.outputs}
                                      for dep in other.dependencies if dep.target is node]


def _untie(a, b):
    a.dependencies[:] = [dep for dep in a.dependencies if dep.target is not b]
    b.dependencies[:] = [dep for dep in b.dependencies if dep.target is not a]


def prunable_layer_types(graph):
    """The classes of the layers with channels that the library prunes."""
    return tuple(cls for cls in (ops.type2class(t) for t in graph.REGISTERED_PRUNERS)
                 if isinstance(cls, type) and issubclass(cls, nn.Module) and cls.__module__ != ops.__name__)


def module_names_of(graph, native_model):
    """Names of the model's modules by id, taken once per graph: a prune asks for them at every group."""
    if graph.module_names is None:
        graph.module_names = {id(m): name or type(m).__name__ for name, m in native_model.named_modules()}
    return graph.module_names


def dismantle_dependency_graph(graph):
    """Breaks the links between the graph's nodes and dependencies: a web of reference cycles that
    holds every module of the model, which would otherwise keep a dropped model's weights until the
    cycle collector runs. The graph cannot be used afterwards."""
    for node in graph.module2node.values():
        node.inputs.clear()
        node.outputs.clear()
        node.dependencies.clear()
    graph.module2node.clear()
    graph.flatten_strides = {}
    graph.fences, graph.places, graph.whole_reshapes = {}, {}, frozenset()
    graph.module_names = None
    graph._mapped_nodes = None
