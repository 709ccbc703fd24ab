"""Parsing a PyTorch model into the engine's model graph with ``torch.fx``.

The native model is traced symbolically, every module that the engine knows as a
layer of the model's tree being kept whole, then run once on the example inputs
to record the shape each node produces. Nodes that call a layer of the tree
refer to that very layer object; every other operation (an addition, a
concatenation, a reshape, a module the tree does not hold) becomes a
``GraphLayer`` that exists only in the graph. A model ``torch.fx`` cannot trace
(data-dependent control flow, unsupported Python) raises ``GraphParsingError``.
"""

import torch
import torch.fx
from torch.fx.passes.shape_prop import ShapeProp

from zorvat.errors import GraphParsingError
from zorvat.framework.network import GraphLayer
from zorvat_torch.layers import is_torch_block
from zorvat_torch.data.tensors import evaluation_mode

__all__ = ["parse_into_graph"]

_SKIPPED_OPS = ("placeholder", "get_attr", "output")


class _LayerTracer(torch.fx.Tracer):
    """Keeps the model's layers and torch's own blocks whole and traces into every other module that holds a
    layer."""

    def __init__(self, layer_modules):
        super().__init__()
        self._layers = layer_modules
        self._holders = set()

    def trace(self, root, concrete_args=None):
        self._holders = {id(m) for m in root.modules() if any(id(c) in self._layers for c in m.modules())}
        return super().trace(root, concrete_args)

    def is_leaf_module(self, m, module_qualified_name):
        if id(m) in self._layers or is_torch_block(m):
            return True
        if id(m) in self._holders:
            return False
        return super().is_leaf_module(m, module_qualified_name)


def _as_args(model_args):
    if isinstance(model_args, torch.Tensor):
        return (model_args,)
    if isinstance(model_args, (tuple, list)):
        return tuple(model_args)
    raise GraphParsingError(
        "Graph parsing needs the example inputs as a tensor or a tuple of tensors, got {}".format(
            type(model_args).__name__))


def _shape(node):
    meta = node.meta.get("tensor_meta")
    shape = getattr(meta, "shape", None)
    return tuple(shape) if shape is not None else None


def _target_name(target):
    return target if isinstance(target, str) else getattr(target, "__name__", repr(target))


def _reaches_output(fx_graph):
    """Nodes whose value flows into the model's output; the rest is dead code."""
    alive = set()
    stack = [n for n in fx_graph.nodes if n.op == "output"]
    while stack:
        node = stack.pop()
        for src in node.all_input_nodes:
            if src not in alive:
                alive.add(src)
                stack.append(src)
    return alive


class _ModuleStates:
    """Every module's attributes and buffers as they were, put back by ``restore``. Tracing runs ``forward`` on
    proxies: a forward that updates a buffer from its input (``self.seen += x.shape[0]``) leaves a proxy in that
    buffer's place, and the pass that measures the shapes moves its value."""

    def __init__(self, root):
        self._saved = [(m, dict(m.__dict__), dict(m._buffers),
                        {k: b.detach().clone() for k, b in m._buffers.items() if isinstance(b, torch.Tensor)})
                       for m in root.modules()]

    def restore(self):
        with torch.no_grad():
            for module, attributes, buffers, values in self._saved:
                module.__dict__.clear()
                module.__dict__.update(attributes)
                module._buffers.clear()
                module._buffers.update(buffers)
                for key, value in values.items():
                    if buffers[key].shape == value.shape:
                        buffers[key].copy_(value)
                    else:
                        module._buffers[key] = value


def parse_into_graph(model, model_args):
    """The model graph of ``model`` (an engine model of a ``torch.nn.Module``).

    ``model_args`` are example inputs of the native model (a tensor or a tuple of
    them, as the forward pass's ``create_random_model_inputs`` makes them).
    """
    native = model.native_model
    args = _as_args(model_args)
    layers = {id(layer.native_layer): layer for layer in model.flat_view()}
    tracer = _LayerTracer(layers)
    # A model that is itself one layer is traced as one call of that layer.
    root = torch.nn.Sequential(native) if id(native) in layers else native
    traced = None
    states = _ModuleStates(native)
    try:
        fx_graph = tracer.trace(root)
        traced = torch.fx.GraphModule(tracer.root, fx_graph)
        with evaluation_mode(native):
            ShapeProp(traced).propagate(*args)
    except Exception as err:  # whatever torch.fx or the model raise while tracing
        raise GraphParsingError("torch.fx cannot trace {!r}: {}: {}".format(
            model, type(err).__name__, err)) from err
    finally:
        states.restore()
        # torch.fx's objects are reference cycles: left holding the native modules and the
        # layers, they would keep a model dropped later alive until the cycle collector runs.
        tracer.root, tracer._layers = None, {}
        if traced is not None:
            traced._modules.clear()

    alive = _reaches_output(fx_graph)
    # The output node is not kept, so a value the model returns would look unread.
    returned = {src for n in fx_graph.nodes if n.op == "output" for src in n.all_input_nodes}
    nodes, edges = [], []
    for node in fx_graph.nodes:
        if node.op in _SKIPPED_OPS or node not in alive:
            continue
        info = {"op": node.op, "target": _target_name(node.target), "shape": _shape(node),
                "model_output": node in returned}
        if node.op == "call_module":
            module = root.get_submodule(node.target)
            layer = layers.get(id(module))
            if layer is None:
                layer = GraphLayer(module, info=node.name)
        else:
            layer = GraphLayer(node.target, info=node.name)
        nodes.append((node.name, layer, info))
        edges.extend((src.name, node.name) for src in node.all_input_nodes if src.op not in _SKIPPED_OPS)
    return model.graph_parser.parse(nodes, edges, model=model)
