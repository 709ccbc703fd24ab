"""The trace of a model into its dependency graph: the forward pass watched (how often each module runs, the
shapes and places of what each operation makes, what the pass computes and leaves unused), then the library's
trace from the example inputs, the channels' flow followed and the widths measured."""
import torch
from torch.overrides import TorchFunctionMode

from zorvat_torch.layers import own_computation, unresized_tensors
from zorvat_torch.pruning.channel_flow import Place, follow_channels
from zorvat_torch.pruning.graph import DependencyGraph, prunable_layer_types, measure_widths, module_names_of
from zorvat_torch.pruning.refusals import library_notices_to_log
from zorvat_torch.reuse import CallCounter, Kept, call_model, kept_modules
from zorvat_torch.data.tensors import tensor_leaves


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


class TrainingModes:
    """Remembers the train/eval mode of every module and puts it back."""

    def __init__(self, model):
        self._modes = [(m, m.training) for m in model.modules()]

    def restore(self):
        for module, training in self._modes:
            module.training = training


def output_shapes_of(outputs):
    """The shape of every tensor in a model's result, in the result's own structure."""
    if isinstance(outputs, torch.Tensor):
        return tuple(outputs.shape)
    if isinstance(outputs, (list, tuple)):
        return tuple(output_shapes_of(o) for o in outputs)
    if isinstance(outputs, dict):
        return tuple((k, output_shapes_of(v)) for k, v in outputs.items())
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


def build_dependency_graph(native_model, example_inputs):
    """Trace the dependency graph of ``native_model`` once from its example inputs.

    Tracing runs the model in evaluation mode; every module's mode is restored afterwards.
    """
    graph = DependencyGraph()
    recorder = _ShapeRecorder()
    names = module_names_of(graph, native_model)

    def traced(model, inputs):
        watch = _ForwardWatch(model, inputs, prunable_layer_types(graph), names, recorder)
        try:
            with recorder:
                outputs = call_model(model, inputs)
        finally:
            watch.remove()
        graph.reused = kept_modules(model, watch.calls)
        graph.reused.update(_unresized_layers(model, graph.reused))
        graph.output_shapes = output_shapes_of(outputs)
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
    modes = TrainingModes(native_model)
    try:
        # The model's own warnings are not lost: its forward runs again in every check and training.
        with library_notices_to_log():
            with torch.enable_grad():
                # Our own call convention: the library would first try to unpack a bare tensor
                # along its batch axis, which a batch of one turns into a valid unbatched call.
                graph.build_dependency(native_model, example_inputs=example_inputs, forward_fn=traced,
                                       verbose=False)
            if _layers_run_off_the_graph(graph, native_model, called):
                graph.untraced_flows = True
            graph.follow(follow_channels(graph, recorder.shapes, recorder.places, recorder.made_in_layers,
                                         recorder.indexed))
            measure_widths(graph, recorder.shapes)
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


def _layers_run_off_the_graph(graph, native_model, called):
    """Whether the forward pass ran a layer with channels (by ``called``, {id(module): calls}) that the trace
    did not reach: one fed by a flow autograd did not record, whose width a pruning would not follow."""
    layer_types = prunable_layer_types(graph)
    return any(called.get(id(m)) and isinstance(m, layer_types) and m not in graph.module2node
               for m in native_model.modules())
