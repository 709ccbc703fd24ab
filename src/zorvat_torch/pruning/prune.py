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

Where the channels go between layers is followed with ``zorvat_torch.pruning.channel_flow``:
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
"""
import contextlib
import logging
import math
import warnings

import torch
import torch_pruning as tp
from torch import nn
from torch.overrides import TorchFunctionMode
from torch_pruning import ops
from torch_pruning.dependency import index_mapping as tp_index_mapping
from torch_pruning.pruner import function as tp_function

from zorvat.framework.graph.surgeon import GraphSurgeon
from zorvat_torch.pruning.channel_flow import Place, follow_channels, place_text
from zorvat_torch.layers import own_computation, unresized_tensors
from zorvat_torch.reuse import CallCounter, Kept, call_model, kept_modules
from zorvat_torch.tensors import tensor_leaves

__all__ = ["TorchGraphSurgeon", "build_dependency_graph", "dismantle_dependency_graph", "prune_module_channels"]

# Under the engine's root logger, so that these lines reach the run log with the engine's own.
logger = logging.getLogger("zorvat.torch.pruning")


# The library's node types that split a tensor into parts.
_SPLITTING = tuple(getattr(ops.OPTYPE, name) for name in ("SPLIT", "UNBIND") if hasattr(ops.OPTYPE, name))


class PruningRefused(ValueError):
    """A pruning request that cannot be carried out without breaking the model."""


def _is_grouped(module):
    """A grouped convolution whose groups do not each hold exactly one input and one output channel."""
    return (isinstance(module, ops.TORCH_CONV) and module.groups > 1
            and not (module.groups == module.in_channels == module.out_channels))


def _per_group_keep(width, groups, idxs):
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
        keep = _per_group_keep(layer.out_channels, layer.groups, idxs)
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
        keep = _per_group_keep(layer.in_channels, layer.groups, idxs)
        per_group = layer.in_channels // layer.groups
        flat = [g * per_group + j for g, k in enumerate(keep) for j in k]
        if not layer.transposed:
            layer.weight = torch.nn.Parameter(_select_per_group(layer.weight.data, 0, 1, keep))
        else:
            layer.weight = self._prune_parameter_and_grad(layer.weight, flat, 0)
        layer.in_channels = len(flat)
        return layer


class _DependencyGraph(tp.DependencyGraph):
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
        self.REGISTERED_PRUNERS[ops.OPTYPE.CONV] = GroupAwareConvPruner()
        pruners = [p for p in self.REGISTERED_PRUNERS.values() if p is not None]
        self._in_channel_pruning_fn = {p.prune_in_channels for p in pruners}
        self._out_channel_pruning_fn = {p.prune_out_channels for p in pruners}

    def follow(self, flow):
        """Makes the graph follow the channels as ``flow`` (``zorvat_torch.pruning.channel_flow``) found them: nothing after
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
        for node in self.module2node.values():
            mapping = _MAPPINGS.get(node.type)
            if mapping is not None:
                self._map(mapping, node)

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
                             _in_one_line(failure))
                self.fence(node, _unmapped_text(self, node))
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


class _DeadEnd:
    """Stands, in the trace, for a tensor the forward pass made and left unused: the library makes an output of
    the root it is handed, so the root is a stand-in and the operation that made the tensor stays the operation
    it is (a residual sum keeps tying its operands)."""

    shape = ()

    def __init__(self, grad_fn):
        self.grad_fn = _DeadEndNode(grad_fn)


class _DeadEndNode:
    def __init__(self, grad_fn):
        self.next_functions = ((grad_fn, 0),)

    @staticmethod
    def name():
        return "UnusedResult"


def _upstream(start, seen):
    """Adds ``start`` and every autograd node it was computed from to ``seen``, stopping at those it holds."""
    stack = [start]
    while stack:
        fn = stack.pop()
        if fn is None or fn in seen:
            continue
        seen.add(fn)
        stack.extend(next_fn for next_fn, _ in getattr(fn, "next_functions", ()))


