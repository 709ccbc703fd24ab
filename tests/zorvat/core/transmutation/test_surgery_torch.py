"""Whole-model channel pruning of real PyTorch models: the pruned model is smaller,
keeps its output shape, skips what the surgeon refuses, and replays from its
pickle."""
import pytest
import torch

from helpers.forge_doubles import debug_lines
from helpers.pruning_models import ResidualBlock
from helpers.surgeon_sessions import chain_cnn, chain_inputs, one_torch_thread  # noqa: F401
from zorvat.core.forge import Forge
from zorvat.core.forge import forge as forge_module
from zorvat.core.transmutation.surgery import ABRatioBasedPruner, RatioBasedChannelPruner, prune
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel, count_parameters

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture
def forge():
    return Forge(TorchFramework())


def residual():
    torch.manual_seed(0)
    return TorchModel(ResidualBlock())


def widths(native, names):
    return [getattr(native, name).out_channels for name in names]


def test_uniform_pruning_shrinks_a_cnn_and_keeps_its_output_shape(forge):
    model, x = TorchModel(chain_cnn()), chain_inputs()
    size = count_parameters(model.native_model)
    assert RatioBasedChannelPruner(forge, 0.5, method="l2_norm").prune(model, x) is model
    native = model.native_model
    assert [native[i].out_channels for i in (0, 2, 4)] == [8, 8, 4] and native[7].in_features == 4
    assert count_parameters(native) < size and native(x).shape == (2, 4)
    assert [e.name for e in model._changelog] == ["l2cprune"] * 3
    assert not model._graph_surgeon_session.in_session()


def test_a_prune_reads_its_norms_from_the_weights_without_copying_them(forge, monkeypatch):
    # Shapes, sizes and norms are read from the framework in place: a copy of the weights for
    # each read made a large model's prune spend its time copying.
    from zorvat_torch import layers
    copies = []
    monkeypatch.setattr(layers, "to_numpy", lambda t: copies.append(t.shape) or t.detach().numpy().copy())
    model, x = TorchModel(chain_cnn()), chain_inputs()
    RatioBasedChannelPruner(forge, 0.5, method="l2_norm").prune(model, x)
    assert copies == [] and [model.native_model[i].out_channels for i in (0, 2, 4)] == [8, 8, 4]


def test_linear_ratios_along_the_layers(forge):
    model, x = TorchModel(chain_cnn()), chain_inputs()
    RatioBasedChannelPruner(forge, 0.25, 0.5, method="l1_norm").prune(model, x)
    assert [model.native_model[i].out_channels for i in (0, 2, 4)] == [12, 10, 4]
    assert [e.params["ratio"] for e in model._changelog] == [0.25, 0.375, 0.5]


def test_three_bin_pruning_of_a_residual_network(forge):
    model, x = residual(), torch.randn(2, 3, 8, 8)
    size = count_parameters(model.native_model)
    pruner = ABRatioBasedPruner(forge, 1, 2, low=0.25, high=0.5, absolute_ab=True, method="l1_norm")
    assert pruner.prune(model, x) is model
    native = model.native_model
    # stem: first bin; conv1: 25%; conv2 (tied to the stem by the addition): 50%, the stem and head follow.
    assert widths(native, ("stem", "conv1", "conv2")) == [8, 12, 8] and native.head.in_features == 8
    assert count_parameters(native) < size and native(x).shape == (2, 10)


def test_pivots_zero_and_one_put_every_layer_in_the_middle_bin(forge):
    model, x = TorchModel(chain_cnn()), chain_inputs()
    ABRatioBasedPruner(forge, a=0, b=1, low=0.25, high=0.75, method="slice").prune(model, x)
    assert [(e.name, e.params["ratio"]) for e in model._changelog] == [("sprune", 0.25)] * 3
    assert [model.native_model[i].out_channels for i in (0, 2, 4)] == [12, 12, 6]


def test_a_layer_pruned_through_an_earlier_operation_is_not_pruned_again(forge):
    # The stem's operation already takes the channels of conv2 (the residual addition).
    model, x = residual(), torch.randn(2, 3, 8, 8)
    ABRatioBasedPruner(forge, low=0.25).prune(model, x)
    assert [e.fview_idx for e in model._changelog] == [0, 2]
    assert widths(model.native_model, ("stem", "conv1", "conv2")) == [12, 12, 12]


def test_refused_prunes_are_skipped_not_raised(forge):
    model, x = residual(), torch.randn(2, 3, 8, 8)
    head = model.flat_view()[-1]
    # The head's outputs are the model's: pruning them would change the output shape.
    with debug_lines(forge_module.logger) as lines:
        RatioBasedChannelPruner(forge, 0.25, method="l2_norm", layer_getter="il_ill").prune(model, x)
    assert ("DEBUG", "Side-effect returned a positive error code, operator (TorchLinear, l2cprune, {'ratio': 0.25, "
                     "'multiple_of': 1}) is cancelled") in lines
    assert head not in [model.flat_view()[e.fview_idx] for e in model._changelog]
    assert model.native_model.head.out_features == 10 and model.native_model(x).shape == (2, 10)
    # A ratio of 1 would empty the layer.
    conv1 = model.flat_view()[2]
    before = conv1.out_channels
    prune(forge, model, x, [1.0], "l1_norm", [conv1])
    assert conv1.out_channels == before and model.native_model(x).shape == (2, 10)


def test_pruned_model_replays_from_its_pickle(forge, tmp_path):
    model, x = residual(), torch.randn(2, 3, 8, 8)
    torch.manual_seed(0)
    RatioBasedChannelPruner(forge, 0.25, method="random").lazy_prune(model, x, ratios=[0.5, 0.25, None])
    path = str(tmp_path / "pruned.pkl")
    model.save_as("pkl", path=path, model_args=x)

    rebuilt = residual().load_from_pkl(path, forge)

    assert [e.name for e in rebuilt._changelog] == ["rcprune", "rcprune"]
    assert widths(rebuilt.native_model, ("stem", "conv1", "conv2")) == [8, 12, 8]
    model.native_model.eval(), rebuilt.native_model.eval()
    with torch.no_grad():
        torch.testing.assert_close(rebuilt.native_model(x), model.native_model(x))
