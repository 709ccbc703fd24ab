"""What the rerun key reads of a loader: every sample its sampler can reach, once, by its content, and how it
draws them as the run starts.

A run that keys its trainings (the result cache on) keeps each training under
everything its result depends on, the training data included. The key's read of a
loader is one ``KeyRead``, made once a run (the run keeps it: see
RunContext.key_read), before anything trains, and in three steps, as torch's own
data path keeps sampler, fetcher and collate apart:

- its reach: the dataset indexes the loader's sampler can draw in the passes a
  run's trainings can make, found without disturbing it (torch's samplers by their
  fields, a sampler of the user's by the passes of a copy), bounded in draws
  whatever the sampler: taken from zorvat_torch.data.samplers, which tells what a
  sampler draws;
- its blocks: those samples read from the dataset in blocks sized from a sample's
  bytes before the block is read, each block collated as a loader collates a
  batch, digested by content (the tensors, arrays and values a sample holds, an
  object of the user's by its fields) and checked for values that are not finite
  at once;
- its lines: a long read, and one that reaches more than the sampler draws an
  epoch, said before it starts and followed while it runs; a sample the dataset
  fails to give, said in one line.

How the loader draws and groups the samples (its samplers' classes and fields, the
digest of an index list, its generator's state, its collate function) is the
``sampling`` form, which the key takes with the digest: taken as the read is made,
since the run's trainings move a generator and a sampler that counts its passes on.
What a sample holds that no digest describes is ``unread``: the key then stands
for nothing a rerun can find again.
"""
import hashlib
import logging
import time

import numpy as np
import torch
from torch.utils.data import DistributedSampler, IterableDataset, TensorDataset, default_collate

from halvorin.logging import USERINFO
from zorvat.errors import ZUserError
from zorvat_torch.data.batch_check import item_non_finite, non_finite_rows
from zorvat_torch.data.fetch import SampleFailed, cause_text, fetch
from zorvat_torch.data.samplers import block_digest, index_block, reach_of
from zorvat_torch.data.tensors import fixed_random_streams, tensor_leaves
from zorvat_torch.data.user_objects import (Undescribed, feed_item, generator_form, held_bytes, item_bytes,
                                            sample_content)

logger = logging.getLogger("zorvat.torch.data")

__all__ = ["KeyRead", "generator_form"]


class KeyRead:
    """The rerun key's one read of ``loader`` (the engine's loader over a native one): ``digest``, of every
    sample the loader can draw in dataset order with the dataset's length (a stream by its first batch's worth);
    ``unread``, in words, what a sample holds that the digest cannot describe, or None; ``bad``, the dataset
    indexes of those samples that hold a NaN or an infinity, in order; ``searched``, how many samples it read
    (None for a stream); and :meth:`sampling`, how the loader draws them.

    Samples are read under fixed seeds, with every random stream put back afterwards:
    random augmentations give the same values each time, and the run draws what it
    would have drawn without the read."""

    def __init__(self, loader):
        native = loader.native_dl
        dataset = native.dataset
        digest = _Digest(loader.split_words())
        self._native, self._blocks = native, {}
        # The sampler whose seed is the run's, where the engine's sharding made this loader (see its seeded_by_run).
        self._run_seeded = native.sampler if loader.seeded_by_run else None
        with fixed_random_streams():
            if isinstance(dataset, IterableDataset) or not hasattr(type(dataset), "__len__"):
                digest.feed(loader.checkpoint_samples(), "its first batch's worth of samples")
                self.bad, self.searched = [], None
            else:
                reach = reach_of(native, self._blocks, _whole_tensor_bytes(dataset))
                self.searched = len(dataset) if reach.rows is None else len(reach.rows)
                digest.feed(len(dataset))
                if reach.rows is not None:
                    digest.update(b"drawn:")
                    digest.update(reach.rows)
                words = loader.split_words()
                said = _ReadSaid(words, self.searched, reach)
                self.bad = _read_samples(dataset, reach.rows, digest, said.progress, words)
                said.done()
        self.digest, self.unread = digest.hexdigest()[:16], digest.unread
        try:
            self._sampling = self._drawn_by()
        except TypeError as error:  # a generator whose state no digest describes
            self._sampling = None
            self.unread = self.unread or "how {} is drawn ({})".format(loader.split_words(), error)

    def sampling(self):
        """How the loader draws, groups and collates the split's samples, for the key, as the read found it: its
        batch sampler and sampler (their classes, with the indices or weights they draw by, the state of their
        own generator, the batch size, whether a short last batch is dropped), its collate function and its
        workers' start function. The same data drawn, grouped or collated otherwise train otherwise. A list of
        indices counts by the digest of its block, taken by the read; a DistributedSampler's epoch, which the
        engine sets before each epoch, does not count. Taken once, with the read: the run's trainings move a
        generator, and a sampler that counts its own passes, on from there, and every key of the run holds them
        as the run started."""
        return self._sampling

    def _drawn_by(self):
        dl, blocks, seeded = self._native, self._blocks, self._run_seeded
        return {"batch_sampler": _drawing(dl.batch_sampler, dl.dataset, blocks, seeded),
                "sampler": _drawing(dl.sampler, dl.dataset, blocks, seeded),
                "generator": _drawing(dl.generator, dl.dataset, blocks, seeded),
                "batch_size": dl.batch_size, "drop_last": dl.drop_last, "collate_fn": dl.collate_fn,
                "worker_init_fn": dl.worker_init_fn}


