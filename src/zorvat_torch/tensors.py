"""A batch's tensors, the modes a model runs in for the engine's own passes, and the random streams the engine's
own reads leave alone.

Where a batch goes (the CPU), which tensors it holds and how many samples, a
model run without changing what it holds, and the user's random streams put back
after what the engine draws for itself: the pieces every room of the data path
shares (the loader, the forward pass, the batch check, the key's read).
"""
import contextlib
import datetime
import decimal
import enum
import fractions
import hashlib
import pathlib
import pickle
import random
import types
import uuid

import numpy as np
import torch

from halvorin.profiler import Device
from zorvat.errors import NotSupportedError, UnrecognizedInputError, kind_in_words

__all__ = ["torch_device", "split_xy", "labels_as_tensor", "evaluation_mode", "tensor_leaves"]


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


def tensor_leaves(value):
    """The tensors of a (nested) model input or output, in order, as the exporter flattens them."""
    if isinstance(value, torch.Tensor):
        return [value]
    if isinstance(value, (list, tuple)):
        return [t for v in value for t in tensor_leaves(v)]
    if isinstance(value, dict):
        return [t for v in value.values() for t in tensor_leaves(v)]
    return []


def held_bytes(value):
    """The bytes of the tensors, numpy arrays, texts and bytes a (nested) sample or batch holds, an object of
    another class by what its fields hold (see :func:`sample_content`): what holding it costs."""
    return sum(item_bytes(kind, item) for kind, item in sample_content(value))


def item_bytes(kind, item):
    """The bytes one item of :func:`sample_content` holds."""
    if kind == "tensor":
        return item.numel() * item.element_size()
    if kind == "array":
        return item.nbytes
    if kind == "value" and isinstance(item, (bytes, str)):
        return len(item)
    return 0


# The walk of what a sample holds goes no deeper than this: a sample nested deeper holds what no digest of it
# describes.
_CONTENT_DEPTH = 100

# Kinds that hold no field, whose text names what they hold and nothing else.
_TOLD_BY_TEXT = (torch.dtype, torch.device, range, slice, decimal.Decimal, fractions.Fraction, datetime.date,
                 datetime.time, datetime.timedelta, pathlib.PurePath, uuid.UUID)
_PLAIN = (bool, int, float, complex, str, bytes)


def sample_content(value):
    """What a (nested) sample or batch holds, in order, one item at a time, as (kind, item):

    - ``("tensor", t)``, ``("array", a)`` (an object that gives an array, as an image of an imaging library
      does, given as that array), ``("value", v)`` for None, a number, a text or bytes;
    - ``("mark", text)`` for its structure: a dict's ``{`` and ``}`` around its keys and items, a list's or
      tuple's ``[`` and ``]`` around its items, a set of plain values in their sorted order, an object of
      another class by its class and its fields (its ``__dict__`` and slots, by name), a generator of random
      numbers by its state, a class or function by its name, a dtype, a device, a date or a path by its text;
    - ``("again", n)`` for a container or object met before in the walk (the n-th met): its content was given
      there, and one that holds itself ends;
    - ``("unknown", words)`` for what it holds that no item describes (an object whose state shows neither in its
      fields nor in its text, a set of other values, nesting deeper than 100 levels), in words that name where.

    A walk of user data: every container and object is walked once, and the depth is bounded."""
    return _content(value, {}, 0, ())


def _where(path):
    if len(path) > 6:
        path = path[:3] + ("...",) + path[-2:]
    return "" if not path else ", at " + "".join(path)


def _content(value, met, depth, path):
    if isinstance(value, torch.Tensor):
        yield "tensor", value
        return
    if isinstance(value, np.ndarray):
        yield "array", value
        return
    if value is None or isinstance(value, _PLAIN):
        yield "value", value
        return
    if isinstance(value, bytearray):
        yield "value", bytes(value)
        return
    if isinstance(value, (set, frozenset)):
        yield from _set_content(value, path)
        return
    if isinstance(value, (dict, list, tuple)):
        kind, told = "container", None
    else:
        kind, told = _told(value, path)
    if kind in ("container", "fields"):
        if id(value) in met:
            yield "again", met[id(value)]
            return
        if depth >= _CONTENT_DEPTH:
            yield "unknown", "nesting deeper than {} levels{}".format(_CONTENT_DEPTH, _where(path))
            return
        met[id(value)] = len(met)
    depth += 1
    if isinstance(value, dict):
        yield "mark", "{"
        for key, item in value.items():
            yield from _content(key, met, depth, path)
            yield from _content(item, met, depth, path + ("[{!r}]".format(key)[:40],))
        yield "mark", "}"
    elif isinstance(value, (list, tuple)):
        yield "mark", "["
        for i, item in enumerate(value):
            yield from _content(item, met, depth, path + ("[{}]".format(i),))
        yield "mark", "]"
    elif kind == "fields":
        yield "mark", "o{}(".format(_class_name(type(value)))
        for name, item in told:
            yield "value", name
            yield from _content(item, met, depth, path + (".{}".format(name),))
        yield "mark", ")"
    elif kind == "enum":
        yield "mark", "e{};".format(_class_name(type(value)))
        yield from _content(told, met, depth, path)
    else:
        yield from told


def generator_form(value):
    """A generator of random numbers as the key holds it: by its state as it is taken, ("generator", its kind, a
    digest of that state), for torch's, numpy's and Python's own generators; None for anything else. Its state,
    not the seed it started from: one that drew before the run draws otherwise in it, and equals any other made
    with that state. Python's and numpy's process-wide streams are left to the run's own account of the random
    streams (a script that seeds torch alone starts them anew in each process). A generator that draws from the
    system's entropy is described by nothing: TypeError."""
    if value is np.random.mtrand._rand or value is random._inst:
        return None
    return _generator_state(value)


