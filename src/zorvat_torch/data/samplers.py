"""What a loader's sampler draws and what it can reach, told from its fields rather than by drawing from it; and
the batch sampler the engine's own first batches are drawn by.

Which sampler picks the indexes a loader reads; and, for torch's samplers that
build every pass from the whole dataset before its first index (a RandomSampler
shuffles all of it, a DistributedSampler shuffles, pads and slices it), index
batches that stand for a pass's first draws at a cost that grows with the
batches drawn, not with the dataset (a DistributedSampler's shard alone costs
one permutation of the dataset, which its every pass makes too). The engine's
batch sampler (:class:`Drawn`) hands those, or the loader's own index stream
behind any other sampler, to a loader of the engine's own over the user's
dataset, and keeps what each batch was drawn from.

What a sampler can reach, the dataset indexes it can draw in every pass a run's
trainings can make (:func:`reach_of`), is told by the same fields for torch's
samplers, and by the passes of a copy, bounded in draws, for a sampler of the
user's: the rerun key reads those samples (see zorvat_torch.data.key_read). A
DistributedSampler's share of its dataset, which its first draws, its passes and
its reach all read, is told in one place (:class:`_Share`).

The permutation a shuffling DistributedSampler's shard is read from is the one
the sampler's next pass makes from the same seed and epoch: a
:class:`HeldOrder` keeps it for that pass, which is then read from it rather
than made again.
"""
import collections
import copy
import hashlib
import itertools
import random
import sys

import numpy as np
import torch
from torch.utils.data import (BatchSampler, DistributedSampler, RandomSampler, SequentialSampler, SubsetRandomSampler,
                              WeightedRandomSampler)

from zorvat_torch.data.fetch import SampleFailed, fetch
from zorvat_torch.data.user_objects import held_bytes

# The seed of the engine's own picks: the same first batches whenever a run reads them.
_PICKS_SEED = 0


def _torch_own(sampler, cls):
    """Whether ``sampler`` draws as torch's ``cls`` does (a subclass may draw otherwise)."""
    return isinstance(sampler, cls) and type(sampler).__iter__ is cls.__iter__


def torch_sampler(native_dl):
    """The sampler that picks the indexes ``native_dl`` reads: its sampler, or that of torch's batch sampler;
    none behind a batch sampler of the user's, whose draws are its own."""
    if native_dl.batch_sampler is None:
        return native_dl.sampler
    return native_dl.batch_sampler.sampler if _torch_own(native_dl.batch_sampler, BatchSampler) else None


def _batching(native_dl):
    """(batch size, drop_last) of the batches torch's own batch sampler makes of ``native_dl``'s indexes (a
    loader built with ``batch_size=`` makes one; one given as ``batch_sampler=`` holds its own, while the
    loader's ``batch_size`` is None); (None, False) for a loader that fetches one index at a time."""
    batcher = native_dl.batch_sampler
    if batcher is None:
        return None, False
    return int(batcher.batch_size), bool(batcher.drop_last)


class _Share:
    """A DistributedSampler's share of a dataset of ``size``: its ``rank`` of ``replicas``, and the ``draws`` it
    makes an epoch, each at its rank's place of the dataset's order padded (or cut) to its total size. Its first
    draws, its passes and its reach all read the share by :meth:`places`."""

    def __init__(self, rank, replicas, draws, size):
        self.rank, self.replicas, self.draws, self.size = rank, replicas, draws, size

    def places(self, positions):
        """The places in the dataset's order (its permutation, where the sampler shuffles) of the share's draws at
        ``positions`` (an integer, or an integer array or tensor of them): its rank's every replicas-th of the
        padded (or cut) order."""
        places = self.rank + self.replicas * positions
        # Its padding repeats the indexes from the start: the p-th of the padded order is p modulo the size.
        return places % self.size if self.replicas * self.draws > self.size else places


def _share(sampler, size):
    """The :class:`_Share` of a DistributedSampler over a dataset of ``size``, or None where its fields do not
    tell its share of that dataset."""
    try:
        total, replicas, rank = int(sampler.total_size), int(sampler.num_replicas), int(sampler.rank)
        own, draws = len(sampler.dataset), int(sampler.num_samples)
    except (AttributeError, TypeError, ValueError):
        return None
    if own != size or own == 0 or replicas <= 0 or not 0 <= rank < replicas or total < replicas * draws:
        return None
    return _Share(rank, replicas, draws, size)


