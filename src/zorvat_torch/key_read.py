"""What the rerun key reads of a loader: every sample its sampler can reach, once, and how it draws them.

A run that keys its trainings (the result cache on) keeps each training under
everything its result depends on, the training data included. The key's read of a
loader is one ``KeyRead``, made once a run (the run keeps it: see
RunContext.key_read) and in three steps, as torch's own data path keeps sampler,
fetcher and collate apart:

- its reach: the dataset indexes the loader's sampler can draw, found without
  disturbing it (torch's samplers by their fields, a sampler of the user's by two
  epochs drawn on a copy), bounded in indexes whatever the sampler;
- its blocks: those samples read from the dataset in blocks sized from a sample's
  bytes before the block is read, each block collated as a loader collates a
  batch, digested and checked for values that are not finite at once;
- its lines: a long read, and one that reaches more than the sampler draws an
  epoch, said before it starts and followed while it runs; a sample the dataset
  fails to give, said in one line.

How the loader draws and groups the samples (its samplers' classes and fields, the
digest of an index list, its generator's seed, its collate function) is the
``sampling`` form, which the key takes with the digest.
"""
import copy
import hashlib
import itertools
import logging
import time
import weakref

import numpy as np
import torch
from torch.utils.data import (BatchSampler, DistributedSampler, IterableDataset, RandomSampler, SequentialSampler,
                              SubsetRandomSampler, TensorDataset, WeightedRandomSampler, default_collate)

from halvorin.logging import USERINFO
from zorvat.errors import ZUserError
from zorvat_torch.batch_check import _non_finite, _non_finite_rows
from zorvat_torch.samplers import _share, _torch_own, _torch_sampler
from zorvat_torch.tensors import _fixed_random_streams, held_bytes, tensor_leaves

logger = logging.getLogger("zorvat.torch.data")

__all__ = ["KeyRead"]


class KeyRead:
    """The rerun key's one read of ``loader`` (the engine's loader over a native one): ``digest``, of every
    sample the loader can draw in dataset order with the dataset's length (a stream by its first batch's worth);
    ``bad``, the dataset indexes of those samples that hold a NaN or an infinity, in order; ``searched``, how many
    samples it read (None for a stream); and :meth:`sampling`, how the loader draws them.

    Samples are read under fixed seeds, with every random stream put back afterwards:
    random augmentations give the same values each time, and the run draws what it
    would have drawn without the read."""

    def __init__(self, loader):
        native = loader.native_dl
        dataset = native.dataset
        digest = hashlib.sha1(usedforsecurity=False)
        self._native, self._blocks = native, {}
        with _fixed_random_streams():
            if isinstance(dataset, IterableDataset) or not hasattr(type(dataset), "__len__"):
                _feed_digest(digest, loader.checkpoint_samples())
                self.bad, self.searched = [], None
            else:
                reach = _reach(native, self._blocks)
                self.searched = len(dataset) if reach.rows is None else len(reach.rows)
                _feed_digest(digest, len(dataset))
                if reach.rows is not None:
                    digest.update(b"drawn:")
                    digest.update(reach.rows)
                words = loader._split_words()
                said = _ReadSaid(words, self.searched, reach)
                self.bad = _read_samples(dataset, reach.rows, digest, said.progress, words)
                said.done()
        self.digest = digest.hexdigest()[:16]

    def sampling(self):
        """How the loader draws, groups and collates the split's samples, for the key: its batch sampler and
        sampler (their classes, with the indices or weights they draw by, the seed of their own generator, the
        batch size, whether a short last batch is dropped), its collate function and its workers' start
        function. The same data drawn, grouped or collated otherwise train otherwise. A list of indices counts
        by the digest of its block, taken by the read; a DistributedSampler's epoch, which the engine sets
        before each epoch, does not count."""
        dl, blocks = self._native, self._blocks
        return {"batch_sampler": _drawing(dl.batch_sampler, dl.dataset, blocks),
                "sampler": _drawing(dl.sampler, dl.dataset, blocks),
                "generator": _drawing(dl.generator, dl.dataset, blocks),
                "batch_size": dl.batch_size, "drop_last": dl.drop_last, "collate_fn": dl.collate_fn,
                "worker_init_fn": dl.worker_init_fn}


# ---------------------------------------------------------------------------------------------- the sampling form

# Samplers the engine's own sharding made: the seed it writes into them before each epoch is the run's, not the
# user's, and no key holds it.
_ENGINE_SHARDED = weakref.WeakSet()


def _drawing(part, dataset, blocks, seen=None):
    """A loader's sampler as the key takes it: its class and fields, without the dataset it draws from (the
    read's digest has it), a sampler among them in the same form, a list of indices by the digest of its block
    (see :func:`_index_block`; ``blocks`` keeps those already taken, by the list's id), and a generator by the
    seed it started from (the state it moved on to belongs to the run that drew from it). A DistributedSampler's
    epoch is where the training before left it (the engine sets it before each epoch), and the seed the
    engine's sharding writes is the run's: neither counts."""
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


# ---------------------------------------------------------------------------------------------- its reach


class _Reach:
    """What a loader can draw, found without drawing from it: ``rows``, the dataset indexes (each once, in order,
    as one int64 array), or None for every sample of the dataset; ``per_epoch``, how many it draws an epoch, where
    that is told; ``why``, what makes it reach more than one epoch's draws, in words, or None."""

    def __init__(self, rows=None, per_epoch=None, why=None):
        self.rows, self.per_epoch, self.why = rows, per_epoch, why