# ---------------------------------------------------------------------------------------------- the sampling form


def _drawing(part, dataset, blocks, run_seeded=None, seen=None):
    """A loader's sampler as the key takes it: its class and fields, without the dataset it draws from (the
    read's digest has it), a sampler among them in the same form, a list of indices by the digest of its block
    (see zorvat_torch.data.samplers.index_block; ``blocks`` keeps those already taken, by the list's id), and a
    generator by its state (see :func:`generator_form`). A DistributedSampler's epoch is where the training before
    left it (the engine sets it before each epoch), and the seed the engine's sharding writes into ``run_seeded``
    is the run's: neither counts."""
    form = generator_form(part)
    if form is not None:
        return form
    if not isinstance(part, (torch.utils.data.Sampler, torch.utils.data.BatchSampler)):
        return part
    seen = set() if seen is None else seen
    if id(part) in seen or not hasattr(part, "__dict__"):
        return type(part)
    seen.add(id(part))
    skipped = set()
    if isinstance(part, DistributedSampler):
        skipped.add("epoch")
        if part is run_seeded:
            skipped.add("seed")

    def field(value):
        if id(value) not in blocks and isinstance(value, (list, tuple, range, np.ndarray, torch.Tensor)):
            block = index_block(value)
            if block is not None:
                blocks[id(value)] = (value, block_digest(block))
        if id(value) in blocks:
            return ("indices", blocks[id(value)][1])
        return _drawing(value, dataset, blocks, run_seeded, seen)

    return (type(part), {k: field(v) for k, v in sorted(vars(part).items()) if v is not dataset and k not in skipped})


# ---------------------------------------------------------------------------------------------- its blocks

# The key reads samples in blocks of up to so many, and of about so many bytes at most, sized from the largest
# sample read before each block: one collation, one digest call and one check a block.
_READ_BLOCK = 512
_READ_BLOCK_BYTES = 32 << 20


def _read_failed(failed):
    """The one line said where the dataset fails to give a sample the key reads (``failed``, a SampleFailed)."""
    return ZUserError("{}: the rerun key's read failed at sample {} ({}): with ZORVAT_CACHE=1 the key reads every "
                      "sample the loader can draw before anything trains; leave ZORVAT_CACHE off to spare that read, "
                      "or mend that sample".format(failed.words, failed.index, cause_text(failed.cause)))


