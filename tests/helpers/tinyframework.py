"""A tiny pure-Python framework for engine tests: native layers are plain objects
holding numpy arrays, a native model is a ``NativeSeq`` of them (nestable), and
the concrete layer/model/session classes bind them to the engine's abstractions.

Also holds the doubles the model needs from outside: a graph parser and graph,
a profiler, a graph surgeon, and an operator registry (``TinyForge``) with the
``Forge`` contract that change-log replay relies on (its operations are the real
``LayerOperation``).

    native = tiny_native()                # conv, bn, [conv, conv], linear
    model = TinyModel(native, name="ref")
"""
import numpy as np

from zorvat.core.forge.forge import LayerOperation
from zorvat.framework import network as nw
from zorvat.framework.graph.surgeon import GraphSurgeon, GraphSurgeonSession
from zorvat.framework.model import LayerGroup, Model

# --------------------------------------------------------------------- natives


class NativeLayer:
    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)

    def __repr__(self):
        return "{}()".format(type(self).__name__)


class NativeConv(NativeLayer):
    def __init__(self, in_channels=1, out_channels=1, kernel_size=(1, 1), stride=(1, 1), padding=(0, 0),
                 dilation=(1, 1), groups=1, bias=True):
        super().__init__(in_channels=in_channels, out_channels=out_channels, kernel_size=kernel_size, stride=stride,
                         padding=padding, dilation=dilation, groups=groups)
        k = tuple(kernel_size) if isinstance(kernel_size, (tuple, list)) else (kernel_size, kernel_size)
        self.weight = np.random.standard_normal((out_channels, in_channels // groups) + k)
        self.bias_ = np.zeros(out_channels) if bias else None


class NativeBN(NativeLayer):
    def __init__(self, num_features=1, eps=1e-5):
        super().__init__(num_features=num_features, eps=eps)
        self.weight = np.ones(num_features)
        self.bias_ = np.zeros(num_features)
        self.running_mean = np.zeros(num_features)
        self.running_var = np.ones(num_features)


class NativeLinear(NativeLayer):
    def __init__(self, in_features=1, out_features=1, bias=True):
        super().__init__(in_features=in_features, out_features=out_features)
        self.weight = np.random.standard_normal((out_features, in_features))
        self.bias_ = np.zeros(out_features) if bias else None


class NativeIdentity(NativeLayer):
    pass


class NativeOther(NativeLayer):
    pass


class NativeSeq:
    """Ordered native container; nested containers become nested layer groups."""

    def __init__(self, *children):
        self.children = list(children)

    def __repr__(self):
        return "NativeSeq({})".format(", ".join(map(repr, self.children)))


def tiny_native():
    """conv(3->8), bn(8), [conv(8->8), conv(8->8)], linear(8->4), other."""
    return NativeSeq(NativeConv(3, 8, (3, 3)), NativeBN(8),
                     NativeSeq(NativeConv(8, 8, (3, 3), padding=(1, 1)), NativeConv(8, 8, (1, 1))),
                     NativeLinear(8, 4), NativeOther())


# ---------------------------------------------------------------------- layers


class _ArrayParams:
    """weights/bias/norm shared by the tiny weight-bearing layers."""

    @property
    def weights(self):
        return self.native_layer.weight

    @weights.setter
    def weights(self, value):
        self.native_layer.weight = value

    @property
    def bias(self):
        return self.native_layer.bias_

    @bias.setter
    def bias(self, value):
        self.native_layer.bias_ = value

    def to_cpu(self):
        pass


class _Norm:
    def norm(self, n):
        w = self.weights.reshape(self.weights.shape[0], -1)
        return np.linalg.norm(w, ord=n, axis=1)


CONV_MAP = {"in_channels": "in_channels", "out_channels": "out_channels", "kernel_size": "kernel_size",
            "stride": "stride", "padding": "padding", "dilation": "dilation", "groups": "groups",
            "use_bias": "bias"}


@nw.define_abstract_properties
class TinyConv2D(_ArrayParams, _Norm, nw.Convolution2D):
    native_layer_cls = NativeConv
    native_map = CONV_MAP


@nw.define_abstract_properties
class TinyBatchNorm2D(_ArrayParams, nw.BatchNorm2D):
    native_layer_cls = NativeBN
    native_map = {"dimensions": "num_features", "eps": "eps", "running_mean": "running_mean",
                  "running_var": "running_var"}


@nw.define_abstract_properties
class TinyLinear(_ArrayParams, _Norm, nw.Linear):
    native_layer_cls = NativeLinear
    native_map = {"in_dimensions": "in_features", "out_dimensions": "out_features", "use_bias": "bias"}


@nw.define_abstract_properties
class TinyIdentity(nw.IdentityLayer):
    native_layer_cls = NativeIdentity
    native_map = {}


LAYER_CLASSES = {NativeConv: TinyConv2D, NativeBN: TinyBatchNorm2D, NativeLinear: TinyLinear,
                 NativeIdentity: TinyIdentity}


# ------------------------------------------------------------ graph / profiler


class TinyGraph:
    def __init__(self, args):
        self.args = args
        self.model = None
        self.clone_calls = []
        self.fail_clone = None

    def clone(self, copy, source_model=None):
        self.clone_calls.append((copy, source_model))
        if self.fail_clone is not None:
            raise self.fail_clone
        g = TinyGraph(self.args)
        g.model = copy
        return g


class TinyGraphParser:
    def __init__(self):
        self.graph_mutations = []


class TinyProfiler:
    def __init__(self, native_model=None, status=None):
        self.native_model = native_model
        self.status = dict(status or {})
        self.functions = []
        self.clone_calls = []

    def register_profiler_function(self, function, override=False):
        self.functions.append(function)

    def clone(self, model=None, retain_status=False):
        self.clone_calls.append((model, retain_status))
        return TinyProfiler(model, self.status if retain_status else None)


# -------------------------------------------------------------------- surgeon


class TinySurgeon(GraphSurgeon):
    def __init__(self, model, model_args):
        super().__init__(model, model_args)
        self.calls = []

    def prune_channels(self, layer, idxs):
        self.calls.append(("prune", layer, tuple(idxs)))
        return False

    def cache(self):
        self.calls.append("cache")

    def release_cache(self):
        self.calls.append("release_cache")


class TinySession(GraphSurgeonSession):
    def make_graph_surgeon(self, model, model_args):
        return TinySurgeon(model, model_args)


# ---------------------------------------------------------------------- model


def _native_of(element):
    if isinstance(element, LayerGroup):
        return NativeSeq(*[_native_of(child) for child in element])
    return element.native_layer


def _tag_natives(element, native_parent, native_id):
    """Record where each native layer of ``element`` now sits in the native model."""
    if isinstance(element, LayerGroup):
        seq = native_parent.children[native_id]
        for i, child in enumerate(element):
            _tag_natives(child, seq, i)
    else:
        element.meta["native_parent"] = native_parent
        element.meta["native_id"] = native_id


class TinyModel(Model):
    backend = "tiny"
    _graph_parsing_cls = TinyGraphParser
    _graph_surgeon_session_cls = TinySession

    def _parse_native(self):
        self._fill(self.layer_group, self.native_model)

    def _fill(self, group, seq):
        for i, child in enumerate(seq.children):
            if isinstance(child, NativeSeq):
                sub = LayerGroup()
                group.append(sub)          # placed before it is filled
                sub.meta["native_parent"], sub.meta["native_id"] = seq, i
                self._fill(sub, child)
                continue
            cls = LAYER_CLASSES.get(type(child))
            layer = cls(child) if cls is not None else nw.UnknownLayer(child, info=type(child).__name__)
            layer.meta["native_parent"], layer.meta["native_id"] = seq, i
            group.append(layer)

    def _replace_native_layer(self, old_layer, new_layer):
        parent, idx = old_layer.meta["native_parent"], old_layer.meta["native_id"]
        parent.children[idx] = _native_of(new_layer)
        if isinstance(new_layer, LayerGroup):
            new_layer.meta["native_parent"], new_layer.meta["native_id"] = parent, idx
        _tag_natives(new_layer, parent, idx)

    def flat_native_dict_view(self):
        return {str(i): layer.native_layer for i, layer in enumerate(self.flat_view())}

    def dump_native_info(self):
        return [(layer.weights.copy(), None if layer.bias is None else layer.bias.copy())
                if isinstance(layer, nw.BaseWeightsBiasLayer) else None for layer in self.flat_view()]

    def load_native_info(self, native_state):
        for layer, state in zip(self.flat_view(), native_state):
            if state is not None:
                layer.weights, layer.bias = state[0].copy(), None if state[1] is None else state[1].copy()
        return self

    def get_parameters(self):
        return [layer.weights for layer in self.flat_view() if isinstance(layer, nw.BaseWeightsBiasLayer)]

    def _make_profiler(self, data_splits):
        profiler = TinyProfiler(self.native_model)
        profiler.register_profiler_function("default")
        return profiler

    def _parse_into_graph(self, args):
        self.parse_calls = getattr(self, "parse_calls", 0) + 1
        return TinyGraph(args)


# -------------------------------------------------------- operator registry


class SplitConv:
    """Replaces a conv by conv(k x k, rank) -> conv(1 x 1): a two-layer group."""
    NAME = "split"

    def __init__(self, framework=None, rank=2):
        self.rank = rank

    def transform_layer(self, layer):
        first = type(layer).build(in_channels=layer.in_channels, out_channels=self.rank,
                                  kernel_size=layer.kernel_size, padding=layer.padding)
        second = type(layer).build(in_channels=self.rank, out_channels=layer.out_channels, kernel_size=(1, 1))
        return [first, second], None


class Pointwise:
    """Replaces any layer (or group) by one 1 x 1 conv of the same channel counts."""
    NAME = "pointwise"

    def __init__(self, framework=None, channels=8):
        self.channels = channels

    def transform_layer(self, layer):
        return TinyConv2D.build(in_channels=self.channels, out_channels=self.channels, kernel_size=(1, 1)), None


class Refuse:
    """An operator whose side effect reports an error: the forge cancels it."""
    NAME = "refuse"

    def __init__(self, framework=None):
        pass

    def transform_layer(self, layer):
        return TinyIdentity.build(), _FailingEffect()


class _FailingEffect:
    def resolve(self, model):
        return True


class TinyForge:
    OPERATORS = {"split": SplitConv, "pointwise": Pointwise, "refuse": Refuse}

    def __init__(self, framework=None):
        self.framework = framework
        self.executed = []

    @staticmethod
    def make_operator(name, layer, params):
        return LayerOperation(name, layer, params)

    def execute(self, operation, model=None):
        self.executed.append(operation)
        try:
            cls = self.OPERATORS[operation.name]
        except KeyError:
            raise NotImplementedError("Unsupported forge operation: %s" % operation.name) from None
        new_layers, effect = cls(self.framework, **operation.params).transform_layer(operation.layer)
        if effect is not None:
            if model is None:
                raise TypeError("Operator %s failed. It returned a PrimitiveModelSideEffect but forge was not given "
                                "a model to resolve the side-effect." % (operation,))
            if effect.resolve(model):
                return None
        return new_layers


def apply(model, forge, name, layer, **params):
    """What the operator executor does: execute, then replace with the operation as source."""
    operation = forge.make_operator(name, layer, params)
    new_layers = forge.execute(operation, model=model)
    if new_layers is not None:
        model.replace_layer(layer, new_layers, operation)
    return new_layers