def _computed_from(start, sources, memo):
    """Whether autograd node ``start`` was computed from one of ``sources``; ``memo`` keeps the answer for every
    node the walk went through, so that many questions on one graph walk it once."""
    stack, opened = [start], set()
    while stack:
        fn = stack[-1]
        if fn in memo:
            stack.pop()
            continue
        inputs = [next_fn for next_fn, _ in getattr(fn, "next_functions", ()) if next_fn is not None]
        if fn not in opened:
            opened.add(fn)
            stack.extend(i for i in inputs if i not in memo)
            continue
        stack.pop()
        memo[fn] = fn in sources or any(memo.get(i, False) for i in inputs)
    return memo[start]


def _dead_ends(made, returned, layer_outputs, made_in_layers):
    """The autograd nodes, among ``made`` (in the order the forward pass made them), of tensors that nothing in
    ``returned`` was computed from and that no later one of them reads, which were computed from a layer's output
    (in ``layer_outputs``): the ends of the unused computations on the data. What a module computes of its weights
    alone (a parametrization's by-products) carries no channel of the data, and what a layer makes inside itself
    besides its output (in ``made_in_layers``: an attention's weights) is the library's to prune with the
    layer."""
    reached, memo = set(), {}
    for fn in returned:
        _upstream(fn, reached)
    ends = []
    for fn in reversed(made):
        if fn in reached or (fn in made_in_layers and fn not in layer_outputs):
            continue
        if _computed_from(fn, layer_outputs, memo):
            ends.append(fn)
            _upstream(fn, reached)
    return ends


class _TrainingModes:
    """Remembers the train/eval mode of every module and puts it back."""

    def __init__(self, model):
        self._modes = [(m, m.training) for m in model.modules()]

    def restore(self):
        for module, training in self._modes:
            module.training = training


def _shapes(outputs):
    """The shape of every tensor in a model's result, in the result's own structure."""
    if isinstance(outputs, torch.Tensor):
        return tuple(outputs.shape)
    if isinstance(outputs, (list, tuple)):
        return tuple(_shapes(o) for o in outputs)
    if isinstance(outputs, dict):
        return tuple((k, _shapes(v)) for k, v in outputs.items())
    return type(outputs).__name__


class _ForwardWatch(CallCounter):
    """Watches the forward pass while the model is traced, with one hook before and one after each module's
    forward (every hook costs each call of every module): how often each module is called (the counter's
    ``calls``); every module input
    that autograd does not link to anything (a tensor that is neither one of the example inputs nor computed from
    a parameter with gradients); the autograd node of what each layer of ``layer_types`` returns (its first
    tensor, the one the library takes for the layer's): the data's channels, as opposed to what a module
    computes of its weights alone. It tells ``recorder`` when a layer runs (what is made then is the layer's own
    business) and where the forward pass is, as a ``Place`` of the module names in ``names``."""

    def __init__(self, native_model, example_inputs, layer_types, names, recorder):
        self.given = {id(t) for t in tensor_leaves(example_inputs)}
        self.untraced = False
        self.layer_outputs = set()
        self._root, self._layer_types, self._names, self._recorder = native_model, layer_types, names, recorder
        self._running = []
        super().__init__(native_model)
        self._hooks += [m.register_forward_hook(self._leave, always_call=True) for m in native_model.modules()]

    def _count(self, module, inputs):
        super()._count(module, inputs)
        for t in tensor_leaves(inputs):
            if t.is_floating_point() and t.grad_fn is None and id(t) not in self.given:
                self.untraced = True
        if isinstance(module, self._layer_types):
            self._recorder.layer_depth += 1
        if module is not self._root:
            self._running.append((self._names.get(id(module)), type(module).__name__))
            self._recorder.where = Place(*self._running[-1], self._recorder.where.last)

    def _leave(self, module, inputs, outputs):
        if isinstance(module, self._layer_types):
            self._recorder.layer_depth -= 1
            first = tensor_leaves(outputs)[:1]
            if first and first[0].grad_fn is not None:
                self.layer_outputs.add(first[0].grad_fn)
        if module is not self._root:
            if self._running:
                self._running.pop()
            inner, kind = self._running[-1] if self._running else (None, None)
            self._recorder.where = Place(inner, kind, self._names.get(id(module)))