def _read_samples(dataset, rows, digest, progress=None, words="the training split"):
    """Reads the samples of the map-style ``dataset`` at ``rows`` (an int64 array, or none for every sample)
    once, feeding them into ``digest`` (a :class:`_Digest`); gives the indexes of those that hold a NaN or an
    infinity, in order. Samples are read in blocks sized before each is read from the largest sample read so far
    (the first sample alone sizes the first block), each collated as a loader collates a batch, digested and
    checked at once; a block whose samples do not collate (images of an imaging library, samples of other
    shapes) goes sample by sample. ``progress``, where given, is told the count read after each block; a sample
    the dataset fails to give stops the read with the ZUserError of :func:`_read_failed`, naming ``words``."""
    if _whole_tensor_bytes(dataset) is not None:
        return _read_tensors(list(dataset.tensors), rows, digest, progress)
    indexes = np.arange(len(dataset), dtype=np.int64) if rows is None else rows

    def read(block):
        try:
            return fetch(dataset, block, words)
        except SampleFailed as failed:
            raise _read_failed(failed) from failed.cause

    bad, start, samples, largest = [], 0, [], None
    while start < len(indexes):
        if largest is None:
            samples = read([int(indexes[0])])
            largest = held_bytes(samples[0])
        step = max(1, min(_READ_BLOCK, _READ_BLOCK_BYTES // max(1, largest)))
        block = indexes[start:start + step].tolist()
        samples.extend(read(block[len(samples):]))
        found, each = _block_checked(samples, digest, block)
        bad.extend(block[row] for row in found)
        largest = max(largest, each)
        samples = []
        start += len(block)
        if progress is not None:
            progress(start)
    return bad


def _whole_tensor_bytes(dataset):
    """The bytes of the tensors of ``dataset`` where the key reads it as whole tensors (a TensorDataset whose
    tensors collate whole: see :func:`_read_tensors`), or None where it reads the samples themselves."""
    if type(dataset) is not TensorDataset or not all(_collates_whole(tensor) for tensor in dataset.tensors):
        return None
    return sum(tensor.numel() * tensor.element_size() for tensor in dataset.tensors)


def _read_tensors(tensors, rows, digest, progress):
    """:func:`_read_samples` of a TensorDataset's ``tensors``: each tensor fed whole into the digest (its rows
    at ``rows`` where given), a block of rows of about `_READ_BLOCK_BYTES` at a time, so that no copy of the
    dataset is made; the rows are checked block by block."""
    count = len(tensors[0]) if rows is None else len(rows)
    row_bytes = sum(t[0].numel() * t.element_size() for t in tensors if len(t)) if tensors else 0
    step = max(1, _READ_BLOCK_BYTES // max(1, row_bytes))
    spans = [(start, min(start + step, count)) for start in range(0, count, step)]

    def rows_of(tensor, start, end):
        return tensor[start:end] if rows is None else tensor[torch.from_numpy(rows[start:end])]

    digest.update(b"[")
    for tensor in tensors:
        digest.update("t{}{}:".format(tensor.dtype, (count,) + tuple(tensor.shape[1:])).encode())
        for start, end in spans:
            part = rows_of(tensor.detach(), start, end).cpu().contiguous().reshape(-1)
            digest.update(part.view(torch.uint8).numpy())
    digest.update(b"]")
    bad = []
    for start, end in spans:
        found = non_finite_rows([rows_of(t, start, end) for t in tensors])
        bad.extend(start + row for row in found)
        if progress is not None:
            progress(end)
    return bad if rows is None else rows[bad].tolist()


# What a collated block keeps whole: plain values, dense tensors and arrays of numbers.
_COLLATED_LEAVES = (bool, int, float, complex, str, bytes, np.generic)


def _collates_whole(sample, depth=0):
    """Whether torch's default collation keeps all ``sample`` holds: dense tensors, arrays of numbers and plain
    values in dicts, lists and tuples of their own kinds (a named tuple's fields are its items). It turns a list
    or dict of a subclass into a plain one, and would drop the fields that subclass holds."""
    if isinstance(sample, torch.Tensor):
        return sample.layout == torch.strided and not (sample.is_nested or sample.is_quantized or sample.is_meta)
    if isinstance(sample, np.ndarray):
        return not sample.dtype.hasobject
    if sample is None or isinstance(sample, _COLLATED_LEAVES):
        return True
    kind = type(sample)
    if depth > 20 or not (kind in (dict, list, tuple) or (issubclass(kind, tuple) and hasattr(kind, "_fields")
                                                           and not hasattr(sample, "__dict__"))):
        return False
    items = sample.values() if kind is dict else sample
    return all(_collates_whole(item, depth + 1) for item in items)


def _block_checked(samples, digest, indexes):
    """(the positions in ``samples`` of those that hold a NaN or an infinity, the bytes the largest of them holds),
    the block fed into ``digest``; ``indexes``, the dataset indexes the samples were read at. Samples that
    collate are of one shape: the collated block's bytes over their count are each one's. Those that do not
    (objects of the user's, images of an imaging library, samples of other shapes) go one by one, each walked
    once for its digest, its bytes and its check."""
    collated = None
    if all(_collates_whole(sample) for sample in samples):
        try:
            collated = default_collate(samples)
        except Exception:  # samples no batch can be made of: each on its own
            collated = None
    if collated is None:
        found, largest = [], 0
        for row, sample in enumerate(samples):
            held, bad = digest.feed(sample, "sample {}".format(indexes[row]))
            largest = max(largest, held)
            if bad:
                found.append(row)
        return found, largest
    held, _ = digest.feed(collated, "samples {}-{}".format(indexes[0], indexes[-1]), check=False)
    rows = non_finite_rows([t for t in tensor_leaves(collated) if t.dim() > 0 and len(t) == len(samples)])
    return rows, -(-held // len(samples))


class _Digest:
    """The digest of what the key reads, fed sample by sample or block by block with what they hold (see
    :meth:`feed`); ``unread``, in words, the first thing a sample held that no digest describes (the key then
    stands for nothing a rerun can find again: "the samples of <the split> (<which> holds <what>)"), or None."""

    def __init__(self, words):
        self._sha = hashlib.sha1(usedforsecurity=False)
        self._words = words
        self.unread = None

    def update(self, data):
        self._sha.update(data)

    def hexdigest(self):
        return self._sha.hexdigest()

    def feed(self, value, what=None, check=True):
        """Feeds ``value`` (a sample, a collated block, a count) into the digest by what it holds, in one walk
        (see zorvat_torch.data.user_objects.sample_content): tensors and arrays by kind, shape and bytes, numbers
        and texts by their text, containers and objects by their structure; gives (the bytes it holds, whether it
        holds a NaN or an infinity, where ``check`` asks). ``what`` names it where it holds something no digest
        describes."""
        held, bad = 0, False
        try:
            for kind, item in sample_content(value):
                feed_item(self._sha, kind, item)
                held += item_bytes(kind, item)
                bad = bad or (check and item_non_finite(kind, item))
        except Undescribed as error:
            if self.unread is None:
                self.unread = "the samples of {} ({} holds {})".format(self._words, what or "a sample", error)
            self._sha.update(b"?")
        return held, bad


# ---------------------------------------------------------------------------------------------- its lines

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