def first_draws(native_dl, held):
    """Index batches standing for a pass's draws of ``native_dl``, as many as its length (an epoch), where its
    indexes come from torch's own RandomSampler or DistributedSampler, alone or in torch's BatchSampler: indexes
    those can draw, picked at random by a generator of the engine's own (distinct within a batch) -- of a
    DistributedSampler, from its rank's shard of the epoch it is set to, read from the permutation ``held`` (a
    :class:`HeldOrder`) gives -- or a DistributedSampler's own first draws where it does not shuffle; in batches
    of the size torch's batch sampler makes, or one index at a time for a loader without one. None for any other
    sampler, whose draws only a pass tells."""
    if native_dl.batch_sampler is not None and not _torch_own(native_dl.batch_sampler, BatchSampler):
        return None
    sampler = torch_sampler(native_dl)
    try:
        size = len(native_dl.dataset)
    except TypeError:  # a stream: no index is drawn
        return None
    if size <= 0:
        return None
    batch_size, drop_last = _batching(native_dl)
    if _torch_own(sampler, RandomSampler):
        try:  # it draws below its own data source's length, which may not be the loader's dataset's
            drawn_from = len(sampler.data_source)
        except TypeError:
            return None
        if drawn_from <= 0:
            return None
        return _batched(_random_picks(drawn_from), len(sampler), batch_size, drop_last)
    if not _torch_own(sampler, DistributedSampler):
        return None
    share = _share(sampler, size)
    if share is None:
        return None
    if sampler.shuffle:
        return _batched(_shard_picks(held, sampler, share), share.draws, batch_size, drop_last)
    return _batched(_in_order(share.places(j) for j in range(share.draws)), share.draws, batch_size, drop_last)


def _random_picks(size):
    """A function giving ``count`` indexes below ``size`` at random, distinct where ``count`` allows."""
    stream = random.Random(_PICKS_SEED)

    def picks(count):
        if count <= size:
            return stream.sample(range(size), count)
        return [stream.randrange(size) for _ in range(count)]
    return picks


def _shard_picks(held, sampler, share):
    """A function giving ``count`` indexes of the shard a shuffling DistributedSampler draws for its rank in
    the epoch it is set to, at random (distinct where ``count`` allows): its permutation of the dataset (``held``
    gives it, at the first call), read at the places of its ``share`` (a :class:`_Share`)."""
    positions = _random_picks(share.draws)
    order = []

    def picks(count):
        if not order:
            order.append(held.order(sampler, share.size))
        return order[0][share.places(torch.tensor(positions(count), dtype=torch.long))].tolist()
    return picks


class HeldOrder:
    """The permutation of a dataset a shuffling DistributedSampler's pass starts from (made from its seed plus
    its epoch), made once for the engine's first batches of a loader and held for the next pass of that loader:
    a DataLoader's first pass of an epoch costs one permutation of the whole dataset, and the shard the engine
    reads its first batches from is read from that same permutation, so a training that starts right after them
    would otherwise pay it twice. One is held at a time, for one sampler, seed, epoch and dataset size: a pass
    of another epoch or seed (``set_epoch``, a new ``seed``) makes its own, as the sampler does, and the pass
    that takes it lets it go."""

    def __init__(self):
        self._held = None  # (sampler, seed, epoch, dataset size, permutation)

    def order(self, sampler, size):
        """``sampler``'s permutation of its dataset of ``size`` for the seed and epoch it is set to: the one held
        where it is that, else made (and held in place of any other)."""
        seed, epoch = int(sampler.seed), int(sampler.epoch)
        if self._held is not None and self._held[0] is sampler and self._held[1:4] == (seed, epoch, size):
            return self._held[4]
        generator = torch.Generator()
        generator.manual_seed(seed + epoch)
        # The same permutation as its pass's int64 one, held in half the memory.
        order = torch.randperm(size, generator=generator, dtype=torch.int32 if size < 2 ** 31 else torch.int64)
        self._held = (sampler, seed, epoch, size, order)
        return order

    def pass_of(self, native_dl):
        """The draws of one pass of ``native_dl``'s index stream (see :func:`index_stream`), read from the held
        permutation, the very draws torch's own DistributedSampler (alone or in torch's BatchSampler) makes in
        that pass; lets the permutation go. None, letting it go all the same, where it does not hold for that
        pass: another sampler, seed, epoch or dataset size, a sampler or batch sampler that draws otherwise, or
        fields the sampler's own pass refuses (which that pass is left to say)."""
        held, self._held = self._held, None
        if held is None:
            return None
        batcher = native_dl.batch_sampler
        if batcher is not None and not _torch_own(batcher, BatchSampler):
            return None
        sampler, seed, epoch, size, order = held
        if torch_sampler(native_dl) is not sampler or not _torch_own(sampler, DistributedSampler):
            return None
        try:
            now = (bool(sampler.shuffle), int(sampler.seed), int(sampler.epoch))
            total, drop_last = int(sampler.total_size), bool(sampler.drop_last)
        except (AttributeError, TypeError, ValueError):
            return None
        share = _share(sampler, size)  # None where its dataset is no longer of that size
        # Where its pass would not end as torch's own does (a padded order of total_size, sliced to draws).
        fits = total <= size if drop_last else total >= size
        if now != (True, seed, epoch) or share is None or total != share.draws * share.replicas or not fits:
            return None
        return _shard_pass(order, share,
                           None if batcher is None else (int(batcher.batch_size), bool(batcher.drop_last)))