# A sampler of the user's is drawn on a copy, an epoch at a time, to find its reach: one that draws more than so
# many times its dataset's length an epoch (in indexes, or in batches for a batch sampler, empty ones included)
# is taken for one that never ends.
_EPOCH_BOUND = 4


def _reach(native_dl, blocks):
    """What ``native_dl`` can draw (see :class:`_Reach`), for the key's one read. The indices a subset sampler
    holds are read as one block, and their digest kept in ``blocks`` for the sampler's part of the key. torch's
    own samplers are told by their fields; a sampler or batch sampler of the user's by two epochs drawn on a
    copy (see :func:`_copy_reach`); anything else reaches the whole dataset."""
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
    share = _share(sampler, size)
    if share is None:
        return _Reach(why="its DistributedSampler's share cannot be told from its fields")
    rank, replicas, draws = share
    # Its padding repeats the indexes from the start: the p-th of the padded order is p modulo the size.
    drawn = (rank + replicas * np.arange(draws, dtype=np.int64)) % size
    return _Reach(_within(drawn, size), draws)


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


class _Endless(Exception):
    """An epoch drawn past its bound."""


def _counted_batches(batches, bound):
    """The indexes of ``batches`` one after another; _Endless past ``bound`` batches (empty ones count): a batch
    sampler of empty batches never reaches a bound in indexes."""
    for count, batch in enumerate(batches):
        if count >= bound:
            raise _Endless
        yield from batch


def _epoch_of(part, batched, bound):
    """The indexes one epoch of ``part`` draws, in an int64 array, or None past ``bound`` of them (or of batches),
    or for draws that are no integers or a sampler that fails. Indexes are taken one at a time into the array:
    what the epoch holds is never kept in Python objects."""
    try:
        drawn = iter(part)
        if batched:
            drawn = _counted_batches(drawn, bound)
        block = np.fromiter(itertools.islice(drawn, bound + 1), dtype=np.int64)
    except Exception:  # the user's sampler failed, never ended, or drew something else than integers
        return None
    return None if len(block) > bound else block


# ---------------------------------------------------------------------------------------------- its blocks

# The key reads samples in blocks of up to so many, and of about so many bytes at most, sized from the largest
# sample read before each block: one collation, one digest call and one check a block.
_READ_BLOCK = 512
_READ_BLOCK_BYTES = 32 << 20


def _read_failed(words, index, error):
    """The one line said where the dataset fails to give a sample the key reads."""
    cause = "{}: {}".format(type(error).__name__, str(error).split("\n")[0][:200])
    return ZUserError("{}: the rerun key's read failed at sample {} ({}): with ZORVAT_CACHE=1 the key reads every "
                      "sample the loader can draw before anything trains; leave ZORVAT_CACHE off to spare that read, "
                      "or mend that sample".format(words, index, cause))


def _read_samples(dataset, rows, digest=None, progress=None, words="the training split"):
    """Reads the samples of the map-style ``dataset`` at ``rows`` (an int64 array, or none for every sample)
    once, feeding them into ``digest`` when one is given; gives the indexes of those that hold a NaN or an
    infinity, in order. Samples are read in blocks sized before each is read from the largest sample read so far
    (the first sample alone sizes the first block), each collated as a loader collates a batch, digested and
    checked at once; a block whose samples do not collate (images of an imaging library, samples of other
    shapes) goes sample by sample. ``progress``, where given, is told the count read after each block; a sample
    the dataset fails to give stops the read with the ZUserError of :func:`_read_failed`, naming ``words``."""
    if type(dataset) is TensorDataset:
        return _read_tensors(list(dataset.tensors), rows, digest, progress)
    indexes = np.arange(len(dataset), dtype=np.int64) if rows is None else rows

    def read(index):
        try:
            return dataset[index]
        except Exception as error:
            raise _read_failed(words, index, error) from error

    bad, start, samples, largest = [], 0, [], None
    while start < len(indexes):
        if largest is None:
            samples = [read(int(indexes[0]))]
            largest = held_bytes(samples[0])
        step = max(1, min(_READ_BLOCK, _READ_BLOCK_BYTES // max(1, largest)))
        block = indexes[start:start + step].tolist()
        samples.extend(read(index) for index in block[len(samples):])
        found, each = _block_checked(samples, digest)
        bad.extend(block[row] for row in found)
        largest = max(largest, each)
        samples = []
        start += len(block)
        if progress is not None:
            progress(start)
    return bad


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

    if digest is not None:
        digest.update(b"[")
        for tensor in tensors:
            digest.update("t{}{}:".format(tensor.dtype, (count,) + tuple(tensor.shape[1:])).encode())
            for start, end in spans:
                part = rows_of(tensor.detach(), start, end).cpu().contiguous().reshape(-1)
                digest.update(part.view(torch.uint8).numpy())
        digest.update(b"]")
    bad = []
    for start, end in spans:
        found = _non_finite_rows([rows_of(t, start, end) for t in tensors])
        bad.extend(start + row for row in found)
        if progress is not None:
            progress(end)
    return bad if rows is None else rows[bad].tolist()


def _block_checked(samples, digest):
    """(the positions in ``samples`` of those that hold a NaN or an infinity, the bytes the largest of them holds),
    the block fed into ``digest``. Samples that collate are of one shape: the collated block's bytes over their
    count are each one's."""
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
        return found, max(held_bytes(sample) for sample in samples)
    if digest is not None:
        _feed_digest(digest, collated)
    rows = _non_finite_rows([t for t in tensor_leaves(collated) if t.dim() > 0 and len(t) == len(samples)])
    return rows, -(-held_bytes(collated) // len(samples))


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
