"""What the rerun key holds of a loader: what is known of it before its trainings draw (the dataset's kind and
length, how its sampler, batch sampler, generator and collate function draw and group the samples) and, found as
they draw, what its trainings drew (see zorvat_torch.data.drawn).

A run that keys its trainings (the result cache on) makes one ``KeyRead`` of each
loader it keys (the run keeps it: see RunContext.key_read). Nothing of the dataset is
read for it ahead of the trainings: its digest holds the dataset's kind and length,
and the loader's passes record, from then on, each sample a training draws, by its
index and a digest of what it held as read. A step is stored with what its
trainings drew; a rerun reads those samples again (:meth:`KeyRead.holds`) and takes
the step up only where they are as they were drawn.

A stream (an iterable dataset) has no index to record: it is held by its first
batch's worth of samples, as a loop checkpoint holds it. A loader the engine does
not draw from (one a user's own training loop iterates itself) is held by every
sample of its dataset, read once a run (:meth:`KeyRead.whole_digest`), as nothing
tells which of them that loop draws.

How the loader draws and groups the samples (its samplers' classes and fields, the
digest of an index list, its generator's state, its collate function) is the
``sampling`` form, which the key takes with the digest: taken as the read is made,
since the run's trainings move a generator and a sampler that counts its passes on.
"""
import hashlib
import logging

import numpy as np
import torch
from torch.utils.data import DistributedSampler, IterableDataset

from zorvat.errors import ZUserError
from zorvat_torch.data.drawn import DrawnRecord, drawn_again, whole_read
from zorvat_torch.data.fetch import SampleFailed, cause_text
from zorvat_torch.data.samplers import block_digest, index_block
from zorvat_torch.data.tensors import fixed_random_streams
from zorvat_torch.data.user_objects import Undescribed, content_digest, generator_form

logger = logging.getLogger("zorvat.torch.data")

__all__ = ["KeyRead", "generator_form"]


