"""What a training drew of a map-style dataset, recorded as it draws: the indexes and a digest of each sample as
it was read, made where the sample is first drawn (the one fetch, under a dataset view the training's loader
reads through), and carried with the batch to the main process where workers read it. A rerun reads those
samples again, through the same fetch, and compares: equal, the stored training stands for this one.

A build system keys its outputs the same way by what a build read, found while it reads: so the first run reads
nothing ahead of its trainings, whatever its sampler, and the rerun reads what the trainings drew, no more.

Per-sample digests are what make the record independent of the order a sampler drew in: the rerun reads in
dataset order, the training in its own. A block of samples that are flat tuples or lists of dense tensors (a
TensorDataset's rows) is digested as one array, row by row, giving the bytes the walk of
zorvat_torch.data.user_objects would give each sample; anything else is walked sample by sample.
"""
import hashlib
import logging
import math
import operator
import time

import numpy as np
import torch
from torch.utils.data import Dataset, TensorDataset

from halvorin.logging import USERINFO
from zorvat.row_digests import SHA_INSTRUCTIONS, sha1_rows
from zorvat_torch.data.fetch import SampleFailed, cause_text, fetch
from zorvat_torch.data.user_objects import Undescribed, feed_item, held_bytes, sample_content

logger = logging.getLogger("zorvat.torch.data")

__all__ = ["DrawnRecord", "carried", "sample_digests", "drawn_again", "whole_read"]


def _one_digest(sample):
    sha = hashlib.sha1(usedforsecurity=False)
    try:
        for kind, item in sample_content(sample):
            feed_item(sha, kind, item)
    except Undescribed as error:
        return error
    return sha.digest()


def _plain_tensor(value):
    return (type(value) is torch.Tensor and value.layout == torch.strided and value.device.type == "cpu"
            and not (value.is_quantized or value.is_nested or value.is_meta or value.dtype.is_complex
                     or value.is_neg()))


# Plain values a sample may hold beside its tensors (a label, a name): the walk feeds each by its text.
_VALUES = (int, float, bool, str)


def _column(column, count):
    """What the walk feeds for each item of ``column`` (one position of every sample of a block), as parts of
    :func:`_rows`: for plain tensors of one kind and shape, their header and a uint8 array with a row an item;
    for plain values of one kind, their texts (a uint8 array where all have one length, else a list of bytes);
    None for anything else. The head tells the kind of the column; the rest need only match it (a tensor of
    another shape or layout makes the stack fail, and the block is walked)."""
    head = column[0]
    kind = type(head)
    kinds = set(map(type, column))
    if kind in _VALUES:
        if len(kinds) != 1:
            return None
        if kind is float:
            texts = list(map("r{!r};".format, column))
            lengths = set(map(len, texts))
        else:
            # Labels repeat: each value's text made once. Never for floats: 0.0 and -0.0 are one key.
            told = {value: "r{!r};".format(value) for value in set(column)}
            texts = list(map(told.__getitem__, column))
            lengths = set(map(len, told.values()))
        joined = "".join(texts).encode("utf-8", "surrogatepass")
        if len(lengths) == 1 and len(joined) == len(texts[0]) * count:
            # As many bytes as characters, and as many characters in each: all ASCII, of one length.
            return (np.frombuffer(joined, dtype=np.uint8).reshape(count, -1),)
        return ([text.encode("utf-8", "surrogatepass") for text in texts],)
    if not _plain_tensor(head) or len(kinds) != 1:
        return None
    dtype = head.dtype
    # Of another shape, the stack fails; of another dtype, it would promote: that is checked.
    if set(map(_dtype_of, column)) != {dtype}:
        return None
    try:
        stacked = torch.stack(column)
    except (RuntimeError, TypeError, NotImplementedError):
        return None
    if not _plain_tensor(stacked):
        return None
    header = "t{}{}:".format(dtype, tuple(head.shape)).encode()
    return header, stacked.reshape(count, head.numel()).view(torch.uint8).numpy()


_dtype_of = operator.attrgetter("dtype")


