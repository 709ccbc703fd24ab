"""A regression judged by its mean squared error (lower is better): the loss a run trains with and the metric
it is judged by, for the benches and the tests that run one."""
import torch
from torch import nn

from zorvat.framework.functions import LossFunction


class SquaredError(LossFunction):
    def __call__(self, model, batch):
        inputs, targets = batch
        return nn.functional.mse_loss(model(inputs), targets)


def mse(native_model, data_loader, device=None):
    """The mean squared error over every sample of `data_loader`, as an `eval_func`."""
    native_model.eval()
    total = count = 0
    with torch.no_grad():
        for inputs, targets in data_loader:
            total += nn.functional.mse_loss(native_model(inputs), targets, reduction="sum").item()
            count += len(targets)
    return total / count
