"""The one walk of a user's object: what a sample, a setting, a metric or a closure holds, as the rerun key, the
block's size and the check for values that are not finite read it.

One set of rules, whatever holds the object: a container by its items and, for a subclass, its fields as well; an
object by its class, its ``__dict__`` and its slots; an array of any dtype and a tensor of any layout by its
content; a generator of random numbers by its state. What no rule describes is said, in words that name where,
and never taken for anything else. The engine's keys of settings walk the same way (see :func:`content_digest`),
with the code they meet (classes, functions) held their own way.

Imports nothing of the engine's or of the rest of this package: every room of the data path and the engine's
keys read it.
"""
import collections
import datetime
import decimal
import enum
import fractions
import hashlib
import io
import pathlib
import pickle
import random
import types
import uuid

import numpy as np
import torch

__all__ = ["sample_content", "content_digest", "feed_item", "held_bytes", "item_bytes", "generator_form",
           "Undescribed"]


class Undescribed(TypeError):
    """What an object holds that no rule of the walk describes, in words that name where."""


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


# The walk of what an object holds goes no deeper than this: one nested deeper holds what no digest of it
# describes.
_CONTENT_DEPTH = 100

# Kinds that hold no field, whose text names what they hold and nothing else.
_TOLD_BY_TEXT = (torch.dtype, torch.device, range, slice, decimal.Decimal, fractions.Fraction, datetime.date,
                 datetime.time, datetime.timedelta, pathlib.PurePath, uuid.UUID, torch.layout, torch.memory_format)
_PLAIN = (bool, int, float, complex, str, bytes)
_SEQUENCES = (list, tuple, collections.deque)
_STREAMS = (io.BytesIO, io.StringIO)
_COMPRESSED = {torch.sparse_csr: ("crow_indices", "col_indices"), torch.sparse_bsr: ("crow_indices", "col_indices"),
               torch.sparse_csc: ("ccol_indices", "row_indices"), torch.sparse_bsc: ("ccol_indices", "row_indices")}


def sample_content(value, own=None):
    """What a (nested) sample, batch or setting holds, in order, one item at a time, as (kind, item):

    - ``("tensor", t)`` for a dense tensor (a sparse one by its indices and values, a nested one by its parts, a
      quantized one by its integers and scales), ``("array", a)`` for an array of numbers (one of objects by its
      items; an object that gives an array, as an image of an imaging library does, as that array),
      ``("value", v)`` for None, a number, a text or bytes;
    - ``("mark", text)`` for its structure: a dict's ``{`` and ``}`` around its keys and items, a list's, tuple's
      or deque's ``[`` and ``]`` around its items (a subclass's fields after them), a set by its items in an
      order fixed by their content, an object of another class by its class and its fields (its ``__dict__``
      and slots, by name), an in-memory file by its content, a generator of random numbers by its state, a class
      or function by its name, a dtype, a device, a date or a path by its text;
    - ``("again", n)`` for a container or object met before in the walk (the n-th met): its content was given
      there, and one that holds itself ends;
    - ``("unknown", words)`` for what it holds that no item describes (an object whose state shows neither in its
      fields nor in its text, a tensor on the meta device, nesting deeper than 100 levels), in words that name
      where.

    ``own``: what the caller holds its own way (the engine's keys hold code by its code, a model by its weights):
    called with each value that is no plain value, container, array or tensor, and with the class of each object
    walked by its fields; a text it gives stands for that value, None leaves it to the walk.

    A walk of user data: every container and object is walked once, and the depth is bounded."""
    return _content(value, {}, 0, (), own)


def content_digest(value, own=None):
    """A digest (16 hexadecimal digits) of what ``value`` holds, by :func:`sample_content` (``own``: see there);
    :class:`Undescribed`, naming it, where it holds what no item describes."""
    digest = hashlib.sha1(usedforsecurity=False)
    for kind, item in sample_content(value, own):
        feed_item(digest, kind, item)
    return digest.hexdigest()[:16]


