"""Data loaders and forward passes of the PyTorch binding.

A :class:`TorchDataLoader` wraps a native ``torch.utils.data.DataLoader``: the
engine iterates it for training and reads its sizes, and it carries the forward
pass that knows which parts of a batch the model takes as inputs.
"""
import collections
import contextlib
import copy
import hashlib
import inspect
import itertools
import logging
import random
import time
import weakref

import numpy as np

import torch
from torch.utils.data import (BatchSampler, DataLoader, DistributedSampler, IterableDataset, RandomSampler,
                              SequentialSampler, SubsetRandomSampler, TensorDataset, WeightedRandomSampler,
                              default_collate)
from torch.utils.data.dataloader import _SingleProcessDataLoaderIter

from halvorin.logging import USERINFO
from halvorin.profiler import Device
from zorvat.errors import NotSupportedError, UnrecognizedInputError, ZUserError, ZUserValueError, kind_in_words
from zorvat.run_context import say_once

logger = logging.getLogger("zorvat.torch.data")

__all__ = ["torch_device", "TorchForwardPass", "TorchDataLoader", "split_xy", "evaluation_mode", "tensor_leaves",
           "example_generator", "at_resolution"]


def example_generator():
    """A new generator, seeded alike each time, for the engine's own example inputs (exports, measurements,
    graph tracing).

    Drawing them from torch's global stream would move the user's stream by as
    much as the run exports and measures: the loaders' shuffles, and with them the
    model a seeded run ends on, would depend on the export formats.
    """
    return torch.Generator().manual_seed(0)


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


def _to(obj, device):
    if isinstance(obj, torch.Tensor):
        return obj.to(device)
    if isinstance(obj, (list, tuple)):
        return type(obj)(_to(o, device) for o in obj)
    if isinstance(obj, dict):
        return {k: _to(v, device) for k, v in obj.items()}
    return obj


def _non_finite(obj, seen=None):
    """Whether a (nested) batch holds a floating-point tensor with a NaN or an infinity."""
    if isinstance(obj, torch.Tensor):
        return obj.is_floating_point() and not _all_finite(obj)
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return False
    if isinstance(obj, (list, tuple, dict)):
        seen.add(id(obj))
        return any(_non_finite(o, seen) for o in (obj.values() if isinstance(obj, dict) else obj))
    return False


def _all_finite(tensor):
    """Whether a floating tensor holds no NaN and no infinity. Its sum is finite only then, and takes one pass
    at about a thirtieth of the cost of an elementwise test; a sum that overflows on large finite values is
    told apart by that test."""
    total = tensor.sum(dtype=torch.float64 if tensor.dtype == torch.float64 else torch.float32)
    return bool(torch.isfinite(total)) or bool(torch.isfinite(tensor).all())


def _non_finite_rows(tensors):
    """The indexes of the rows (samples) of equally long tensors that hold a NaN or an infinity."""
    bad = torch.zeros(len(tensors[0]) if tensors else 0, dtype=torch.bool)
    if not len(bad):
        return []
    for tensor in tensors:
        if tensor.is_floating_point() and tensor.dim() > 0 and len(tensor) == len(bad) and \
                not _all_finite(tensor):
            bad |= ~torch.isfinite(tensor.reshape(len(tensor), -1)).all(dim=1)
    return bad.nonzero().flatten().tolist()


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
def _training_left_alone(native_model):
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


def _output_loss(output):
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


def tensor_leaves(value):
    """The tensors of a (nested) model input or output, in order, as the exporter flattens them."""
    if isinstance(value, torch.Tensor):
        return [value]
    if isinstance(value, (list, tuple)):
        return [t for v in value for t in tensor_leaves(v)]
    if isinstance(value, dict):
        return [t for v in value.values() for t in tensor_leaves(v)]
    return []


class TorchForwardPass:
    """Which elements of a batch the model takes, and in which order.

    ``model_input_pattern`` has one entry per batch element: an integer ``k``
    makes that element the model's ``k``-th positional input, ``"_"`` ignores it
    (the default ``(0, "_")`` reads (x, y) batches). With
    ``expecting_common_inputs`` false the batch has another form, and a subclass
    overrides :meth:`get_model_inputs`.
    """

    IGNORED = "_"

    def __init__(self, model_input_pattern=(0, "_"), expecting_common_inputs=True):
        pattern = tuple(model_input_pattern)
        positions = [p for p in pattern if p != self.IGNORED]
        # Types first: sorting a mix of integers and texts would fail with an unrelated error.
        if any(not isinstance(p, int) or isinstance(p, bool) for p in positions) or \
                sorted(positions) != list(range(len(positions))):
            raise ValueError(
                "model_input_pattern must hold the positions 0..n-1 of the model inputs and '_' for "
                "ignored batch elements, got {!r}".format(model_input_pattern))
        self.model_input_pattern = pattern
        self.expecting_common_inputs = expecting_common_inputs
        self.data_loader = None

    def attach(self, data_loader):
        """Remember the loader whose batches show the shape of the model inputs; the example inputs are
        made afresh from its data (see :meth:`create_random_model_inputs`)."""
        self.data_loader = data_loader

    def get_model_inputs(self, batch):
        """The tuple of positional model inputs taken from one batch."""
        return self._pattern_inputs(batch, None)

    def _pattern_inputs(self, batch, native_model):
        """The inputs the pattern picks from `batch`; a batch of another form is refused with a way through
        that fits `native_model`'s inputs, when the model is known."""
        if not self.expecting_common_inputs:
            raise NotImplementedError(
                "A ForwardPass that does not expect common inputs must implement get_model_inputs")
        if not isinstance(batch, (list, tuple)) or len(batch) != len(self.model_input_pattern):
            raise UnrecognizedInputError(
                "The batch does not match the model input pattern {!r} (one entry per batch element): got "
                "{}; {}".format(self.model_input_pattern, _batch_text(batch), _batch_hint(batch, native_model)))
        inputs = [None] * sum(1 for p in self.model_input_pattern if p != self.IGNORED)
        for element, position in zip(batch, self.model_input_pattern):
            if position != self.IGNORED:
                inputs[position] = element
        return tuple(inputs)

    def __call__(self, native_model, batch, device=Device.CPU):
        """Runs the model on the inputs of one batch and returns its output."""
        if type(self).get_model_inputs is TorchForwardPass.get_model_inputs:
            inputs = self._pattern_inputs(batch, native_model)
        else:
            inputs = self.get_model_inputs(batch)
        return native_model(*_to(inputs, torch_device(device)))

    def create_random_model_inputs(self, batch_size, device=Device.CPU):
        """Model inputs for ``batch_size`` samples, made from what the attached loader's data hold: every
        input the engine traces, times and exports a model on comes from here.

        Each position of a tensor input keeps to the values the data take there
        (per column, per channel, per token place): an integer input is drawn within
        the lowest and highest value of that position, so that each column of ids
        stays within its own embedding table; a floating input follows the mean and
        spread of that position, within its lowest and highest value. Where no random
        input can stand for the data (an input that is no tensor, or a model that
        fails on random inputs, see :meth:`settle_inputs`), the inputs are the data's
        own: as many samples as asked for, or, for a model that takes no other number
        of samples than its batches hold, the first batch as the loader gives it.
        """
        return self._space().inputs(batch_size, torch_device(device), self._kind())

    def _examples(self):
        """What this pass has learned of the example inputs it makes from the attached loader, kept by that
        loader: the engine makes its loaders anew for each run, and the pass may be the user's own object."""
        loader = self.data_loader
        if loader is None:
            raise RuntimeError("This ForwardPass is attached to no data loader: it cannot know the input shapes")
        # A loader of the user's own attached by hand has nowhere else to keep it.
        holder = vars(loader) if isinstance(loader, TorchDataLoader) else vars(self)
        examples = holder.get("_example_inputs")
        if examples is None or examples.forward_pass is not self or examples.loader is not loader:
            examples = holder["_example_inputs"] = _ExampleInputs(self, loader)
        return examples

    def _space(self):
        """What the attached loader's data hold, read once per loader."""
        examples = self._examples()
        if examples.space is None:
            examples.space = _InputSpace(self, examples.loader)
        return examples.space

    def _kind(self):
        return self._examples().kind

    def example_samples(self, batch_size):
        """How many samples example inputs of ``batch_size`` samples hold: ``batch_size``, but for a model that
        runs only on the first batch as the loader gives it, that batch's own count (its labels'), or None where
        the batch does not tell it. What a time per sample is divided by."""
        if self._kind() != _BATCH:
            return batch_size
        return self._space().first_samples

    def settle_inputs(self, native_model, batch_sizes, device=Device.CPU):
        """Makes the example inputs of each of ``batch_sizes`` samples ones the model runs on, before anything
        traces, times or exports it on them: random ones made from the data's values, else samples of the
        training split, else its first batch as the loader gives it (a model of whole graphs, or of ids and the
        offsets of their bags, takes no other number of samples: some inputs hold more than each position's
        values tell). Every later example input is of the first kind the model ran on at every size checked,
        which the run log says once. Each size is checked once; a model that runs on none of them is refused
        with a ZUserError naming the input and the call that refused it. A forward pass that makes its inputs
        itself (a subclass's own ``create_random_model_inputs``) is left as it is."""
        if type(self).create_random_model_inputs is not TorchForwardPass.create_random_model_inputs:
            return
        settled = self._examples().settled
        sizes = [size for size in dict.fromkeys(batch_sizes) if size not in settled]
        if not sizes:
            return
        device, space, kind = torch_device(device), self._space(), self._kind()
        failures = []
        for tried in _INPUT_KINDS[_INPUT_KINDS.index(kind):]:
            if tried == _SAMPLES and space.positions is None:
                continue  # inputs no random values stand for are samples already
            # A kind the run takes up anew must hold at every size the run checked before too.
            checked = sizes if tried == kind else sorted(settled | set(sizes))
            failure = _first_failure(native_model, space, tried, checked, device)
            if failure is None:
                break
            failures.append(failure)
        else:
            inputs, error = failures[-1]
            raise ZUserError("the model runs on no example inputs the engine can make of the training split (random "
                             "ones made from its values, its samples, its first batch as the loader gives it): {}"
                             .format(_refusal_text(native_model, inputs, error))) from error
        if tried != kind:
            self._examples().kind = tried
            _, error = failures[0]
            logger.info("The model fails on random inputs made from its training data's values (%s: %s) and runs on "
                        "the data themselves: it is traced, timed and exported on %s", type(error).__name__,
                        str(error).split("\n")[0][:200],
                        "samples of the training split" if tried == _SAMPLES else
                        "the training split's first batch as the loader gives it (it takes no other number of "
                        "samples)")
        settled.update(sizes)


