"""The example inputs the engine traces, times and exports a model on, made from what a split's first batches
hold (see TorchForwardPass.create_random_model_inputs): random ones within each position's values, else the
data's own samples, else the first batch itself as the loader gives it; and the kind of them a model runs on,
settled once per loader and batch size."""
import logging

import torch

from zorvat.errors import ZUserError
from zorvat_torch.data.refused_inputs import memory_failure, refusal_text
from zorvat_torch.data.tensors import batch_len, evaluation_mode, has_tensor, on_device, tensor_leaves, torch_device

logger = logging.getLogger("zorvat.torch.data")

# The pattern's word for a batch element the model does not take.
IGNORED = "_"

# How much of a split its example inputs are made after: the first batches, up to so many samples, enough for
# each position's range and spread, and read in about the time a training step or two takes.
_EXAMPLE_SAMPLES = 512
_EXAMPLE_BATCHES = 8

# The kinds of example inputs, in the order they are tried: made up from each position's values, samples of the
# data (rows of its first batch), and the first batch itself as the loader gives it.
_MADE_UP, _SAMPLES, _BATCH = "made up", "samples", "batch"
_INPUT_KINDS = (_MADE_UP, _SAMPLES, _BATCH)


def example_generator():
    """A new generator, seeded alike each time, for the engine's own example inputs (exports, measurements,
    graph tracing).

    Drawing them from torch's global stream would move the user's stream by as
    much as the run exports and measures: the loaders' shuffles, and with them the
    model a seeded run ends on, would depend on the export formats.
    """
    return torch.Generator().manual_seed(0)


class ExampleInputs:
    """What a forward pass has learned of the example inputs it makes from one loader: what the loader's data
    hold (`space`, read when first needed), the kind of inputs the model runs on (`kind`) and the batch sizes
    checked (`settled`). See TorchForwardPass.create_random_model_inputs and settle_inputs."""

    def __init__(self, forward_pass, loader):
        self.forward_pass, self.loader = forward_pass, loader
        self.space, self.kind, self.settled = None, _MADE_UP, set()

    def input_space(self):
        """What the loader's data hold, read once per loader."""
        if self.space is None:
            self.space = _InputSpace(self.forward_pass, self.loader)
        return self.space

    def samples(self, batch_size):
        """How many samples example inputs of ``batch_size`` samples hold (see
        TorchForwardPass.example_samples)."""
        if self.kind != _BATCH:
            return batch_size
        return self.input_space().first_samples

    def settle(self, native_model, batch_sizes, device):
        """Settles the kind of example inputs the model runs on at each of ``batch_sizes`` samples (see
        TorchForwardPass.settle_inputs)."""
        settled = self.settled
        sizes = [size for size in dict.fromkeys(batch_sizes) if size not in settled]
        if not sizes:
            return
        device, space, kind = torch_device(device), self.input_space(), self.kind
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
                             .format(refusal_text(native_model, inputs, error))) from error
        if tried != kind:
            self.kind = tried
            _, error = failures[0]
            logger.info("The model fails on random inputs made from its training data's values (%s: %s) and runs on "
                        "the data themselves: it is traced, timed and exported on %s", type(error).__name__,
                        str(error).split("\n")[0][:200],
                        "samples of the training split" if tried == _SAMPLES else
                        "the training split's first batch as the loader gives it (it takes no other number of "
                        "samples)")
        settled.update(sizes)


def _first_failure(native_model, space, kind, sizes, device):
    """(inputs, error) of the first of ``sizes`` whose example inputs of ``kind`` the model fails on, or None. A
    batch beyond memory is raised as it is."""
    for size in ([None] if kind == _BATCH else sizes):
        inputs = space.inputs(size, device, kind)
        try:
            with evaluation_mode(native_model):
                native_model(*inputs)
        except Exception as error:
            if memory_failure(error):
                raise
            return inputs, error
    return None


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
        # One entry per input: what its positions hold, or None for a setting; none at all where an input
        # holds data no random values can stand for (a list of images, a nest of tensors).
        self.positions = None
        # Each batch is taken into the positions as it comes and let go: the leading batches of large samples
        # (512 images of 3x256x256) would otherwise be held all at once, several hundred MiB at the run's peak.
        reading = True
        for count, batch in enumerate(_leading_batches(loader)):
            inputs = forward_pass.get_model_inputs(batch)
            if count == 0:
                self.first = inputs
                self.first_samples = _samples_held(forward_pass, batch, loader)
                if all(_drawable(x) or _setting(x) for x in inputs):
                    self.positions = [_Position(x) if _drawable(x) else None for x in inputs]
            if self.positions is None or not reading:
                continue
            if len(inputs) != len(self.positions) or \
                    not all(p is None or p.fits(x) for p, x in zip(self.positions, inputs)):
                reading = False  # a batch of other shapes (a last, shorter sequence): the positions read so far
                continue
            for position, x in zip(self.positions, inputs):
                if position is not None:
                    position.add(x)

    def inputs(self, batch_size, device, kind=_MADE_UP):
        if kind == _BATCH:
            return tuple(on_device(x, device) for x in self.first)
        if kind == _SAMPLES or self.positions is None:
            return tuple(on_device(_samples(x, batch_size), device) for x in self.first)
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
            if position == IGNORED and isinstance(element, torch.Tensor) and element.dim() >= 1:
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
    """The first batches of ``loader``, one at a time (up to `_EXAMPLE_BATCHES`, or `_EXAMPLE_SAMPLES` samples),
    those its engine's own reads share (see TorchDataLoader.first_batches): what the engine makes of them is the
    same whenever it reads them, and the user's streams do not move. A loader that draws no first batches of its
    own (one of the user's, attached by hand) gives its first batch."""
    if not callable(getattr(loader, "first_batches", None)):
        yield loader.first_batch()
        return
    count, samples = 0, 0
    for batch in loader.first_batches():
        yield batch
        count += 1
        samples += batch_len(batch) if has_tensor(batch) else 1
        if count >= _EXAMPLE_BATCHES or samples >= _EXAMPLE_SAMPLES:
            return
    if not count:
        yield loader.first_batch()  # which refuses the empty split in its words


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
