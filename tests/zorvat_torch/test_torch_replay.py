"""A factorised PyTorch model written as a model pickle and rebuilt from it on a
fresh copy of the reference architecture, through the real operator registry."""
import pytest
import torch
from torch import nn

from helpers.surgeon_sessions import (CONV1, CONV2, apply_operation, chain_cnn, chain_inputs,  # noqa: F401
                                      one_torch_thread)
from zorvat.core.forge import Forge
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel


def reference_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4))


def test_pickled_changes_replay_onto_a_fresh_reference(tmp_path):
    framework = TorchFramework()
    model = TorchModel(reference_cnn())
    x = torch.randn(2, 3, 8, 8)
    conv, linear = model.flat_view()[2], model.flat_view()[-1]
    for layer, name, params in ((conv, "tucker", {"rank": [4, 4]}), (linear, "svd", {"rank": 2})):
        operation = Forge.make_operator(name, layer, params)
        model.replace_layer(layer, Forge(framework).execute(operation, model=model), source_operation=operation)
    assert [entry.name for entry in model._changelog] == ["tucker", "svd"]
    path = str(tmp_path / "model.pkl")
    model.save_as("pkl", path=path, model_args=x[:1])

    rebuilt = TorchModel(reference_cnn()).load_from_pkl(path, Forge(framework))

    assert [type(layer).__name__ for layer in rebuilt.flat_view()] == \
        [type(layer).__name__ for layer in model.flat_view()]
    model.native_model.eval(), rebuilt.native_model.eval()
    with torch.no_grad():
        torch.testing.assert_close(rebuilt.native_model(x), model.native_model(x))


@pytest.mark.usefixtures("one_torch_thread")
def test_factorisation_then_pruning_replays_in_one_session(tmp_path):
    # Built in two steps (the prune's session traced the factorised model), but
    # replayed in one session that opens on the reference, before the factorisation.
    forge = Forge(TorchFramework())
    model = TorchModel(chain_cnn())
    x = chain_inputs()
    apply_operation(model, forge, model.flat_view()[CONV2], "tucker", {"rank": [4, 4]})
    with model.graph_surgeon_session(x):
        conv1 = model.flat_view()[CONV1]
        assert apply_operation(model, forge, conv1, "l2cprune", {"ratio": 0.5}) is conv1
    path = str(tmp_path / "model.pkl")
    model.save_as("pkl", path=path, model_args=x)

    rebuilt = TorchModel(chain_cnn()).load_from_pkl(path, forge)

    assert [entry.name for entry in rebuilt._changelog] == ["tucker", "l2cprune"]
    assert not rebuilt._graph_surgeon_session.in_session()
    model.native_model.eval(), rebuilt.native_model.eval()
    with torch.no_grad():
        torch.testing.assert_close(rebuilt.native_model(x), model.native_model(x))


class CountingMemo:
    def __init__(self):
        self.names = []

    def factorise(self, name, tensor, params, compute):
        self.names.append(name)
        return compute()


def _factorised_pickle(tmp_path):
    """A reference_cnn with its second convolution CP-factorised and its classifier SVD-factorised."""
    forge = Forge(TorchFramework())
    model = TorchModel(reference_cnn())
    for position, name, params in ((2, "cp", {"rank": 4}), (-1, "svd", {"rank": 2})):
        layer = model.flat_view()[position]
        operation = Forge.make_operator(name, layer, params)
        model.replace_layer(layer, forge.execute(operation, model=model), source_operation=operation)
    path = str(tmp_path / "model.pkl")
    model.save_as("pkl", path=path, model_args=torch.randn(1, 3, 8, 8))
    return model, path


def test_a_pickle_replays_the_factorised_structure_without_computing_the_factorisations(tmp_path):
    from zorvat.core.forge.primitives import _factorisation
    model, path = _factorised_pickle(tmp_path)
    memo = CountingMemo()
    previous = _factorisation.install_factorisation_memo(memo)
    try:
        rebuilt = TorchModel(reference_cnn()).load_from_pkl(path, Forge(TorchFramework()))
    finally:
        _factorisation.install_factorisation_memo(previous)
    assert memo.names == []
    assert _factorisation.set_structure_only(False) is False  # the load put the switch back
    x = torch.randn(2, 3, 8, 8)
    model.native_model.eval(), rebuilt.native_model.eval()
    with torch.no_grad():
        torch.testing.assert_close(rebuilt.native_model(x), model.native_model(x))


def linear_where_conv():
    """reference_cnn with a linear layer (over the image rows) where the second convolution stands."""
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Linear(8, 8), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4))


def wider_cnn():
    return nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 8, 3, padding=1), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4))


@pytest.mark.parametrize("make, message", [
    (linear_where_conv, r"^The pickle does not match the model: change 1 of 2 \('cp'\) was recorded on flat-view "
                      r"position 2, which holds a TorchLinear \(Linear\) in this model: .*convolution layers"),
    (wider_cnn, r"(?s)^The pickle does not match the model: its weights do not fit the rebuilt model: .*size mismatch"),
])
def test_a_pickle_replayed_onto_another_architecture_says_it_does_not_match(tmp_path, make, message):
    _, path = _factorised_pickle(tmp_path)
    with pytest.raises(ValueError, match=message):
        TorchModel(make()).load_from_pkl(path, Forge(TorchFramework()))