class _ShapeRecorder(TorchFunctionMode):
    """Notes the shape of every tensor an operation makes while the model is traced, by its autograd node.

    The library infers the width of what flows between layers by walking the graph
    to the nearest layer, which a concatenation misleads: a flatten before a
    concatenation takes the width of the whole concatenation for its own, and
    pruning a convolution then removes twice its channels at the wrong offsets of
    the layer after it. The shapes measured here replace those guesses.
    """

    def __init__(self):
        super().__init__()
        self.shapes = {}
        # How many layers are running, and the nodes made inside one (an attention's weights, say).
        self.layer_depth = 0
        self.made_in_layers = set()
        # Where the forward pass is, and where it was when it made each node: the words a refusal names an
        # operation by.
        self.where = Place(None, None, None)
        self.places = {}
        # {autograd node: the axes that an indexing of a tensor took a range of}: a range that holds the whole
        # axis leaves autograd no trace of a slice, only an alias of the tensor.
        self.indexed = {}

    def __torch_function__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        if func is torch.Tensor.__getitem__ and isinstance(out, torch.Tensor) and out.grad_fn is not None \
                and len(args) == 2 and isinstance(args[0], torch.Tensor):
            axes = _indexed_axes(args[1], args[0].dim())
            if axes:
                self.indexed.setdefault(out.grad_fn, axes)
        for t in tensor_leaves(out):
            if t.grad_fn is not None:
                self.shapes.setdefault(t.grad_fn, tuple(t.shape))
                self.places.setdefault(t.grad_fn, self.where)
                if self.layer_depth:
                    self.made_in_layers.add(t.grad_fn)
        return out

    def clear(self):
        """Drops the autograd nodes, which hold the traced activations."""
        self.indexed.clear()
        self.shapes.clear()
        self.places.clear()
        self.made_in_layers.clear()


def _indexed_axes(key, ndim):
    """The axes of a tensor of ``ndim`` axes that indexing it with ``key`` takes a range, a step or some indexes of
    (every axis but those given ``:`` or left out)."""
    key = key if isinstance(key, tuple) else (key,)
    if sum(k is Ellipsis for k in key) > 1:
        return frozenset()
    taken = sum(k is not None and k is not Ellipsis for k in key)   # the axes the key names
    axes, axis = set(), 0
    for k in key:
        if k is None:
            continue
        if k is Ellipsis:
            axis += ndim - taken
            continue
        if not (isinstance(k, slice) and k == slice(None)):
            axes.add(axis)
        axis += 1
    return frozenset(axes)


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


def _measure_widths(graph, shapes):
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
             ops.OPTYPE.RESHAPE: _DependencyGraph._map_reshape,
             ops.OPTYPE.UNBIND: tp_index_mapping.update_unbind_index_mapping,
             ops.OPTYPE.EXPAND: tp_index_mapping.update_expand_index_mapping,
             ops.OPTYPE.SLICE: tp_index_mapping.update_slice_index_mapping}
_library_update_index_mapping = tp_index_mapping.update_index_mapping


def _update_index_mapping(graph):
    """The library's ``update_index_mapping`` for every graph but the engine's, which map their indexes their
    own way."""
    if isinstance(graph, _DependencyGraph):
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


class _Unmapped(Exception):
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
            raise _Unmapped(self.node) from failure


def _unmapped_text(graph, node):
    return "the {} {}, which the pruning library cannot map".format(
        _MAPPED_OPS.get(node.type, "operation"), place_text(graph.places.get(node)))


def _around(node):
    """The dependencies from ``node`` and to it."""
    return list(node.dependencies) + [dep for other in {*node.inputs, *node.outputs}
                                      for dep in other.dependencies if dep.target is node]