def feed_item(digest, kind, item):
    """Feeds one item of :func:`sample_content` into ``digest`` (a hashlib object); :class:`Undescribed` for an
    ``unknown`` one."""
    if kind == "tensor":
        flat = item.detach().resolve_conj().resolve_neg().cpu().contiguous().reshape(-1)
        digest.update("t{}{}:".format(item.dtype, tuple(item.shape)).encode())
        digest.update(flat.view(torch.uint8).numpy())
    elif kind == "array":
        digest.update("a{}{}:".format(item.dtype.str, item.shape).encode())
        digest.update(np.ascontiguousarray(item).view(np.uint8))
    elif kind == "value":
        digest.update("r{!r};".format(item).encode("utf-8", "surrogatepass"))
    elif kind == "mark":
        digest.update(item.encode("utf-8", "surrogatepass"))
    elif kind == "again":
        digest.update("@{};".format(item).encode())
    else:
        raise Undescribed(item)


def _where(path):
    if len(path) > 6:
        path = path[:3] + ("...",) + path[-2:]
    return "" if not path else ", at " + "".join(path)


def _content(value, met, depth, path, own):
    if isinstance(value, torch.Tensor):
        yield from _tensor_content(value, met, depth, path, own)
        return
    if isinstance(value, np.ndarray):
        yield from _array_content(value, met, depth, path, own)
        return
    if value is None or isinstance(value, _PLAIN):
        yield "value", value
        return
    if isinstance(value, bytearray):
        yield "value", bytes(value)
        return
    if isinstance(value, (dict, set, frozenset) + _SEQUENCES + _STREAMS):
        kind, told = "container", None
    else:
        said = own(value) if own is not None else None
        if said is not None:
            yield "mark", "k{};".format(said)
            return
        kind, told = _told(value, path)
    if kind in ("container", "fields"):
        said = _entered(value, met, depth, path)
        if said is not None:
            yield said
            return
    depth += 1
    if kind == "container":
        yield from _container_content(value, met, depth, path, own)
        yield from _subclass_fields(value, met, depth, path, own)
    elif kind == "fields":
        yield from _fields_content(value, told, met, depth, path, own)
    elif kind == "enum":
        yield "mark", "e{};".format(_class_name(type(value)))
        yield from _content(told, met, depth, path, own)
    else:
        yield from told


def _entered(value, met, depth, path):
    """None for a container or object walked from here on (counted as met), or the one item that stands for it:
    ("again", n) for one met before, ("unknown", ...) for one past the depth bound."""
    if id(value) in met:
        return "again", met[id(value)]
    if depth >= _CONTENT_DEPTH:
        return "unknown", "nesting deeper than {} levels{}".format(_CONTENT_DEPTH, _where(path))
    met[id(value)] = len(met)
    return None


def _container_content(value, met, depth, path, own):
    if isinstance(value, dict):
        yield "mark", "{"
        for key, item in list(value.items()):
            yield from _content(key, met, depth, path, own)
            yield from _content(item, met, depth, path + ("[{!r}]".format(key)[:40],), own)
        yield "mark", "}"
    elif isinstance(value, (set, frozenset)):
        yield from _set_content(value, met, depth, path, own)
    elif isinstance(value, _STREAMS):
        # What a read of it gives from where it stands.
        yield "mark", "io{}@{}:".format(type(value).__name__, value.tell())
        yield "value", value.getvalue()
    else:
        if isinstance(value, collections.deque) and value.maxlen is not None:
            yield "mark", "q{}".format(value.maxlen)
        yield "mark", "["
        for i, item in enumerate(list(value)):
            yield from _content(item, met, depth, path + ("[{}]".format(i),), own)
        yield "mark", "]"


def _subclass_fields(value, met, depth, path, own):
    """The fields of a container of a subclass (a list that carries a label): what it holds besides its items."""
    if type(value) in (dict, list, tuple, set, frozenset, collections.deque, io.BytesIO, io.StringIO):
        return
    try:
        fields = _fields(value)
    except Exception as error:  # fields whose reading fails
        yield "unknown", _unreadable(value, error, path)
        return
    if fields:
        yield from _fields_content(value, fields, met, depth, path, own)


def _fields_content(value, fields, met, depth, path, own):
    said = own(type(value)) if own is not None else None
    yield "mark", "o{}(".format(_class_name(type(value)) if said is None else said)
    for name, item in fields:
        yield "value", name
        yield from _content(item, met, depth, path + (".{}".format(name),), own)
    yield "mark", ")"