def _rows(samples):
    """The bytes the walk feeds for each sample of a block, where every sample is a plain tensor, or a tuple or
    a list (each of its exact class) of plain tensors and values, of the same kinds (and shapes) position by
    position: a uint8 array with a row a sample or, where a column's texts differ in length, a list of bytes;
    None otherwise. The check looks at each sample's own items only, never deeper."""
    first, count = samples[0], len(samples)
    kind = type(first)
    if set(map(type, samples)) != {kind}:
        return None
    if kind is torch.Tensor:
        columns, wrapped = [samples], False
    elif kind in (tuple, list):
        width = len(first)
        if set(map(len, samples)) != {width}:
            return None
        columns, wrapped = list(zip(*samples)) if width else [], True
    else:
        return None
    # Each part: bytes the same in every row, a uint8 array with a row a sample, or a list of each one's bytes.
    parts = [b"["] if wrapped else []
    for column in columns:
        column_parts = _column(column, count)
        if column_parts is None:
            return None
        parts.extend(column_parts)
    if wrapped:
        parts.append(b"]")
    # Each run of parts of one width a row is laid side by side in one array, each byte written once.
    runs = []
    for part in parts:
        if type(part) is list:
            runs.append(part)
        elif runs and type(runs[-1]) is tuple:
            runs[-1] += (part,)
        else:
            runs.append((part,))
    runs = [_laid(run, count) if type(run) is tuple else run for run in runs]
    if len(runs) == 1 and type(runs[0]) is np.ndarray:
        return runs[0]
    return list(map(b"".join, zip(*[run if type(run) is list else _row_bytes(run) for run in runs])))


def _laid(parts, count):
    """The parts (bytes the same in every row, uint8 arrays with a row a sample) side by side: one C-contiguous
    uint8 array with a row a sample."""
    if len(parts) == 1 and type(parts[0]) is np.ndarray:
        return np.ascontiguousarray(parts[0])
    widths = [len(part) if type(part) is bytes else part.shape[1] for part in parts]
    laid = np.empty((count, sum(widths)), dtype=np.uint8)
    at = 0
    for part, width in zip(parts, widths):
        laid[:, at:at + width] = np.frombuffer(part, dtype=np.uint8) if type(part) is bytes else part
        at += width
    return laid


def _row_bytes(array):
    """The rows of a C-contiguous uint8 array, each as bytes."""
    data, width = array.tobytes(), array.shape[1]
    return [data[at:at + width] for at in range(0, len(data), width)]


def sample_digests(samples):
    """The digest (20 bytes) of each of ``samples`` by what it holds, in order; for one holding what no digest
    describes, the Undescribed error that says what."""
    rows = _rows(samples) if samples else None
    if rows is None:
        return [_one_digest(sample) for sample in samples]
    return _each_digest(_row_digests(rows))


def _each_digest(joined):
    """Joined digests (see :func:`_joined_digests`) one a sample."""
    return [joined[at:at + 20] for at in range(0, len(joined), 20)]


def _joined_digests(samples):
    """The digests of ``samples`` (see :func:`sample_digests`) joined, 20 bytes a sample; None where one holds
    what no digest describes."""
    rows = _rows(samples) if samples else None
    if rows is not None:
        return _row_digests(rows)
    found = [_one_digest(sample) for sample in samples]
    return b"".join(found) if set(map(type, found)) <= {bytes} else None


def _row_digests(rows):
    """The SHA-1 of each row of :func:`_rows`, joined, 20 bytes a row."""
    if not SHA_INSTRUCTIONS:
        sha1 = hashlib.sha1
        return b"".join([sha1(row, usedforsecurity=False).digest() for row in rows])
    # A hashlib object a row costs several times what hashing a short row does: the rows are hashed in one call.
    if type(rows) is np.ndarray:
        width = rows.shape[1]
        ends = np.arange(width, width * len(rows) + 1, width, dtype=np.int64)
    else:
        ends = np.cumsum(np.fromiter(map(len, rows), dtype=np.int64, count=len(rows)))
        rows = b"".join(rows)
    return sha1_rows(rows, ends)


