"""Device, batch, model-mode, loss and random-stream helpers of the PyTorch binding.

Where a batch goes (the CPU), which tensors it holds and how many samples, a
model run, or put through a training step, without changing what it holds (and
the loss of that step), and the user's random streams put back after what the
engine draws for itself: the pieces every room of the data path shares (the
loader, the forward pass, the batch check, the key's read). The walk of what a
sample holds, user objects included, lives in zorvat_torch.data.user_objects.
"""
import contextlib
import random

import numpy as np
import torch

from halvorin.profiler import Device
from zorvat.errors import NotSupportedError, UnrecognizedInputError, kind_in_words

__all__ = ["torch_device", "on_device", "split_xy", "labels_as_tensor", "evaluation_mode", "tensor_leaves",
           "holds_no_sample", "has_tensor", "batch_len", "training_left_alone", "output_loss",
           "fixed_random_streams", "streams_left_alone", "OwnStreams"]


def torch_device(device):
    """The torch device of an engine device (a ``Device`` member, its text, or none for the CPU).

    These machines have no GPU, and a run asked to use one must say so rather than
    silently run elsewhere.
    """
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        value = device.type
    elif isinstance(device, Device):
        value = device.value
    elif isinstance(device, str):
        value = device.lower()
    else:
        raise TypeError("Unknown device {!r}".format(device))
    if value == "cpu":
        return torch.device("cpu")
    if value in ("gpu", "cuda"):
        raise NotSupportedError("Device 'gpu' is not supported: this PyTorch binding runs on the CPU only")
    raise ValueError("Unknown device {!r}".format(device))


def on_device(obj, device):
    if isinstance(obj, torch.Tensor):
        return obj.to(device)
    if isinstance(obj, (list, tuple)):
        return type(obj)(on_device(o, device) for o in obj)
    if isinstance(obj, dict):
        return {k: on_device(v, device) for k, v in obj.items()}
    return obj


def tensor_leaves(value):
    """The tensors of a (nested) model input or output, in order, as the exporter flattens them."""
    if isinstance(value, torch.Tensor):
        return [value]
    if isinstance(value, (list, tuple)):
        return [t for v in value for t in tensor_leaves(v)]
    if isinstance(value, dict):
        return [t for v in value.values() for t in tensor_leaves(v)]
    return []


def split_xy(batch):
    """(inputs, targets) of an (x, y) batch, the batch form the default losses and metrics use."""
    if not isinstance(batch, (list, tuple)) or len(batch) < 2:
        raise UnrecognizedInputError(
            "Expected an (x, y) batch, got {}".format(type(batch).__name__))
    return batch[0], labels_as_tensor(batch[1])


def labels_as_tensor(labels):
    """Labels that a loader's own collate function left as a numpy array, as the tensor of their values (the
    default collate makes that tensor itself); a numpy array torch cannot hold (text, objects) and anything
    else as they are."""
    if not isinstance(labels, np.ndarray):
        return labels
    try:
        return torch.as_tensor(labels)
    except (TypeError, ValueError, RuntimeError):
        return labels


def _elements(batch):
    """The top-level elements of a batch: a dict's values, a list's or tuple's items, else the batch itself."""
    return batch.values() if isinstance(batch, dict) else batch if isinstance(batch, (list, tuple)) else [batch]


def holds_no_sample(batch):
    """Whether a batch holds tensors with a batch axis, each of length 0: a batch sampler's empty list of indexes,
    collated. A tensor of no axis (a setting the batch carries) holds no sample either way."""
    # Asked of every batch a pass gives: the first tensor with a sample answers for the usual batch.
    empty = False
    elements = batch if type(batch) in (list, tuple) else _elements(batch)
    for v in elements:
        if isinstance(v, torch.Tensor) and v.dim() > 0:
            if v.shape[0]:
                return False
            empty = True
    return empty


def has_tensor(batch):
    return any(isinstance(v, torch.Tensor) for v in _elements(batch))


def batch_len(batch):
    if isinstance(batch, torch.Tensor):
        return len(batch)
    if isinstance(batch, dict):
        batch = list(batch.values())
    for element in batch:
        if isinstance(element, torch.Tensor):
            return len(element)
    raise ValueError("Cannot tell the batch size of a batch without tensors")


@contextlib.contextmanager
def _training_flags_kept(native_model):
    """Every module's training flag as it was after the block."""
    flags = [(module, module.training) for module in native_model.modules()]
    try:
        yield
    finally:
        for module, flag in flags:
            module.training = flag


