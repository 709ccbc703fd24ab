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
import operator
import time

import numpy as np
import torch
from torch.utils.data import Dataset, TensorDataset

from halvorin.logging import USERINFO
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
    """What the walk feeds for each item of ``column`` (one position of every sample of a block): a uint8 array
    with a row an item, for plain tensors of one kind and shape; a list of bytes, for plain values; None for
    anything else. The head tells the kind of the column; the rest need only match it (a tensor of another
    shape or layout makes the stack fail, and the block is walked)."""
    head = column[0]
    kind = type(head)
    if kind in _VALUES:
        if not all(type(v) is kind for v in column):
            return None
        return ["r{!r};".format(v).encode("utf-8", "surrogatepass") for v in column]
    if not _plain_tensor(head):
        return None
    dtype = head.dtype
    # Of another shape, the stack fails; of another dtype, it would promote: that is checked.
    if not all(type(t) is torch.Tensor and t.dtype == dtype for t in column):
        return None
    try:
        stacked = torch.stack(column)
    except (RuntimeError, TypeError, NotImplementedError):
        return None
    if not _plain_tensor(stacked):
        return None
    header = np.frombuffer("t{}{}:".format(dtype, tuple(head.shape)).encode(), dtype=np.uint8)
    return np.concatenate([np.broadcast_to(header, (count, len(header))),
                           stacked.reshape(count, -1).view(torch.uint8).numpy()], axis=1)


def _rows(samples):
    """The parts of a block (see :func:`_column`) that the walk feeds for each sample, in order, where every
    sample is a plain tensor, or a tuple or a list (each of its exact class) of plain tensors and values, of the
    same kinds (and shapes) position by position; None otherwise. Adjacent arrays are joined: a block of
    tensors alone is one array. The check looks at each sample's own items only, never deeper."""
    first, count = samples[0], len(samples)
    kind = type(first)
    if kind is torch.Tensor:
        if not all(type(s) is torch.Tensor for s in samples):
            return None
        columns, wrapped = [samples], False
    elif kind in (tuple, list):
        width = len(first)
        if not all(type(s) is kind and len(s) == width for s in samples):
            return None
        columns, wrapped = list(zip(*samples)) if width else [], True
    else:
        return None
    parts = [np.full((count, 1), ord("["), dtype=np.uint8)] if wrapped else []
    for column in columns:
        part = _column(column, count)
        if part is None:
            return None
        parts.append(part)
    if wrapped:
        parts.append(np.full((count, 1), ord("]"), dtype=np.uint8))
    joined = []
    for part in parts:
        if joined and isinstance(part, np.ndarray) and isinstance(joined[-1], np.ndarray):
            joined[-1] = np.concatenate([joined[-1], part], axis=1)
        else:
            joined.append(part)
    return [np.ascontiguousarray(p) if isinstance(p, np.ndarray) else p for p in joined]


def sample_digests(samples):
    """The digest (20 bytes) of each of ``samples`` by what it holds, in order; for one holding what no digest
    describes, the Undescribed error that says what."""
    if not samples:
        return []
    parts = _rows(samples)
    if parts is None:
        return [_one_digest(sample) for sample in samples]
    sha1 = hashlib.sha1
    if len(parts) == 1:
        return [sha1(row, usedforsecurity=False).digest() for row in parts[0]]
    digests = []
    for row in range(len(samples)):
        sha = sha1(usedforsecurity=False)
        for part in parts:
            sha.update(part[row])
        digests.append(sha.digest())
    return digests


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
    known = {} if known is None else known
    missing = [i for i in indexes.tolist() if i not in known] if known else indexes.tolist()
    start, step = 0, None
    while start < len(missing):
        if step is None:  # the first sample, read alone, sizes every block
            samples = fetch(dataset, missing[:1], said.words)
            step = max(1, min(_CHECK_BLOCK, _CHECK_BLOCK_BYTES // max(1, held_bytes(samples[0]))))
            block = missing[:step]
            samples += fetch(dataset, block[1:], said.words)
        else:
            block = missing[start:start + step]
            samples = fetch(dataset, block, said.words)
        found = sample_digests(samples)
        if not all(type(digest) is bytes for digest in found):
            return None
        known.update(zip(block, found))
        start += len(block)
        said.progress(start)
    said.done()
    return record_of(indexes, [known[i] for i in indexes.tolist()])["digest"]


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