class DrawnView(Dataset):
    """The user's ``dataset`` as a training's loader reads it with the draws recorded: each sample fetched by
    index (the one fetch), and the ones not yet ``seen`` by the process digested as read. What a read drew waits
    in ``pending`` until the collate function of the same loader (see :class:`_Carrying`) takes it with the
    batch: in a worker process, the view, its ``seen`` and its collate function are the worker's copies."""

    def __init__(self, dataset, words, seen):
        self.dataset, self.words, self.seen = dataset, words, seen
        self.pending = []

    def __len__(self):
        return len(self.dataset)

    def __getitem__(self, index):
        return self.__getitems__([index])[0]

    def __getitems__(self, indexes):
        try:
            samples = fetch(self.dataset, indexes, self.words)
        except SampleFailed as failed:
            # The training meets the dataset's own error, as it would without the record.
            raise failed.cause
        seen = self.seen
        new = [row for row, index in enumerate(indexes) if index not in seen]
        digests = dict(zip(new, sample_digests([samples[row] for row in new])))
        self.pending.extend((index, digests.get(row, b"")) for row, index in enumerate(indexes))
        return samples


class _Carried:
    """A batch on its way from a loader's fetcher to the training, with what was drawn for it; the loader's pass
    unwraps it before anything of the user's sees the batch."""

    __slots__ = ("batch", "drawn")

    def __init__(self, batch, drawn):
        self.batch, self.drawn = batch, drawn

    def pin_memory(self, device=None):
        from torch.utils.data._utils.pin_memory import pin_memory
        return _Carried(pin_memory(self.batch, device), self.drawn)


class _Carrying:
    """The user's ``collate`` over a :class:`DrawnView`'s samples, the batch carried with the view's pending
    draws."""

    def __init__(self, view, collate):
        self.view, self.collate = view, collate

    def __call__(self, samples):
        drawn, self.view.pending = self.view.pending, []
        return _Carried(self.collate(samples), drawn)


def carried(dataset, collate, words, seen):
    """(a dataset view and a collate function) that record the draws of a loader over ``dataset`` with
    ``collate``; see :class:`DrawnView`."""
    view = DrawnView(dataset, words, seen)
    return view, _Carrying(view, collate)


# ---------------------------------------------------------------------------------------------- the record


class DrawnRecord:
    """What the trainings of a run drew of one loader's dataset: each sample's digest by its index, made once,
    as the sample was first drawn, and the indexes each open training (a scope: :meth:`open`) drew.
    A training whose draws could not all be recorded (a loader that iterates its own way, a sample no digest
    describes) has no record (see :meth:`why_not`): it is never stored."""

    def __init__(self, words):
        self.words = words
        self.digests = {}
        self._scopes = {}
        self._next = 0

    def open(self):
        self._next += 1
        self._scopes[self._next] = [set(), None]
        return self._next

    def close(self, token):
        self._scopes.pop(token, None)

    def not_recorded(self, why):
        for scope in self._scopes.values():
            scope[1] = scope[1] or why

    def note(self, drawn):
        """Takes the draws a batch carried: (index, digest) pairs, an empty digest where the process that read
        it had digested it before."""
        digests = self.digests
        indexes = []
        for index, digest in drawn:
            try:
                index = operator.index(index)
            except TypeError:  # a sampler of keys of the user's dataset, which no record can list
                self.not_recorded("what {} draws (keys that are no integers, such as {!r})".format(
                    self.words, index))
                continue
            indexes.append(index)
            if isinstance(digest, Undescribed):
                self.not_recorded("the samples of {} (sample {} holds {})".format(self.words, index, digest))
            elif digest and index not in digests:
                digests[index] = digest
        if self._scopes:
            for scope in self._scopes.values():
                scope[0].update(indexes)

    def drew_before(self, token, indexes):
        scope = self._scopes.get(token)
        if scope is not None:
            scope[0].update(int(i) for i in indexes)

    def taken(self, token):
        """The record of the training of scope ``token`` (see :func:`record_of`), or None where a draw of it
        could not be recorded (see :meth:`why_not`)."""
        if self.why_not(token) is not None:
            return None
        indexes = sorted(self._scopes[token][0])
        return record_of(np.array(indexes, dtype=np.int64), [self.digests[i] for i in indexes])

    def why_not(self, token):
        """Why what the training of scope ``token`` drew cannot be stored, in words; None where it can."""
        scope = self._scopes.get(token)
        if scope is None:
            return "what a training of {} drew, which was not recorded".format(self.words)
        if scope[1] is None and any(i not in self.digests for i in scope[0]):
            # Drawn, without its digest reaching this process.
            return "the samples of {} (a sample drawn whose digest was lost)".format(self.words)
        return scope[1]


