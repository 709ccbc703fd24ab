"""The engine's data loader over a native ``torch.utils.data.DataLoader``, and the way from it to a batch.

- A pass (``iter(loader)``: a training's or an evaluation's epoch) is the native
  loader's own pass: every batch of the training split checked as it is drawn
  (zorvat_torch.data.batch_check), a batch that holds no sample skipped, and a pass
  that gives fewer or more batches than its length promises said once in a run.
- The engine's own reads before the trainings (the first-batch checks, the example
  inputs, the training-loop test, the estimate's timed batches) take the loader's
  first batches (:class:`_FirstBatches`): drawn once, from one iterator, and
  shared, so that no sampler shuffles its dataset more often for the engine than
  for a training. That iterator is a DataLoader of the engine's own over the
  user's dataset, collate_fn and workers, given a batch sampler of the engine's
  (zorvat_torch.data.samplers.Drawn): every form of loader torch accepts loads as torch
  loads it, and each batch is known by the indexes it was drawn from. Where the
  loader's indexes come from torch's RandomSampler or DistributedSampler, whose
  every pass begins by shuffling the whole dataset, that batch sampler hands on
  indexes those samplers can draw (a rank's own shard), picked without a pass;
  behind any other sampler, the draws of one pass of a copy of it. The permutation a
  rank's shard is read from is held for the loader's next pass (the training's
  first), which reads its draws from it rather than shuffling the dataset
  again. An error of the user's data code met there (the sampler, the dataset
  at a sample, the collate_fn), or a loader that gives no batch holding a
  sample, stops the run in one line.
- The rerun key's read of the loader is a KeyRead (zorvat_torch.data.key_read), made
  once a run and kept by the run, never by the loader; while the run keeps it, the
  training passes record what they draw into it (zorvat_torch.data.drawn).
"""
import hashlib
import itertools
import logging
import weakref

import torch
from torch.utils.data import DataLoader, IterableDataset

from halvorin.profiler import Device
from zorvat.core.tools import batch_clear
from zorvat.errors import ZUserError, ZUserValueError, kind_in_words
from zorvat.run_context import say_once
from zorvat_torch.data.batch_check import TRAINED_ON, PassCheck, finite_or_refused, first_few, ordinal_rows
from zorvat_torch.data.drawn import carried
from zorvat_torch.data.fetch import SampleFailed, cause_text, fetch
from zorvat_torch.data.forward import TorchForwardPass
from zorvat_torch.data.key_read import KeyRead
from zorvat_torch.data.refused_inputs import refuse_failed_batch, refuse_listed_inputs
from zorvat_torch.data.samplers import (Drawn, HeldOrder, SamplerFailed, engine_stream, first_draws, index_stream,
                                        torch_sampler)
from zorvat_torch.data.tensors import (OwnStreams, batch_len, evaluation_mode, holds_no_sample, output_loss,
                                  streams_left_alone, training_left_alone)
from zorvat_torch.data.user_objects import held_bytes

logger = logging.getLogger("zorvat.torch.data")

__all__ = ["TorchDataLoader"]

# The engine's own first batches are kept while they hold no more than this (the first is kept whatever it
# holds); past it, a read that wants more draws on from the same iterator.
_KEPT_BYTES = 64 << 20

# Batches in a row that hold no sample, past which a loader without a length is said to give none: drawing an
# empty batch costs next to nothing, and a batch sampler that yields empty lists forever would never let the
# run's checks end.
_EMPTY_BOUND = 1_000