def _shard_pass(order, share, batching):
    """A pass of a shuffling DistributedSampler read from its permutation ``order`` of its dataset: the places
    of its ``share`` (a :class:`_Share`), one index at a time, or in batches as torch's BatchSampler makes them
    where ``batching`` is (batch size, drop_last)."""
    shard = order[share.places(torch.arange(share.draws, dtype=torch.long))].tolist()
    if batching is None:
        yield from shard
        return
    batch_size, drop_last = batching
    ends = len(shard) // batch_size * batch_size if drop_last else len(shard)
    for start in range(0, ends, batch_size):
        yield shard[start:start + batch_size]


def _in_order(indexes):
    """A function giving the next ``count`` of ``indexes``."""
    def picks(count):
        return [next(indexes) for _ in range(count)]
    return picks


def _batched(picks, draws, batch_size, drop_last):
    """``draws`` indexes from ``picks``, in batches of ``batch_size`` (the last one shorter, or left out with
    ``drop_last``), or one index at a time for a loader without a batch size."""
    if batch_size is None:
        for _ in range(draws):
            yield picks(1)[0]
        return
    full, rest = divmod(draws, batch_size)
    for _ in range(full):
        yield picks(batch_size)
    if rest and not drop_last:
        yield picks(rest)


def index_stream(native_dl):
    """What ``native_dl`` draws its indexes from in a pass: its batch sampler, or, for a loader that fetches one
    index at a time, its sampler."""
    return native_dl.batch_sampler if native_dl.batch_sampler is not None else native_dl.sampler


class SamplerFailed(Exception):
    """A sampler or batch sampler of the user's raised while a loader of the engine's drew from it: ``cause``."""

    def __init__(self, cause):
        super().__init__(cause)
        self.cause = cause


class Drawn:
    """The batch sampler (or, for a loader that fetches one index at a time, the sampler) of a loader the engine
    makes over a user's dataset: it hands on the draws of ``source`` (an iterable of index batches or indexes),
    ``limit`` of them at most a pass, and appends each to ``trail`` as it hands it on, so that the batches the
    loader gives, in order, are known by the indexes they were drawn from (its workers, if any, get them in
    that order). Where ``guarded``, an error of ``source`` is raised as a :class:`SamplerFailed`, so that the
    engine can name the sampler; a training's pass raises it as it came."""

    def __init__(self, source, limit=None, guarded=False):
        self.source, self.limit, self.guarded = source, limit, guarded
        self.trail = collections.deque()

    def __iter__(self):
        try:
            draws = iter(self.source)
        except Exception as error:
            raise self._failed(error)
        given = 0
        while self.limit is None or given < self.limit:
            try:
                indexes = next(draws)
            except StopIteration:
                return
            except Exception as error:
                raise self._failed(error)
            given += 1
            self.trail.append(indexes)
            yield indexes

    def _failed(self, error):
        if not self.guarded:
            return error
        failed = SamplerFailed(error)
        failed.__cause__ = error
        return failed


# --------------------------------------------------------------------------------- what a sampler can reach


def index_block(indices):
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


def block_digest(block):
    return hashlib.sha1(np.ascontiguousarray(block), usedforsecurity=False).hexdigest()[:16]


class Reach:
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
# Where the key reads the whole dataset as whole tensors (a TensorDataset: their bytes hashed, no sample read
# one by one), that read costs its bytes alone, and the passes draw no more than a fifth of it is worth: one draw
# for every `_DRAW_BYTES` times five of its tensors, without the floor, which would let a sampler's copy cost
# many times a read that takes a tenth of a second for a million rows.
_DRAWS_PER_SAMPLE = 4
_DRAWS_FLOOR = 1 << 22
_DRAW_BYTES = 200
_TENSOR_READ_SHARE = 5


