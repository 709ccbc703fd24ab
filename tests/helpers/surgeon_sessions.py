"""A plain chain of convolutions for surgeon sessions that mix structural
replacements (factorisations) with channel pruning, and the one-operation step
an executor takes: build, run through the forge, put the result in place."""
import pytest
import torch
from torch import nn

from zorvat.core.forge import Forge

# Flat-view positions of the three convolutions of chain_cnn, before any change.
CONV1, CONV2, CONV3 = 0, 2, 4


@pytest.fixture
def one_torch_thread():
    """These convolutions are tiny: on a busy machine a pool of threads costs far more in waiting than it gains."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def chain_cnn():
    """conv(3->16) relu conv(16->16) relu conv(16->8) pool flatten linear(8->4)."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(16, 8, 3, padding=1), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4))


def chain_inputs(batch=2):
    return torch.randn(batch, 3, 8, 8, generator=torch.Generator().manual_seed(1))


def apply_operation(model, forge, layer, name, params):
    """One operation as the executor runs it; the new layers, or None when it was cancelled."""
    operation = Forge.make_operator(name, layer, params)
    new_layers = forge.execute(operation, model=model)
    if new_layers is not None:
        model.replace_layer(layer, new_layers, operation)
    return new_layers
