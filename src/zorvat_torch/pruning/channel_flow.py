"""Where a layer's channels go between layers: which axis of each tensor carries them, where they end, and where
they are regrouped.

torch-pruning maps a channel through every operation it has no rule for as if the operation kept each channel
in its place, as an addition or an activation does. Three kinds of operation do not:

- a reduction over the channel axis (a sum, mean or max over the width: a two-tower recommender's
  ``(u * i).sum(-1)``, a spatial attention's mean over the channels) ends the channels there: nothing after it
  reads them, so nothing after it loses any. The product before such a sum still ties its operands' channels,
  as every elementwise product does;
- an operand broadcast along the channels (a ``(B, 1, H, W)`` spatial gate times ``(B, C, H, W)`` features) has
  none of the other operand's channels, so it is not tied to them;
- a reshape that splits the channel axis into groups (a channel shuffle's ``view``, attention heads written
  out) or merges it with another axis, the operations that move values between channels by design (a pixel
  shuffle, ``F.glu`` over the channels) and a slice of the channels (a range fixed in the forward code) regroup
  the channels: where a channel's values land depends on the width, which the pruning changes. The engine fences
  them: a pruning whose channels reach one is declined, and one that stays on either side of it goes ahead.

``follow_channels`` walks the graph the library traced, from the layers (which set the channel axis of what
they return) through every operation, with the shapes measured while the model ran, and says which nodes end
the channels, which operands are only broadcast, and which nodes regroup the channels, each in the words a user
knows it by. It claims nothing where it cannot tell: an operation it does not know, or whose shapes were not
seen, is left to the library as before. Operations that a layer runs inside itself (an attention's heads) are
the layer's pruner's business and are not looked at.
"""
import math
from typing import NamedTuple

import torch
from torch import nn
from torch_pruning import ops

__all__ = ["ChannelFlow", "Place", "follow_channels", "place_text"]

# Layers whose channels are axis 1 of what they return (batch, channels, ...); every other layer the library
# prunes (linear, layer norm, embedding, attention, LSTM) gives its channels as the last axis.
_CHANNELS_FIRST = (ops.TORCH_CONV, ops.TORCH_BATCHNORM, ops.TORCH_GROUPNORM, ops.TORCH_INSTANCENORM, ops.TORCH_PRELU)

# Autograd nodes by name, the trailing overload number left out. A reduction keeps the axes it reduced in
# `_saved_dim` (all of them where it has none) and whether they stay as axes of one in `_saved_keepdim`.
_REDUCTIONS = frozenset({
    "SumBackward", "NansumBackward", "MeanBackward", "ProdBackward", "AmaxBackward", "AminBackward", "MaxBackward",
    "MinBackward", "MedianBackward", "NanmedianBackward", "LogsumexpBackward", "NormBackward",
    "LinalgVectorNormBackward", "StdBackward", "VarBackward"})
_RESHAPES = frozenset({"ViewBackward", "UnsafeViewBackward", "ReshapeAliasBackward"})
_SQUEEZES = frozenset({"SqueezeBackward", "UnsqueezeBackward"})   # axes of one, taken away or put in
_TRANSPOSES = frozenset({"TransposeBackward", "PermuteBackward", "TBackward"})
# Operations whose result keeps every axis of their input, the channel axis perhaps of another width (a
# concatenation or a split along it, which the library maps; a slice along it is fenced).
_AXES_KEPT = frozenset({"CatBackward", "SplitBackward", "SplitWithSizesBackward", "SliceBackward"})
_PICKS = frozenset({"SelectBackward", "UnbindBackward"})  # one index of an axis, which the result loses
# Elementwise operations of several tensors, which broadcast an operand of width one along the others' axes.
_BROADCASTING = frozenset({"AddBackward", "SubBackward", "MulBackward", "DivBackward", "MaximumBackward",
                           "MinimumBackward", "WhereBackward"})
# Operations that move values between channels by design, by the name a user calls them.
_CHANNEL_MOVING = {"PixelShuffleBackward": "PixelShuffle", "PixelUnshuffleBackward": "PixelUnshuffle",
                   "ChannelShuffleBackward": "ChannelShuffle", "NativeChannelShuffleBackward": "ChannelShuffle"}
# Operations that move values between positions of the axes they are given: along the channels, between channels.
_MOVING_ALONG = {"IndexSelectBackward": "index_select", "GatherBackward": "gather", "RollBackward": "roll",
                 "FlipBackward": "flip", "IndexBackward": "indexing", "RepeatBackward": "repeat"}