def _generator_state(value):
    """("generator", the kind of ``value``, a digest of its state) for a generator of random numbers, process-wide
    ones included; None for anything else; TypeError for one whose state never repeats."""
    if isinstance(value, torch.Generator):
        kind, state = "torch {}".format(value.device), value.get_state().numpy().tobytes()
    elif isinstance(value, (np.random.Generator, np.random.RandomState)):
        state = value.bit_generator.state if isinstance(value, np.random.Generator) else value.get_state(legacy=False)
        kind, state = "numpy {}".format(type(value).__name__), pickle.dumps(state, protocol=4)
    elif isinstance(value, random.Random):
        if isinstance(value, random.SystemRandom):
            raise TypeError("a SystemRandom draws from the system's entropy: no state of it repeats")
        kind, state = "random {}".format(type(value).__name__), repr(value.getstate()).encode()
    else:
        return None
    return ("generator", kind, hashlib.sha1(state, usedforsecurity=False).hexdigest()[:16])


def _told(value, path):
    """How an object that is no container is told: ("fields", its fields) for one of another class, ("enum", its
    value), or ("items", the items that tell it whole). What the object does not let be read (its attributes or
    its array raise) is told as unknown, as one that shows its state nowhere is."""
    try:
        if hasattr(value, "__array__"):
            return "items", [("array", np.asarray(value))]
        if isinstance(value, enum.Enum):
            return "enum", value.value
        if isinstance(value, torch.Generator):
            return "items", [("mark", "g{}:".format(value.device)), ("tensor", value.get_state())]
        if isinstance(value, (random.Random, np.random.Generator, np.random.RandomState)):
            # Their fields hold none of their state (a Random's only field is a cached gauss draw).
            try:
                return "items", [("mark", "{}:{};".format(*_generator_state(value)[1:]))]
            except TypeError as error:
                return "items", [("unknown", "{}{}".format(error, _where(path)))]
        if isinstance(value, (type, types.FunctionType, types.BuiltinFunctionType, types.ModuleType)):
            return "items", [("mark", "f{};".format(_class_name(value)))]
        if isinstance(value, _TOLD_BY_TEXT):
            return "items", [("mark", "x{}:{!r};".format(_class_name(type(value)), value))]
        fields = _fields(value)
    except Exception as error:  # an object of the user's whose attributes fail to be read
        return "items", [("unknown", "a {} whose fields cannot be read ({}: {}){}".format(
            _class_name(type(value)), type(error).__name__, str(error).split("\n")[0][:200], _where(path)))]
    if fields is None:
        return "items", [("unknown", "a {} whose state shows neither in its fields nor in its text{}".format(
            _class_name(type(value)), _where(path)))]
    return "fields", fields


def _set_content(value, path):
    """A set by its items in their sorted order, where they are numbers and texts, which sort alike in every
    process; unknown otherwise."""
    if not all(item is None or isinstance(item, _PLAIN) for item in value):
        yield "unknown", "a set of other values than numbers and texts, in no order a digest can fix{}".format(
            _where(path))
        return
    yield "mark", "s{"
    for item in sorted(value, key=lambda item: (type(item).__name__, repr(item))):
        yield "value", item
    yield "mark", "}"


def _class_name(cls):
    return "{}.{}".format(getattr(cls, "__module__", "?"), getattr(cls, "__qualname__", getattr(cls, "__name__", "?")))


def _slots(cls):
    """The names of the slots `cls` and its bases declare, as an instance holds them (private names mangled)."""
    names = []
    for base in cls.__mro__:
        declared = base.__dict__.get("__slots__", ())
        for name in ((declared,) if isinstance(declared, str) else declared):
            if name in ("__dict__", "__weakref__"):
                continue
            if name.startswith("__") and not name.endswith("__"):
                name = "_{}{}".format(base.__name__.lstrip("_"), name)
            names.append(name)
    return names


def _fields(value):
    """(name, value) of what an object holds in its ``__dict__`` and its slots, by name; None for an object with
    neither, whose state lies where no field shows it."""
    own = getattr(value, "__dict__", None)
    slots = _slots(type(value))
    if not isinstance(own, dict) and not slots:
        return None
    fields = dict(own) if isinstance(own, dict) else {}
    for name in slots:
        try:
            fields[name] = getattr(value, name)
        except AttributeError:  # a slot never set
            continue
    return sorted(fields.items(), key=lambda field: str(field[0]))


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


def _holds_no_sample(batch):
    """Whether a batch holds tensors with a batch axis, each of length 0: a batch sampler's empty list of indexes,
    collated. A tensor of no axis (a setting the batch carries) holds no sample either way."""
    tensors = [v for v in _elements(batch) if isinstance(v, torch.Tensor) and v.dim() > 0]
    return bool(tensors) and all(t.shape[0] == 0 for t in tensors)


def _has_tensor(batch):
    return any(isinstance(v, torch.Tensor) for v in _elements(batch))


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


def _fixed_random_streams(native_dl=None):
    """Python's, numpy's and torch's random streams, and the own generators of ``native_dl`` (a native loader
    or none), seeded alike inside the block (``with``), and as they were after it: one go of `_OwnStreams`."""
    return _OwnStreams(native_dl)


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
    none), as they were after the block, whatever it draws: those of `_OwnStreams`, not seeded."""
    streams = _OwnStreams(native_dl)
    users = streams._taken()
    try:
        yield
    finally:
        streams._put(users)


class _OwnStreams:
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