def reach_of(native_dl, blocks, read_bytes=None):
    """What ``native_dl`` can draw (see :class:`Reach`), for the key's one read. The indices a subset sampler
    holds are read as one block, and their digest kept in ``blocks`` for the sampler's part of the key. torch's
    own samplers are told by their fields; a sampler or batch sampler of the user's by the passes of a copy (see
    :func:`_copy_reach`), bounded by ``read_bytes`` where the key reads the whole dataset as that many bytes of
    whole tensors; anything else reaches the whole dataset."""
    bound = None if read_bytes is None else read_bytes // (_DRAW_BYTES * _TENSOR_READ_SHARE)
    dataset = native_dl.dataset
    size = len(dataset)
    batcher = native_dl.batch_sampler
    if batcher is not None and not _torch_own(batcher, BatchSampler):
        return _copy_reach(batcher, dataset, size, True, bound)
    sampler = torch_sampler(native_dl)
    if _torch_own(sampler, SubsetRandomSampler):
        block = index_block(sampler.indices)
        if block is None:
            return Reach(why="the indices of its SubsetRandomSampler are no list of integers the key can read")
        blocks[id(sampler.indices)] = (sampler.indices, block_digest(block))
        return Reach(_within(block, size), len(block))
    if _torch_own(sampler, WeightedRandomSampler):
        block = index_block(torch.nonzero(torch.as_tensor(sampler.weights) > 0).flatten())
        if block is None:
            return Reach(why="its WeightedRandomSampler's weights cannot be read")
        return _fewer(Reach(_within(block, size), sampler.num_samples), len(block))
    if _torch_own(sampler, RandomSampler):
        return _fewer(Reach(per_epoch=len(sampler)), size)
    if _torch_own(sampler, SequentialSampler):
        return Reach(per_epoch=size)
    if _torch_own(sampler, DistributedSampler):
        return _partition(sampler, size)
    return _copy_reach(sampler, dataset, size, False, bound)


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
        return Reach(per_epoch=sampler.num_samples,
                     why="its DistributedSampler shuffles, so each epoch draws another share of the dataset")
    share = _share(sampler, size)
    if share is None:
        return Reach(why="its DistributedSampler's share cannot be told from its fields")
    return Reach(_within(share.places(np.arange(share.draws, dtype=np.int64)), size), share.draws)


def _copy_reach(part, dataset, size, batched, bound=None):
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
    cannot be copied, fails, draws no integers or never ends a pass. A ``bound`` given (see `_TENSOR_READ_SHARE`)
    is the passes' bound in draws, whatever the samples hold."""
    name = "its {} {} of your own".format("batch sampler" if batched else "sampler", type(part).__name__)
    unknown = Reach(why="what {} draws cannot be told without drawing from it".format(name))
    try:
        fields = list(_sampler_fields(part))
        held = sum(size if value is dataset else _items(value) for value in fields)
    except Exception:  # an object Python cannot measure: its draws stay untold
        return unknown
    fixed = bound is not None
    budget = bound if fixed else _DRAWS_PER_SAMPLE * size + _DRAWS_FLOOR
    if _RUN_PASSES * held > budget:
        # What the sampler holds may alone take its passes past the bound, priced by the dataset's first sample:
        # then no pass need be drawn, nor the sampler copied, to tell it.
        if not fixed:
            budget = _draw_budget(dataset, size, np.ones(min(size, 1), dtype=bool))
        if _RUN_PASSES * held > budget:
            return Reach(why="what {} draws in {:,} passes cannot be told within {:,} draws of a copy, each pass "
                         "counted at least the {:,} items it holds".format(name, _RUN_PASSES, budget, held))
    try:
        drawn = copy.deepcopy(part, _copied_whole(fields, dataset))
        told = callable(getattr(drawn, "set_epoch", None))
        epoch = int(getattr(drawn, "epoch", 0) or 0) if told else 0
    except Exception:  # an object Python cannot copy, or an epoch that is no number: its draws stay untold
        return unknown
    reached = np.zeros(size, dtype=bool)
    budget, sized = (bound, True) if fixed else (_DRAWS_PER_SAMPLE * size + _DRAWS_FLOOR, False)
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
            return Reach(per_epoch=per_pass, why=why)
        # Where the items its sampler holds alone take all the passes past the bound, the first pass tells it.
        drawing = max(spent, _RUN_PASSES * held)
        if drawing > budget and not sized:
            # Only a sampler that draws this much pays for a sample read to size its passes' bound.
            budget, sized = _draw_budget(dataset, size, reached), True
        if drawing > budget:
            priced = "" if held <= per_pass else ", each pass counted at least the {:,} items it holds".format(held)
            return Reach(per_epoch=per_pass, why="what {} draws in {:,} passes cannot be told within {:,} draws "
                         "of a copy{}".format(name, _RUN_PASSES, budget, priced))
        if len(new) and made >= _RUN_PASSES // 2:
            # Whatever the passes after this one draw, the whole dataset is read: there is no need to draw them.
            return Reach(per_epoch=per_pass, why="{} still draws new samples after {:,} passes of a copy".format(
                name, made + 1))
    reach = Reach(np.flatnonzero(reached).astype(np.int64), per_pass)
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
        held = sum(held_bytes(sample) for sample in fetch(dataset, np.flatnonzero(reached)[:1].tolist()))
    except SampleFailed:  # said where the key reads the samples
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