def _loader_drawing(native, drawn, pin_memory, read=None):
    """A loader over the dataset of ``native`` that loads as it does (its collate_fn, its workers, their
    worker_init_fn, start method and seed, their prefetch and persistence), whose indexes are those ``drawn``
    (a zorvat_torch.data.samplers.Drawn) hands on: its batch sampler, or its sampler where ``native`` fetches one
    index at a time. Its batches come in the order drawn, whatever ``native``'s ``in_order``. ``read``, where
    given, is (the dataset view, the collate function) it reads through in place of the user's (see
    zorvat_torch.data.drawn.carried)."""
    dataset, collate = (native.dataset, native.collate_fn) if read is None else read
    options = dict(num_workers=native.num_workers, collate_fn=collate, pin_memory=pin_memory,
                   timeout=native.timeout, worker_init_fn=native.worker_init_fn,
                   multiprocessing_context=native.multiprocessing_context, generator=native.generator,
                   persistent_workers=native.persistent_workers, in_order=True)
    if native.num_workers > 0:
        options["prefetch_factor"] = native.prefetch_factor
    if native.batch_sampler is None:
        return DataLoader(dataset, sampler=drawn, batch_size=None, **options)
    return DataLoader(dataset, batch_sampler=drawn, **options)


def _unwrapped(batches, record):
    """The batches of a pass read through a dataset view that records its draws, each as the user's collate_fn
    made it, what was drawn for it noted in ``record`` first."""
    for carried in batches:
        record.note(carried.drawn)
        yield carried.batch


def _data_fault(loader, error, indexes, sampler=False):
    """The one line that says which of the user's data code failed as the engine drew its first batches of
    ``loader``: the sampler (``sampler``), the dataset at the sample that fails to be read on its own again, or
    else the collate_fn on the samples drawn for the batch (``indexes``); ``error`` the cause met."""
    native = loader.native_dl
    words = loader.split_words()
    if sampler:
        failing = torch_sampler(native)
        kind = "sampler"
        if failing is None:
            failing, kind = native.batch_sampler, "batch sampler"
        return ("{}: its {} ({}) failed as the engine drew its first batches ({}): mend the {} so that each of "
                "its passes gives indexes of the dataset's samples".format(words, kind, type(failing).__name__,
                                                                          cause_text(error), kind))
    dataset = native.dataset
    rows = ordinal_rows(indexes)
    if isinstance(dataset, IterableDataset) or rows is None:
        return ("{}: its loader failed to give the engine's first batches ({}): mend its dataset or its "
                "collate_fn so that each batch of a pass can be loaded".format(words, cause_text(error)))
    try:
        samples = fetch(dataset, rows, words)
    except SampleFailed as failed:
        try:
            length = " below its __len__ ({})".format(len(dataset))
        except Exception:
            length = ""
        return ("{}: the loader's sampler draws any index{}; mend the dataset so that each gives a sample, or its "
                "__len__".format(failed, length))
    try:
        native.collate_fn(samples if native.batch_sampler is not None else samples[0])
    except Exception as failed:
        batch = "a batch of the samples {}".format(first_few(rows)) if rows else \
            "an empty batch (its batch sampler gave an empty list of indexes)"
        return ("{}: its collate_fn failed on {} ({}): mend the collate_fn so that it takes every batch the "
                "sampler can draw".format(words, batch, cause_text(failed)))
    return ("{}: its loader failed to give the batch of the samples {} ({}), though each is read and collated "
            "alone: mend its dataset or its collate_fn".format(words, first_few(rows), cause_text(error)))


def _no_sample_words(loader, count, ended):
    """The one line that stops a run whose loader gives no batch that holds a sample: ``count`` batches, a whole
    pass (``ended``) or so many in a row."""
    what = "all {} batches of a pass over it hold".format(count) if ended else \
        "it gave {} batches in a row that hold".format(count)
    return ("{}: {} no sample (their tensors have a first axis of 0; a batch sampler that yields empty lists of "
            "indexes makes them), so there is no batch to check or train on: mend its batch sampler or its "
            "dataset".format(loader.split_words(), what))