class _ExampleInputs:
    """What a forward pass has learned of the example inputs it makes from one loader: what the loader's data
    hold (`space`, read when first needed), the kind of inputs the model runs on (`kind`) and the batch sizes
    checked (`settled`)."""

    def __init__(self, forward_pass, loader):
        self.forward_pass, self.loader = forward_pass, loader
        self.space, self.kind, self.settled = None, _MADE_UP, set()


# The kinds of example inputs, in the order they are tried: made up from each position's values, samples of the
# data (rows of its first batch), and the first batch itself as the loader gives it.
_MADE_UP, _SAMPLES, _BATCH = "made up", "samples", "batch"
_INPUT_KINDS = (_MADE_UP, _SAMPLES, _BATCH)


def _memory_failure(error):
    """Whether ``error`` says memory ran out: a batch too large, which no other kind of inputs mends."""
    return isinstance(error, MemoryError) or any(
        words in str(error) for words in ("can't allocate memory", "out of memory"))


def _first_failure(native_model, space, kind, sizes, device):
    """(inputs, error) of the first of ``sizes`` whose example inputs of ``kind`` the model fails on, or None. A
    batch beyond memory is raised as it is."""
    for size in ([None] if kind == _BATCH else sizes):
        inputs = space.inputs(size, device, kind)
        try:
            with evaluation_mode(native_model):
                native_model(*inputs)
        except Exception as error:
            if _memory_failure(error):
                raise
            return inputs, error
    return None


def _refusing_call(error):
    """The innermost Python function of ``error``'s trace, by its module and name
    ("torch.nn.functional.embedding_bag"), or None."""
    tb = error.__traceback__
    if tb is None:
        return None
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return "{}.{}".format(tb.tb_frame.f_globals.get("__name__", "?"), getattr(code, "co_qualname", code.co_name))


def _refusing_module(native_model, inputs):
    """The pass of the model on ``inputs`` run again, its modules watched: (the name of the innermost one running
    when it failed, the positions of the model inputs handed to that module as they are), or None when the pass
    does not fail again or the model is no torch module."""
    if not isinstance(native_model, torch.nn.Module):
        return None
    running, handles = [], []

    def entered(name):
        return lambda module, args: running.append((name, args))

    def left(module, args, output):  # not called for a module that raised: what still runs is the failed chain
        running.pop()

    for name, module in native_model.named_modules():
        handles.append(module.register_forward_pre_hook(entered(name)))
        handles.append(module.register_forward_hook(left))
    try:
        with evaluation_mode(native_model):
            native_model(*inputs)
    except Exception:
        if not running:
            return None
        name, args = running[-1]
        given = {id(leaf) for leaf in tensor_leaves(args)}
        return name, [i for i, x in enumerate(inputs) if isinstance(x, torch.Tensor) and id(x) in given]
    finally:
        for handle in handles:
            handle.remove()
    return None


def _refusal_text(native_model, inputs, error):
    """Where the model refused ``inputs``, in one line: the call, the module and the inputs it was handed,
    and the error: "torch.nn.functional.embedding_bag, in its EmbeddingBag 'bag' given input 1 (offsets),
    refused it: RuntimeError: offsets[0] has to be 0"."""
    cause = "{}: {}".format(type(error).__name__, str(error).split("\n")[0][:300])
    place = _refusing_module(native_model, inputs)
    call = _refusing_call(error) or "the model"
    if place is None:
        return "{} refused them: {}".format(call, cause)
    name, positions = place
    modules = dict(native_model.named_modules())
    where = "the model's forward" if not name else "its {} {!r}".format(type(modules[name]).__name__, name)
    named = _model_inputs(native_model)
    names = (named[0] + named[1]) if named is not None else []
    given = ["{} ({})".format(i, names[i]) if i < len(names) else str(i) for i in positions]
    if not given:
        return "{}, in {}, refused what the model computed from its inputs: {}".format(call, where, cause)
    return "{}, in {} given input{} {}, refused {}: {}".format(
        call, where, "s" if len(given) > 1 else "", " and ".join(given), "them" if len(given) > 1 else "it", cause)


# How much of a split its example inputs are made after: the first batches, up to so many samples, enough for
# each position's range and spread, and read in about the time a training step or two takes.
_EXAMPLE_SAMPLES = 512
_EXAMPLE_BATCHES = 8


