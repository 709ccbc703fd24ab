import copy
import pickle
import subprocess
import sys

import numpy as np
import pytest

from zorvat.framework import network as nw
from helpers.tinyframework import (NativeConv, NativeLinear, TinyBatchNorm2D, TinyConv2D, TinyIdentity,
                                   TinyLinear)


class _Stub(nw.QuantizationStub):
    """A stub whose description and export preparation are recorded."""

    def __init__(self, layer, name=None, desc=None):
        super().__init__(layer, name)
        self.desc = desc if desc is not None else {"quant_type": "lsq", "quant_w_bits": 4}
        self.prepared = 0

    def prepare_for_export(self):
        self.prepared += 1
        return "ignored"

    @property
    def weights_nbits(self):
        return 4

    @property
    def activations_nbits(self):
        return 8

    def kvorx_format(self):
        return self.desc


def quantized(cls, result_factory):
    """A subclass of ``cls`` whose __quantized__ gives result_factory(layer)."""
    return type("Q" + cls.__name__, (cls,), {"__quantized__": lambda self: result_factory(self)})


def conv(**kw):
    args = dict(in_channels=3, out_channels=16, kernel_size=(3, 3), stride=(1, 1), padding=(0, 0))
    args.update(kw)
    return TinyConv2D.build(**args)


# ----------------------------------------------------------------- base layer


def test_new_layers_have_own_empty_meta_and_no_model():
    a, b = nw.BaseLayer(1), nw.BaseLayer(2)
    a.meta["x"] = 1
    assert b.meta == {} and a.model is None and b.native_layer == 2
    v1, v2 = a.flat_view(), a.flat_view()
    assert v1 == [a] and v1 is not v2
    assert a.kvorx_format() is NotImplemented


@pytest.mark.parametrize("cls,args,kwargs", [
    (nw.BaseLayer, (), {}), (nw.BaseLayer, (1, 2), {"k": 3}),
    (nw.SimpleLayer, (), {}), (nw.IdentityLayer, (), {}), (nw.Convolution2D, (), {"in_channels": 1}),
])
def test_build_without_binding_names_the_class(cls, args, kwargs):
    with pytest.raises(TypeError, match="Layer type <{}> does not know how to construct a corresponding "
                                        "native layer".format(cls.__name__)):
        cls.build(*args, **kwargs)


def test_build_through_subclass_uses_its_hooks():
    made = object()

    class Built(nw.BaseLayer):
        @classmethod
        def _build_native(cls, *args, **kwargs):
            cls.seen = (args, kwargs)
            return made

    layer = Built.build(1, x=2)
    assert type(layer) is Built and layer.native_layer is made and layer.meta == {}
    assert Built.seen == ((1,), {"x": 2})


@pytest.mark.parametrize("receiver,giver", [
    (nw.UnknownLayer(1), nw.GraphLayer(2)),
    (nw.GraphLayer(1), nw.UnknownLayer(2)),
    (nw.BaseLayer(1), nw.IdentityLayer(2)),
])
def test_absorb_native_needs_the_exact_class(receiver, giver):
    giver.meta.update(native_parent="p", native_id=0)
    with pytest.raises(AssertionError, match="Cannot absorb native, layer {} should be of same type {}".format(
            type(receiver).__name__, type(giver).__name__)):
        receiver.absorb_native(giver)
    assert receiver.native_layer == 1


def test_absorb_native_takes_native_layer_and_native_meta_only():
    a, b = nw.UnknownLayer("a", info="mine"), nw.UnknownLayer("b")
    a.meta.update(parent="P", id=3, native_parent="old", native_id=9)
    a.model = "M"
    b.meta.update(native_parent="np", native_id=1)
    assert a.absorb_native(b) is a
    assert a.native_layer == "b" and a.info is None
    assert a.meta == {"parent": "P", "id": 3, "native_parent": "np", "native_id": 1} and a.model == "M"
    with pytest.raises(KeyError):
        nw.BaseLayer(1).absorb_native(nw.BaseLayer(2))


# ------------------------------------------------------------------ repr table


