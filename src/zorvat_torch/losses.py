"""Losses and evaluation functions of the PyTorch binding.

Losses are called by the training loop with (native model, batch); the default
ones read (x, y) batches. Evaluation functions take (native model, data loader,
device=...) like a user's ``eval_func``.
"""
import weakref

import torch
import torch.nn.functional as F

from halvorin.profiler import Device
from zorvat.errors import ZUserError
from zorvat.framework.functions import KnowledgeDistillation, LossFunction
from zorvat_torch.data.tensors import on_device, evaluation_mode, split_xy, torch_device
from zorvat_torch.data.user_objects import content_digest

__all__ = ["TorchCrossEntropyLoss", "TorchKnowledgeDistillation", "accuracy", "TorchLossEvaluator"]


_CPU = torch.device("cpu")


def _native(model):
    """The native module of an engine model, or the module itself."""
    return getattr(model, "native_model", model)


# teacher module -> (what its state was seen as, the digest of its weights then). Every training of a run
# distils from the same teacher, and a loop takes its settings' digest as it starts: reading the whole teacher
# (a ResNet's 45 MB) for each of them cost a run more than a second of digests.
_TEACHER_DIGESTS = weakref.WeakKeyDictionary()


def _state_seen(state):
    """Each entry of a module's state by where its values live and how often they were written in place (the
    version counter torch moves at every in-place write, an optimizer's step and a load_state_dict included);
    None where an entry keeps no such count (an inference tensor)."""
    try:
        return tuple((name, type(value), value.dtype, value.device, tuple(value.shape), value.stride(),
                      value.storage_offset(), value.data_ptr(), value._version)
                     for name, value in state.items())
    except (RuntimeError, AttributeError, TypeError):
        return None


def forget_teacher_digests():
    """Drop the digests kept: a run reads its teacher afresh, so a write the version counter does not see (through
    ``.data`` or a NumPy view) made between two runs in one process is read by the second."""
    _TEACHER_DIGESTS.clear()


def teacher_weights_digest(teacher):
    """The digest of ``teacher``'s weights (its state_dict, as a key's walk of a user's object reads it), read
    again only once an entry was replaced or written in place since the last read."""
    state = teacher.state_dict()
    seen = _state_seen(state)
    try:
        kept = _TEACHER_DIGESTS.get(teacher)
    except TypeError:  # a module that cannot be referred to weakly
        kept = None
    if seen is not None and kept is not None and kept[0] == seen:
        return kept[1]
    digest = content_digest(state)
    if seen is not None:
        try:
            _TEACHER_DIGESTS[teacher] = (seen, digest)
        except TypeError:
            pass
    return digest


def class_scores(output, reader):
    """``output`` when it is one tensor (the class scores the default loss and accuracy read); a model
    whose forward gives more (a tuple, a dict of heads) is refused in words the user can act on."""
    if isinstance(output, torch.Tensor):
        return output
    raise ZUserError("The model's forward returns a {} where the default {} {} one tensor of class scores: "
                     "give your own eval_func and loss_function_cls (keywords of Zorvat) that take the model's "
                     "outputs".format(type(output).__name__, reader, "read" if " and " in reader else "reads"))


class _TorchDevice:
    """Resolves the loss's device once, when it is placed, rather than at every batch."""

    _torch_device = None  # until to_device() placed the loss

    def to_device(self, device):
        dev = torch_device(device)  # refuses devices this binding cannot use
        super().to_device(device)
        # The one CPU device object: a batch then checks it by identity.
        self._torch_device = _CPU if dev == _CPU else dev

    def _xy(self, batch):
        """(x, y) of a batch on the loss's device. Called once per training batch: the
        common case (CPU tensors in a list or tuple) takes no further call."""
        if type(batch) in (list, tuple) and len(batch) >= 2 and isinstance(batch[1], torch.Tensor):
            x, y = batch[0], batch[1]
        else:
            x, y = split_xy(batch)
        if y.dtype is not torch.int64 and not y.is_floating_point():
            # Class indices of another integer type, or bool for two classes: cross-entropy reads int64.
            y = y.long()
        if self._torch_device is _CPU and isinstance(x, torch.Tensor) and x.is_cpu and y.is_cpu:
            return x, y
        dev = self._torch_device
        if dev is None:
            dev = torch_device(self.device)
        if not isinstance(x, torch.Tensor):
            return on_device(x, dev), y.to(dev)  # a dict (or list) of inputs, which the model takes as it is
        # Moving a tensor that is already there still costs a dispatch per batch;
        # this binding computes on the CPU only.
        if dev.type == "cpu" and x.is_cpu and y.is_cpu:
            return x, y
        return x.to(dev), y.to(dev)