_MOVES = "which moves values between channels"

# Products that sum over one axis of each operand (the last of the first, the one before the last of the second,
# as a matrix product does), by the axis of each: over the channels of both, they end them.
_CONTRACTIONS = {"MmBackward": (1, 0), "BmmBackward": (2, 1), "DotBackward": (0, 0)}
# Where a matrix product keeps its operands, in their order.
_OPERANDS = {"MmBackward": ("_saved_self_sym_sizes", "_saved_mat2_sym_sizes"),
             "BmmBackward": ("_saved_self", "_saved_mat2")}

# Autograd keeps a negative axis as the unsigned 64-bit integer of its two's complement.
_WRAP = 1 << 64
# Copies of copies a shape is looked for through.
_COPIES = 8


class Place(NamedTuple):
    """Where the forward pass made something: the module whose forward ran (None in the model's own) and its
    class's name, and the module that had returned last, by their names in the model."""
    inner: str
    kind: str
    last: str


class ChannelFlow(NamedTuple):
    """What the walk found: the nodes after which the channels end, the (node, operand) pairs whose operand is
    broadcast along the node's channels, {node: what regroups the channels there, in the user's words}, the
    reshapes that keep the channel axis whole (each channel stays the channel it was), and {node: the ``Place``
    where the forward pass made it}."""
    ends: set
    broadcast: list
    fences: dict
    whole: set
    places: dict


class _Split:
    """A channel axis split over several axes: the node that split it, the sizes of the parts (major first),
    the nodes that carried it since, and whether it was merged again with its parts in another order (a
    channel shuffle)."""

    def __init__(self, origin, sizes):
        self.origin, self.sizes = origin, tuple(sizes)
        self.members = [origin]
        self.shuffled = False


class _SplitAxes(NamedTuple):
    """Where the parts of a split channel axis are in one tensor, major part first."""
    split: _Split
    axes: tuple


def follow_channels(graph, shapes, places, inside_layers, indexed=None):
    """The ``ChannelFlow`` of ``graph`` (torch-pruning's dependency graph, traced). ``shapes`` holds the shape of
    what each autograd node made, ``places`` the ``Place`` where the forward pass made it, ``inside_layers`` the
    nodes a layer made inside itself, ``indexed`` the axes an indexing took a range of, by the node it made."""
    order = _in_data_order(graph.module2node.values())
    walk = _Walk(shapes, _node_places(order, places), inside_layers, indexed or {})
    axes = {}
    for node in order:
        axes[node] = walk.axis_of(node, axes)
    for split in walk.splits:
        text = _split_text(split, walk.places)
        for member in split.members:
            walk.fences.setdefault(member, text)
    return ChannelFlow(walk.ends, walk.broadcast, walk.fences, walk.whole, walk.places)


def _node_places(order, recorded):
    """{node: where the forward pass made it}. An operation that a call into torch's own code makes inside it
    (the gates a GRU cell splits) was not seen on its own: it is placed where that call made its result, the
    nearest node after it that was seen."""
    places = {}
    for node in reversed(order):
        place = recorded.get(node.grad_fn)
        places[node] = place if place is not None else next(
            (places[out] for out in node.outputs if places.get(out) is not None), None)
    return places


def _in_data_order(nodes):
    """The nodes, each after those it reads. A module called twice is one node that reads its own result: the
    nodes of such a cycle come last, in any order (their channel axes stay unknown)."""
    nodes = list(nodes)
    waiting = {node: len(set(node.inputs)) for node in nodes}
    ready = [node for node in nodes if waiting[node] == 0]
    order, seen = [], set()
    while ready:
        node = ready.pop()
        if node in seen:
            continue
        seen.add(node)
        order.append(node)
        for out in set(node.outputs):
            if out in waiting:
                waiting[out] -= 1
                if waiting[out] == 0:
                    ready.append(out)
    return order + [node for node in nodes if node not in seen]


def _name(grad_fn):
    """The autograd node's operation, as "SumBackward" for "SumBackward1"."""
    name = grad_fn.name() if hasattr(grad_fn, "name") else ""
    return name.rstrip("0123456789")


def _axis(dim, ndim):
    dim = int(dim)
    if dim >= _WRAP // 2:
        dim -= _WRAP
    return dim + ndim if dim < 0 else dim