@pytest.mark.parametrize("layer,text", [
    (nw.BaseLayer(1), "<BaseLayer>"),
    (nw.IdentityLayer(1), "<IdentityLayer>"),
    (TinyIdentity(1), "<TinyIdentity>"),
    (quantized(nw.IdentityLayer, lambda s: object())(1), "<QQIdentityLayer>"),
    (nw.UnknownLayer("x"), "<UnknownLayer['x']>"),
    (nw.UnknownLayer(5, info="info"), "<UnknownLayer['info']>"),
    (nw.GraphLayer(None), "<GraphLayer[None]>"),
    (TinyConv2D(NativeConv(8, 16, (3, 3))), "<TinyConv2D (16, 8, 3, 3)>"),
    (TinyBatchNorm2D.build(dimensions=64), "<TinyBatchNorm2D (64,)>"),
    (quantized(TinyLinear, lambda s: _Stub(s))(NativeLinear(8, 4)), "<QQTinyLinear (4, 8)>"),
])
def test_layer_text_forms(layer, text):
    assert repr(layer) == text


def test_isquantized_is_asked_anew_each_time():
    answers = [None, "stub", None]
    layer = quantized(nw.BaseLayer, lambda s: answers.pop(0))(1)
    assert [nw.isquantized(layer) for _ in range(3)] == [False, True, False]


# ----------------------------------------------------------- mapped properties


class _Native:
    def __init__(self, **kw):
        self.kw = kw
        self.__dict__.update(kw)


def _two_props_base():
    import abc

    class Base(nw.SimpleLayer):
        @property
        @abc.abstractmethod
        def in_channels(self):
            pass

        @in_channels.setter
        @abc.abstractmethod
        def in_channels(self, v):
            pass

        @property
        @abc.abstractmethod
        def out_channels(self):
            pass

        @out_channels.setter
        @abc.abstractmethod
        def out_channels(self, v):
            pass
    return Base


def test_define_abstract_properties_binds_only_abstract_names():
    Base = _two_props_base()

    class Plain(Base):
        native_layer_cls = _Native
        native_map = {"in_channels": "ic", "out_channels": "oc", "use_bias": "b"}

    with pytest.raises(TypeError):
        Plain(None)
    Bound = type("Bound", (Plain,), {})
    assert nw.define_abstract_properties(Bound) is Bound
    assert Bound.__abstractmethods__ == frozenset() and Plain.__abstractmethods__ == {"in_channels", "out_channels"}
    assert not hasattr(Bound, "use_bias")
    nw.define_abstract_properties(Bound)       # again: nothing changes

    layer = Bound.build(in_channels=3, use_bias=False)
    assert layer.native_layer.kw == {"ic": 3, "b": False}
    assert layer.in_channels == 3
    value = [1.0]
    layer.out_channels = value
    assert layer.native_layer.oc is value


def test_build_refuses_unknown_and_positional_params_before_calling_native():
    calls = []

    @nw.define_abstract_properties
    class L(nw.IdentityLayer):
        native_layer_cls = staticmethod(lambda **kw: calls.append(kw))
        native_map = {"a": "x", "b": "x"}

    with pytest.raises(TypeError) as err:
        L.build(a=1, foo=2, bar=3)
    assert str(err.value).startswith("Unknown params given at construction of <L>: ")
    assert eval(str(err.value).split(": ", 1)[1]) == {"foo", "bar"}
    with pytest.raises(TypeError):
        L.build(1)
    assert calls == []
    L.build(a=1, b=2)          # two names mapped to one native name: the later wins
    L.build()
    assert calls == [{"x": 2}, {}]


def test_define_abstract_properties_needs_a_map():
    class L(nw.IdentityLayer):
        pass
    with pytest.raises(TypeError):
        nw.define_abstract_properties(L)


# ------------------------------------------------------------ weight-bearing


@pytest.mark.parametrize("cls,dim", [
    (nw.Convolution1D, 1), (nw.Convolution2D, 2), (nw.Convolution3D, 3),
    (nw.ConvolutionTranspose1D, 1), (nw.ConvolutionTranspose2D, 2), (nw.ConvolutionTranspose3D, 3),
    (nw.BatchNorm1D, 1), (nw.BatchNorm2D, 2), (nw.BatchNorm3D, 3),
    (nw.BaseConvolution, 0), (nw.BaseForwardConvolution, 0), (nw.BaseTransposedConvolution, 0),
    (nw.BaseBatchNorm, 0),
])
def test_dim(cls, dim):
    assert cls.DIM == dim


def test_class_tree_and_docs():
    assert not hasattr(nw.Linear, "DIM") and not hasattr(nw.BaseWeightsBiasLayer, "DIM")
    assert issubclass(nw.ConvolutionTranspose2D, nw.BaseTransposedConvolution)
    assert not issubclass(nw.ConvolutionTranspose2D, nw.BaseForwardConvolution)
    assert issubclass(nw.ConvolutionTranspose2D, nw.SimpleLayer)
    assert not issubclass(nw.BatchNorm2D, nw.BaseConvolution)
    assert nw.BaseWeightsBiasLayer.__doc__ == "Base class for layers with weights and biases."
    assert nw.BaseConvolution.__doc__ == "Base class for a convolutional layer."
    assert nw.Linear.__doc__ == "Base class for a linear layer."
    assert nw.Convolution2D.__doc__ == "A convolution over two spatial dimensions."


