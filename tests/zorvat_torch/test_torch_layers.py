import numpy as np
import pytest
import torch
from torch import nn

from zorvat.framework import network as nw
from zorvat_torch import layers as tl

CONV_ARGS = dict(in_channels=4, out_channels=6, kernel_size=3, stride=1, padding=1, dilation=1, groups=2,
                 use_bias=True)


@pytest.mark.parametrize("cls,native_cls,base,weight_shape", [
    (tl.TorchConvolution1D, nn.Conv1d, nw.Convolution1D, (6, 2, 3)),
    (tl.TorchConvolution2D, nn.Conv2d, nw.Convolution2D, (6, 2, 3, 3)),
    (tl.TorchConvolution3D, nn.Conv3d, nw.Convolution3D, (6, 2, 3, 3, 3)),
    (tl.TorchConvolutionTranspose1D, nn.ConvTranspose1d, nw.ConvolutionTranspose1D, (4, 3, 3)),
    (tl.TorchConvolutionTranspose2D, nn.ConvTranspose2d, nw.ConvolutionTranspose2D, (4, 3, 3, 3)),
    (tl.TorchConvolutionTranspose3D, nn.ConvTranspose3d, nw.ConvolutionTranspose3D, (4, 3, 3, 3, 3)),
])
def test_convolutions(cls, native_cls, base, weight_shape):
    torch.manual_seed(0)
    layer = cls.build(**CONV_ARGS)
    dim = base.DIM
    assert type(layer.native_layer) is native_cls and isinstance(layer, base) and tl.layer_class_for(
        layer.native_layer) is cls
    assert (layer.in_channels, layer.out_channels, layer.groups) == (4, 6, 2)
    assert layer.kernel_size == (3,) * dim and layer.stride == (1,) * dim and layer.padding == (1,) * dim
    assert layer.weights.shape == layer.weights_shape == weight_shape and layer.use_bias
    assert repr(layer) == "<{} {}>".format(cls.__name__, weight_shape)
    assert layer.norm(2).shape == (6,)            # one entry per output channel, transposed or not
    native_w = layer.native_layer.weight.detach()
    if isinstance(layer, nw.BaseTransposedConvolution):     # per output channel through the groups
        per_out = torch.cat([g.transpose(0, 1) for g in native_w.chunk(2, dim=0)]).reshape(6, -1)
    else:
        per_out = native_w.reshape(6, -1)
    np.testing.assert_allclose(layer.norm(1), per_out.abs().sum(1).numpy(), rtol=1e-5)
    assert layer.kvorx_format() == {"layer_type": native_cls.__name__, "in_channels": 4, "out_channels": 6,
                                    "kernels": (3,) * dim, "quant_a_bits": 32, "quant_w_bits": 32,
                                    "quant_type": None}
    assert not layer.is_fully_pointwise()
    layer.kernel_size, layer.padding = 1, 0       # integers are accepted and read back per dimension
    assert layer.kernel_size == (1,) * dim and layer.native_layer.padding == (0,) * dim
    assert layer.is_fully_pointwise()


@pytest.mark.parametrize("transposed, forward", [
    (tl.TorchConvolutionTranspose1D, tl.TorchConvolution1D),
    (tl.TorchConvolutionTranspose2D, tl.TorchConvolution2D),
    (tl.TorchConvolutionTranspose3D, tl.TorchConvolution3D),
])
def test_only_transposed_convolutions_take_an_output_padding(transposed, forward):
    dim = transposed.DIM
    args = dict(in_channels=2, out_channels=2, kernel_size=3, stride=2, padding=1)
    layer = transposed.build(output_padding=1, **args)
    assert layer.output_padding == layer.native_layer.output_padding == (1,) * dim
    assert layer.native_layer(torch.randn((1, 2) + (5,) * dim)).shape[2:] == (10,) * dim
    assert transposed.build(**args).output_padding == (0,) * dim
    layer.output_padding = (0,) * (dim - 1) + (1,)    # written per dimension as well
    assert layer.native_layer.output_padding == (0,) * (dim - 1) + (1,)
    with pytest.raises(TypeError, match=r"^Unknown params given at construction of <{}>: \{{'output_padding'\}}$"
                       .format(forward.__name__)):
        forward.build(output_padding=1, **args)
    assert not hasattr(forward.build(**args), "output_padding")


def test_weights_and_bias_are_numpy_copies():
    layer = tl.TorchConvolution2D.build(in_channels=2, out_channels=3, kernel_size=(1, 1), use_bias=False)
    w = layer.weights
    assert isinstance(w, np.ndarray) and layer.bias is None and not layer.use_bias
    w[...] = 7
    assert not (layer.native_layer.weight == 7).all()
    layer.weights = np.ones((2, 2, 1, 1), dtype=np.float64)       # a pruned shape
    param = layer.native_layer.weight
    assert isinstance(param, nn.Parameter) and param.dtype == torch.float32 and param.shape == (2, 2, 1, 1)
    assert param.requires_grad
    layer.bias = np.arange(2.0)
    assert layer.use_bias and layer.bias.tolist() == [0.0, 1.0]
    layer.bias = None
    assert layer.native_layer.bias is None
    layer.to_cpu()