class _Position:
    """What one tensor input holds at each of its positions over the samples read: its lowest and highest
    value, and for a floating input the sums its mean and spread come from."""

    def __init__(self, first):
        self.dtype, self.shape = first.dtype, tuple(first.shape[1:])
        self.low = self.high = None
        self.count, self.total, self.squares = 0, 0.0, 0.0

    def fits(self, x):
        return isinstance(x, torch.Tensor) and x.dtype == self.dtype and tuple(x.shape[1:]) == self.shape

    def add(self, x):
        x = x.detach().cpu()
        values = x.to(torch.float64) if x.is_floating_point() else x.to(torch.int64)
        low, high = values.amin(0), values.amax(0)
        self.low = low if self.low is None else torch.minimum(self.low, low)
        self.high = high if self.high is None else torch.maximum(self.high, high)
        if x.is_floating_point():
            self.total = self.total + values.sum(0)
            self.squares = self.squares + (values * values).sum(0)
        self.count += len(x)

    def drawn(self, batch_size, generator):
        shape = (batch_size,) + self.shape
        if self.dtype.is_floating_point:
            mean = self.total / self.count
            spread = (self.squares / self.count - mean * mean).clamp(min=0).sqrt()
            # An infinity in the data (refused before a run trains) must not make every drawn value one.
            mean, spread = torch.nan_to_num(mean, posinf=0.0, neginf=0.0), torch.nan_to_num(spread, posinf=1.0)
            drawn = mean + spread * torch.randn(shape, dtype=torch.float64, generator=generator)
            return torch.minimum(torch.maximum(drawn, self.low), self.high).to(self.dtype)
        # Integers (and bools, as 0 and 1): uniform over [low, high] at each position, reckoned in float64 so
        # that no span of int64 ids overflows.
        low = self.low.to(torch.float64)
        span = self.high.to(torch.float64) - low + 1
        drawn = (low + (torch.rand(shape, dtype=torch.float64, generator=generator) * span).floor()).to(torch.int64)
        return torch.minimum(torch.maximum(drawn, self.low), self.high).to(self.dtype)


def _drawable(x):
    """Whether random values can stand for a batch's input: a dense tensor with a batch axis, of a type with
    an order (no complex one)."""
    return isinstance(x, torch.Tensor) and x.dim() > 0 and len(x) > 0 and not x.is_complex() and x.layout == \
        torch.strided


def _setting(x):
    """Whether a model input is a setting rather than data (None, a number, a text): it is passed as the batch
    gives it, beside drawn inputs."""
    return not isinstance(x, torch.Tensor) and not tensor_leaves(x)


class _InputSpace:
    """The model inputs of a split's first batches, as a forward pass reads them, and what each position of
    each input holds over them (see :meth:`TorchForwardPass.create_random_model_inputs`)."""

    def __init__(self, forward_pass, loader):
        self.loader = loader
        leading = _leading_batches(loader)
        batches = [forward_pass.get_model_inputs(batch) for batch in leading]
        self.first = batches[0]
        self.first_samples = _samples_held(forward_pass, leading[0], loader)
        # One entry per input: what its positions hold, or None for a setting; none at all where an input
        # holds data no random values can stand for (a list of images, a nest of tensors).
        self.positions = None
        if all(_drawable(x) or _setting(x) for x in self.first):
            self.positions = [_Position(x) if _drawable(x) else None for x in self.first]
            for inputs in batches:
                if len(inputs) != len(self.positions) or \
                        not all(p is None or p.fits(x) for p, x in zip(self.positions, inputs)):
                    break  # a batch of other shapes (a last, shorter sequence): the positions read so far
                for position, x in zip(self.positions, inputs):
                    if position is not None:
                        position.add(x)

    def inputs(self, batch_size, device, kind=_MADE_UP):
        if kind == _BATCH:
            return tuple(_to(x, device) for x in self.first)
        if kind == _SAMPLES or self.positions is None:
            return tuple(_to(_samples(x, batch_size), device) for x in self.first)
        generator = example_generator()
        return tuple(x if position is None else position.drawn(batch_size, generator).to(device)
                     for position, x in zip(self.positions, self.first))


def _samples_held(forward_pass, batch, loader):
    """How many samples a batch as the loader gives it holds, or None: the length of what its pattern leaves out
    of the model's inputs (the labels: a model's inputs may hold more rows than samples, the ids of bags of
    tokens), else the loader's own batch size where the data fill it."""
    pattern = getattr(forward_pass, "model_input_pattern", None)
    if getattr(forward_pass, "expecting_common_inputs", False) and isinstance(batch, (list, tuple)) and \
            pattern is not None and len(pattern) == len(batch):
        for element, position in zip(batch, pattern):
            if position == TorchForwardPass.IGNORED and isinstance(element, torch.Tensor) and element.dim() >= 1:
                return len(element)
    native = getattr(loader, "native_dl", None)
    size = getattr(native, "batch_size", None)
    try:
        whole = len(native.dataset)
    except (AttributeError, TypeError):
        return None
    return min(size, whole) if isinstance(size, int) and size > 0 else None


def _samples(x, batch_size):
    """``batch_size`` samples of a batch's input, its own repeated as needed; an input that is no tensor with
    a batch axis as it is."""
    if not isinstance(x, torch.Tensor) or x.dim() == 0 or not len(x):
        return x
    return x[torch.arange(batch_size) % len(x)]


def _leading_batches(loader):
    """The first batches of ``loader`` (up to `_EXAMPLE_BATCHES`, or `_EXAMPLE_SAMPLES` samples), read under
    fixed seeds with every random stream, the loader's own generators included, put back afterwards: what
    the engine makes of them is the same whenever it reads them, and the user's streams do not move. A loader
    that is no native one's gives its first batch."""
    native = getattr(loader, "native_dl", None)
    if not isinstance(native, DataLoader):
        return [loader.first_batch()]
    batches, samples = [], 0
    with _fixed_random_streams(native):
        for batch in native:
            if _holds_no_sample(batch):
                continue  # skipped as a pass over the loader skips it (and says so)
            batches.append(batch)
            samples += _batch_len(batch) if _has_tensor(batch) else 1
            if len(batches) >= _EXAMPLE_BATCHES or samples >= _EXAMPLE_SAMPLES:
                break
    if not batches:
        return [loader.first_batch()]  # which refuses the empty split in its words
    return batches


def _elements(batch):
    """The top-level elements of a batch: a dict's values, a list's or tuple's items, else the batch itself."""
    return batch.values() if isinstance(batch, dict) else batch if isinstance(batch, (list, tuple)) else [batch]


def _holds_no_sample(batch):
    """Whether a batch holds tensors with a batch axis, each of length 0: a batch sampler's empty list of indexes,
    collated. A tensor of no axis (a setting the batch carries) holds no sample either way."""
    tensors = [v for v in _elements(batch) if isinstance(v, torch.Tensor) and v.dim() > 0]
    return bool(tensors) and all(t.shape[0] == 0 for t in tensors)


def _has_tensor(batch):
    return any(isinstance(v, torch.Tensor) for v in _elements(batch))


def at_resolution(inputs, height, width):
    """Example inputs with the two last axes (height, width) of their floating inputs of 4 or more axes
    resized (nearest value), so that an input at another resolution holds what the data hold; other inputs as
    they are."""
    def resized(x):
        if not isinstance(x, torch.Tensor) or x.dim() < 4 or not x.is_floating_point():
            return x
        flat = x.reshape(1, -1, *x.shape[-2:])
        return torch.nn.functional.interpolate(flat, size=(height, width), mode="nearest").reshape(
            tuple(x.shape[:-2]) + (height, width))
    return tuple(resized(x) for x in inputs)


def _emptiness_text(native_dl):
    """Why a loader may give no batch, as far as it tells: its samples, batch size and drop_last."""
    try:
        samples = len(native_dl.dataset)
    except TypeError:  # an iterable dataset has no length
        return ""
    if native_dl.batch_size is None:
        return " ({} samples)".format(samples)
    return " ({} samples, batch_size {}{})".format(samples, native_dl.batch_size,
                                                  ", drop_last=True" if native_dl.drop_last else "")


def _batch_text(batch):
    """What a batch is, in a few words: its type and its number of elements, or a dict's keys."""
    name = type(batch).__name__
    if isinstance(batch, dict):
        keys = ", ".join(repr(k) for k in list(batch)[:6]) + (", ..." if len(batch) > 6 else "")
        return "a {} with the keys {}".format(name, keys) if batch else "an empty {}".format(name)
    if isinstance(batch, (list, tuple)):
        return "a {} of {} element{}".format(name, len(batch), "" if len(batch) == 1 else "s")
    if isinstance(batch, torch.Tensor):
        return "one tensor of shape {}".format(tuple(batch.shape))
    return "a {}".format(name)