CONV_MEMBERS = {"to_cpu": lambda self: None, "norm": lambda self, n: None}
for _name in ("weights", "bias", "in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation",
              "groups"):
    CONV_MEMBERS[_name] = property(lambda self: None, lambda self, v: None)


@pytest.mark.parametrize("base", [nw.Convolution2D, nw.ConvolutionTranspose1D])
def test_framework_subclass_missing_one_member_is_abstract(base):
    members = dict(CONV_MEMBERS)
    assert type("Full", (base,), members)(None) is not None
    del members["groups"]
    with pytest.raises(TypeError, match="groups"):
        type("NoGroups", (base,), members)(None)


# A framework whose transposed layers have no output padding needs not declare one:
# it reads zeros, one per spatial axis. Forward convolutions have none at all.
@pytest.mark.parametrize("base", [nw.ConvolutionTranspose1D, nw.ConvolutionTranspose3D])
def test_transposed_output_padding_defaults_to_zeros(base):
    layer = type("Full", (base,), dict(CONV_MEMBERS))(None)
    assert layer.output_padding == (0,) * base.DIM
    assert not hasattr(type("Full", (nw.Convolution3D,), dict(CONV_MEMBERS))(None), "output_padding")


def test_batch_norm_needs_no_norm_and_refuses_it():
    layer = TinyBatchNorm2D.build(dimensions=4)
    for n in (1, 2):
        with pytest.raises(RuntimeError, match="^'norm' has no meaning for batch normalization layer$"):
            layer.norm(n)


@pytest.mark.parametrize("bias,expected", [(None, False), (np.zeros(3), True), (np.zeros(0), True)])
def test_use_bias(bias, expected):
    layer = conv()
    layer.bias = bias
    assert layer.use_bias is expected


def _geometry_class(base):
    """A convolution whose kernel/stride/padding reads are recorded."""
    def read(name):
        def get(self):
            self.reads.append(name)
            return self.values[name]
        return property(get, lambda self, v: None)

    def init(self, k, s, p):
        nw.BaseLayer.__init__(self, None)
        self.values, self.reads = {"kernel_size": k, "stride": s, "padding": p}, []

    members = {k: v for k, v in CONV_MEMBERS.items() if k not in ("kernel_size", "stride", "padding")}
    members.update(__init__=init, kernel_size=read("kernel_size"), stride=read("stride"), padding=read("padding"))
    return type("Geometry" + base.__name__, (base,), members)


@pytest.mark.parametrize("cls", [_geometry_class(nw.Convolution2D), _geometry_class(nw.ConvolutionTranspose2D)])
@pytest.mark.parametrize("k,s,p,expected", [
    ((1, 1), (1, 1), (0, 0), True),
    (1, 1, 0, True),
    ((1.0, 1), (1, 1), (0, 0), True),
    ((3, 3), (1, 1), (0, 0), False),
    ((1, 1), (2, 2), (0, 0), False),
    ((1, 1), (1, 1), (1, 1), False),
])
def test_is_fully_pointwise(cls, k, s, p, expected):
    layer = cls(k, s, p)
    assert layer.is_fully_pointwise() is expected
    assert layer.reads == ["kernel_size", "stride", "padding"]


def test_is_fully_pointwise_ignores_dilation_and_groups():
    layer = conv(in_channels=4, out_channels=4, kernel_size=(1, 1), dilation=(2, 2), groups=4)
    assert layer.is_fully_pointwise()


# ------------------------------------------------------------ kvorx and stubs


def test_kvorx_of_plain_convolution():
    assert conv().kvorx_format() == {"layer_type": "NativeConv", "in_channels": 3, "out_channels": 16,
                                     "kernels": (3, 3), "quant_a_bits": 32, "quant_w_bits": 32,
                                     "quant_type": None}
    assert list(conv().kvorx_format()) == ["layer_type", "in_channels", "out_channels", "kernels",
                                           "quant_a_bits", "quant_w_bits", "quant_type"]


@pytest.mark.parametrize("layer", [TinyLinear.build(in_dimensions=2, out_dimensions=3),
                                   TinyBatchNorm2D.build(dimensions=3), TinyIdentity.build()])
def test_kvorx_of_other_layers_is_not_implemented(layer):
    assert layer.kvorx_format() is NotImplemented