class TorchCrossEntropyLoss(_TorchDevice, LossFunction):
    """Cross-entropy of the model's logits against the class indexes of (x, y) batches."""

    def __call__(self, model, batch):
        x, y = self._xy(batch)
        scores = model(x)
        return F.cross_entropy(scores if type(scores) is torch.Tensor else class_scores(scores, "loss"), y)

    def settings(self):
        """What, besides its class, decides the loss values: nothing (the training loop's checkpoint
        signature reads it)."""
        return {}


class TorchKnowledgeDistillation(_TorchDevice, KnowledgeDistillation):
    """Hinton's distillation on (x, y) batches.

    ``alpha`` weights the softened teacher/student divergence (scaled by
    ``tau`` squared so that its gradients keep their size as the temperature
    grows) against the cross-entropy with the true labels. The teacher is an
    engine model or a native module; it runs in eval mode without gradients.
    """

    def __call__(self, model, batch):
        x, y = self._xy(batch)
        student = class_scores(model(x), "loss")
        teacher = _native(self.teacher)
        with evaluation_mode(teacher):
            soft_targets = F.softmax(class_scores(teacher(x), "loss") / self.tau, dim=1)
        distillation = F.kl_div(F.log_softmax(student / self.tau, dim=1), soft_targets,
                                reduction="batchmean") * (self.tau ** 2)
        return self.alpha * distillation + (1.0 - self.alpha) * F.cross_entropy(student, y)

    def settings(self):
        """What, besides its class, decides the loss values: ``alpha``, ``tau`` and the teacher (its
        architecture and weights), for the training loop's checkpoint signature."""
        teacher = _native(self.teacher)
        return {"alpha": self.alpha, "tau": self.tau, "teacher": str(teacher),
                "teacher_weights": teacher_weights_digest(teacher)}


def accuracy(native_model, data_loader, device=Device.CPU):
    """Top-1 accuracy (a fraction in [0, 1]) of a classifier over an (x, y) split; NaN when the scores of any
    sample are not finite (a sample holding NaN, a model that overflows on it), which judges nothing."""
    dev = torch_device(device)
    correct = total = 0
    finite = True
    with evaluation_mode(native_model):
        for batch in data_loader:
            x, y = split_xy(batch)
            scores = class_scores(native_model(on_device(x, dev)), "accuracy")
            # argmax takes a NaN for the largest score: such a sample would count as a guess of its first class.
            finite = finite and bool(torch.isfinite(scores).all())
            correct += int((scores.argmax(dim=1) == y.to(dev)).sum())
            total += len(y)
    if total == 0:
        raise ValueError("Cannot measure accuracy on an empty data split")
    return correct / total if finite else float("nan")


class TorchLossEvaluator:
    """Evaluation function measuring a training loss on a split: gives {"eval_loss": mean per sample}."""

    def __init__(self, loss_function):
        self.loss_function = loss_function

    def __call__(self, native_model, data_loader, device=Device.CPU):
        torch_device(device)
        weighted = 0.0
        total = 0
        with evaluation_mode(native_model):
            for batch in data_loader:
                loss = self.loss_function(native_model, batch)
                if isinstance(loss, dict):
                    loss = sum(loss.values())
                n = len(split_xy(batch)[0])
                weighted += float(loss) * n
                total += n
        if total == 0:
            raise ValueError("Cannot measure a loss on an empty data split")
        return {"eval_loss": weighted / total}
