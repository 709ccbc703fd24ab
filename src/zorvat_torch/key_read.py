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
  whatever the sampler;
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
import copy
import hashlib
import itertools
import logging
import sys
import time
import weakref

import numpy as np
import torch
from torch.utils.data import (BatchSampler, DistributedSampler, IterableDataset, RandomSampler, SequentialSampler,
                              SubsetRandomSampler, TensorDataset, WeightedRandomSampler, default_collate)

from halvorin.logging import USERINFO
from zorvat.errors import ZUserError
from zorvat_torch.batch_check import non_finite_rows, item_non_finite
from zorvat_torch.samplers import _share, _torch_own, _torch_sampler
from zorvat_torch.tensors import fixed_random_streams, tensor_leaves
from zorvat_torch.user_objects import Undescribed, feed_item, generator_form, held_bytes, item_bytes, sample_content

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
        digest = _Digest(loader._split_words())
        self._native, self._blocks = native, {}
        with fixed_random_streams():
            if isinstance(dataset, IterableDataset) or not hasattr(type(dataset), "__len__"):
                digest.feed(loader.checkpoint_samples(), "its first batch's worth of samples")
                self.bad, self.searched = [], None
            else:
                reach = _reach(native, self._blocks)
                self.searched = len(dataset) if reach.rows is None else len(reach.rows)
                digest.feed(len(dataset))
                if reach.rows is not None:
                    digest.update(b"drawn:")
                    digest.update(reach.rows)
                words = loader._split_words()
                said = _ReadSaid(words, self.searched, reach)
                self.bad = _read_samples(dataset, reach.rows, digest, said.progress, words)
                said.done()
        self.digest, self.unread = digest.hexdigest()[:16], digest.unread
        try:
            self._sampling = self._drawn_by()
        except TypeError as error:  # a generator whose state no digest describes
            self._sampling = None
            self.unread = self.unread or "how {} is drawn ({})".format(loader._split_words(), error)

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
    (see :func:`_index_block`; ``blocks`` keeps those already taken, by the list's id), and a generator by its
    state (see :func:`generator_form`). A DistributedSampler's epoch is where the training before left it (the
    engine sets it before each epoch), and the seed the engine's sharding writes is the run's: neither counts."""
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


# A sampler of the user's is drawn on a copy, a pass at a time, to find its reach: one that draws more than so
# many times its dataset's length in a pass (in indexes, or in batches for a batch sampler, empty ones included)
# is taken for one that never ends.
_EPOCH_BOUND = 4
# Its copy draws as many passes as a run's trainings can make together, each epoch of each training drawing one:
# a search of fifty steps that train a hundred epochs each draws 5,000.
_RUN_PASSES = 10_000
# The copy's passes draw no more indexes in all than so many times the dataset's length, beyond a floor: an
# index drawn costs about a twentieth of a sample's read for the key (small samples held in memory), so that
# telling what the passes reach never costs more than a fifth of reading the whole dataset. A larger sample
# costs the read its bytes' hashing too (about a nanosecond a byte, where a draw takes some 35): each
# `_DRAW_BYTES` of a sample buy one draw more. Counted, not timed, so that a rerun's key tells the same reach.
# A pass is counted at least as many draws as the indexes, weights and other items its sampler holds, the
# samples of the dataset where it holds the dataset: a pass over them (torch's SubsetRandomSampler and
# RandomSampler shuffle all they hold to draw a few) costs the sampler as much as drawing them, where a count of
# its draws alone lets thousands of such passes through.
_DRAWS_PER_SAMPLE = 4
_DRAWS_FLOOR = 1 << 22
_DRAW_BYTES = 200


def _reach(native_dl, blocks):
    """What ``native_dl`` can draw (see :class:`_Reach`), for the key's one read. The indices a subset sampler
    holds are read as one block, and their digest kept in ``blocks`` for the sampler's part of the key. torch's
    own samplers are told by their fields; a sampler or batch sampler of the user's by the passes of a copy (see
    :func:`_copy_reach`); anything else reaches the whole dataset."""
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
    """The reach of a sampler or batch sampler of the user's: the indexes a copy of it (its dataset shared, not
    copied) draws in `_RUN_PASSES` passes one after the other, each pass after the first told the next epoch by
    ``set_epoch`` where it has one, under the fixed seeds the key's read runs in: a sampler that counts its own
    passes, or draws by the epoch it is told, reaches in them what the passes of a run's trainings can reach.
    They end once they have drawn every sample of the dataset. Passes that draw more than `_DRAWS_PER_SAMPLE`
    times the dataset's length, one more for each `_DRAW_BYTES` its first sample reached holds (beyond
    `_DRAWS_FLOOR`) in all, each pass counted at least the items its sampler holds (see :func:`_items`; the
    dataset's length where it holds the dataset, as torch's RandomSampler shuffles all of it to draw a few:
    where that alone takes the passes past the bound, priced by the dataset's first sample, none is drawn, and
    by the first sample the first pass reached, the first pass ends them), reach the whole dataset, and
    say so, as does a pass in the later half of them that still reaches a new
    sample (they end there: whatever the passes after it draw, the whole dataset is read); so do a sampler that
    cannot be copied, fails, draws no integers or never ends a pass."""
    name = "its {} {} of your own".format("batch sampler" if batched else "sampler", type(part).__name__)
    unknown = _Reach(why="what {} draws cannot be told without drawing from it".format(name))
    try:
        fields = list(_sampler_fields(part))
        held = sum(size if value is dataset else _items(value) for value in fields)
    except Exception:  # an object Python cannot measure: its draws stay untold
        return unknown
    if _RUN_PASSES * held > _DRAWS_PER_SAMPLE * size + _DRAWS_FLOOR:
        # What the sampler holds may alone take its passes past the bound, priced by the dataset's first sample:
        # then no pass need be drawn, nor the sampler copied, to tell it.
        budget = _draw_budget(dataset, size, np.ones(min(size, 1), dtype=bool))
        if _RUN_PASSES * held > budget:
            return _Reach(why="what {} draws in {:,} passes cannot be told within {:,} draws of a copy, each pass "
                          "counted at least the {:,} items it holds".format(name, _RUN_PASSES, budget, held))
    try:
        drawn = copy.deepcopy(part, _copied_whole(fields, dataset))
        told = callable(getattr(drawn, "set_epoch", None))
        epoch = int(getattr(drawn, "epoch", 0) or 0) if told else 0
    except Exception:  # an object Python cannot copy, or an epoch that is no number: its draws stay untold
        return unknown
    reached = np.zeros(size, dtype=bool)
    budget, sized = _DRAWS_PER_SAMPLE * size + _DRAWS_FLOOR, False
    count = spent = 0
    first = per_pass = None
    for made in range(_RUN_PASSES):
        if made and told:
            try:
                drawn.set_epoch(epoch + made)
            except Exception:  # the user's sampler refused the epoch: what it draws then is untold
                return unknown
        block = _epoch_of(drawn, batched, _EPOCH_BOUND * max(size, 1))
        if block is None:
            return unknown
        spent += max(len(block), held)
        new = block
        if len(block) and (block.min() < 0 or block.max() >= size):
            # A negative index draws the sample it counts from the end, as a dataset's own indexing takes it.
            new = block[(block >= -size) & (block < size)] % max(size, 1)
        new = new[~reached[new]]
        if len(new):
            reached[new] = True
            count += len(np.unique(new))
        if first is None:
            first, per_pass = count, len(block)
        if count == size:
            why = None if made == 0 else "{} draws other samples pass after pass, every sample of the dataset " \
                "within {:,} passes of a copy".format(name, made + 1)
            return _Reach(per_epoch=per_pass, why=why)
        # Where the items its sampler holds alone take all the passes past the bound, the first pass tells it.
        bound = max(spent, _RUN_PASSES * held)
        if bound > budget and not sized:
            # Only a sampler that draws this much pays for a sample read to size its passes' bound.
            budget, sized = _draw_budget(dataset, size, reached), True
        if bound > budget:
            priced = "" if held <= per_pass else ", each pass counted at least the {:,} items it holds".format(held)
            return _Reach(per_epoch=per_pass, why="what {} draws in {:,} passes cannot be told within {:,} draws "
                          "of a copy{}".format(name, _RUN_PASSES, budget, priced))
        if len(new) and made >= _RUN_PASSES // 2:
            # Whatever the passes after this one draw, the whole dataset is read: there is no need to draw them.
            return _Reach(per_epoch=per_pass, why="{} still draws new samples after {:,} passes of a copy".format(
                name, made + 1))
    reach = _Reach(np.flatnonzero(reached).astype(np.int64), per_pass)
    if count > first:
        reach.why = "{} reaches {:,} samples in {:,} passes of a copy, where its first draws {:,}".format(
            name, count, _RUN_PASSES, first)
    return reach


def _sampler_fields(part, seen=None, depth=0):
    """The fields of the sampler or batch sampler ``part``, and those of a sampler among them (each sampler once,
    to a depth of 20)."""
    seen = set() if seen is None else seen
    if id(part) in seen or depth > 20 or not hasattr(part, "__dict__"):
        return
    seen.add(id(part))
    for value in vars(part).values():
        yield value
        if isinstance(value, (torch.utils.data.Sampler, torch.utils.data.BatchSampler)):
            yield from _sampler_fields(value, seen, depth + 1)


def _items(value):
    """The items (indexes, weights, anything of a length) ``value`` holds where it is a list, a tuple, a range, an
    array or a tensor, which a pass of a sampler may walk; none for anything else."""
    if isinstance(value, (list, tuple, range)):
        try:
            return len(value)
        except OverflowError:  # a range past what a length holds: no pass of it can be told
            return sys.maxsize
    if isinstance(value, (np.ndarray, torch.Tensor)):
        return value.size if isinstance(value, np.ndarray) else value.numel()
    return 0


def _copied_whole(fields, dataset):
    """The memo a sampler's copy starts from: its ``dataset`` shared, and each list among its ``fields`` that holds
    plain integers alone copied at once, as their deep copy would be (integers are never copied), where
    copying a million indexes one by one costs more than drawing several passes of them."""
    memo = {id(dataset): dataset}
    for value in fields:
        if type(value) is list and id(value) not in memo and set(map(type, value)) <= {int}:
            memo[id(value)] = list(value)
    return memo


def _draw_budget(dataset, size, reached):
    """The draws the passes of a copy may make over ``dataset`` (of ``size``), priced by the bytes of the first
    sample they ``reached`` (a mask; see `_DRAW_BYTES`); the bound for small samples where none was reached or
    it cannot be read (the key's read then names the failure)."""
    try:
        held = held_bytes(dataset[int(np.flatnonzero(reached)[0])])
    except Exception:  # said where the key reads the samples
        held = 0
    return (_DRAWS_PER_SAMPLE + held // _DRAW_BYTES) * size + _DRAWS_FLOOR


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


def _read_samples(dataset, rows, digest, progress=None, words="the training split"):
    """Reads the samples of the map-style ``dataset`` at ``rows`` (an int64 array, or none for every sample)
    once, feeding them into ``digest`` (a :class:`_Digest`); gives the indexes of those that hold a NaN or an
    infinity, in order. Samples are read in blocks sized before each is read from the largest sample read so far
    (the first sample alone sizes the first block), each collated as a loader collates a batch, digested and
    checked at once; a block whose samples do not collate (images of an imaging library, samples of other
    shapes) goes sample by sample. ``progress``, where given, is told the count read after each block; a sample
    the dataset fails to give stops the read with the ZUserError of :func:`_read_failed`, naming ``words``."""
    if type(dataset) is TensorDataset and all(_collates_whole(tensor) for tensor in dataset.tensors):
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
        found, each = _block_checked(samples, digest, block)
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
        (see zorvat_torch.user_objects.sample_content): tensors and arrays by kind, shape and bytes, numbers and texts
        by their text, containers and objects by their structure; gives (the bytes it holds, whether it holds a
        NaN or an infinity, where ``check`` asks). ``what`` names it where it holds something no digest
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