class _FirstBatches:
    """The first batches of a loader that the engine's own reads take, drawn once from one iterator and shared:
    those drawn are kept (up to `_KEPT_BYTES`) for every read that comes after, and a read that wants more draws
    on from the same iterator. The iterator is a loader of the engine's own over the user's dataset, loading
    as the user's loader does (its collate_fn, workers and their set-up), whose batch sampler (see
    zorvat_torch.data.samplers.Drawn) draws what the user's sampler can draw, in batches of the size it batches by,
    and keeps what each batch was drawn from. They are drawn from random streams of their own (see
    OwnStreams), seeded alike in every run: the engine's reads are alike in every run, and move nothing a
    training draws. A batch that holds no sample is skipped, and said, as a pass skips it; a pass that gives no
    other stops the run, as does an error of the user's data code, each in one line. A batch of the training
    split is checked as it is drawn. Ended by the loader's first pass of a training or an evaluation."""

    def __init__(self, loader):
        self.loader = loader
        self.kept, self.kept_bytes = [], 0   # (batch, the dataset indexes drawn for it or None)
        self.left_out = False                # a batch was drawn and not kept
        self.whole = False                   # the iterator ended with every batch of its pass kept
        self.given = 0                       # batches drawn that hold a sample
        self._batches = self._trail = None   # the iterator, and the indexes it draws
        self._count = self._usable = 0       # batches its pass gave, and those that hold a sample
        self._empty_run = 0                  # batches in a row that hold no sample
        self._streams = OwnStreams(loader.native_dl)

    def _start(self):
        native = self.loader.native_dl
        self._count = self._usable = 0
        if isinstance(native.dataset, IterableDataset):  # a stream: its own pass, no index drawn
            self._batches, self._trail = self._guarded(lambda: iter(native), None), None
            return
        source, limit = first_draws(native, self.loader._held_order()), None
        if source is None:  # the user's own draws: one pass of the sampler, an epoch of it at most
            source, limit = engine_stream(native), self.loader._promised()
        drawn = Drawn(source, limit, guarded=True)
        self._trail = drawn.trail
        self._batches = self._guarded(lambda: iter(_loader_drawing(native, drawn, pin_memory=False)), None)

    def _guarded(self, draw, indexes):
        """What ``draw()`` gives; an error of the user's data code it meets is a ZUserError in one line."""
        try:
            return draw()
        except (StopIteration, ZUserError):
            raise
        except SamplerFailed as failed:
            raise ZUserError(_data_fault(self.loader, failed.cause, None, sampler=True)) from failed.cause
        except Exception as error:
            if indexes is None and self._trail:
                indexes = self._trail.popleft()
            raise ZUserError(_data_fault(self.loader, error, indexes)) from error

    def _next(self):
        """The next batch that holds a sample and the indexes drawn for it, kept while the bound allows; None
        where the iterator's pass ends (the next draw starts another)."""
        native = self.loader.native_dl
        with self._streams:
            if self._batches is None:
                self._start()
            while True:
                try:
                    batch = self._guarded(lambda: next(self._batches), None)
                except StopIteration:
                    self.whole = not self.left_out
                    self._batches = self._trail = None
                    if self._count and not self._usable:
                        raise ZUserError(_no_sample_words(self.loader, self._count, ended=True)) from None
                    return None
                self._count += 1
                indexes = self._trail.popleft() if self._trail else None
                if not holds_no_sample(batch):
                    break
                self.loader._tell_empty(self._count - 1)
                self._empty_run += 1
                if self._empty_run >= _EMPTY_BOUND:
                    raise ZUserError(_no_sample_words(self.loader, self._empty_run, ended=False))
        self._usable += 1
        self._empty_run = 0
        self.given += 1
        if self.loader.split == "train":
            place = "its first batch" if self.given == 1 else "batch {} of the first batches the engine reads of " \
                "it for its own checks and timings".format(self.given)
            finite_or_refused(batch, self.loader.split_words() + ": ", place, indexes, native.dataset)
        size = held_bytes(batch)
        if not self.kept or self.kept_bytes + size <= _KEPT_BYTES:
            self.kept.append((batch, indexes))
            self.kept_bytes += size
        else:
            self.left_out = True
        return batch, indexes

    def replayed(self):
        """(batch, indexes) of every batch kept, then of those drawn on, up to the end of the iterator's pass
        (or of the kept batches, where they are a whole pass): the batches of a check, which may read as many
        as an epoch gives."""
        position = 0
        while True:
            if position < len(self.kept):
                yield self.kept[position]
                position += 1
                continue
            if self.whole:
                return
            drawn = self._next()
            if drawn is None:
                return
            position = len(self.kept)  # past it, whether it was kept or not
            yield drawn

    def _loaded_ahead(self):
        """How many batches the iterator under way may hold loaded already: its workers load ahead of the
        draws (prefetch_factor batches each) while the run does other work. 0 for an iterator not started, or
        one with no worker (it loads a batch only when drawn)."""
        native = self.loader.native_dl
        if self._batches is None or native.num_workers <= 0:
            return 0
        return native.num_workers * (native.prefetch_factor or 1)

    def drawn_on(self):
        """Batches drawn anew from the iterator, up to the end of its pass: the batches of a timing, which
        times their loading too. Those its workers loaded ahead while the run did other work are drawn and
        dropped first, in the timing's untimed first draw: a timing of batches loaded before it began prices
        an epoch as if loading cost nothing (with eight workers, the first sixteen batches). Where the kept
        batches are a whole pass, they are that pass; where the iterator's pass has just ended, the next pass
        gives them."""
        for _ in range(2):
            if self.whole:
                yield from (batch for batch, _ in self.kept)
                return
            given, ahead = 0, self._loaded_ahead()
            while (drawn := self._next()) is not None:
                if ahead:
                    ahead -= 1
                    continue
                given += 1
                yield drawn[0]
            if given:
                return

    def end(self):
        """Lets the iterator go (a loader's workers end with it)."""
        self._batches = self._trail = None