def build_dependency_graph(native_model, example_inputs):
    """Trace the dependency graph of ``native_model`` once from its example inputs.

    Tracing runs the model in evaluation mode; every module's mode is restored afterwards.
    """
    graph = _DependencyGraph()
    recorder = _ShapeRecorder()
    names = _module_names(graph, native_model)

    def traced(model, inputs):
        watch = _ForwardWatch(model, inputs, _layer_types(graph), names, recorder)
        try:
            with recorder:
                outputs = call_model(model, inputs)
        finally:
            watch.remove()
        graph.reused = kept_modules(model, watch.calls)
        graph.reused.update(_unresized_layers(model, graph.reused))
        graph.output_shapes = _shapes(outputs)
        returned = tensor_leaves(outputs)
        graph.example_outputs = [t.detach().clone() for t in returned]
        graph.output_grad_fns = frozenset(t.grad_fn for t in returned if t.grad_fn is not None)
        graph.untraced_flows = watch.untraced or any(t.grad_fn is None for t in returned)
        called.update(watch.calls)
        ends = _dead_ends(list(recorder.shapes), graph.output_grad_fns, watch.layer_outputs,
                          recorder.made_in_layers)
        graph.dead_ends = [_DeadEnd(fn) for fn in ends]
        return outputs

    called = {}
    modes = _TrainingModes(native_model)
    try:
        # The model's own warnings are not lost: its forward runs again in every check and training.
        with _library_notices_to_log():
            with torch.enable_grad():
                # Our own call convention: the library would first try to unpack a bare tensor
                # along its batch axis, which a batch of one turns into a valid unbatched call.
                graph.build_dependency(native_model, example_inputs=example_inputs, forward_fn=traced,
                                       verbose=False)
            if _layers_run_off_the_graph(graph, native_model, called):
                graph.untraced_flows = True
            graph.follow(follow_channels(graph, recorder.shapes, recorder.places, recorder.made_in_layers,
                                         recorder.indexed))
            _measure_widths(graph, recorder.shapes)
            graph.update_index_mapping()
        return graph
    finally:
        recorder.clear()
        graph.dead_ends = []
        modes.restore()


def _unresized_layers(model, kept):
    """``{id(module): Kept}`` for the layers of a user's subclass that hold tensors beside their base's weights (a
    mask in a buffer): a pruning that resizes the weights leaves those tensors of the old width, so no pruning may
    reach them."""
    return {id(module): Kept(own_computation(module), ()) for module in model.modules()
            if id(module) not in kept and unresized_tensors(module)}


def _untie(a, b):
    a.dependencies[:] = [dep for dep in a.dependencies if dep.target is not b]
    b.dependencies[:] = [dep for dep in b.dependencies if dep.target is not a]


def _layer_types(graph):
    """The classes of the layers with channels that the library prunes."""
    return tuple(cls for cls in (ops.type2class(t) for t in graph.REGISTERED_PRUNERS)
                 if isinstance(cls, type) and issubclass(cls, nn.Module) and cls.__module__ != ops.__name__)


def _layers_run_off_the_graph(graph, native_model, called):
    """Whether the forward pass ran a layer with channels (by ``called``, {id(module): calls}) that the trace
    did not reach: one fed by a flow autograd did not record, whose width a pruning would not follow."""
    layer_types = _layer_types(graph)
    return any(called.get(id(m)) and isinstance(m, layer_types) and m not in graph.module2node
               for m in native_model.modules())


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
        return getattr(module, "groups", 1) == 1 or _is_grouped(module)
    if not isinstance(module, ops._ElementWiseOp) or node.grad_fn is None:
        return False
    # A None operand is a constant or a number: its shape was fixed when the model was written.
    return (node.grad_fn.name() in _CHANNEL_WISE_OPS
            and all(fn is not None for fn, _ in node.grad_fn.next_functions))


def _needs_forward_check(graph, group):
    """Whether only running the pruned model can tell that it still works.

    Not when every layer and operation the group touches is one the library resizes in full
    and the trace saw every flow of tensors: the pruned model then runs by construction, and
    a forward pass (most of a prune's time on a real model) would tell nothing new.
    """
    if graph.untraced_flows:
        return True
    return not all(_resized_in_full(node, graph) for dep, _ in group for node in (dep.source, dep.target))


def _snapshot(modules):
    """Each module's attributes as they are, its parameters and buffers, and the lists it holds: a module may keep
    its parameters in a list of its own as well, which it changes in place when one is replaced (a GRU's flat
    weights)."""
    saved = []
    for module in modules:
        state = {k: list(v) if type(v) is list else v for k, v in module.__dict__.items()}
        state["_parameters"] = dict(module._parameters)
        state["_buffers"] = dict(module._buffers)
        saved.append((module, state))
    return saved