def _is_layer(module):
    """A module the library prunes (not one of the stand-ins it makes for the operations between them)."""
    return isinstance(module, nn.Module) and type(module).__module__ != ops.__name__


class _Walk:
    """The channel axis of each node's result from those of its inputs, noting what it finds on the way."""

    def __init__(self, shapes, places, inside_layers, indexed):
        self.shapes, self.places, self.inside_layers, self.indexed = shapes, places, inside_layers, indexed
        self.ends, self.broadcast, self.fences, self.splits, self.whole = set(), [], {}, [], set()

    def shape(self, node):
        """The shape of the node's result. What a call into torch's own code made inside it (the views
        ``torch.matmul`` makes of its operands) was not seen: its shape is the one the operation that read it kept
        of its operand, or, for a copy, the shape of what it copied."""
        for _ in range(_COPIES):
            if isinstance(node.module, nn.Parameter):
                return tuple(node.module.shape)
            shape = self.shapes.get(node.grad_fn)
            if shape is not None:
                return shape
            shape = next((s for s in (_operand_shape(out.grad_fn, node.grad_fn) for out in node.outputs)
                          if s is not None), None)
            if shape is None:
                shape = self.kept_shape(node)
            if shape is not None or _name(node.grad_fn) != "CloneBackward" or len(node.inputs) != 1:
                return shape
            node = node.inputs[0]
        return None

    def kept_shape(self, node, depth=0):
        """The shape of what an operation inside a call into torch's own code made (the quotients of a cosine
        similarity, the transposes of an einsum), from what autograd kept of it: its result, its two operands
        broadcast together, or its operand's axes in another order."""
        fn, name = node.grad_fn, _name(node.grad_fn)
        result = getattr(fn, "_saved_result", None)
        if isinstance(result, torch.Tensor):
            return tuple(result.shape)
        if name in _BROADCASTING:
            operands = [getattr(fn, saved, None) for saved in ("_saved_self", "_saved_other")]
            if all(isinstance(t, torch.Tensor) for t in operands):
                return tuple(torch.broadcast_shapes(*(t.shape for t in operands)))
        if name in _TRANSPOSES and len(node.inputs) == 1 and depth < _COPIES:
            source = node.inputs[0]
            before = self.shapes.get(source.grad_fn) or self.kept_shape(source, depth + 1)
            if before is not None:
                after = [0] * len(before)
                for axis, size in enumerate(before):
                    after[_transposed(fn, name, axis, len(before))] = size
                return tuple(after)
        return None

    def place(self, node):
        return place_text(self.places.get(node))

    def axis_of(self, node, axes):
        """An int (the channel axis of the node's result), a ``_SplitAxes`` or None (no channels, or none the
        walk can vouch for)."""
        module, shape = node.module, self.shape(node)
        if isinstance(module, nn.Parameter):
            return _axis(node.pruning_dim, module.dim()) if module.dim() else None
        if _is_layer(module):   # its own channels, whatever it read
            return 1 if isinstance(module, _CHANNELS_FIRST) else (len(shape) - 1 if shape else None)
        # What the model returns is a node of the library's own, which stands for the operation that made it:
        # it is read as that operation.
        name = _name(node.grad_fn)
        if name in _CHANNEL_MOVING:
            op, place = _CHANNEL_MOVING[name], self.places.get(node)
            where = "layer " + place.inner if place and place.kind == op else self.place(node)
            self.fences[node] = "the {} {}, {}".format(op, where, _MOVES)
            return None
        if node.grad_fn in self.inside_layers:
            return None
        read = [(i, axes[i]) for i in node.inputs if axes.get(i) is not None]
        split = next((a for _, a in read if isinstance(a, _SplitAxes)), None)
        if split is not None:
            return self.through_split(node, name, split, len(read), shape)
        if shape is None or not read:
            return None
        source, axis = read[0]
        before = _saved_sizes(node.grad_fn, self.shape(source))
        if before is None or axis >= len(before):
            return None
        if name in _REDUCTIONS:
            return self.reduced(node, axis, before)
        if name in _CONTRACTIONS:
            return self.contracted(node, name, read)
        if name in _TRANSPOSES:
            return _transposed(node.grad_fn, name, axis, len(before))
        if name in _RESHAPES:
            return self.reshaped(node, axis, before, shape)
        if name in _SQUEEZES:
            return _landed(axis, before, shape)
        if name in _PICKS:
            dim = _axis(getattr(node.grad_fn, "_saved_dim", 0), len(before))
            return None if dim == axis else axis - (dim < axis)
        if name == "SliceBackward" and _axis(getattr(node.grad_fn, "_saved_dim", 0), len(before)) == axis or \
                axis in self.indexed.get(node.grad_fn, ()):
            # A slice keeps a range fixed in the forward code: once a pruning narrows what it reads, the range
            # holds other channels than it did, or all of them.
            self.fences[node] = "the slice of the channels {}, an indexing of them whose range the forward " \
                                "code fixes".format(self.place(node))
            return None
        if name in _AXES_KEPT:
            return axis if len(shape) == len(before) else None
        if name in _MOVING_ALONG and _moves_along(node.grad_fn, name, axis, len(before)):
            self.fences[node] = "the {} {}, {}".format(_MOVING_ALONG[name], self.place(node), _MOVES)
            return None
        if name == "GluBackward" and _axis(getattr(node.grad_fn, "_saved_dim", -1), len(before)) == axis:
            self.fences[node] = "the GLU {}, which multiplies the two halves of them together".format(
                self.place(node))
            return None
        kept = axis + len(shape) - len(before)
        if not (0 <= kept < len(shape) and shape[kept] == before[axis]):
            return None
        if name in _BROADCASTING and shape[kept] > 1:
            self.note_broadcast(node, kept, shape)
        return kept

    def note_broadcast(self, node, axis, shape):
        for operand in set(node.inputs):
            size = self.shape(operand)
            if size is None:
                continue
            at = axis - (len(shape) - len(size))
            if at < 0 or size[at] == 1:
                self.broadcast.append((node, operand))

    def reduced(self, node, axis, before):
        dims = getattr(node.grad_fn, "_saved_dim", None)
        if dims is None or dims == ():
            dims = range(len(before))   # the whole tensor
        elif isinstance(dims, int):
            dims = (dims,)
        dims = {_axis(d, len(before)) for d in dims}
        if axis in dims:
            self.ends.add(node)
            return None
        return axis if getattr(node.grad_fn, "_saved_keepdim", False) else axis - sum(d < axis for d in dims)

    def contracted(self, node, name, read):
        """A matrix product: summed over the channel axis of every operand that has one, it ends their channels
        (and ties them, as every product does); summed over other axes, it keeps each channel axis where it was."""
        operands = [fn for fn, _ in node.grad_fn.next_functions]
        summed = [axis == _CONTRACTIONS[name][min(operands.index(source.grad_fn), 1)]
                  for source, axis in read if source.grad_fn in operands]
        if summed and all(summed):
            self.ends.add(node)
            return None
        return read[0][1] if summed and not any(summed) else None

    def reshaped(self, node, axis, before, after):
        """The channel axis after a reshape: where it lands whole; split over several axes; or merged with
        another axis, which is fenced (but for a flatten of (batch, channels, ...) into (batch, features), which
        the library maps)."""
        landed = _landed(axis, before, after)
        width, lead = before[axis], math.prod(before[:axis])
        if landed is not None:
            self.whole.add(node)
        if landed is not None or width <= 1:   # whole, or a channel axis of one squeezed away
            return landed
        starts = [b for b in range(len(after) + 1) if math.prod(after[:b]) == lead]
        for b in reversed(starts):
            parts, end = [], b
            while end < len(after) and math.prod(parts) < width:
                parts.append(after[end])
                end += 1
            if math.prod(parts) == width:
                split = _Split(node, parts)
                self.splits.append(split)
                return _SplitAxes(split, tuple(range(b, end)))
        if axis == 1 and len(after) == 2 and after[0] == before[0] and after[1] == math.prod(before[1:]):
            return 1
        self.fences[node] = "the reshape {}, which merges them with another axis".format(self.place(node))
        return None

    def through_split(self, node, name, split, read, after):
        """Where a split channel axis goes: moved by a transpose, kept by an operation of that tensor alone (an
        activation, a copy), merged into one axis again by a reshape (a channel shuffle, where the parts come
        back in another order). Whatever else reads it is fenced with the split."""
        split.split.members.append(node)
        if read > 1 or len(set(node.inputs)) > 1:
            return None
        if name == "CloneBackward":   # a copy (contiguous, the copy a reshape makes first): its shape stays
            return split
        before = _saved_sizes(node.grad_fn, self.shape(node.inputs[0]))
        if before is None or after is None:
            return None
        if name in _TRANSPOSES:
            return split._replace(axes=tuple(_transposed(node.grad_fn, name, a, len(before)) for a in split.axes))
        if name in _RESHAPES:
            return _merged(split, before, after)
        if tuple(after) == tuple(before) and name not in _REDUCTIONS and name not in _MOVING_ALONG:
            return split
        return None


