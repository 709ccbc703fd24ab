"""The two-layer SVD operator ("svd2l"): a convolution becomes its kernel to r
channels followed by a pointwise layer to its outputs, from a truncated SVD of the
(out, in x kernel) weight matrix."""
import numpy as np
import pytest
import torch
from torch import nn

from helpers import primitive_doubles as pd


def block_size_without_bias(layers):
    return sum(pd.size(l) for l in layers) - sum(l.bias.size for l in layers if l.bias is not None)


def test_registered_under_its_name(lt):
    from zorvat.core.forge import Forge
    assert Forge.OPERATORS["svd2l"] is lt.SVDConvolution
    assert issubclass(lt.SVDConvolution, lt.RankBasedPrimitive)


def test_block_layout_and_size(lt, fw):
    layer = pd.conv(in_channels=16, out_channels=32, kernel_size=(3, 5), stride=(2, 1), padding=(1, 2),
                    dilation=(1, 2))
    op = lt.SVDConvolution(fw, rank=(8, 3))  # the output-side rank is the block's
    new, side = op.transform_layer(layer)
    assert side is None
    first, last = new
    assert [tuple(l.weights.shape) for l in new] == [(8, 16, 3, 5), (32, 8, 1, 1)]
    assert (first.kernel_size, first.stride, first.padding, first.dilation) == ((3, 5), (2, 1), (1, 2), (1, 2))
    assert (last.kernel_size, last.stride, last.padding) == ((1, 1), (1, 1), (0, 0))
    assert first.bias is None
    np.testing.assert_array_equal(last.bias, layer.bias)
    assert block_size_without_bias(new) == op.estimate_size(layer) == 16 * 15 * 8 + 8 * 32


def test_worked_size_example(lt, fw):
    layer = pd.conv(in_channels=64, out_channels=128, kernel_size=3)
    assert lt.SVDConvolution(fw, rank=32).estimate_size(layer) == 64 * 9 * 32 + 32 * 128


@pytest.mark.parametrize("params, rank", [
    (dict(in_channels=4, out_channels=16, kernel_size=1), 4),  # at most in x kernel components
    (dict(in_channels=8, out_channels=5, kernel_size=3), 5),   # at most out
])
def test_rank_is_cut_to_what_the_matrix_holds(lt, fw, params, rank):
    layer = pd.conv(**params)
    op = lt.SVDConvolution(fw, rank=64, strictly_size_decreasing=False)
    assert tuple(op._modify_rank(layer)) == (rank, rank)
    first, last = op.transform_layer(layer)[0]
    assert first.out_channels == last.in_channels == rank


@pytest.mark.parametrize("cls, x", [(pd.Conv1D, torch.randn(2, 6, 11)), (pd.Conv2D, torch.randn(2, 6, 9, 9)),
                                    (pd.Conv3D, torch.randn(1, 6, 7, 7, 7))])
def test_full_rank_keeps_the_function(lt, fw, cls, x):
    layer = pd.conv(cls, in_channels=6, out_channels=8, kernel_size=3, stride=2, padding=1)
    new, _ = lt.SVDConvolution(fw, rank=8, strictly_size_decreasing=False).transform_layer(layer)
    assert [type(l) for l in new] == [cls, cls]
    assert torch.allclose(pd.run(new, x), pd.run(layer, x), atol=1e-4)


def test_truncation_keeps_the_leading_singular_triplets(lt, fw):
    layer = pd.conv(in_channels=6, out_channels=8, kernel_size=3, use_bias=False)
    first, last = lt.SVDConvolution(fw, rank=3, strictly_size_decreasing=False).transform_layer(layer)[0]
    matrix = layer.weights.reshape(8, -1)
    u, s, vt = np.linalg.svd(matrix, full_matrices=False)
    product = last.weights[:, :, 0, 0] @ first.weights.reshape(3, -1)
    np.testing.assert_allclose(product, (u[:, :3] * s[:3]) @ vt[:3], atol=1e-5)