def _restore(saved):
    for module, state in saved:
        module.__dict__.clear()
        module.__dict__.update(state)


def _module_names(graph, native_model):
    """Names of the model's modules by id, taken once per graph: a prune asks for them at every group."""
    if graph.module_names is None:
        graph.module_names = {id(m): name or type(m).__name__ for name, m in native_model.named_modules()}
    return graph.module_names


def _touched_modules(graph, native_model, group):
    """Every module the group's pruning may change: its targets and their submodules (a pruner may
    resize a module's children too, as attention resizes its output projection), and the module
    that holds a parameter the model uses outside any layer, which gets the pruned one."""
    touched = {}
    for dep, _ in group:
        target = dep.target.module
        if isinstance(target, nn.Module):
            modules = target.modules()
        else:
            modules = [native_model.get_submodule(graph._param_to_name[target].rpartition(".")[0])]
        for module in modules:
            touched[id(module)] = module
    return list(touched.values())


def _own_width(module):
    """The output width of a module that sets its own (not a normalisation, which follows its input), else None."""
    for attr in ("out_channels", "out_features", "embedding_dim", "embed_dim"):
        width = getattr(module, attr, None)
        if isinstance(width, int):
            return width
    return None


def _coupled_changes(before, pruned, names):
    """Names of the modules other than ``pruned`` whose own output width changed: those tied to it."""
    return [names.get(id(module), type(module).__name__) for module, width in before
            if module is not pruned and width is not None and _own_width(module) != width]


def _output_width(module):
    if isinstance(module, ops.TORCH_CONV):
        return module.out_channels
    if isinstance(module, ops.TORCH_LINEAR):
        return module.out_features
    return None


def _check_group(group, names, pruned):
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
    elif _is_grouped(module):
        width = module.out_channels if handler == handler.__self__.prune_out_channels else module.in_channels
        _per_group_keep(width, module.groups, plain)


def _refuse_reused(graph, group, names):
    """Refuse a pruning that reaches a module the engine leaves as it is: used in more than one place (its
    channels serve every use) or frozen."""
    for dep, _ in group:
        target = dep.target.module
        kept = graph.reused.get(id(target))
        if kept is not None:
            raise PruningRefused("it would change {!r}, which the engine leaves as it is ({})".format(
                names.get(id(target), type(target).__name__), kept.why))


def _refused(name, reason):
    """The refusal of a pruning of layer ``name``, in the run log and as the text the caller hands on."""
    logger.debug("Layer %s is skipped: %s", name, reason)
    return reason


def _failure_text(count, failure):
    """Why a pruning that ran failed, in one line: torch's messages can run over several."""
    if isinstance(failure, PruningRefused):  # the pruned model ran, and the check of its outputs refused it
        return "{}, so it was undone".format(failure)
    return "pruning {} of its channels made the model fail on its example inputs ({}), so it was undone".format(
        count, _in_one_line(failure))


def _in_one_line(failure):
    """The failure as "RuntimeError: <the first line of its message>": torch's messages can run over several lines."""
    first = str(failure).strip().splitlines()
    return "{}: {}".format(type(failure).__name__, first[0] if first else "no message")


def _fenced(graph, group):
    """What regroups the channels of ``group`` (a channel shuffle, a pixel shuffle), in the user's words, or None.
    The library maps a channel through such an operation as if it stayed in its place, so a pruning through it
    would remove the wrong channels on its other side."""
    for dep, _ in group:
        why = graph.fences.get(dep.target)
        if why is not None:
            return why
    return None


def _emptied_layer(graph, group, names):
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


def _pruning_group(graph, module, pruning_fn, idxs):
    """The library's group of every channel that depends on ``idxs`` of ``module``. Where the library cannot map
    the channels through an operation after the layer (the gates a recurrent cell splits, say), it fails in its
    own index bookkeeping: the operation is fenced from then on, and the pruning refused, naming it."""
    try:
        with _library_notices_to_log():
            return graph.get_pruning_group(module, pruning_fn, idxs)
    except PruningRefused:
        raise
    except _Unmapped as unmapped:
        logger.debug("The pruning library cannot map the channels of %s: %s", unmapped.node.name,
                     _in_one_line(unmapped.__cause__))
        graph.fence(unmapped.node, _unmapped_text(graph, unmapped.node))
        raise PruningRefused(_through(graph.fences[unmapped.node])) from unmapped
    except Exception as failure:
        logger.debug("The pruning library failed to group the channels: %s", _in_one_line(failure))
        raise PruningRefused("the pruning library cannot follow its channels through the layers after "
                             "it") from failure


