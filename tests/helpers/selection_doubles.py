"""Layers, models and forward passes for the layer-selection tests.

The layers are the engine's own layer classes with plain attributes standing in
for a framework's native properties; the model is a real engine `Model` whose
native model is a small description (its layer tree and, when it can be
"traced", the data-flow edges between named nodes).
"""
from zorvat.errors import GraphParsingError
from zorvat.framework import network as nw
from zorvat.framework.graph.surgeon import GraphSurgeonSession
from zorvat.framework.model import LayerGroup, Model


def _concrete(base):
    namespace = {name: None for name in base.__abstractmethods__}
    namespace["__quantized__"] = lambda self: self.__dict__.get("stub")
    namespace["__repr__"] = lambda self: "<{} {}>".format(base.__name__, self.__dict__.get("tag"))
    return type("Fake" + base.__name__, (base,), namespace)


Conv2d = _concrete(nw.Convolution2D)
ConvT2d = _concrete(nw.ConvolutionTranspose2D)
Conv1d = _concrete(nw.Convolution1D)
Linear = _concrete(nw.Linear)
BatchNorm = _concrete(nw.BatchNorm2D)


def _tagged(layer, tag, quantized):
    layer.tag = tag
    if quantized:
        layer.stub = object()
    return layer


def conv(tag, groups=1, kernel=(3, 3), stride=(1, 1), transposed=False, quantized=False, cls=None):
    layer = (cls or (ConvT2d if transposed else Conv2d))("native-" + tag)
    layer.groups = groups
    layer.kernel_size = kernel
    layer.stride = stride
    layer.padding = (0,) * len(kernel)
    return _tagged(layer, tag, quantized)


def linear(tag, quantized=False):
    return _tagged(Linear("native-" + tag), tag, quantized)


def batchnorm(tag, quantized=False):
    return _tagged(BatchNorm("native-" + tag), tag, quantized)


def identity(tag):
    return _tagged(nw.IdentityLayer("native-" + tag), tag, False)


def unknown(tag):
    return _tagged(nw.UnknownLayer("native-" + tag), tag, False)


def tags(layers):
    return [layer.tag if hasattr(layer, "tag") else repr(layer) for layer in layers]


class _Session(GraphSurgeonSession):
    def make_graph_surgeon(self, model, model_args):
        return None


class SelectionModel(Model):
    """tree: layers and nested lists of layers (nested groups). edges: (source, destination)
    tag pairs of the data flow, where a tag that names no layer is a graph-only operation;
    None makes the model untraceable. nodes: the node order of the trace (default: the
    tags of the tree in order, then the graph-only tags in order of appearance)."""

    _graph_surgeon_session_cls = _Session

    def __init__(self, tree, edges=None, nodes=None, name=None):
        super().__init__({"tree": tree, "edges": edges, "nodes": nodes}, name)
        self.parse_calls = []

    def _parse_native(self):
        def fill(group, items):  # a group is placed before its children, so they learn the model
            for item in items:
                if isinstance(item, list):
                    group.append(LayerGroup())
                    fill(group[-1], item)
                else:
                    group.append(item)

        fill(self.layer_group, self.native_model["tree"])

    def _parse_into_graph(self, args):
        self.parse_calls.append(args)
        edges = self.native_model["edges"]
        if edges is None:
            raise GraphParsingError("this model has data-dependent control flow")
        by_tag = {layer.tag: layer for layer in self.flat_view()}
        order = self.native_model["nodes"] or list(by_tag) + [t for e in edges for t in e if t not in by_tag]
        nodes, seen = [], set()
        for tag in order:
            if tag not in seen:
                seen.add(tag)
                nodes.append((tag, by_tag.get(tag) or _tagged(nw.GraphLayer(tag), tag, False)))
        return self.graph_parser.parse(nodes, edges)

    def _make_profiler(self, data_splits):
        return None

    def _replace_native_layer(self, old_layer, new_layer):
        return None

    def dump_native_info(self):
        return None

    def load_native_info(self, native_state):
        return self

    def flat_native_dict_view(self):
        return None

    def get_parameters(self):
        return None


class ForwardPass:
    """Makes the example inputs of a graph parse and counts how often it was asked."""

    def __init__(self):
        self.calls = []

    def create_random_model_inputs(self, batch_size):
        self.calls.append(batch_size)
        return ("random-batch", batch_size)