def _not_a_loader(given):
    """Why ``given`` cannot be a data split, and what to give instead: the engine iterates a split once per
    epoch, and reads its length, its batch size and its dataset."""
    if isinstance(given, torch.utils.data.Dataset):
        return ("{}, which is a dataset, not a torch.utils.data.DataLoader: give a loader over it, as in "
                "DataLoader(dataset, batch_size=32)".format(kind_in_words(given)))
    return ("{}, not a torch.utils.data.DataLoader: give a loader over the split's samples, as in "
            "DataLoader(TensorDataset(inputs, labels), batch_size=32)".format(kind_in_words(given)))


def _emptiness_text(native_dl):
    """Why a loader may give no batch, as far as it tells: its samples, batch size and drop_last."""
    try:
        samples = len(native_dl.dataset)
    except TypeError:  # an iterable dataset has no length
        return ""
    if native_dl.batch_size is None:
        return " ({} samples)".format(samples)
    return " ({} samples, batch_size {}{})".format(samples, native_dl.batch_size,
                                                  ", drop_last=True" if native_dl.drop_last else "")


class TorchDataLoader:
    """The engine's data loader over a native ``torch.utils.data.DataLoader``.

    Iterating it iterates the native loader afresh; its length is the number of
    batches per epoch. Every attribute of the native loader that this class does not
    define (``dataset``, ``sampler``, ``num_workers``...) reads through to it.
    """

    # Its public home, which pickles, messages and keys name it by, whichever module was imported first.
    __module__ = "zorvat_torch.data"

    # The name of the split this loader gives, where the framework set it: a line about the data names it.
    split = None
    # How a line names a loader that is no split (one a user's training loop reads, met by the rerun key).
    described_as = None
    # Whether the engine's sharding made this loader (zorvat_torch.sharding.sharded_split): the seed it writes into
    # its DistributedSampler before each epoch is the run's, not the user's, and the rerun key holds none of it.
    seeded_by_run = False

    def __init__(self, native_dl, forward_pass=None):
        if not isinstance(native_dl, DataLoader):
            raise ZUserError(_not_a_loader(native_dl))
        self.native_dl = native_dl
        self.forward_pass = forward_pass
        if forward_pass is not None and hasattr(forward_pass, "attach"):
            forward_pass.attach(self)

    def __getattr__(self, name):
        # The user's evaluation function gets this loader and reads it as the loader it
        # gave (its dataset, its sampler...): what this class does not define is the
        # native loader's. Only called for names not found here; the native loader
        # itself may be missing while a copy or an unpickling builds the object.
        if name == "native_dl" or name.startswith("__"):
            raise AttributeError(name)
        return getattr(self.native_dl, name)

    def __getstate__(self):
        # The first batches and their iterator are this run's reads: a copy or a pickle draws its own.
        state = dict(self.__dict__)
        state.pop("_head", None)
        state.pop("_held", None)
        state.pop("_record_ref", None)
        state.pop("_recording", None)
        return state

    def __iter__(self):
        # A training's or an evaluation's pass: the engine's own first reads are over, and let their batches go.
        self._end_first_batches()
        held = self.__dict__.pop("_held", None)  # for this pass only
        try:
            promised = len(self.native_dl)
        except TypeError:  # a stream promises no length
            promised = None
        record = self.live_record()
        if self.split != "train":
            # What any pass of a loader the run keys draws is recorded: a training may read it by another name.
            batches = iter(self.native_dl) if record is None else self._indexed_pass(None, record)[0]
            return self._counted(batches, promised)
        batches, trail = self._indexed_pass(held, record)
        self._passes = self.__dict__.get("_passes", 0) + 1
        return self._counted(batches, promised, PassCheck(self, self._passes, trail))

    def _indexed_pass(self, held=None, record=None):
        """(a pass of the native loader, the queue of the dataset indexes of each batch it gives, as they are
        drawn, or None). Where the batches are loaded in this process, the pass is a loader's over the same
        dataset, collate_fn and index stream (one pass of the same sampler objects, or the very draws of that
        pass read from the permutation ``held`` keeps, where it holds one for it), whose batch sampler keeps
        what each batch was drawn from; a loader whose workers load them (its workers and their seeds are its
        own, and live across passes where they persist), that reads a stream, or of a class of the user's that
        iterates otherwise, gives its own pass, whose batches are known by their rows. A pass that ``record``s
        what it draws (a zorvat_torch.data.drawn.DrawnRecord: the rerun key's) is a loader's of the engine's
        whatever its workers, reading through a view of the dataset that records each draw (the workers' own
        draws come back with their batches); one of a class that iterates otherwise records nothing, and says so
        to the record."""
        native = self.native_dl
        iterates_otherwise = type(native).__iter__ is not DataLoader.__iter__
        if record is not None and iterates_otherwise and not isinstance(native.dataset, IterableDataset):
            record.not_recorded("what {} draws (its loader's class, {}, iterates its own way)".format(
                self.split_words(), type(native).__name__))
        if isinstance(native.dataset, IterableDataset) or iterates_otherwise or \
                (native.num_workers > 0 and record is None):
            return iter(native), None
        source = held.pass_of(native) if held is not None else None
        source = index_stream(native) if source is None else source
        if record is None:
            drawn = Drawn(source)
            return iter(_loader_drawing(native, drawn, pin_memory=native.pin_memory)), drawn.trail
        return self._recorded_pass(source, record)

    def _recorded_pass(self, source, record):
        """A pass of the index stream ``source`` that notes what it draws in ``record`` (see
        :meth:`_indexed_pass`). A loader whose workers persist keeps its recording loader, and its workers,
        from pass to pass, as the user's loader would keep its own."""
        native = self.native_dl
        persists = native.num_workers > 0 and native.persistent_workers
        kept = self.__dict__.get("_recording") if persists else None
        if kept is None or kept[0]() is not record:
            drawn = Drawn(source)
            read = carried(native.dataset, native.collate_fn, self.split_words(), record.digests)
            kept = (weakref.ref(record), drawn, _loader_drawing(native, drawn, pin_memory=native.pin_memory, read=read))
            if persists:
                self._recording = kept
        _, drawn, loader = kept
        drawn.source = source
        drawn.trail.clear()
        return _unwrapped(iter(loader), record), drawn.trail

    def record_draws(self, record):
        """Makes the training passes of this loader note what they draw in ``record`` (a
        zorvat_torch.data.drawn.DrawnRecord), for as long as its holder (the run's key read) keeps it."""
        self._record_ref = weakref.ref(record)

    def live_record(self):
        """The record this loader's training passes write what they draw into (see :meth:`record_draws`), while
        its holder keeps it; None otherwise."""
        ref = self.__dict__.get("_record_ref")
        return None if ref is None else ref()

    def _promised(self):
        """The batches a pass of the native loader promises (its length; calls the sampler's __len__), or None
        for one without a length."""
        try:
            return len(self.native_dl)
        except TypeError:
            return None
        except Exception as error:
            raise ZUserError(_data_fault(self, error, None, sampler=True)) from error

    def _counted(self, batches, promised, checked=None):
        """The batches of one pass but those that hold no sample, which are skipped and said (a loss is not
        defined on them: a step would turn the weights to NaN); and a warning, once per loader in a run, when
        the pass gives fewer or more batches than its length: an epoch then trains on other batches than the
        user planned (on and on, behind a sampler that never ends), and nothing else would say so. The longer
        pass is said as its batch past the length is drawn. ``checked`` (the training split's passes) refuses a
        batch that holds a NaN or an infinity as it is drawn."""
        given = 0
        long_at = -1 if promised is None else promised + 1
        # A training batch of tensors that holds samples and only finite values is told by one call; any other
        # goes through the checks one by one.
        trail = None if checked is None else checked.trail
        for batch in batches:
            given += 1
            if given == long_at:
                self._tell_long(promised)
            if checked is not None:
                indexes = trail.popleft() if trail else None
                if batch_clear(batch, torch.Tensor):
                    yield batch
                    continue
                checked.batch(batch, given, indexes)
            if holds_no_sample(batch):
                self._tell_empty(given - 1)
                continue
            yield batch
        if promised is not None and given < promised:
            say_once(self._notice("short pass"), "A data loader over {} gave {} batch{} in a pass where its length "
                     "promises {}: each epoch over it trains or evaluates on those only; mend its sampler or its "
                     "dataset's __len__ if that is not what you meant".format(
                         self._dataset_name(), given, "" if given == 1 else "es", promised), logger.name, "warning")

    def _tell_long(self, promised):
        say_once(self._notice("long pass"), "A data loader over {} gives more batches in a pass than the {} its "
                 "length promises: each epoch over it trains or evaluates on every batch it gives, and one whose "
                 "sampler never ends never ends; mend its sampler or its dataset's __len__ if that is not what you "
                 "meant".format(self._dataset_name(), promised), logger.name, "warning")

    def _dataset_name(self):
        return type(self.native_dl.dataset).__name__

    def _notice(self, kind):
        """The key of what this loader says once in a run: its kind, the loader and the split it serves."""
        return (kind, id(self.native_dl), self._dataset_name(), self.split)

    def __len__(self):
        return len(self.native_dl)

    @property
    def batch_size(self):
        """Samples per batch; for a loader built with a batch sampler, the first batch's size."""
        if self.native_dl.batch_size is not None:
            return self.native_dl.batch_size
        return batch_len(self.first_batch())

    @property
    def dataset_size(self):
        """The number of samples of the split; none for a stream (an iterable dataset without a length)."""
        dataset = self.native_dl.dataset
        if isinstance(dataset, IterableDataset) and not hasattr(type(dataset), "__len__"):
            return None
        return len(dataset)

    # -- the engine's own first batches

    def _first_batches(self):
        head = self.__dict__.get("_head")
        if head is None:
            head = self._head = _FirstBatches(self)
        return head

    def _held_order(self):
        """The permutation kept for the loader's next pass (see zorvat_torch.data.samplers.HeldOrder)."""
        held = self.__dict__.get("_held")
        if held is None:
            held = self._held = HeldOrder()
        return held

    def _end_first_batches(self):
        head = self.__dict__.pop("_head", None)
        if head is not None:
            head.end()

    def release(self):
        """Lets go the loaders this one made over the user's dataset, and their workers: the first batches'
        iterator and the recording loader whose workers persist from pass to pass. The run calls it as it ends:
        these objects refer to each other, so without it their worker processes would live on until a
        collection, or for as long as the user keeps the job."""
        self._end_first_batches()
        self.__dict__.pop("_recording", None)

    def first_batches(self):
        """The loader's first batches that hold a sample, for the engine's own reads before the trainings (its
        checks and example inputs), drawn once and shared (see :class:`_FirstBatches`): those drawn already,
        then newly drawn ones, up to the end of a pass."""
        return (batch for batch, _ in self._first_batches().replayed())

    def engine_pass(self, kind):
        """The batches of one of the engine's own short loops over this loader: a check (``"check"``: the
        training-loop test, a dry run's trainings), which takes the first batches the checks share; or a timing
        (``"timing"``), which takes batches newly drawn from the same iterator, so that their loading is timed
        too. Either ends where a pass of the loader ends."""
        head = self._first_batches()
        if kind == "timing":
            return head.drawn_on()
        if kind != "check":
            raise ValueError("kind must be 'check' or 'timing', not {!r}".format(kind))
        return self.first_batches()

    def first_batch(self):
        """The first batch the loader yields that holds a sample (an empty one is skipped, as in every pass), as
        the engine's first batches give it (see :meth:`first_batches`); kept for the loader's life once read, as
        the engine reads it for its example inputs as often as it exports."""
        return self._first_drawn()[0]

    def _first_drawn(self):
        """(the first batch that holds a sample, the dataset indexes it was drawn from or None where they are not
        known); see :meth:`first_batch`."""
        first = self.__dict__.get("_first")
        if first is None:
            first = next(self._first_batches().replayed(), None)
            if first is None:
                promised = self._promised()
                if promised:  # its length promised batches its sampler did not draw
                    raise ZUserValueError("{}: it yields no batch in a pass, where its length promises {}: its "
                                          "sampler draws nothing; every split must give at least one batch: mend "
                                          "its sampler or its dataset".format(self.split_words(), promised))
                raise ZUserValueError("it yields no batch{}; every split must give at least one".format(
                    _emptiness_text(self.native_dl)))
            self._first = first
        return first

    def _tell_empty(self, index):
        """Said once per loader in a run: the first batch of a pass that holds no sample, and that such batches
        are skipped."""
        split = "" if self.split is None else "data_splits[{!r}]: ".format(self.split)
        say_once(self._notice("empty batch"), "{}batch {} of a pass over the loader holds no sample (its tensors "
                 "have a first axis of 0): the engine skips every such batch it reads (a batch sampler that yields "
                 "an empty list of indexes makes one)".format(split, index), logger.name, "warning")

    # -- the checks' passes of a model

    def _forward_pass(self):
        if self.forward_pass is not None:
            return self.forward_pass
        # One default pass for the loader's life: the example inputs it settled on hold for every later pass.
        fp = self.__dict__.get("_default_forward_pass")
        if fp is None:
            fp = self._default_forward_pass = TorchForwardPass()
            fp.attach(self)
        return fp

    def sample_forward(self, native_model, device=Device.CPU):
        """One forward pass of the model on the split's first batch; returns the output. A batch with NaN or
        infinite values is the user's error: a model trained or measured on it learns nothing and says so
        nowhere."""
        fp = self._forward_pass()
        batch, drawn = self._first_drawn()
        finite_or_refused(batch, "", "its first batch", drawn, self.native_dl.dataset)
        with evaluation_mode(native_model):
            try:
                return fp(native_model, batch, device=device)
            except Exception as error:
                refuse_listed_inputs(fp, batch, error)
                refuse_failed_batch(fp, native_model, batch, device, error)
                raise

    def sample_random_forward(self, model, batch_size=None, device=Device.CPU):
        """One forward pass of the model on random inputs; a none batch size takes the loader's. A model that
        fails on them is passed the data's own samples, or its first batch, from now on (see
        :meth:`TorchForwardPass.settle_inputs`): some inputs hold more than each position's values tell
        (offsets that must rise, lengths in order, a graph's nodes)."""
        with evaluation_mode(model):
            return self._random_pass(model, batch_size, device)

    def sample_random_training_step(self, model, batch_size=None, device=Device.CPU):
        """One training step of the model on the inputs :meth:`sample_random_forward` passes it: a forward pass
        in training mode, a loss on its output (the sum of every output that carries a gradient) and the
        backward pass, with no optimizer step (an elementwise pass over the weights: a few percent of the
        step). The model is left as it was found: its gradients, its buffers and its modules' training flags;
        the random streams it draws from (dropout) are the caller's to keep. A model with no weight to train,
        an output that is not a tensor or a tuple of tensors, or one that carries no gradient, raises."""
        with training_left_alone(model):
            output_loss(self._random_pass(model, batch_size, device)).backward()

    def _random_pass(self, model, batch_size, device):
        fp = self._forward_pass()
        if batch_size is None:
            batch_size = self.batch_size
        if isinstance(fp, TorchForwardPass):
            # Settled here, at the run's checks: one sample (traces, exports) and a batch of this loader's; a
            # timing settles its own batch size before it times anything.
            fp.settle_inputs(model, [size for size in (1, batch_size) if size], device)
        return model(*fp.create_random_model_inputs(batch_size, device=device))

    # -- what the rerun key and a loop checkpoint read of it

    def checkpoint_hash(self):
        """Identifies the loader's configuration, not its data order."""
        dl = self.native_dl
        # A stream has no length: its loader is signed all the same.
        size = len(dl.dataset) if hasattr(type(dl.dataset), "__len__") else None
        text = "{}|{}|{}|{}|{}|{}".format(type(dl.dataset).__name__, size, dl.batch_size,
                                          type(dl.sampler).__name__, dl.drop_last,
                                          type(self.forward_pass).__name__)
        return "TorchDataLoader_" + hashlib.md5(text.encode()).hexdigest()[:16]

    def checkpoint_samples(self):
        """The samples that stand for the split's data in a training loop's checkpoint signature: a batch's
        worth from the start of the dataset, in dataset order, so that neither shuffling nor the random
        stream it draws from enter the signature; read from the dataset itself, since iterating the loader
        draws its workers' seed from that stream. Each sample is read under fixed seeds (see
        zorvat_torch.data.fetch), so that a random transform signs alike and the user's streams stay as they were."""
        dl = self.native_dl
        count = dl.batch_size or 1
        if isinstance(dl.dataset, IterableDataset):
            return list(itertools.islice(dl.dataset, count))
        return fetch(dl.dataset, range(min(count, len(dl.dataset))), self.split_words(), seeded=True)

    def key_read(self):
        """The rerun key's read of this loader (a :class:`zorvat_torch.data.key_read.KeyRead`): what is known of
        its data before anything trains, and the record its training passes write what they draw into from then
        on. Made afresh at each call: the run that keys its trainings keeps the one it made
        (RunContext.key_read), and only such a run asks for it."""
        return KeyRead(self)

    def seek_non_finite(self, after, cost=TRAINED_ON):
        """Reads the split batch by batch, one pass as a training draws it, and raises the ZUserError that names
        the first sample holding a NaN or an infinity, by its dataset index; returns where none does. What a run
        reads where a training that the engine's passes did not feed (a user's own loop) left weights that are
        not finite, or where the reference's evaluation on an evaluation split was not finite, ``after`` saying
        when ("once your training loop left ...") and ``cost`` what such samples cost (see
        :data:`zorvat_torch.data.batch_check.TRAINED_ON`): paid only then. Every random stream is put back
        afterwards."""
        native = self.native_dl
        words = "{} (read batch by batch {}): ".format(self.split_words(), after)
        with streams_left_alone(native):
            batches, trail = self._indexed_pass()
            for given, batch in enumerate(batches, 1):
                indexes = trail.popleft() if trail else None
                finite_or_refused(batch, words, "batch {} of a pass over it".format(given), indexes, native.dataset,
                                  cost)

    def split_words(self):
        """The words that name this loader's split in a line of the engine's: ``data_splits['train']``, or what
        the loader was described as where it is no split of the run's."""
        if self.split is not None:
            return "data_splits[{!r}]".format(self.split)
        return self.described_as or "the training split"

    def dump_native_info(self):
        """Picklable state: a native loader has no state of its own that survives an epoch."""
        return None

    def load_native_info(self, native_state):
        return self

    def __repr__(self):
        return "<TorchDataLoader batch_size={} dataset_size={}>".format(self.native_dl.batch_size,
                                                                      self.dataset_size)