# A value with other axes than the tensor's was taken, and the next step that read
# the weights by position (a pruning or slicing operator) ran off their shape.
@pytest.mark.parametrize("make, attr, value, message", [
    (lambda: tl.TorchConvolution2D(nn.Conv2d(2, 3, 1)), "weights", np.float32(1.5),
     r"^weights of a Conv2d must be an array of 4 dimensions, got shape \(\)$"),
    (lambda: tl.TorchConvolution2D(nn.Conv2d(2, 3, 1)), "weights", np.ones(3), r"got shape \(3,\)$"),
    (lambda: tl.TorchLinear(nn.Linear(2, 3)), "weights", np.ones((3, 2, 1)), "an array of 2 dimensions"),
    (lambda: tl.TorchLinear(nn.Linear(2, 3, bias=False)), "bias", 0.0,
     r"^bias of a Linear must be an array of 1 dimension, got shape \(\)$"),
    (lambda: tl.TorchBatchNorm2D(nn.BatchNorm2d(3)), "running_mean", np.ones((3, 1)), "^running_mean of a Batch"),
    (lambda: tl.TorchBatchNorm2D(nn.BatchNorm2d(3, affine=False)), "weights", np.float32(2), "1 dimension"),
])
def test_arrays_of_other_dimensions_are_refused(make, attr, value, message):
    layer = make()
    before = getattr(layer, attr)
    with pytest.raises(ValueError, match=message):
        setattr(layer, attr, value)
    after = getattr(layer, attr)
    assert (before is None and after is None) or np.array_equal(before, after)


@pytest.mark.parametrize("cls", [tl.TorchConvolution1D, tl.TorchConvolution2D, tl.TorchConvolution3D])
def test_convolutions_carry_their_padding_mode(cls):
    layer = cls.build(in_channels=2, out_channels=2, kernel_size=3, padding=1, padding_mode="circular")
    assert layer.padding_mode == layer.native_layer.padding_mode == "circular"
    assert cls.build(in_channels=2, out_channels=2, kernel_size=3).padding_mode == "zeros"


@pytest.mark.parametrize("cls,native_cls,x", [
    (tl.TorchBatchNorm1D, nn.BatchNorm1d, torch.randn(4, 5)),
    (tl.TorchBatchNorm2D, nn.BatchNorm2d, torch.randn(4, 5, 2, 2)),
    (tl.TorchBatchNorm3D, nn.BatchNorm3d, torch.randn(4, 5, 2, 2, 2)),
])
def test_batch_norms(cls, native_cls, x):
    layer = cls.build(dimensions=5, eps=1e-3)
    assert type(layer.native_layer) is native_cls and (layer.dimensions, layer.eps) == (5, 1e-3)
    assert repr(layer) == "<{} (5,)>".format(cls.__name__)
    layer.running_mean = np.full(5, 2.0)
    layer.running_var = np.full(5, 4.0)
    assert layer.native_layer.running_mean.tolist() == [2.0] * 5 and layer.running_var.tolist() == [4.0] * 5
    layer.native_layer.eval()
    assert layer.native_layer(x).shape == x.shape
    with pytest.raises(RuntimeError, match="'norm' has no meaning"):
        layer.norm(2)
    assert layer.kvorx_format() is NotImplemented


def test_batch_norm_without_affine_parameters_scales_by_one():
    layer = tl.TorchBatchNorm2D(nn.BatchNorm2d(3, affine=False))
    assert layer.weights.tolist() == [1.0] * 3 and layer.bias.tolist() == [0.0] * 3 and layer.use_bias
    assert repr(layer) == "<TorchBatchNorm2D (3,)>" and layer.weights_shape == (3,)
    layer.weights = np.full(3, 2.0)
    assert layer.native_layer.weight.tolist() == [2.0] * 3 and layer.bias.tolist() == [0.0] * 3


def test_linear_and_identity():
    lin = tl.TorchLinear.build(in_dimensions=5, out_dimensions=3, use_bias=False)
    assert (lin.in_dimensions, lin.out_dimensions, lin.use_bias) == (5, 3, False)
    assert lin.norm(2).shape == (3,) and lin.kvorx_format() is NotImplemented
    lin.out_dimensions = 4
    assert lin.native_layer.out_features == 4
    ident = tl.TorchIdentityLayer.build()
    assert type(ident.native_layer) is nn.Identity and repr(ident) == "<TorchIdentityLayer>"
    with pytest.raises(TypeError, match="Unknown params"):
        tl.TorchIdentityLayer.build(foo=1)


def test_a_subclass_is_its_base_class_kind_only_while_it_computes_what_its_base_does():
    class MyConv(nn.Conv2d):
        pass

    class Halved(nn.Conv2d):
        def forward(self, x):
            return super().forward(x) / 2

    class Masked(nn.Conv2d):
        def __init__(self, *args):
            super().__init__(*args)
            self.register_buffer("mask", torch.ones_like(self.weight))

    assert tl.layer_class_for(nn.ReLU()) is None and tl.layer_class_for(MyConv(1, 1, 1)) is tl.TorchConvolution2D
    assert tl.layer_class_for(Halved(1, 1, 1)) is None and tl.layer_class_for(Masked(1, 1, 1)) is None
    assert "with a forward of its own" in tl.own_computation(Halved(1, 1, 1))
    assert "the tensor 'mask' beside its weights" in tl.own_computation(Masked(1, 1, 1))


def test_layer_classes_pickle_by_module_path():
    import pickle
    layer = tl.TorchConvolution2D.build(in_channels=1, out_channels=1, kernel_size=1)
    back = pickle.loads(pickle.dumps(layer))
    assert type(back) is tl.TorchConvolution2D and back.weights.shape == (1, 1, 1, 1)