def test_declines_when_not_smaller(lt, fw, log):
    layer = pd.conv(in_channels=8, out_channels=8, kernel_size=3)  # 584 parameters; rank 8 gives 640
    assert lt.SVDConvolution(fw, rank=8).transform_layer(layer) == (None, None)
    assert log.messages[-1].startswith("Op is increasing size and cannot fix: Abort transformation")
    assert len(lt.SVDConvolution(fw, rank=8, strictly_size_decreasing=False).transform_layer(layer)[0]) == 2
    assert len(lt.SVDConvolution(fw, rank=4).transform_layer(layer)[0]) == 2


def test_leaves_transposed_convolutions_alone(lt, fw, log):
    layer = pd.conv(pd.ConvT2D, in_channels=4, out_channels=6, stride=2)
    op = lt.SVDConvolution(fw, rank=2)
    assert op.transform_layer(layer) == (None, None)
    assert "leaves the ConvT2D alone" in log.messages[-1]
    assert op.estimate_size(layer) == pd.size(layer)


@pytest.mark.parametrize("make, error, match", [
    (lambda: pd.conv(in_channels=4, out_channels=6, groups=2), ValueError, "grouped convolution"),
    (lambda: pd.Dense.build(8, 4), TypeError, "works on convolution layers"),
])
def test_refuses_what_it_cannot_factorise(lt, fw, make, error, match):
    with pytest.raises(error, match=match):
        lt.SVDConvolution(fw, rank=2).transform_layer(make())


def test_takes_only_rank_and_strictly_size_decreasing(lt, fw):
    op = lt.SVDConvolution(fw, rank=(4, 2), strictly_size_decreasing=False)
    assert (op.rank, op.strictly_size_decreasing) == ((4, 2), False)
    with pytest.raises(TypeError):
        lt.SVDConvolution(fw, rank=4, init_method="svd")
    with pytest.raises(ValueError, match="rank"):
        lt.SVDConvolution(fw, rank=0)


# --------------------------------------------------------------- on PyTorch models

@pytest.mark.parametrize("native, x", [
    (nn.Conv2d(6, 8, 3, stride=2, padding=1, dilation=2), torch.randn(2, 6, 11, 11)),
    (nn.Conv2d(4, 6, (3, 5), padding=(1, 2), padding_mode="reflect"), torch.randn(2, 4, 9, 9)),
    (nn.Conv1d(3, 5, 3, bias=False), torch.randn(2, 3, 10)),
])
def test_full_rank_on_pytorch_layers(native, x):
    from zorvat.core.forge import Forge
    from zorvat_torch import layers
    from zorvat_torch.framework import TorchFramework

    layer = layers.layer_class_for(native)(native)
    rank = native.out_channels
    new = Forge(TorchFramework()).execute(
        Forge.make_operator("svd2l", layer, {"rank": rank, "strictly_size_decreasing": False}))
    assert [l.native_layer.padding_mode for l in new] == [native.padding_mode, "zeros"]
    with torch.no_grad():
        torch.testing.assert_close(nn.Sequential(*[l.native_layer for l in new])(x), native(x), atol=1e-5,
                                   rtol=1e-4)


def test_replays_from_a_model_pickle(tmp_path):
    from zorvat.core.forge import Forge
    from zorvat_torch.framework import TorchFramework
    from zorvat_torch.model import TorchModel

    def reference():
        torch.manual_seed(0)
        return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(),
                             nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 4))

    framework = TorchFramework()
    model = TorchModel(reference())
    x = torch.randn(2, 3, 8, 8)
    conv = model.flat_view()[2]
    operation = Forge.make_operator("svd2l", conv, {"rank": (4, 8), "strictly_size_decreasing": True})
    model.replace_layer(conv, Forge(framework).execute(operation, model=model), source_operation=operation)
    path = str(tmp_path / "model.pkl")
    model.save_as("pkl", path=path, model_args=x[:1])

    rebuilt = TorchModel(reference()).load_from_pkl(path, Forge(framework))

    assert [entry.name for entry in rebuilt._changelog] == ["svd2l"]
    assert [tuple(layer.weights.shape) for layer in rebuilt.flat_view()[2:4]] == [(4, 8, 3, 3), (16, 4, 1, 1)]
    model.native_model.eval(), rebuilt.native_model.eval()
    with torch.no_grad():
        torch.testing.assert_close(rebuilt.native_model(x), model.native_model(x))