@pytest.mark.parametrize("desc,error", [
    ({"quant_type": "lsq", "quant_w_bits": 4}, None),
    ({"quant_type": None}, AssertionError),
    ({"quant_type": NotImplemented}, AssertionError),
    ({}, KeyError),
])
def test_kvorx_of_quantized_convolution(desc, error):
    cls = quantized(TinyConv2D, lambda s: _Stub(s, desc=desc))
    layer = cls.build(in_channels=1, out_channels=1, kernel_size=(1, 1))
    if error is None:
        assert layer.kvorx_format() is desc
    else:
        with pytest.raises(error):
            layer.kvorx_format()


def test_stub_text_and_quantization_helpers():
    stub = None

    def make(layer):
        nonlocal stub
        stub = stub or _Stub(layer)
        return stub

    layer = quantized(TinyIdentity, make).build()
    assert repr(nw.get_quantization_stub(layer)) == "QStub[None](<QQTinyIdentity>)"
    assert repr(_Stub(layer, name="lsq")) == "QStub[lsq](<QQTinyIdentity>)"
    assert nw.prepare_quantization_export(layer) is None and stub.prepared == 1
    plain = TinyIdentity.build()
    for fn in (nw.get_quantization_stub, nw.prepare_quantization_export):
        with pytest.raises(RuntimeError, match=r"^Layer <TinyIdentity> is not quantized$"):
            fn(plain)


def test_stub_is_abstract():
    with pytest.raises(TypeError):
        nw.QuantizationStub(None)


# ------------------------------------------------------------- interfaces


class _Opt(nw.LoopOptimizer):
    def optimize_step(self, step):
        return step

    def dump_native_info(self):
        return {}

    def load_native_info(self, native_state):
        return super().load_native_info(native_state)


class SGD:
    def __init__(self, lr):
        self.lr = lr


def test_loop_optimizer_state_and_hash():
    Device = __import__("halvorin.profiler", fromlist=["Device"]).Device
    a, b = _Opt(SGD(0.1)), _Opt(SGD(0.5), device=Device.GPU)
    assert a.device is Device.CPU and _Opt(SGD(1)).device is a.device
    assert a.checkpoint_hash() == b.checkpoint_hash() == "SGD"
    a.extra = 1
    state = a.__getstate__()
    assert state == {"device": Device.CPU, "extra": 1} and a.native_optimizer.lr == 0.1
    c = copy.deepcopy(a)
    assert c.device is Device.CPU and not hasattr(c, "native_optimizer")
    with pytest.raises(KeyError):
        c.__getstate__()
    assert a.load_native_info({}) is a
    assert not hasattr(pickle.loads(pickle.dumps(a)), "native_optimizer")


def test_network_and_factories_are_abstract():
    members = {"__init__": lambda self, config: None, "native_optimizer_factory_from_dict": lambda s, d: None,
               "native_scheduler_factory_from_dict": lambda s, d: None,
               "loop_optimizer_cls": property(lambda s: _Opt)}
    with pytest.raises(TypeError, match="loop_scheduler_cls"):
        type("N", (nw.Network,), members)({})
    members["loop_scheduler_cls"] = property(lambda s: object)
    assert type("N", (nw.Network,), members)({}).loop_optimizer_cls is _Opt
    for cls in (nw.NativeOptimizerFactory, nw.NativeSchedulerFactory, nw.LoopOptimizer):
        with pytest.raises(TypeError):
            cls(None)


def test_network_loads_none_of_the_model_side():
    code = "import sys, zorvat.framework.network; print(sorted(sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    loaded = set(eval(out))
    assert not loaded & {"zorvat.framework.model", "zorvat.framework.graph.surgeon", "zorvat.result_cache",
                         "zorvat.framework.graph.graph"}


@pytest.mark.parametrize("dim, error, message", [
    ("2", TypeError, "^Bad.DIM must be an integer, not str$"),
    (2.0, TypeError, "^Bad.DIM must be an integer, not float$"),
    (True, TypeError, "^Bad.DIM must be an integer, not bool$"),
    (-1, ValueError, r"^Bad.DIM must be a number of spatial dimensions \(0 or more\), not -1$"),
    (2 ** 63, OverflowError, "^Bad.DIM is out of range"),
])
def test_transposed_output_padding_names_a_bad_dim(dim, error, message):
    layer = type("Bad", (nw.ConvolutionTranspose2D,), dict(CONV_MEMBERS, DIM=dim))(None)
    with pytest.raises(error, match=message):
        layer.output_padding