def _landed(axis, before, after):
    """Where a reshape from ``before`` to ``after`` puts the channel axis whole: the axis of its width after as
    many values as before it; None where it does not."""
    width, lead = before[axis], math.prod(before[:axis])
    for b in range(len(after)):
        if after[b] == width and math.prod(after[:b]) == lead:
            return b
    return None


def _operand_shape(grad_fn, operand):
    """The shape of the operand made by autograd node ``operand`` as ``grad_fn`` kept it, where it is known which
    operand it kept: the one tensor a reshape reads, or the two of a matrix product."""
    inputs = [fn for fn, _ in getattr(grad_fn, "next_functions", ())]
    name = _name(grad_fn)
    kept = _OPERANDS.get(name) or (("_saved_self_sym_sizes",) if name in _RESHAPES | _SQUEEZES | {"ExpandBackward"}
                                   else ())
    if operand not in inputs or inputs.index(operand) >= len(kept):
        return None
    saved = getattr(grad_fn, kept[inputs.index(operand)], None)
    return tuple(int(s) for s in getattr(saved, "shape", saved)) if saved is not None else None


def _moves_along(grad_fn, name, axis, ndim):
    """Whether the indexing, gather, roll, flip or repeat of ``grad_fn`` works along the channel axis."""
    if name == "IndexBackward":
        indices = getattr(grad_fn, "_saved_indices", ())
        return axis < len(indices) and indices[axis] is not None
    if name == "RepeatBackward":
        repeats = getattr(grad_fn, "_saved_repeats", ())
        at = axis + len(repeats) - ndim
        return 0 <= at < len(repeats) and repeats[at] > 1
    dims = getattr(grad_fn, "_saved_dims", None)
    if dims is None:
        dims = (getattr(grad_fn, "_saved_dim", -1),)
    return axis in {_axis(d, ndim) for d in dims}