def tied_channel_groups(graph, module):
    """The output channels of ``module`` that the model ties to one another, as lists of two indexes or more: a
    convolution whose output is split (``chunk``) and the halves multiplied, where a pruning of a channel of one
    half removes its partner in the other. Only a split brings a layer's channels back to itself, so a graph
    without one has none, and nothing is walked for it."""
    width = _output_width(module)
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
    width = _output_width(module)
    if width is None or module not in graph.module2node:
        return []
    if graph.has_grouped is None:
        graph.has_grouped = any(_is_grouped(node.module) for node in graph.module2node.values())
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
    if _is_grouped(module):
        return True
    start = (node, graph.get_pruner_of_module(module).prune_out_channels)
    seen, stack = {start}, [start]
    while stack:
        node, fn = stack.pop()
        for dep in node.dependencies:
            key = (dep.target, dep.handler)
            if key in seen or not dep.is_triggered_by(fn):
                continue
            if _is_grouped(dep.target.module) and isinstance(getattr(dep.handler, "__self__", None),
                                                             GroupAwareConvPruner):
                return True
            seen.add(key)
            stack.append(key)
    return False


def _walk_channels(graph, module, width):
    """``_channel_ties`` of ``module`` with the index mapping made anew, or None where the library cannot follow
    them (the pruning itself will say why, in words)."""
    try:
        with _library_notices_to_log():
            graph.update_index_mapping()
            return _channel_ties(graph, module, width)
    except Exception as failure:
        logger.debug("The channels of a %s could not be followed: %s", type(module).__name__, _in_one_line(failure))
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
    if _is_grouped(module):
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
            if _is_grouped(dep.target.module) and isinstance(getattr(dep.handler, "__self__", None),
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


def _through(fence):
    """Why a pruning whose channels reach ``fence`` (the words of a node's fence) is declined."""
    return "its channels go through {}, and the engine cannot follow them through it".format(fence)


def prune_module_channels(graph, native_model, example_inputs, module, idxs):
    """Remove output channels ``idxs`` of ``module`` and every channel that depends on them.

    Returns ``(error, graph)``: ``error`` is False when the channels were removed and,
    when the request was refused, the reason in the user's words (a non-empty text,
    so true); ``graph`` is the dependency graph to use from now on (a fresh one after
    a refusal that had to undo changes). On refusal the model is unchanged.
    """
    idxs = [int(i) for i in idxs]
    if not idxs:
        return False, graph
    names = _module_names(graph, native_model)
    name = names.get(id(module), type(module).__name__)
    width = _output_width(module)
    if width is None or module not in graph.module2node:
        return _refused(name, "channels are pruned from convolution and linear layers the model runs, and this "
                              "{} is not one".format(type(module).__name__)), graph
    if len(set(idxs)) != len(idxs) or min(idxs) < 0 or max(idxs) >= width:
        logger.warning("Cannot prune channels %s of layer %s: indexes outside [0, %d) or repeated", idxs, name, width)
        return "channel indexes outside [0, {}) or repeated".format(width), graph
    pruning_fn = graph.get_pruner_of_module(module).prune_out_channels
    try:
        group = _pruning_group(graph, module, pruning_fn, idxs)
        _refuse_reused(graph, group, names)
        fence = _fenced(graph, group)
        if fence:
            return _refused(name, _through(fence)), graph
        emptied = _emptied_layer(graph, group, names)
        if emptied:
            return _refused(name, "pruning {} of its channels would leave {} without channels".format(
                len(idxs), emptied)), graph
        _check_group(group, names, module)
    except PruningRefused as refusal:
        return _refused(name, str(refusal)), graph

    # A half-undone model fails in the next forward pass, far from here: everything the
    # group may change is saved. The snapshot is shallow, so cheap: pruning replaces
    # parameters, it does not write into them.
    modules = _touched_modules(graph, native_model, group)
    saved = _snapshot(modules)
    widths = [(m, _own_width(m)) for m in modules]
    checked = _needs_forward_check(graph, group)
    try:
        with _library_notices_to_log():
            group.prune(record_history=False)
        outputs = _check_forward(graph, native_model, example_inputs) if checked else None
    except Exception as failure:  # anything the pruned model cannot do is a refused request
        _restore(saved)
        # The group's pruning also moved the graph's own bookkeeping (concatenation
        # offsets): the graph is traced again from the restored model, which runs it.
        traced = _traced_after_undo(graph, native_model, example_inputs, name)
        return _refused(name, _failure_text(len(idxs), failure)), traced
    # What the model returns now is known only where the pruned model ran.
    graph.example_outputs = outputs
    coupled = _coupled_changes(widths, module, names)
    if coupled:
        logger.info("Pruning %d channels of layer %s also changed the width of the layers tied to it: %s",
                    len(idxs), name, ", ".join(coupled))
    return False, graph


@contextlib.contextmanager
def _library_notices_to_log():
    """The pruning library's warnings (of a parametrized weight's gradient it reads, of the depth its shape
    inference gave up at on a recurrent net, say) go to the run log, each once per block: they concern its code,
    which the user neither wrote nor can change."""
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("always")
        try:
            yield
        finally:
            written = set()
            for w in records:
                line = (w.category.__name__, str(w.message))
                if line not in written:
                    written.add(line)
                    logger.debug("The pruning library warned: %s: %s", *line)


def _example_outputs(native_model, example_inputs):
    """Detached copies of the tensors the model returns on its example inputs, run as in evaluation, and the
    shapes of its result."""
    modes = _TrainingModes(native_model)
    try:
        native_model.eval()
        with torch.no_grad():
            outputs = call_model(native_model, example_inputs)
    finally:
        modes.restore()
    return [t.detach().clone() for t in tensor_leaves(outputs)], _shapes(outputs)


def _same_outputs(before, after):
    return len(before) == len(after) and all(
        a.shape == b.shape and torch.allclose(a, b, rtol=1e-5, atol=1e-6, equal_nan=True)
        for a, b in zip(after, before))


def _check_forward(graph, native_model, example_inputs):
    """Runs the pruned model on its example inputs; raises when it fails or its outputs change shape, and
    returns detached copies of the outputs' tensors otherwise."""
    outputs, shapes = _example_outputs(native_model, example_inputs)
    # Whoever consumes the model's outputs (loss, metric, user) relies on their shape.
    expected = getattr(graph, "output_shapes", None)
    if expected is not None and shapes != expected:
        raise PruningRefused("the model's outputs would change shape from {} to {}".format(expected, shapes))
    return outputs


def _traced_after_undo(graph, native_model, example_inputs, name):
    """The graph traced anew from a model whose pruning was undone, once the model is shown to compute what it
    did before the pruning: the same outputs where they are known, and the same shapes. A model that does not is
    the engine's own fault, and the run must not go on with it."""
    try:
        traced = build_dependency_graph(native_model, example_inputs)
    except Exception as failure:
        raise RuntimeError("the pruning of layer {} was undone, but the model no longer runs on its example "
                           "inputs ({})".format(name, _in_one_line(failure))) from failure
    same = traced.output_shapes == graph.output_shapes and (
        graph.example_outputs is None or _same_outputs(graph.example_outputs, traced.example_outputs)
        # A model that draws random numbers in its forward pass gives other outputs at every pass: its
        # shapes are all there is to compare.
        or not _same_outputs(*(_example_outputs(native_model, example_inputs)[0] for _ in range(2))))
    if not same:
        raise RuntimeError("the pruning of layer {} was undone, but the model does not compute what it did before "
                           "it".format(name))
    return traced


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
            return _refused(names.get(id(layer.native_layer), type(layer.native_layer).__name__), self._untraceable)
        error, self._dependency_graph = prune_module_channels(
            self._dependency_graph, self.model.native_model, self.model_args, layer.native_layer, idxs)
        return error
