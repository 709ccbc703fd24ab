"""What the PyTorch binding refuses of a run before it trains, beside the refusals that
tests/test_user_refusals.py takes through run(): the sound inputs that look like the refused ones
pass, and labels are read beyond the first batch where the dataset holds them whole."""
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zorvat.errors import ZUserError
from zorvat_torch.framework import TorchFramework
from zorvat_torch.losses import TorchCrossEntropyLoss, TorchKnowledgeDistillation, accuracy
from zorvat_torch.refusals import refuse_unfit_run

from helpers.torch_data import small_cnn

CLASSES = 3


def splits(labels):
    x = torch.randn(len(labels), 1, 8, 8, generator=torch.Generator().manual_seed(0))
    return TorchFramework().create_dl({"train": DataLoader(TensorDataset(x, labels), batch_size=4),
                                       "test": DataLoader(TensorDataset(x, labels), batch_size=4)})


def partly_frozen():
    model = small_cnn()
    model[0].requires_grad_(False)
    return model


class OwnLoss(TorchCrossEntropyLoss):
    """A loss of the user's own, which reads labels its own way."""

    def __call__(self, model, batch):
        return 0.0


def eval_with_kwargs(model, loader, **kwargs):
    return 0.5


def eval_with_keyword_device(model, loader, *, device):
    return 0.5


INDICES = torch.tensor([0, 1, 2, 1, 0, 2, 1, 0])
PROBABILITIES = torch.softmax(torch.randn(8, CLASSES, generator=torch.Generator().manual_seed(1)), dim=1)


@pytest.mark.parametrize("model, labels, eval_func, loss", [
    (partly_frozen, INDICES, accuracy, TorchKnowledgeDistillation),
    # cross-entropy reads class probabilities as they are; only the default accuracy needs indices
    (small_cnn, PROBABILITIES, eval_with_kwargs, TorchCrossEntropyLoss),
    (small_cnn, PROBABILITIES, eval_with_keyword_device, TorchKnowledgeDistillation),
    (small_cnn, INDICES + 7, eval_with_kwargs, OwnLoss),
])
def test_sound_inputs_like_the_refused_ones_pass(model, labels, eval_func, loss):
    refuse_unfit_run(model(), splits(labels), eval_func, loss, "test")


def test_labels_beyond_the_first_batch_are_read_where_the_dataset_holds_them_whole():
    labels = torch.cat([INDICES[:4], torch.tensor([0, 1, 5, 2])])  # the first batch alone is sound
    with pytest.raises(ZUserError, match="^The labels of the split 'train' run from 0 to 5, but the model gives 3 "):
        refuse_unfit_run(small_cnn(), splits(labels), accuracy, TorchKnowledgeDistillation, "test")


def test_a_model_with_no_parameter_is_no_frozen_model():
    refuse_unfit_run(nn.Sequential(nn.Flatten(), nn.Softmax(dim=1)), splits(INDICES), eval_with_kwargs, OwnLoss,
                     "test")


def test_what_only_the_engines_training_needs_is_left_to_a_users_own_loop():
    frozen = small_cnn().requires_grad_(False)
    with torch.no_grad():
        refuse_unfit_run(frozen, splits(PROBABILITIES.argmax(1)), accuracy, TorchKnowledgeDistillation, "test",
                         trains=False)
        with pytest.raises(ZUserError, match="^run\\(\\) was called with gradients switched off"):
            refuse_unfit_run(frozen, splits(INDICES), accuracy, TorchKnowledgeDistillation, "test")


class Forward(nn.Module):
    """small_cnn's layers behind a forward of the given signature."""

    def __init__(self, forward):
        super().__init__()
        self.net = small_cnn()
        self.forward = forward.__get__(self)


# The engine calls a model with its inputs by position: a forward that cannot take them so is refused by name; one
# that takes them by position, keyword extras beside, passes.
@pytest.mark.parametrize("forward, refused", [
    (lambda self, *, image: self.net(image), "takes image by keyword only"),
    (lambda self, *, image=None: self.net(image), "takes image by keyword only"),
    (lambda self, image, *, scale=1.0: self.net(image) * scale, None),
    (lambda self, *inputs, **options: self.net(inputs[0]), None),
])
def test_a_forward_that_takes_its_inputs_by_keyword_only_is_refused(forward, refused):
    model = Forward(forward)
    if refused is None:
        refuse_unfit_run(model, splits(INDICES), eval_with_kwargs, OwnLoss, "test")
        return
    with pytest.raises(ZUserError, match="^The model's forward " + refused):
        refuse_unfit_run(model, splits(INDICES), eval_with_kwargs, OwnLoss, "test")