@contextlib.contextmanager
def evaluation_mode(native_model):
    """No gradients and eval mode, with every module's training flag restored afterwards.

    A forward pass in training mode would update batch-norm statistics of the
    user's model as a side effect.
    """
    with _training_flags_kept(native_model), torch.no_grad():
        native_model.eval()
        yield


@contextlib.contextmanager
def training_left_alone(native_model):
    """Training mode with gradients on, for a step that leaves the model as it found it: its gradients (the
    same tensors, with their values), its buffers (batch-norm running statistics, a spectral norm's vectors)
    and its modules' training flags. A model with no weight that requires a gradient has no training step to
    make."""
    weights = [p for p in native_model.parameters() if p.requires_grad]
    if not weights:
        raise ValueError("no parameter of the model requires a gradient")
    grads = [p.grad for p in weights]
    buffers = [(buffer, buffer.clone()) for buffer in native_model.buffers()]
    try:
        for p in weights:
            p.grad = None
        with _training_flags_kept(native_model), torch.inference_mode(False), torch.enable_grad():
            native_model.train()
            yield
    finally:
        for p, grad in zip(weights, grads):
            p.grad = grad
        with torch.no_grad():
            for buffer, kept in buffers:
                buffer.copy_(kept)


def output_loss(output):
    """A loss whose backward pass runs through all of the model that made ``output`` (a tensor or a tuple of
    them): the sum of every output that carries a gradient. What a training's loss adds to that costs little
    beside the model's own backward pass."""
    outputs = output if isinstance(output, (tuple, list)) else (output,)
    if not outputs or not all(isinstance(o, torch.Tensor) for o in outputs):
        raise TypeError("the model's output is {}, not a tensor or a tuple of tensors".format(
            kind_in_words(output)))
    carried = [o for o in outputs if o.requires_grad]
    if not carried:
        raise ValueError("no output of the model carries a gradient")
    return sum(o.sum() for o in carried)


def fixed_random_streams(native_dl=None):
    """Python's, numpy's and torch's random streams, and the own generators of ``native_dl`` (a native loader
    or none), seeded alike inside the block (``with``), and as they were after it: one go of `OwnStreams`."""
    return OwnStreams(native_dl)


def _loader_generators(native_dl):
    """The generators a native loader draws from besides torch's global one, each once."""
    found = [getattr(native_dl, "generator", None), getattr(native_dl, "sampler", None)]
    batch_sampler = getattr(native_dl, "batch_sampler", None)
    found.append(getattr(batch_sampler, "sampler", None))
    found = [f if isinstance(f, torch.Generator) else getattr(f, "generator", None) for f in found]
    return list({id(g): g for g in found if isinstance(g, torch.Generator)}.values())


@contextlib.contextmanager
def streams_left_alone(native_dl):
    """Python's, numpy's and torch's random streams and the own generators of ``native_dl`` (a native loader or
    none), as they were after the block, whatever it draws: those of `OwnStreams`, not seeded."""
    streams = OwnStreams(native_dl)
    users = streams._taken()
    try:
        yield
    finally:
        streams._put(users)


class OwnStreams:
    """Random streams of the engine's own for a series of draws from ``native_dl`` (a native loader or none):
    Python's, numpy's and torch's, and the loader's own generators, seeded alike when made and going on from
    draw to draw, swapped in for each draw (``with streams:``) and the user's put back after it. A series read
    in several goes draws as it would in one, and moves nothing of the user's."""

    def __init__(self, native_dl=None):
        self.generators = _loader_generators(native_dl)
        self.states = None

    def _taken(self):
        return (random.getstate(), np.random.get_state(), torch.random.get_rng_state(),
                [g.get_state() for g in self.generators])

    def _put(self, states):
        python, numpy, own_torch, generators = states
        random.setstate(python)
        np.random.set_state(numpy)
        torch.random.set_rng_state(own_torch)
        for generator, state in zip(self.generators, generators):
            generator.set_state(state)

    def __enter__(self):
        self.users = self._taken()
        if self.states is None:
            torch.manual_seed(0)
            random.seed(0)
            np.random.seed(0)
            for generator in self.generators:
                generator.manual_seed(0)
        else:
            self._put(self.states)
        return self

    def __exit__(self, *exc):
        self.states = self._taken()
        self._put(self.users)
        self.users = None
        return False