def record_of(indexes, digests):
    """The stored form of what a training drew: the sorted int64 ``indexes`` and the digest of their samples'
    ``digests`` (in that order)."""
    sha = hashlib.sha1(usedforsecurity=False)
    sha.update(np.ascontiguousarray(indexes).view(np.uint8))
    sha.update(b"".join(digests))
    return {"indexes": indexes, "digest": sha.hexdigest()}


# A rerun's check, and the key's read of a loader it cannot see drawn, read samples in blocks of so many, of
# about so many bytes at most (sized by the first sample read), and say a read of more than so many before it
# starts (a shorter one once it has taken so long), then how far it has come every so often.
_CHECK_BLOCK = 512
_CHECK_BLOCK_BYTES = 32 << 20
_SAID_SAMPLES = 5_000
_SAID_SECONDS = 2.0
_PROGRESS_SECONDS = 10.0


def _read_digest(dataset, indexes, said, known=None):
    """The record digest (see :func:`record_of`) of the samples of ``dataset`` at ``indexes`` (sorted int64),
    read through the one fetch in blocks, ``said`` told the count after each; None where a sample holds what no
    digest describes. ``known`` (index -> digest), where given, gives the digests of samples read already in the
    run, and takes those read here: a run reads each sample once, however many stored trainings drew it. A
    sample the dataset fails to give raises SampleFailed."""
    # Indexes rising, none known: each sample read once, in their order, its digest wanted there alone.
    in_turn = known is None and bool(np.all(indexes[1:] > indexes[:-1]))
    known = {} if known is None else known
    missing = [i for i in indexes.tolist() if i not in known] if known else indexes.tolist()
    tensors = _plain_tensors_of(dataset)
    start, step, head, joined = 0, None, [], []
    while start < len(missing):
        if step is None:  # one sample sizes every block; one fetched for that is the first block's head
            if tensors is None:
                head = fetch(dataset, missing[:1], said.words)
                size = held_bytes(head[0])
            else:
                size = sum(t[0].numel() * t.element_size() for t in tensors)
            step = max(1, min(_CHECK_BLOCK, _CHECK_BLOCK_BYTES // max(1, size)))
        block = missing[start:start + step]
        if tensors is not None:
            digests = _row_digests(_tensor_rows(tensors, block))
        else:
            digests = _joined_digests(head + fetch(dataset, block[len(head):], said.words))
            head = []
        if digests is None:
            return None
        if in_turn:
            joined.append(digests)
        else:
            known.update(zip(block, _each_digest(digests)))
        start += len(block)
        said.progress(start)
    said.done()
    if not in_turn:
        joined = list(map(known.__getitem__, indexes.tolist()))
    return record_of(indexes, joined)["digest"]


def _plain_tensors_of(dataset):
    """The tensors of ``dataset`` where it is a TensorDataset of plain tensors, whose samples are their rows and no
    code of the user's reads them; else None."""
    if type(dataset) is not TensorDataset or not all(map(_plain_tensor, dataset.tensors)):
        return None
    return dataset.tensors


def _tensor_rows(tensors, rows):
    """What :func:`_rows` gives for the samples of a TensorDataset of ``tensors`` at ``rows``: the same bytes, each
    tensor indexed once for the block where its samples would each be read and then stacked."""
    index = torch.as_tensor(rows, dtype=torch.int64)
    parts = [b"["]
    for tensor in tensors:
        width = math.prod(tensor.shape[1:])
        parts.append("t{}{}:".format(tensor.dtype, tuple(tensor.shape[1:])).encode())
        parts.append(tensor.detach()[index].reshape(len(rows), width).view(torch.uint8).numpy())
    parts.append(b"]")
    return _laid(tuple(parts), len(rows))


def drawn_again(record, dataset, words, known=None):
    """Whether the samples of ``dataset`` at the indexes of ``record`` (see :func:`record_of`) read again give
    its digest: the check a rerun makes before it takes a stored training up. A sample the dataset fails to
    give, or one that holds what no digest describes, fails the check. ``known``: see :func:`_read_digest`."""
    try:
        indexes = np.asarray(record["indexes"], dtype=np.int64)
        expected = record["digest"]
    except (KeyError, TypeError, ValueError):
        return False
    try:
        size = len(dataset)
    except TypeError:
        return False
    if indexes.ndim != 1 or (len(indexes) and (indexes.min() < 0 or indexes.max() >= size)):
        return False
    count = len(indexes) if not known else sum(1 for i in indexes.tolist() if i not in known)
    said = _ReadSaid(words, count, "The rerun reads again the {count} samples of {words} a stored training "
                     "drew, to take it up only if they are as it drew them", "The rerun has read again")
    try:
        return _read_digest(dataset, indexes, said, known) == expected
    except SampleFailed as failed:
        logger.log(USERINFO, "%s: sample %s, which a stored training drew, cannot be read again (%s): that training "
                   "is made anew", words, failed.index, cause_text(failed.cause))
        return False


def whole_read(dataset, words):
    """The digest of every sample of the map-style ``dataset``, read once in dataset order, with lines a person
    can follow for a long read: what the key holds of a loader whose draws the engine does not see. A
    TensorDataset of plain tensors is read as its tensors, whole, in blocks of rows (nothing is compared sample by
    sample with this digest: no sample's own is needed); any other by the record digest of its samples. None
    where a sample holds what no digest describes; SampleFailed where the dataset fails to give one."""
    count = len(dataset)
    said = _ReadSaid(words, count, "The rerun key reads the {count} samples of {words} once, before anything "
                     "trains, as your own training loop draws from it where the engine cannot see what it draws; "
                     "leave ZORVAT_CACHE off to spare that read", "The rerun key has read", said=count > 0)
    if type(dataset) is TensorDataset and all(_plain_tensor(t) for t in dataset.tensors):
        return _tensors_digest(dataset.tensors, count, said)
    return _read_digest(dataset, np.arange(count, dtype=np.int64), said)


def _tensors_digest(tensors, count, said):
    """The digest of ``tensors`` (a TensorDataset's, of ``count`` rows), each fed whole, a block of rows of about
    `_CHECK_BLOCK_BYTES` at a time, so that no copy of the dataset is made."""
    sha = hashlib.sha1(b"tensors", usedforsecurity=False)
    row_bytes = sum(t[0].numel() * t.element_size() for t in tensors if len(t))
    step = max(1, _CHECK_BLOCK_BYTES // max(1, row_bytes))
    for tensor in tensors:
        sha.update("t{}{}:".format(tensor.dtype, tuple(tensor.shape)).encode())
        for start in range(0, count, step):
            part = tensor[start:start + step].detach().contiguous().reshape(-1)
            sha.update(part.view(torch.uint8).numpy())
    said.progress(count)
    said.done()
    return sha.hexdigest()


class _ReadSaid:
    """What the console says of a read of ``count`` samples of a split (``words``): ``before``, a long one (or
    any, where ``said``) before it starts, a shorter one once it has taken a while; then, after ``so_far``, how
    far it has come every few seconds."""

    def __init__(self, words, count, before, so_far, said=False):
        self.words, self.count, self.before, self.so_far = words, count, before, so_far
        self.start = self.last = time.monotonic()
        self.said = False
        if said or count > _SAID_SAMPLES:
            self._say()

    def _say(self):
        self.said = True
        logger.log(USERINFO, self.before.format(count="{:,}".format(self.count), words=self.words))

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
            logger.log(USERINFO, "%s %s of the %s samples of %s", self.so_far, "{:,}".format(done),
                       "{:,}".format(self.count), self.words)

    def done(self):
        elapsed = time.monotonic() - self.start
        if self.said and elapsed >= _PROGRESS_SECONDS:
            logger.log(USERINFO, "%s the %s samples of %s in %.0f s", self.so_far, "{:,}".format(self.count),
                       self.words, elapsed)