def _merged(split_axes, before, after):
    """The channel axis where a reshape merges the parts of a split channel axis into one axis again (noting a
    shuffle where they come back in another order), or None where it does not."""
    split, axes = split_axes
    order = sorted(range(len(axes)), key=lambda i: axes[i])
    first = axes[order[0]]
    if sorted(axes) != list(range(first, first + len(axes))):
        return None
    lead, width = math.prod(before[:first]), math.prod(split.sizes)
    for b in range(len(after)):
        if math.prod(after[:b]) == lead and after[b] == width:
            split.shuffled = split.shuffled or order != sorted(order)
            return b
    return None


def _split_text(split, places):
    place = place_text(places.get(split.origin))
    if split.shuffled:
        return "the channel shuffle {}, which regroups them".format(place)
    sizes = [s for s in split.sizes if s > 1]
    groups = "{} groups of {}".format(*sizes) if len(sizes) == 2 else " x ".join(str(s) for s in sizes)
    return "the reshape {}, which splits them into {}".format(place, groups)


def place_text(place):
    """'in units.0' (the module whose forward made it), 'after units.0' (in the model's own forward, after that
    module returned), or 'in the model's forward'."""
    if place and place.inner:
        return "in " + place.inner
    return "after " + place.last if place and place.last else "in the model's forward"


def _saved_sizes(grad_fn, fallback):
    """The sizes of the tensor the operation read, where autograd kept them, else ``fallback``."""
    sizes = getattr(grad_fn, "_saved_self_sym_sizes", None)
    return tuple(int(s) for s in sizes) if sizes is not None else fallback


def _transposed(grad_fn, name, axis, ndim):
    if name == "PermuteBackward":
        dims = [_axis(d, ndim) for d in grad_fn._saved_dims]
        return dims.index(axis) if axis in dims else None
    if name == "TBackward":
        first, second = 0, min(1, ndim - 1)
    else:
        first, second = _axis(grad_fn._saved_dim0, ndim), _axis(grad_fn._saved_dim1, ndim)
    return second if axis == first else first if axis == second else axis
