"""What a loader's sampler draws, told from its fields rather than by drawing from it; and the batch sampler the
engine's own first batches are drawn by.

Which sampler picks the indexes a loader reads; and, for torch's samplers that
build every pass from the whole dataset before its first index (a RandomSampler
shuffles all of it, a DistributedSampler shuffles, pads and slices it), index
batches that stand for a pass's first draws at a cost that grows with the
batches drawn, not with the dataset (a DistributedSampler's shard alone costs
one permutation of the dataset, which its every pass makes too). The engine's
batch sampler (:class:`Drawn`) hands those, or the loader's own index stream
behind any other sampler, to a loader of the engine's own over the user's
dataset, and keeps what each batch was drawn from. A DistributedSampler's share
of its dataset, which its first draws and its passes read, is told in one place
(:class:`_Share`).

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

import numpy as np
import torch
from torch.utils.data import BatchSampler, DistributedSampler, RandomSampler, Sampler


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


def engine_stream(native_dl):
    """The index stream of ``native_dl`` for a pass of the engine's own: a shallow copy of it, and of the sampler
    it wraps (the one a batch sampler batches), so that what a pass sets on them (a sampler that counts its
    passes, a curriculum that reaches further at each) stays as the user's script left it for the training's
    first pass, as in a plain loop. Their random generators are shared (the engine draws them from streams of
    its own, see zorvat_torch.data.tensors.OwnStreams); one that cannot be copied is drawn as it is, and so is
    the sampler it wraps: a copy set on the user's own batch sampler would stay there."""
    original = index_stream(native_dl)
    stream = _copied(original)
    if stream is original:
        return original
    inner = getattr(stream, "sampler", None)
    if isinstance(inner, Sampler):
        stream.sampler = _copied(inner)
    return stream


def _copied(sampler):
    try:
        twin = copy.copy(sampler)
    except Exception:
        return sampler
    return twin if type(twin) is type(sampler) else sampler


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
        if self.limit is None and not self.guarded:
            # A training's pass, which asks for every draw: noted as it is handed on without a frame of Python
            # per batch (the trail's append gives None, which the filter lets through); the source is still
            # opened when the first draw is asked for, and its errors come as they came.
            return itertools.filterfalse(self.trail.append, itertools.chain.from_iterable((self.source,)))
        return self._handed_on()

    def _handed_on(self):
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


# --------------------------------------------------------------------------------- an index list as a block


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