def _tensor_content(t, met, depth, path, own):
    """A tensor by what it holds, whatever its layout: a dense one as it is, a sparse one by its indices and
    values, a nested one by its parts, a quantized one by its integers and how they scale."""
    if t.is_meta:
        yield "unknown", "a tensor on the meta device, which holds no values{}".format(_where(path))
        return
    if getattr(t, "is_nested", False):
        yield "mark", "n{}[".format(t.dtype)
        for i, part in enumerate(t.unbind()):
            yield from _tensor_content(part, met, depth, path + ("[{}]".format(i),), own)
        yield "mark", "]"
        return
    layout = t.layout
    if layout == torch.sparse_coo:
        t = t.detach().coalesce()
        yield "mark", "sc{}:".format(tuple(t.shape))
        yield "tensor", t.indices()
        yield from _tensor_content(t.values(), met, depth, path, own)
        return
    if layout in _COMPRESSED:
        yield "mark", "s{}{}:".format(str(layout).rsplit("_", 1)[-1], tuple(t.shape))
        for name in _COMPRESSED[layout]:
            yield "tensor", getattr(t, name)()
        yield from _tensor_content(t.values(), met, depth, path, own)
        return
    if layout != torch.strided:
        yield "unknown", "a tensor of layout {}{}".format(layout, _where(path))
        return
    if t.is_quantized:
        scheme = t.qscheme()
        yield "mark", "q{}:".format(scheme)
        if scheme in (torch.per_tensor_affine, torch.per_tensor_symmetric):
            yield "value", t.q_scale()
            yield "value", t.q_zero_point()
        else:
            yield "value", t.q_per_channel_axis()
            yield "tensor", t.q_per_channel_scales()
            yield "tensor", t.q_per_channel_zero_points()
        yield "tensor", t.int_repr()
        return
    yield "tensor", t


def _array_content(a, met, depth, path, own):
    """An array by its numbers; one that holds objects (any dtype with references) by its shape and items."""
    if not a.dtype.hasobject:
        yield "array", a
        return
    said = _entered(a, met, depth, path)
    if said is not None:
        yield said
        return
    yield "mark", "A{}{}[".format(a.dtype.str if a.dtype.names is None else a.dtype.descr, a.shape)
    items = a.reshape(-1) if a.dtype.names is None else a.reshape(-1).tolist()
    for i, item in enumerate(items):
        yield from _content(item, met, depth + 1, path + ("[{}]".format(i),), own)
    yield "mark", "]"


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


def _unreadable(value, error, path):
    return "a {} whose fields cannot be read ({}: {}){}".format(
        _class_name(type(value)), type(error).__name__, str(error).split("\n")[0][:200], _where(path))


def _told(value, path):
    """How an object that is no container is told: ("fields", its fields) for one of another class, ("enum", its
    value), or ("items", the items that tell it whole). What the object does not let be read (its attributes or
    its array raise) is told as unknown, as one that shows its state nowhere is."""
    try:
        if hasattr(value, "__array__"):
            return "items", list(_array_content(np.asarray(value), {}, 0, path, None))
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
        return "items", [("unknown", _unreadable(value, error, path))]
    if fields is None:
        return "items", [("unknown", "a {} whose state shows neither in its fields nor in its text{}".format(
            _class_name(type(value)), _where(path)))]
    return "fields", fields


def _set_content(value, met, depth, path, own):
    """A set by its items in an order fixed by what they hold, the same in every process: plain values by their
    kind and text, others by the digest of their own walk."""
    items = list(value)
    if all(item is None or isinstance(item, _PLAIN) for item in items):
        yield "mark", "s{"
        for item in sorted(items, key=lambda item: (type(item).__name__, repr(item))):
            yield "value", item
        yield "mark", "}"
        return
    parts = []
    for item in items:
        digest = hashlib.sha1(usedforsecurity=False)
        # Each item walked as met on its own, so that the order of the set decides nothing it holds.
        for kind, part in _content(item, dict(met), depth, path + ("{...}",), own):
            if kind == "unknown":
                yield kind, part
                return
            feed_item(digest, kind, part)
        parts.append(digest.hexdigest())
    yield "mark", "S{" + ",".join(sorted(parts)) + "}"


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