def _model_inputs(native_model):
    """The positional inputs of the model's forward, by name: (those it requires, those it takes optionally);
    none when it does not tell (no model, no readable signature, or *args)."""
    try:
        parameters = inspect.signature(native_model.forward).parameters.values()
    except (AttributeError, TypeError, ValueError):
        return None
    if any(p.kind == p.VAR_POSITIONAL for p in parameters):
        return None
    positional = [p for p in parameters if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    return ([p.name for p in positional if p.default is p.empty],
            [p.name for p in positional if p.default is not p.empty])


def _batch_hint(batch, native_model):
    """How a run reads a batch of this form: for a dict, a forward pass that picks the inputs; for a tuple or
    list, the pattern of the model's inputs (as many of the elements before the last as its forward takes,
    its optional inputs included, first) and then what it ignores; else tuples or lists."""
    if isinstance(batch, dict) and batch:
        key = next(iter(batch))
        return ("give the run a forward_pass that picks the model's inputs from such a batch: a subclass of "
                "TorchForwardPass (from zorvat_torch.data) whose get_model_inputs(self, batch) returns them, "
                "as in return (batch[{!r}],), passed as Zorvat(..., forward_pass=...), with your own eval_func and "
                "loss_function_cls (see the README's \"Batches of other forms\")".format(key))
    tuples = "the loader must give batches as tuples or lists of that many elements, such as (inputs, labels)"
    if not isinstance(batch, (list, tuple)) or len(batch) < 2:
        return tuples
    named = _model_inputs(native_model)
    told = named is not None and 0 < len(named[0]) < len(batch)
    takes = without = ""
    if told:
        required, optional = named
        # An input the batch carries is never left out unsaid: the optional ones take the elements before the
        # labels, and the pattern without them is the other way.
        inputs = min(len(required) + len(optional), len(batch) - 1)
        takes = " (its forward takes {}{})".format(len(required), ", and {} more optional ({})".format(
            len(optional), ", ".join(optional)) if optional else "")
        if inputs > len(required):
            without = " (or {!r} to leave its optional input{} out)".format(
                _input_pattern(len(required), len(batch)), "s" if inputs - len(required) > 1 else "")
    else:
        inputs = len(batch) - 1
    held = "element is the model's input" if inputs == 1 else "{} elements are the model's inputs".format(inputs)
    return ("{}; or, for batches of {} elements whose first {}{}, give the run "
            "Zorvat(..., forward_pass=TorchForwardPass(model_input_pattern={!r})) (from zorvat_torch.data), "
            "with your own eval_func and loss_function_cls{}".format(
                tuples, len(batch), held, takes, _input_pattern(inputs, len(batch)), without))


def _input_pattern(inputs, elements):
    """The pattern whose first ``inputs`` of ``elements`` batch elements are the model's inputs, in order."""
    return tuple(range(inputs)) + (TorchForwardPass.IGNORED,) * (elements - inputs)


def _nesting_text(value):
    """What a nest of lists is made of, by its first elements: "a list of 1 list of 8 tensors of shape (4,)"."""
    words, plural = [], False
    while isinstance(value, (list, tuple)) and value:
        words.append("{}{} of {}".format(type(value).__name__, "s" if plural else "", len(value)))
        plural = len(value) != 1
        value = value[0]
    if isinstance(value, torch.Tensor):
        leaf = "tensor{} of shape {}".format("s" if plural else "", tuple(value.shape))
    else:
        leaf = "{} value{}".format(type(value).__name__, "s" if plural else "")
    return "a " + " ".join(words) + " " + leaf


def _refuse_listed_inputs(fp, batch, error):
    """A model that failed on an input that is a list, where the default collate made lists of a Dataset's
    Python lists: said so, with the way to tensors. A model that takes lists (a detector's list of images)
    and failed for another cause is left to its own error."""
    try:
        inputs = fp.get_model_inputs(batch)
    except Exception:  # the forward pass's own refusal already said why
        return
    cause = "{}: {}".format(type(error).__name__, str(error).split("\n")[0][:200].rstrip(":"))
    for position, value in enumerate(inputs):
        if isinstance(value, (list, tuple)):
            raise ZUserError(
                "the model's input {} is {}, not a tensor, and the model fails on it ({}); the default collate "
                "makes such lists of the Python lists a Dataset's items hold: return tensors from its __getitem__ "
                "(torch.tensor(values)), or stack them in the loader's collate_fn".format(
                    position, _nesting_text(value), cause)) from error


def _refuse_failed_batch(fp, native_model, batch, device, error):
    """A model that fails on its own first batch is the user's to mend: said in one line naming the input and the
    call that refused it. A batch beyond memory, a batch of a form the forward pass does not read, and a forward
    pass that cannot give the inputs are left to their own errors."""
    if _memory_failure(error) or isinstance(error, (UnrecognizedInputError, ZUserError, NotImplementedError)):
        return
    try:
        inputs = _to(fp.get_model_inputs(batch), torch_device(device))
    except Exception:
        return
    raise ZUserError("the model fails on its first batch: {}".format(
        _refusal_text(native_model, inputs, error))) from error


def _batch_len(batch):
    if isinstance(batch, torch.Tensor):
        return len(batch)
    if isinstance(batch, dict):
        batch = list(batch.values())
    for element in batch:
        if isinstance(element, torch.Tensor):
            return len(element)
    raise ValueError("Cannot tell the batch size of a batch without tensors")


@contextlib.contextmanager
def _fixed_random_streams(native_dl=None):
    """Python's, numpy's and torch's random streams, and the own generators of ``native_dl`` (a native loader
    or none), seeded alike inside the block, and as they were after it."""
    with _streams_left_alone(native_dl):
        torch.manual_seed(0)
        random.seed(0)
        np.random.seed(0)
        for generator in _loader_generators(native_dl):
            generator.manual_seed(0)
        yield


def _loader_generators(native_dl):
    """The generators a native loader draws from besides torch's global one, each once."""
    found = [getattr(native_dl, "generator", None), getattr(native_dl, "sampler", None)]
    batch_sampler = getattr(native_dl, "batch_sampler", None)
    found.append(getattr(batch_sampler, "sampler", None))
    found = [f if isinstance(f, torch.Generator) else getattr(f, "generator", None) for f in found]
    return list({id(g): g for g in found if isinstance(g, torch.Generator)}.values())


@contextlib.contextmanager
def _streams_left_alone(native_dl):
    """Python's, numpy's and torch's random streams and the own generators of ``native_dl`` (a native loader or
    none), as they were after the block."""
    generators = _loader_generators(native_dl)
    states = [g.get_state() for g in generators]
    python_state, numpy_state = random.getstate(), np.random.get_state()
    with torch.random.fork_rng(devices=[]):
        try:
            yield
        finally:
            random.setstate(python_state)
            np.random.set_state(numpy_state)
            for generator, state in zip(generators, states):
                generator.set_state(state)


# Samplers the engine's own sharding made: the seed it writes into them before each epoch is the run's, not the
# user's, and no key holds it.
_ENGINE_SHARDED = weakref.WeakSet()


def _drawing(part, dataset, blocks, seen=None):
    """A loader's sampler as the signatures take it: its class and fields, without the dataset it draws from
    (the split's data digest has it), a sampler among them in the same form, a list of indices by the digest of
    its block (see :func:`_index_block`; ``blocks`` keeps those already taken, by the list's id), and a generator
    by the seed it started from (the state it moved on to belongs to the run that drew from it). A
    DistributedSampler's epoch is where the training before left it (the engine sets it before each epoch), and
    the seed the engine's sharding writes is the run's: neither counts."""
    if isinstance(part, torch.Generator):
        return ("generator", part.initial_seed())
    if not isinstance(part, (torch.utils.data.Sampler, torch.utils.data.BatchSampler)):
        return part
    seen = set() if seen is None else seen
    if id(part) in seen or not hasattr(part, "__dict__"):
        return type(part)
    seen.add(id(part))
    skipped = set()
    if isinstance(part, DistributedSampler):
        skipped.add("epoch")
        if part in _ENGINE_SHARDED:
            skipped.add("seed")

    def field(value):
        if id(value) not in blocks and isinstance(value, (list, tuple, range, np.ndarray, torch.Tensor)):
            block = _index_block(value)
            if block is not None:
                blocks[id(value)] = (value, _block_digest(block))
        if id(value) in blocks:
            return ("indices", blocks[id(value)][1])
        return _drawing(value, dataset, blocks, seen)

    return (type(part), {k: field(v) for k, v in sorted(vars(part).items()) if v is not dataset and k not in skipped})


def _index_block(indices):
    """``indices`` (a list, a tuple or a range of integers, an integer array or tensor of one dimension) as one
    int64 array, converted as a whole, never an item at a time; none for anything else."""
    if isinstance(indices, range):
        return np.arange(indices.start, indices.stop, indices.step, dtype=np.int64)
    if isinstance(indices, torch.Tensor):
        indices = indices.detach().cpu().numpy()
    elif isinstance(indices, (list, tuple)):
        if not indices or type(indices[0]) is not int:
            return None
        try:
            indices = np.fromiter(indices, dtype=np.int64, count=len(indices))
        except (TypeError, ValueError, OverflowError):
            return None
    if not isinstance(indices, np.ndarray) or indices.ndim != 1 or indices.dtype.kind not in "iu":
        return None
    return indices.astype(np.int64, copy=False)


def _block_digest(block):
    return hashlib.sha1(np.ascontiguousarray(block), usedforsecurity=False).hexdigest()[:16]


def _torch_own(sampler, cls):
    """Whether ``sampler`` draws as torch's ``cls`` does (a subclass may draw otherwise)."""
    return isinstance(sampler, cls) and type(sampler).__iter__ is cls.__iter__


def _torch_sampler(native_dl):
    """The sampler that picks the indexes ``native_dl`` reads: its sampler, or that of torch's batch sampler;
    none behind a batch sampler of the user's, whose draws are its own."""
    if native_dl.batch_sampler is None:
        return native_dl.sampler
    return native_dl.batch_sampler.sampler if _torch_own(native_dl.batch_sampler, BatchSampler) else None


class _Reach:
    """What a loader can draw, found without drawing from it: ``rows``, the dataset indexes (each once, in order,
    as one int64 array), or None for every sample of the dataset; ``per_epoch``, how many it draws an epoch, where
    that is told; ``why``, what makes it reach more than one epoch's draws, in words, or None."""

    def __init__(self, rows=None, per_epoch=None, why=None):
        self.rows, self.per_epoch, self.why = rows, per_epoch, why


# A sampler of the user's is drawn on a copy, an epoch at a time, to find its reach: one that draws more than so
# many times its dataset's length an epoch is taken for one that never ends.
_EPOCH_BOUND = 4


def _reach(native_dl, blocks):
    """What ``native_dl`` can draw (see :class:`_Reach`), for the key's one read. The indices a subset sampler
    holds are read as one block, and their digest kept in ``blocks`` for the sampler's part of the signatures.
    torch's own samplers are told by their fields; a sampler or batch sampler of the user's by two epochs drawn
    on a copy (see :func:`_copy_reach`); anything else reaches the whole dataset."""
    dataset = native_dl.dataset
    size = len(dataset)
    batcher = native_dl.batch_sampler
    if batcher is not None and not _torch_own(batcher, BatchSampler):
        return _copy_reach(batcher, dataset, size, batched=True)
    sampler = _torch_sampler(native_dl)
    if _torch_own(sampler, SubsetRandomSampler):
        block = _index_block(sampler.indices)
        if block is None:
            return _Reach(why="the indices of its SubsetRandomSampler are no list of integers the key can read")
        blocks[id(sampler.indices)] = (sampler.indices, _block_digest(block))
        return _Reach(_within(block, size), len(block))
    if _torch_own(sampler, WeightedRandomSampler):
        block = _index_block(torch.nonzero(torch.as_tensor(sampler.weights) > 0).flatten())
        if block is None:
            return _Reach(why="its WeightedRandomSampler's weights cannot be read")
        return _fewer(_Reach(_within(block, size), sampler.num_samples), len(block))
    if _torch_own(sampler, RandomSampler):
        return _fewer(_Reach(per_epoch=len(sampler)), size)
    if _torch_own(sampler, SequentialSampler):
        return _Reach(per_epoch=size)
    if _torch_own(sampler, DistributedSampler):
        return _partition(sampler, size)
    return _copy_reach(sampler, dataset, size, batched=False)


def _within(block, size):
    """The indexes of ``block`` within a dataset of ``size``, each once, in order. Those past its ends are left
    to the loader, which refuses them when it draws them."""
    return np.unique(block[(block >= -size) & (block < size)])


def _fewer(reach, reachable):
    """``reach`` with its reason where its sampler draws fewer an epoch than the ``reachable`` it can reach."""
    if reach.per_epoch is not None and reach.per_epoch < reachable:
        reach.why = "its sampler draws {:,} samples an epoch out of the {:,} it can reach".format(
            reach.per_epoch, reachable)
    return reach


def _partition(sampler, size):
    """A DistributedSampler's reach: without shuffling, the fixed share of this process (the indexes padded to
    its total size, or cut to it, taken every num_replicas-th from its rank), computed from its fields as its
    own drawing computes it; with shuffling, every epoch draws another share, so the whole dataset."""
    if sampler.shuffle:
        return _Reach(per_epoch=sampler.num_samples,
                      why="its DistributedSampler shuffles, so each epoch draws another share of the dataset")
    try:
        total, replicas, rank = int(sampler.total_size), int(sampler.num_replicas), int(sampler.rank)
        own = len(sampler.dataset)
    except (AttributeError, TypeError, ValueError):
        return _Reach(why="its DistributedSampler's share cannot be told from its fields")
    if own != size or own == 0 or replicas <= 0 or not 0 <= rank < replicas:
        return _Reach(why="its DistributedSampler's share cannot be told from its fields")
    padded = np.resize(np.arange(own, dtype=np.int64), total)  # as its padding repeats the indexes
    return _Reach(_within(padded[rank:total:replicas], size), sampler.num_samples)


def _copy_reach(part, dataset, size, batched):
    """The reach of a sampler or batch sampler of the user's: two epochs drawn on a copy of it (its dataset
    shared, not copied; ``set_epoch`` called between them where it has one), under the fixed seeds the key's
    read runs in. The same set of indexes both times is its reach; other sets, a sampler that cannot be copied,
    fails, draws no integers or never ends reach the whole dataset."""
    name = "its {} {} of your own".format("batch sampler" if batched else "sampler", type(part).__name__)
    unknown = _Reach(why="what {} draws cannot be told without drawing from it".format(name))
    try:
        drawn = copy.deepcopy(part, {id(dataset): dataset})
    except Exception:  # an object Python cannot copy: its draws stay untold
        return unknown
    epochs = []
    for epoch in range(2):
        if epoch and callable(getattr(drawn, "set_epoch", None)):
            try:
                drawn.set_epoch(int(getattr(drawn, "epoch", 0) or 0) + 1)
            except Exception:
                return unknown
        block = _epoch_of(drawn, batched, _EPOCH_BOUND * max(size, 1))
        if block is None:
            return unknown
        epochs.append(_within(block, size))
    if not np.array_equal(epochs[0], epochs[1]):
        return _Reach(why="{} draws other samples each epoch".format(name))
    return _Reach(epochs[0], len(block))


def _epoch_of(part, batched, bound):
    """The indexes one epoch of ``part`` draws, in an int64 array, or None past ``bound`` of them, or for draws
    that are no integers or a sampler that fails."""
    try:
        drawn = iter(part)
        if batched:
            batches = list(itertools.islice(drawn, bound + 1))
            if len(batches) > bound:
                return None
            drawn = itertools.chain.from_iterable(batches)
        block = np.fromiter(itertools.islice(drawn, bound + 1), dtype=np.int64)
    except Exception:  # the user's sampler failed, or drew something else than integers
        return None
    return None if len(block) > bound else block


# The key reads samples in blocks of up to so many (and about so many bytes): one collation, one digest call and
# one check a block.
_READ_BLOCK = 512
_READ_BLOCK_BYTES = 32 << 20


def _sample_bytes(sample):
    leaves = [np.asarray(x) if isinstance(x, np.ndarray) else x for x in tensor_leaves(sample)]
    return sum(x.numel() * x.element_size() for x in leaves)


def _read_samples(dataset, rows, digest=None, progress=None):
    """Reads the samples of the map-style ``dataset`` at ``rows`` (an int64 array, or none for every sample)
    once, feeding them into ``digest`` when one is given; gives the indexes of those that hold a NaN or an
    infinity, in order. Samples are read in blocks, each collated as a loader collates a batch, digested and
    checked at once; a block whose samples do not collate (images of an imaging library, samples of other
    shapes) goes sample by sample. ``progress``, where given, is told the count read after each block."""
    if type(dataset) is TensorDataset:
        # Whole tensors at once: the per-sample reads cost far more than the hashing.
        tensors = list(dataset.tensors)
        if rows is not None:
            index = torch.from_numpy(rows)
            tensors = [t[index] for t in tensors]
        if digest is not None:
            _feed_digest(digest, tensors)
        bad = _non_finite_rows(tensors)
        return bad if rows is None else rows[bad].tolist()
    indexes = np.arange(len(dataset), dtype=np.int64) if rows is None else rows
    bad, start, step = [], 0, _READ_BLOCK
    while start < len(indexes):
        block = indexes[start:start + step].tolist()
        samples = [dataset[i] for i in block]
        if start == 0:  # blocks of big samples (images) are kept to a few tens of megabytes
            step = max(1, min(_READ_BLOCK, _READ_BLOCK_BYTES // max(1, _sample_bytes(samples[0]))))
        bad.extend(block[row] for row in _block_checked(samples, digest))
        start += len(block)
        if progress is not None:
            progress(start)
    return bad


def _block_checked(samples, digest):
    """The positions in ``samples`` of those that hold a NaN or an infinity, the block fed into ``digest``."""
    try:
        collated = default_collate(samples)
    except Exception:  # samples no batch can be made of: each on its own
        collated = None
    if collated is None:
        found = []
        for row, sample in enumerate(samples):
            if digest is not None:
                _feed_digest(digest, sample)
            if _non_finite(sample):
                found.append(row)
        return found
    if digest is not None:
        _feed_digest(digest, collated)
    return _non_finite_rows([t for t in tensor_leaves(collated) if t.dim() > 0 and len(t) == len(samples)])


def _feed_digest(digest, value):
    """Feeds ``value`` (tensors, arrays, numbers, texts and their containers) into ``digest`` by kind, shape
    and content. An object of another kind counts by its class only, as its repr may carry its address."""
    if isinstance(value, torch.Tensor):
        flat = value.detach().cpu().contiguous().reshape(-1)
        digest.update("t{}{}:".format(value.dtype, tuple(value.shape)).encode())
        digest.update(flat.view(torch.uint8).numpy())
    elif isinstance(value, np.ndarray):
        digest.update("a{}{}:".format(value.dtype.str, value.shape).encode())
        digest.update(np.ascontiguousarray(value).view(np.uint8))
    elif value is None or isinstance(value, (bool, int, float, complex, str, bytes)):
        digest.update("r{!r};".format(value).encode("utf-8", "surrogatepass"))
    elif isinstance(value, dict):
        digest.update(b"{")
        for key, item in value.items():
            _feed_digest(digest, key)
            _feed_digest(digest, item)
        digest.update(b"}")
    elif isinstance(value, (list, tuple)):
        digest.update(b"[")
        for item in value:
            _feed_digest(digest, item)
        digest.update(b"]")
    elif hasattr(value, "__array__"):  # an image of an imaging library, say
        _feed_digest(digest, np.asarray(value))
    else:
        digest.update("o{}.{};".format(type(value).__module__, type(value).__qualname__).encode())


def _index_trail(batches):
    """For a pass whose batches are loaded in this process, the queue its index stream appends each batch's
    dataset indexes to as the pass draws them (one entry a batch, taken off as the batch arrives); none where
    workers load the batches (they draw indexes ahead, before the iterator is handed back) or for a stream."""
    if not isinstance(batches, _SingleProcessDataLoaderIter) or isinstance(batches._dataset, IterableDataset):
        return None
    source = getattr(batches, "_sampler_iter", None)
    if source is None:
        return None
    trail = collections.deque()

    def drawn():
        for indexes in source:
            trail.append(indexes)
            yield indexes

    batches._sampler_iter = drawn()
    return trail


def _ordinal_rows(indexes):
    """The dataset indexes a batch was drawn from, as a list of integers, or None where they are not known."""
    if indexes is None:
        return None
    if isinstance(indexes, (int, np.integer)):
        return [int(indexes)]
    try:
        return [int(i) for i in indexes]
    except (TypeError, ValueError):
        return None


class _Checked:
    """The check of one pass over the training split: each batch as it is drawn, refused (a ZUserError naming
    the split, the batch, its pass and its samples) when a floating tensor of it holds a NaN or an infinity. A
    model trained on such a batch turns its weights to NaN, and its training would blame the learning rate.
    One vectorised test a floating tensor of the batch: a small share of the batch's own cost."""

    def __init__(self, loader, number, trail):
        self.loader, self.number, self.trail = loader, number, trail

    def batch(self, batch, given):
        indexes = self.trail.popleft() if self.trail else None
        _finite_or_refused(batch, self.loader._split_words() + ": ",
                           "batch {} of the loader's pass {}".format(given, self.number), indexes)


def _refusal_of_batch(prefix, tensors, place, drawn, batch):
    """Why a batch that holds a NaN or an infinity is refused, after ``prefix`` (the split, or nothing where the
    caller names it): its samples by their dataset indexes (``drawn``) where they are known, else by their rows
    in the batch; ``place`` names the batch ("batch 3 of the loader's pass 2")."""
    end = "and a model trained on them learns nothing: mend or leave out those samples"
    if drawn is not None:
        rows = len(drawn)
    else:
        try:
            rows = _batch_len(batch)
        except (TypeError, ValueError):
            rows = None
    bad = [] if rows is None else _non_finite_rows([t for t in tensors if t.dim() > 0 and len(t) == rows])
    if drawn is not None and len(drawn) == 1 and not bad:
        bad = [0]  # a batch of one sample as it is (no batch axis): the sample itself
    if not bad:
        return "{}{} holds NaN or infinite values, {}".format(prefix, place, end)
    if drawn is not None and rows == 1:
        return "{}sample {} holds NaN or infinite values (it is {}), {}".format(prefix, drawn[0], place, end)
    if drawn is not None:
        named = [drawn[row] for row in bad]
        shown = ", ".join(str(i) for i in named[:5]) + (", ..." if len(named) > 5 else "")
        return "{}sample {} holds NaN or infinite values ({} of the {} samples of {} do: {}), {}".format(
            prefix, named[0], len(named), rows, place, shown, end)
    shown = ", ".join(str(i) for i in bad[:5]) + (", ..." if len(bad) > 5 else "")
    return ("{}row {} of {} holds NaN or infinite values ({} of its {} rows do: {}; its samples' dataset "
            "indexes are not known where the loader's workers draw them), {}".format(
                prefix, bad[0], place, len(bad), rows, shown, end))


def _finite_or_refused(batch, prefix, place, indexes):
    """Raises the ZUserError of :func:`_refusal_of_batch` when a floating tensor of ``batch`` holds a NaN or an
    infinity: one vectorised test a tensor."""
    tensors = [t for t in tensor_leaves(batch) if t.is_floating_point()]
    if all(_all_finite(t) for t in tensors):
        return
    raise ZUserError(_refusal_of_batch(prefix, tensors, place, _ordinal_rows(indexes), batch))


# A read of the rerun key over more samples than this is said before it starts, a shorter one once it has taken
# this long; while it runs, a line follows it every so often.
_SAID_SAMPLES = 5_000
_SAID_SECONDS = 2.0
_PROGRESS_SECONDS = 10.0


class _ReadSaid:
    """What the console says of the rerun key's read of ``count`` samples of a split: before it starts, how many
    and why, where it is long or reaches more than its sampler draws an epoch; then how far it has come, every
    few seconds."""

    def __init__(self, split, count, reach):
        self.split, self.count, self.reach = split, count, reach
        self.start = self.last = time.monotonic()
        self.said = False
        if count > _SAID_SAMPLES or reach.why is not None:
            self._say()

    def _say(self):
        self.said = True
        reach = self.reach
        if reach.why is not None:
            why, spare = reach.why, ("give a SubsetRandomSampler over the indices you mean to draw, or leave "
                                     "ZORVAT_CACHE off, to spare that read")
        else:
            why = "its loader may draw any of them" if reach.rows is None else "its sampler draws those"
            spare = "leave ZORVAT_CACHE off to spare that read"
        logger.log(USERINFO, "The rerun key reads the %s samples %s can draw, once, before anything trains (%s), as "
                   "the result cache keeps each training under every sample it may draw; %s", "{:,}".format(
                       self.count), self.split, why, spare)

    def progress(self, done):
        now = time.monotonic()
        if done >= self.count:
            return
        if not self.said:
            if now - self.start >= _SAID_SECONDS:
                self._say()
                self.last = now
            return
        if now - self.last >= _PROGRESS_SECONDS:
            self.last = now
            logger.log(USERINFO, "The rerun key has read %s of the %s samples of %s", "{:,}".format(done),
                       "{:,}".format(self.count), self.split)

    def done(self):
        elapsed = time.monotonic() - self.start
        if self.said and elapsed >= _PROGRESS_SECONDS:
            logger.log(USERINFO, "The rerun key read the %s samples of %s in %.0f s", "{:,}".format(self.count),
                       self.split, elapsed)


def _not_a_loader(given):
    """Why ``given`` cannot be a data split, and what to give instead: the engine iterates a split once per
    epoch, and reads its length, its batch size and its dataset."""
    if isinstance(given, torch.utils.data.Dataset):
        return ("{}, which is a dataset, not a torch.utils.data.DataLoader: give a loader over it, as in "
                "DataLoader(dataset, batch_size=32)".format(kind_in_words(given)))
    return ("{}, not a torch.utils.data.DataLoader: give a loader over the split's samples, as in "
            "DataLoader(TensorDataset(inputs, labels), batch_size=32)".format(kind_in_words(given)))


class TorchDataLoader:
    """The engine's data loader over a native ``torch.utils.data.DataLoader``.

    Iterating it iterates the native loader afresh; its length is the number of
    batches per epoch. Every attribute of the native loader that this class does not
    define (``dataset``, ``sampler``, ``num_workers``...) reads through to it.
    """

    # The name of the split this loader gives, where the framework set it: a line about the data names it.
    split = None
    # How a line names a loader that is no split (one a user's training loop reads, met by the rerun key).
    described_as = None

    def __init__(self, native_dl, forward_pass=None):
        if not isinstance(native_dl, DataLoader):
            raise ZUserError(_not_a_loader(native_dl))
        self.native_dl = native_dl
        self.forward_pass = forward_pass
        if forward_pass is not None and hasattr(forward_pass, "attach"):
            forward_pass.attach(self)

    def __getattr__(self, name):
        # The user's evaluation function gets this loader and reads it as the loader it
        # gave (its dataset, its sampler...): what this class does not define is the
        # native loader's. Only called for names not found here; the native loader
        # itself may be missing while a copy or an unpickling builds the object.
        if name == "native_dl" or name.startswith("__"):
            raise AttributeError(name)
        return getattr(self.native_dl, name)

    def __iter__(self):
        try:
            promised = len(self.native_dl)
        except TypeError:  # a stream promises no length
            promised = None
        batches = iter(self.native_dl)
        if self.split != "train":
            return self._counted(batches, promised)
        self._passes = self.__dict__.get("_passes", 0) + 1
        return self._counted(batches, promised, _Checked(self, self._passes, _index_trail(batches)))

    def _counted(self, batches, promised, checked=None):
        """The batches of one pass but those that hold no sample, which are skipped and said (a loss is not
        defined on them: a step would turn the weights to NaN); and a warning, once per loader in a run, when
        the pass ends short of its length: an epoch then trains on fewer batches than the user planned, and
        nothing else would say so. ``checked`` (the training split's passes) refuses a batch that holds a NaN or an
        infinity as it is drawn."""
        given = 0
        for batch in batches:
            given += 1
            if checked is not None:
                checked.batch(batch, given)
            if _holds_no_sample(batch):
                self._tell_empty(given - 1)
                continue
            yield batch
        if promised is not None and given < promised:
            dataset = type(self.native_dl.dataset).__name__
            say_once(self._notice("short pass"), "A data loader over {} gave {} batch{} in a pass where its length "
                     "promises {}: each epoch over it trains or evaluates on those only; mend its sampler or its "
                     "dataset's __len__ if that is not what you meant".format(
                         dataset, given, "" if given == 1 else "es", promised), logger.name, "warning")

    def _notice(self, kind):
        """The key of what this loader says once in a run: its kind, the loader and the split it serves."""
        return (kind, id(self.native_dl), type(self.native_dl.dataset).__name__, self.split)

    def __len__(self):
        return len(self.native_dl)

    @property
    def batch_size(self):
        """Samples per batch; for a loader built with a batch sampler, the first batch's size."""
        if self.native_dl.batch_size is not None:
            return self.native_dl.batch_size
        return _batch_len(self.first_batch())

    @property
    def dataset_size(self):
        """The number of samples of the split; none for a stream (an iterable dataset without a length)."""
        dataset = self.native_dl.dataset
        if isinstance(dataset, IterableDataset) and not hasattr(type(dataset), "__len__"):
            return None
        return len(dataset)

    def first_batch(self):
        """The first batch the loader yields that holds a sample (an empty one is skipped, as in every pass).
        Python's, numpy's and torch's random streams, and the loader's own generators, are left where they
        were: a loader draws a seed at every iteration (and a shuffle another), and the engine reads first
        batches for its example inputs as often as it exports, so the user's streams would otherwise depend on
        the export formats."""
        return self._first_drawn()[0]

    def _first_drawn(self):
        """(the first batch that holds a sample, the dataset indexes it was drawn from or None where they are not
        known); see :meth:`first_batch`."""
        with _streams_left_alone(self.native_dl):
            batches = iter(self.native_dl)
            trail = _index_trail(batches)
            for index, batch in enumerate(batches):
                drawn = trail.popleft() if trail else None
                if not _holds_no_sample(batch):
                    return batch, drawn
                self._tell_empty(index)
        raise ZUserValueError("it yields no batch{}; every split must give at least one".format(
            _emptiness_text(self.native_dl)))

    def _tell_empty(self, index):
        """Said once per loader in a run: the first batch of a pass that holds no sample, and that such batches
        are skipped."""
        split = "" if self.split is None else "data_splits[{!r}]: ".format(self.split)
        say_once(self._notice("empty batch"), "{}batch {} of a pass over the loader holds no sample (its tensors "
                 "have a first axis of 0): the engine skips every such batch it reads (a batch sampler that yields "
                 "an empty list of indexes makes one)".format(split, index), logger.name, "warning")

    def _forward_pass(self):
        if self.forward_pass is not None:
            return self.forward_pass
        # One default pass for the loader's life: the example inputs it settled on hold for every later pass.
        fp = self.__dict__.get("_default_forward_pass")
        if fp is None:
            fp = self._default_forward_pass = TorchForwardPass()
            fp.attach(self)
        return fp

    def sample_forward(self, native_model, device=Device.CPU):
        """One forward pass of the model on the split's first batch; returns the output. A batch with NaN or
        infinite values is the user's error: a model trained or measured on it learns nothing and says so
        nowhere."""
        fp = self._forward_pass()
        batch, drawn = self._first_drawn()
        _finite_or_refused(batch, "", "its first batch", drawn)
        with evaluation_mode(native_model):
            try:
                return fp(native_model, batch, device=device)
            except Exception as error:
                _refuse_listed_inputs(fp, batch, error)
                _refuse_failed_batch(fp, native_model, batch, device, error)
                raise

    def sample_random_forward(self, model, batch_size=None, device=Device.CPU):
        """One forward pass of the model on random inputs; a none batch size takes the loader's. A model that
        fails on them is passed the data's own samples, or its first batch, from now on (see
        :meth:`TorchForwardPass.settle_inputs`): some inputs hold more than each position's values tell
        (offsets that must rise, lengths in order, a graph's nodes)."""
        with evaluation_mode(model):
            return self._random_pass(model, batch_size, device)

    def sample_random_training_step(self, model, batch_size=None, device=Device.CPU):
        """One training step of the model on the inputs :meth:`sample_random_forward` passes it: a forward pass
        in training mode, a loss on its output (the sum of every output that carries a gradient) and the
        backward pass, with no optimizer step (an elementwise pass over the weights: a few percent of the
        step). The model is left as it was found: its gradients, its buffers and its modules' training flags;
        the random streams it draws from (dropout) are the caller's to keep. A model with no weight to train,
        an output that is not a tensor or a tuple of tensors, or one that carries no gradient, raises."""
        with _training_left_alone(model):
            _output_loss(self._random_pass(model, batch_size, device)).backward()

    def _random_pass(self, model, batch_size, device):
        fp = self._forward_pass()
        if batch_size is None:
            batch_size = self.batch_size
        if isinstance(fp, TorchForwardPass):
            # Settled here, at the run's checks: one sample (traces, exports) and a batch of this loader's; a
            # timing settles its own batch size before it times anything.
            fp.settle_inputs(model, [size for size in (1, batch_size) if size], device)
        return model(*fp.create_random_model_inputs(batch_size, device=device))

    def checkpoint_hash(self):
        """Identifies the loader's configuration, not its data order."""
        dl = self.native_dl
        # A stream has no length: its loader is signed all the same.
        size = len(dl.dataset) if hasattr(type(dl.dataset), "__len__") else None
        text = "{}|{}|{}|{}|{}|{}".format(type(dl.dataset).__name__, size, dl.batch_size,
                                          type(dl.sampler).__name__, dl.drop_last,
                                          type(self.forward_pass).__name__)
        return "TorchDataLoader_" + hashlib.md5(text.encode()).hexdigest()[:16]

    def checkpoint_samples(self):
        """The samples that stand for the split's data in a training loop's checkpoint signature: a batch's
        worth from the start of the dataset, in dataset order, so that neither shuffling nor the random
        stream it draws from enter the signature; read from the dataset itself, since iterating the loader
        draws its workers' seed from that stream."""
        dl = self.native_dl
        count = dl.batch_size or 1
        if isinstance(dl.dataset, IterableDataset):
            return list(itertools.islice(dl.dataset, count))
        return [dl.dataset[i] for i in range(min(count, len(dl.dataset)))]

    def sampling(self):
        """How the loader draws, groups and collates the split's samples, for the signatures of training
        results: its batch sampler and sampler (their classes, with the indices or weights they draw by, the
        seed of their own generator, the batch size, whether a short last batch is dropped), its collate
        function and its workers' start function. The same data drawn, grouped or collated otherwise train
        otherwise. A list of indices counts by the digest of its block, taken once in a run (see
        :meth:`data_digest`); a DistributedSampler's epoch, which the engine sets before each epoch, does
        not count."""
        dl = self.native_dl
        blocks = self._drawn()["blocks"]
        return {"batch_sampler": _drawing(dl.batch_sampler, dl.dataset, blocks),
                "sampler": _drawing(dl.sampler, dl.dataset, blocks),
                "generator": _drawing(dl.generator, dl.dataset, blocks),
                "batch_size": dl.batch_size, "drop_last": dl.drop_last, "collate_fn": dl.collate_fn,
                "worker_init_fn": dl.worker_init_fn}

    def data_digest(self):
        """A digest of every sample the loader can draw, in dataset order, for the signatures of training
        results: the dataset's length and, where its sampler reaches part of the dataset (torch's subset or
        weighted sampler, a DistributedSampler's fixed share, a sampler of the user's that draws the same
        samples every epoch), each index of that part with its sample, else every sample of the dataset. A
        change of any of those values counts; the order the sampler draws in counts through :meth:`sampling`,
        and a sample the loader can never draw does not count at all.

        Samples are read from the dataset under fixed seeds, with every random stream
        put back afterwards: random augmentations give the same values each time, and
        the run draws what it would have drawn without the digest. A stream (an
        iterable dataset) may not end: it stands by its first batch's worth. Only a
        run that keys its trainings (the result cache on) asks for it.
        """
        return self._drawn()["digest"]

    def non_finite_samples(self, keyed):
        """The dataset indexes of the samples the loader can draw that hold a NaN or an infinity, in order, found
        by the rerun key's read when the run keys its trainings (``keyed``: the result cache is on); that read
        is started afresh here, once for the run, and the keys take their digest from it. Unkeyed, nothing is
        read ahead of the trainings (each batch a training pass draws is checked as it is drawn, see
        :meth:`__iter__`) and none are given; none are sought in a stream either, which may not end."""
        self.__dict__.pop("_read", None)
        if not keyed:
            return []
        return self._drawn()["bad"]

    @property
    def searched(self):
        """How many samples the rerun key's read covered (none for a stream or before it ran)."""
        read = self.__dict__.get("_read")
        return None if read is None else read["searched"]

    def _drawn(self):
        """The digest of the samples the loader can draw, the indexes of those that are not finite and the
        digests of the index lists of its samplers, from one read of those samples (each read once, when the
        run's checks or its first key start it): the data do not change while a run runs. A long read, and one
        behind a sampler that reaches more than it draws an epoch, is said on the console before it starts,
        then followed while it runs."""
        known = self.__dict__.get("_read")
        if known is not None:
            return known
        dataset = self.native_dl.dataset
        digest = hashlib.sha1(usedforsecurity=False)
        blocks = {}
        with _fixed_random_streams():
            if isinstance(dataset, IterableDataset) or not hasattr(type(dataset), "__len__"):
                _feed_digest(digest, self.checkpoint_samples())
                bad, searched = [], None
            else:
                reach = _reach(self.native_dl, blocks)
                searched = len(dataset) if reach.rows is None else len(reach.rows)
                _feed_digest(digest, len(dataset))
                if reach.rows is not None:
                    digest.update(b"drawn:")
                    digest.update(reach.rows)
                said = _ReadSaid(self._split_words(), searched, reach)
                bad = _read_samples(dataset, reach.rows, digest, said.progress)
                said.done()
        self._read = {"digest": digest.hexdigest()[:16], "bad": bad, "blocks": blocks, "searched": searched}
        return self._read

    def _split_words(self):
        if self.split is not None:
            return "data_splits[{!r}]".format(self.split)
        return self.described_as or "the training split"

    def dump_native_info(self):
        """Picklable state: a native loader has no state of its own that survives an epoch."""
        return None

    def load_native_info(self, native_state):
        return self

    def __repr__(self):
        return "<TorchDataLoader batch_size={} dataset_size={}>".format(self.native_dl.batch_size,
                                                                      self.dataset_size)