class KeyRead:
    """The rerun key's read of ``loader`` (the engine's loader over a native one), made before anything trains
    and reading no sample of a map-style dataset: ``digest``, of the dataset's kind and length (a stream by its
    first batch's worth); ``unread``, in words, what the key cannot describe, or None; :meth:`sampling`, how the
    loader draws; ``record``, the :class:`zorvat_torch.data.drawn.DrawnRecord` the loader's passes write what
    they draw into from now on (None for a stream), kept by this read alone: once the run lets the read go, the
    loader records nothing."""

    def __init__(self, loader):
        native = loader.native_dl
        dataset = native.dataset
        self._native, self._blocks, self._words = native, {}, loader.split_words()
        # The sampler whose seed is the run's, where the engine's sharding made this loader (see its seeded_by_run).
        self._run_seeded = native.sampler if loader.seeded_by_run else None
        self.unread = self.record = self._whole = None
        kind = type(dataset)
        sha = hashlib.sha1("{}.{}".format(kind.__module__, kind.__qualname__).encode(), usedforsecurity=False)
        if isinstance(dataset, IterableDataset) or not hasattr(kind, "__len__"):
            with fixed_random_streams():
                samples = loader.checkpoint_samples()
            try:
                sha.update(content_digest(samples).encode())
            except Undescribed as error:
                self.unread = "the samples of {} (its first batch's worth holds {})".format(self._words, error)
        else:
            sha.update(";{}".format(len(dataset)).encode())
            # The loader's record while something of its run holds it (outside a run, another read of the same
            # loader made while a training records, as a loop's key is): one record a loader.
            self.record = loader.live_record() or DrawnRecord(self._words)
            loader.record_draws(self.record)
        self.digest = sha.hexdigest()[:16]
        try:
            self._sampling = self._drawn_by()
        except TypeError as error:  # a generator whose state no digest describes
            self._sampling = None
            self.unread = self.unread or "how {} is drawn ({})".format(self._words, error)

    def sampling(self):
        """How the loader draws, groups and collates the split's samples, for the key, as the read found it: its
        batch sampler and sampler (their classes, with the indices or weights they draw by, the state of their
        own generator, the batch size, whether a short last batch is dropped), its collate function and its
        workers' start function. The same data drawn, grouped or collated otherwise train otherwise. A list of
        indices counts by the digest of its block; a DistributedSampler's epoch, which the engine sets before
        each epoch, does not count. Taken once, with the read: the run's trainings move a generator, and a
        sampler that counts its own passes, on from there, and every key of the run holds them as the run
        started."""
        return self._sampling

    def _drawn_by(self):
        dl, blocks, seeded = self._native, self._blocks, self._run_seeded
        return {"batch_sampler": _drawing(dl.batch_sampler, dl.dataset, blocks, seeded),
                "sampler": _drawing(dl.sampler, dl.dataset, blocks, seeded),
                "generator": _drawing(dl.generator, dl.dataset, blocks, seeded),
                "batch_size": dl.batch_size, "drop_last": dl.drop_last, "collate_fn": dl.collate_fn,
                "worker_init_fn": dl.worker_init_fn}

    # -- what the trainings drew

    def open_draws(self):
        """Starts recording what the loader's passes draw for one training (a step's, a loop's); gives the token
        that :meth:`drawn` and :meth:`close_draws` take, or None for a loader that records nothing."""
        return None if self.record is None else self.record.open()

    def drew_before(self, token, drawn):
        """Counts the samples of ``drawn`` (a stored training's record, whose check held: their digests are
        known to the run) as drawn by the training of ``token``, which goes on from where that one stopped."""
        if self.record is not None and token is not None:
            self.record.drew_before(token, drawn["indexes"])

    def close_draws(self, token):
        if self.record is not None and token is not None:
            self.record.close(token)

    def drawn(self, token):
        """What the training of ``token`` drew (the sorted indexes and the digest of their samples), to be
        stored with it; None where a draw of it could not be recorded: such a training is not stored."""
        if self.record is None or token is None:
            return None
        return self.record.taken(token)

    def why_undrawn(self, token):
        """Why :meth:`drawn` gives nothing for ``token``, in words (what the key cannot read); None where it
        gives a record."""
        if self.record is None or token is None:
            return None
        return self.record.why_not(token)

    def holds(self, drawn):
        """Whether the samples a stored training drew (``drawn``, as :meth:`drawn` gave it), read again, are as
        they were: the rerun's check before it takes the training up. Nothing stored where something is to be
        recorded (another layout), a sample that cannot be read or holds other values: no."""
        if self.record is None:
            return drawn is None
        if drawn is None:
            return False
        return drawn_again(drawn, self._native.dataset, self._words, self.record.digests)

    def whole_digest(self):
        """The digest of every sample of the dataset, read once (see zorvat_torch.data.drawn.whole_read), for a
        loader whose draws the engine does not see; what no digest describes is ``unread`` after it. A sample
        the dataset fails to give stops it, in one line."""
        if self._whole is None:
            dataset = self._native.dataset
            if self.record is None:  # a stream: its first batch's worth stands for it
                self._whole = self.digest
                return self._whole
            try:
                digest = whole_read(dataset, self._words)
            except SampleFailed as failed:
                raise _read_failed(failed) from failed.cause
            if digest is None:
                self.unread = self.unread or "the samples of {} (a sample holds what no digest describes)".format(
                    self._words)
                digest = "?"
            self._whole = digest
        return self._whole


def _read_failed(failed):
    """The one line said where the dataset fails to give a sample the key reads (``failed``, a SampleFailed)."""
    return ZUserError("{}: the rerun key's read failed at sample {} ({}): with ZORVAT_CACHE=1 the key reads every "
                      "sample of a loader your own training loop iterates, before anything trains; leave "
                      "ZORVAT_CACHE off to spare that read, or mend that sample".format(
                          failed.words, failed.index, cause_text(failed.cause)))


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
