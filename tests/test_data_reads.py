"""What a run reads of the dataset behind its training loader: nothing ahead of what its trainings draw, with the
cache on or off (each batch a training pass draws is checked for values that are not finite as it is drawn), so
that the engine's own reads before the first training batch stay within one epoch's draw and a thousand, for any
sampler; with the cache on, a step is stored with what its trainings drew, recorded as they draw, and a rerun
reads those samples again, each once, to take the step up only where they are as they were drawn."""
import collections
import logging
import re

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import (BatchSampler, DataLoader, Dataset, DistributedSampler, RandomSampler, Sampler,
                              SubsetRandomSampler, TensorDataset, WeightedRandomSampler, default_collate)
from torch.utils.data import _utils

from zorvat import Zorvat
from zorvat.errors import ZUserError
from zorvat.training import ExternalTrainingLoop
from zorvat_torch.data import key_read as torch_key_read
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel

from helpers.plan_doubles import cache_on  # noqa: F401
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401
from test_user_refusals import Stream

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]

PATTERNS = torch.randn(64, 16, generator=torch.Generator().manual_seed(0))


class Counted(Dataset):
    """A map-style dataset of `size` items made on the fly, as an image folder read by index is; every read is
    counted by index, and by whether a loader made it. The items at `nan` hold a NaN."""

    def __init__(self, size, nan=(), edited=()):
        self.size, self.nan, self.edited = size, set(nan), set(edited)
        self.engine, self.loaders = collections.Counter(), 0
        self.in_loader = False

    def __len__(self):
        return self.size

    def __getitem__(self, i):
        if self.in_loader:
            self.loaders += 1
        else:
            self.engine[i] += 1
        x = PATTERNS[i % 64]
        if i in self.nan or i in self.edited:
            x = x.clone()
            x[0] = float("nan") if i in self.nan else x[0] + 1.0
        return x, i % 64 % 10

    def reads(self):
        return self.loaders + sum(self.engine.values())


@pytest.fixture
def counted_loaders(monkeypatch):
    """Reads a loader makes are told from the engine's own."""
    fetch = _utils.fetch._MapDatasetFetcher.fetch

    def fetched(self, index):
        # The user's dataset, behind the view a recording pass reads it through.
        dataset = getattr(self.dataset, "dataset", self.dataset)
        dataset.in_loader = True
        try:
            return fetch(self, index)
        finally:
            dataset.in_loader = False

    monkeypatch.setattr(_utils.fetch._MapDatasetFetcher, "fetch", fetched)


@pytest.fixture(params=["0", "1"], ids=["cache off", "cache on"])
def cache(request, monkeypatch):
    """The result cache off, then on (the entries a test writes removed after it)."""
    if request.param == "1":
        request.getfixturevalue("cache_on")
    else:
        monkeypatch.setenv("ZORVAT_CACHE", "0")
    return request.param


def reference():
    torch.manual_seed(0)
    native = nn.Sequential(nn.Linear(16, 32), nn.ReLU(), nn.Linear(32, 32), nn.ReLU(), nn.Linear(32, 10))
    optimizer = torch.optim.Adam(native.parameters(), lr=1e-2)
    for _ in range(150):
        optimizer.zero_grad()
        nn.functional.cross_entropy(native(PATTERNS), torch.arange(64) % 10).backward()
        optimizer.step()
    return native.eval()


def run(mode, train, root, epochs=1, **settings):
    config = {"optimization": mode, "delta": 0.1, "export": {"format": "native", "kwargs": {"root_path": str(root)}},
              # A rate this net trains at: at the default the candidates diverge, and a failed training is not kept.
              "full_trainer": {"epochs": epochs, "eval_skip": 0, "early_stopping_patience": 1, "eval_split": "val",
                               "optimizer": {"name": "SGD", "lr": 0.01}},
              "finetune_policy": {"loop_params": {"epochs": 1}}, "bspu": {"steps": 2}, **settings}
    data = {"train": train, "val": DataLoader(TensorDataset(PATTERNS, torch.arange(64) % 10), batch_size=64)}
    return Zorvat(TorchFramework(), data, reference(), config).run()


class Drawing(Sampler):
    """A sampler of the user's: `count` indexes drawn at random from `size` each epoch, or the same `fixed` ones
    in a new order each epoch."""

    def __init__(self, size, count, generator, fixed=None):
        self.size, self.count, self.generator, self.fixed = size, count, generator, fixed

    def __iter__(self):
        if self.fixed is not None:
            return iter([self.fixed[i] for i in torch.randperm(len(self.fixed), generator=self.generator).tolist()])
        return iter(torch.randint(self.size, (self.count,), generator=self.generator).tolist())

    def __len__(self):
        return self.count if self.fixed is None else len(self.fixed)


class Batches(Sampler):
    """A batch sampler of the user's: batches of 50 of `count` random indexes an epoch."""

    def __init__(self, size, count, generator):
        self.size, self.count, self.generator = size, count, generator

    def __iter__(self):
        drawn = torch.randint(self.size, (self.count,), generator=self.generator).tolist()
        return iter([drawn[i:i + 50] for i in range(0, self.count, 50)])

    def __len__(self):
        return self.count // 50


SIZE = 20_000


# Each kind of training loader over SIZE items: (the loader, what it draws an epoch, what it can reach)
def loaders(dataset, g):
    every = range(0, SIZE, 10)
    return {
        "shuffled loader": (DataLoader(dataset, batch_size=50, shuffle=True, generator=g), SIZE, range(SIZE)),
        "DistributedSampler": (DataLoader(dataset, batch_size=50, sampler=DistributedSampler(
            dataset, num_replicas=10, rank=3, seed=4)), 2_000, range(SIZE)),
        "BatchSampler over a SubsetRandomSampler": (DataLoader(dataset, batch_sampler=BatchSampler(
            SubsetRandomSampler(every, generator=g), 50, False)), 2_000, every),
        "user's sampler": (DataLoader(dataset, batch_size=50, sampler=Drawing(SIZE, 2_000, g)), 2_000, range(SIZE)),
        "user's batch sampler": (DataLoader(dataset, batch_sampler=Batches(SIZE, 2_000, g)), 2_000, range(SIZE)),
    }


KINDS = list(loaders(Counted(SIZE), None))


class FirstTraining(logging.Handler):
    """The reads made, and the passes of the loader's sampler started, before the first search step's training
    starts (its "Starting ..." line): `passes` counts them as they start."""

    def __init__(self, dataset):
        super().__init__(logging.INFO)
        self.dataset, self.before, self.passes, self.passes_before = dataset, None, [], None

    def emit(self, record):
        if self.before is None and record.getMessage().startswith("Starting ..."):
            self.before, self.passes_before = self.dataset.reads(), len(self.passes)


def counting_passes(monkeypatch, sampler, passes):
    """Appends to `passes` each time a pass of `sampler` (that very object, not a copy) starts."""
    own = type(sampler).__iter__

    def started(self):
        if self is sampler:
            passes.append(1)
        return own(self)

    monkeypatch.setattr(type(sampler), "__iter__", started)


def first_training_reads(kind, mode, root, monkeypatch):
    dataset = Counted(SIZE)
    train, per_epoch, reach = loaders(dataset, torch.Generator().manual_seed(0))[kind]
    watch = FirstTraining(dataset)
    batcher = train.batch_sampler
    counting_passes(monkeypatch, batcher.sampler if type(batcher) is BatchSampler else batcher, watch.passes)
    logger = logging.getLogger("zorvat.core.loop.extension")
    logger.addHandler(watch)
    try:
        assert run(mode, train, root) is not None
    finally:
        logger.removeHandler(watch)
    assert watch.before is not None
    return dataset, watch, per_epoch, set(reach)


@pytest.mark.timeout(600)
@pytest.mark.parametrize("kind", KINDS)
def test_the_engine_reads_within_an_epochs_draw_and_a_thousand_before_the_first_training_cache_on_or_off(
        kind, cache, counted_loaders, tmp_path, monkeypatch, caplog):
    with caplog.at_level(logging.INFO):
        dataset, watch, per_epoch, _ = first_training_reads(kind, "latency", tmp_path, monkeypatch)
    assert not dataset.engine  # nothing read by index for a key or a search ahead of the passes
    assert watch.before <= min(per_epoch, 1_000) + 1_000, watch.before
    assert dataset.loaders > watch.before  # the trainings drew
    # The engine's own first batches come from one pass, which torch's shuffling samplers need not start at all
    # (their whole dataset is shuffled by every pass); the training's own is the next.
    assert watch.passes_before <= (0 if kind in ("shuffled loader", "DistributedSampler") else 1), kind
    assert len(watch.passes) > watch.passes_before
    assert read_lines(caplog) == []


class Curriculum(Sampler):
    """A sampler of the user's that counts its passes and reaches further at each: 500 indexes drawn from the
    first 1,000 items at its first pass, from the first 2,000 at its second... `drawn` notes each pass's reach,
    and whether `watch` had seen the first training start."""

    def __init__(self, generator, watch):
        self.generator, self.watch, self.passes, self.drawn = generator, watch, 0, []

    def __iter__(self):
        self.passes += 1
        self.drawn.append((self.watch.before is not None, 1_000 * self.passes))
        return iter(torch.randint(1_000 * self.passes, (500,), generator=self.generator).tolist())

    def __len__(self):
        return 500


@pytest.mark.timeout(600)
@pytest.mark.parametrize("batched", [False, True], ids=["sampler", "BatchSampler over it"])
def test_the_first_training_draws_the_first_pass_of_a_sampler_that_counts_its_passes(batched, cache, tmp_path):
    dataset = Counted(SIZE)
    watch = FirstTraining(dataset)
    sampler = Curriculum(torch.Generator().manual_seed(0), watch)
    train = DataLoader(dataset, batch_sampler=BatchSampler(sampler, 50, False)) if batched else \
        DataLoader(dataset, batch_size=50, sampler=sampler)
    logger = logging.getLogger("zorvat.core.loop.extension")
    logger.addHandler(watch)
    try:
        assert run("latency", train, tmp_path) is not None
    finally:
        logger.removeHandler(watch)
    # The engine's own first batches draw what the sampler's first pass can draw, and leave its count of passes
    # as the script left it: the first training starts the curriculum where a plain loop's first epoch would.
    assert sampler.drawn[0] == (False, 1_000)
    assert [reach for trained, reach in sampler.drawn if trained][0] == 1_000


def read_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith(("The rerun key reads",
                                                                                "The rerun reads again"))]


# (items, the indices its sampler draws from: every 200th, or none for the whole dataset drawn in turn)
DRAWS = {"400,000 items, 2,000 drawn": (400_000, range(0, 400_000, 200)),
         "2,000 items drawn whole": (2_000, None)}


def reads(mode, what, root):
    size, subset = DRAWS[what]
    dataset = Counted(size)
    g = torch.Generator().manual_seed(0)
    sampler = None if subset is None else SubsetRandomSampler(list(subset), generator=g)
    train = DataLoader(dataset, batch_size=250, sampler=sampler, shuffle=sampler is None)
    assert run(mode, train, root) is not None
    drawable = set(range(size) if subset is None else subset)
    return dataset, drawable


@pytest.mark.timeout(600)
@pytest.mark.parametrize("what", DRAWS)
def test_a_run_with_the_cache_off_reads_no_sample_of_its_own(what, counted_loaders, tmp_path):
    dataset, drawable = reads("latency", what, tmp_path)
    assert not dataset.engine  # no search ahead of the passes, no key
    assert dataset.loaders >= len(drawable)


@pytest.mark.timeout(900)
@pytest.mark.parametrize("what", DRAWS)
def test_with_the_cache_on_a_first_run_reads_nothing_ahead_and_a_rerun_reads_what_was_drawn_once(
        what, counted_loaders, cache_on, tmp_path, caplog):  # noqa: F811
    dataset, drawable = reads("compression", what, tmp_path)
    assert not dataset.engine and dataset.loaders >= len(drawable)
    again, _ = reads("compression", what, tmp_path)
    assert set(again.engine) <= drawable and max(again.engine.values()) == 1
    if len(drawable) < 5_000:  # every sample drawn by a training of the first run: all are read again
        assert set(again.engine) == drawable


# Samplers that draw 2,000 an epoch out of more they can reach, over 100,000 items: (the sampler, what it can reach)
REACHING = {"random sampler with num_samples": (lambda data, g: RandomSampler(data, replacement=True, num_samples=2_000,
                                                                             generator=g), range(100_000)),
            "weighted sampler with num_samples": (lambda data, g: WeightedRandomSampler(
                (torch.arange(100_000) % 2 == 0).double(), 2_000, generator=g), range(0, 100_000, 2))}


def reaching_reads(mode, what, root):
    sampler, reach = REACHING[what]
    dataset = Counted(100_000)
    train = DataLoader(dataset, batch_size=250, sampler=sampler(dataset, torch.Generator().manual_seed(0)))
    assert run(mode, train, root) is not None
    return dataset, set(reach)


@pytest.mark.timeout(600)
@pytest.mark.parametrize("what", REACHING)
def test_a_run_reads_nothing_of_what_a_sampler_that_reaches_more_can_draw(what, cache, counted_loaders, tmp_path,
                                                                          caplog, monkeypatch):
    with caplog.at_level(logging.INFO):
        dataset, reach = reaching_reads("latency", what, tmp_path)
    assert not dataset.engine
    assert dataset.loaders >= 2_000
    assert read_lines(caplog) == []


class Fixed(Sampler):
    """A sampler of the user's holding `indices`, each pass all of them in a seeded order."""

    def __init__(self, indices, seed=0):
        self.indices, self.generator = list(indices), torch.Generator().manual_seed(seed)

    def __iter__(self):
        return iter([self.indices[i] for i in torch.randperm(len(self.indices), generator=self.generator).tolist()])

    def __len__(self):
        return len(self.indices)


# Each form of sampler torch offers, and one of the user's, over a dataset of 60 items: (the loader's keywords)
FORMS = {
    "SequentialSampler": lambda d, g: dict(batch_size=8, sampler=torch.utils.data.SequentialSampler(range(30))),
    "RandomSampler": lambda d, g: dict(batch_size=8, shuffle=True, generator=g),
    "RandomSampler with replacement": lambda d, g: dict(batch_size=8, sampler=RandomSampler(
        d, replacement=True, num_samples=20, generator=g)),
    "RandomSampler with num_samples": lambda d, g: dict(batch_size=8, sampler=RandomSampler(
        d, num_samples=12, generator=g)),
    "SubsetRandomSampler": lambda d, g: dict(batch_size=8, sampler=SubsetRandomSampler(range(0, 60, 3), generator=g)),
    "WeightedRandomSampler": lambda d, g: dict(batch_size=8, sampler=WeightedRandomSampler(
        [float(i % 2) for i in range(60)], 16, generator=g)),
    "batch_sampler=BatchSampler": lambda d, g: dict(batch_sampler=BatchSampler(
        SubsetRandomSampler(range(40, 60), generator=g), 6, False)),
    "DistributedSampler": lambda d, g: dict(batch_size=8, sampler=DistributedSampler(d, num_replicas=3, rank=1)),
    "user's Sampler": lambda d, g: dict(batch_size=8, sampler=Fixed(range(0, 60, 2))),
    "workers": lambda d, g: dict(batch_size=8, sampler=Fixed(range(10, 30)), num_workers=2),
    "one sample at a time": lambda d, g: dict(batch_size=None, sampler=Fixed([5, 7, 9])),
}


def drawn_by_passes(form, edited=(), passes=2):
    """A training split over Counted(60) of `form`, with a rerun key's read, after `passes` passes over it:
    (the dataset, the read, the record of what the passes drew)."""
    dataset = Counted(60, edited=edited)
    train = TorchDataLoader(DataLoader(dataset, **FORMS[form](dataset, torch.Generator().manual_seed(0))))
    train.split = "train"
    read = train.key_read()
    token = read.open_draws()
    for epoch in range(passes):
        sampler = train.native_dl.sampler
        if isinstance(sampler, DistributedSampler):
            sampler.set_epoch(epoch)
        for _ in train:
            pass
    record = read.drawn(token)
    read.close_draws(token)
    return dataset, read, record


@pytest.mark.timeout(300)
@pytest.mark.parametrize("form", FORMS)
def test_the_record_holds_what_the_passes_drew_and_a_rerun_tells_a_drawn_sample_changed_from_an_undrawn_one(
        form, counted_loaders):
    dataset, read, record = drawn_by_passes(form)
    assert not dataset.engine  # nothing read but by the passes
    drawn = set(record["indexes"].tolist())
    assert drawn and (dataset.loaders >= len(drawn) or form == "workers")  # workers count their own reads
    if form == "SequentialSampler":
        assert drawn == set(range(30))
    elif form in ("SubsetRandomSampler", "user's Sampler"):
        assert drawn == set(range(0, 60, 3 if form == "SubsetRandomSampler" else 2))
    elif form == "DistributedSampler":  # its rank's shard of each of two epochs
        assert len(drawn) <= 40
    elif form == "WeightedRandomSampler":
        assert all(i % 2 for i in drawn)
    undrawn = [((i,), True) for i in sorted(set(range(60)) - drawn)[:1]]  # none where a pass draws them all
    for edited, holds in [((), True), ((min(drawn),), False), ((max(drawn),), False)] + undrawn:
        again = Counted(60, edited=edited)
        train = TorchDataLoader(DataLoader(again, batch_size=4))
        train.split = "train"
        assert train.key_read().holds(record) is holds, edited
        assert set(again.engine) <= drawn and max(again.engine.values()) == 1  # what was drawn, once


def test_what_cannot_be_recorded_or_read_again_is_never_taken_up():
    dataset, read, record = drawn_by_passes("user's Sampler")

    class Gone(Counted):
        def __getitem__(self, i):
            if i == 4:
                raise OSError("truncated record")
            return super().__getitem__(i)

    def holds(data, drawn):
        return TorchDataLoader(DataLoader(data, batch_size=4)).key_read().holds(drawn)

    assert holds(Counted(60), record)
    assert not holds(Gone(60), record)  # a sample that cannot be read again
    assert not holds(Counted(58), record)  # a shorter dataset: a sample drawn past its end
    assert not holds(Counted(60), None)  # stored without what it drew
    assert not holds(Counted(60), {"indexes": record["indexes"], "digest": "0" * 40})

    class Walled(DataLoader):  # iterates its own way: no draw of it can be recorded
        def __iter__(self):
            return iter(list(super().__iter__()))

    class Keyed(Dataset):  # read by keys of its own, which its sampler draws
        def __len__(self):
            return 2

        def __getitem__(self, key):
            return torch.full((2,), float(len(key)))

    for walled in (Walled(Counted(60), batch_size=4), DataLoader(Keyed(), batch_size=2, sampler=["a", "bb"])):
        train = TorchDataLoader(walled)
        train.split = "train"
        read = train.key_read()
        token = read.open_draws()
        list(train)
        assert read.drawn(token) is None and read.why_undrawn(token)


def test_a_sample_read_with_a_random_transform_is_recorded_as_drawn_and_never_holds_again():
    class Jittered(Counted):
        def __getitem__(self, i):
            x, y = super().__getitem__(i)
            return x + torch.rand(1), y

    train = TorchDataLoader(DataLoader(Jittered(60), batch_size=4, sampler=Fixed([1, 2, 3])))
    train.split = "train"
    read = train.key_read()
    token = read.open_draws()
    list(train)
    record = read.drawn(token)
    assert record["indexes"].tolist() == [1, 2, 3]
    assert not TorchDataLoader(DataLoader(Jittered(60))).key_read().holds(record)


def test_the_record_is_kept_by_the_runs_read_alone(counted_loaders):
    dataset = Counted(60)
    train = TorchDataLoader(DataLoader(dataset, batch_size=4, sampler=Fixed([1, 2, 3])))
    train.split = "train"
    read = train.key_read()
    assert read.record is not None and train.live_record() is read.record
    del read
    assert train.live_record() is None  # the run let it go: its loader's passes record nothing
    list(train)
    assert not dataset.engine


def test_a_rerun_check_of_a_long_record_is_said_and_followed(monkeypatch, caplog):
    monkeypatch.setattr("zorvat_torch.data.drawn._PROGRESS_SECONDS", 0.0)
    train = TorchDataLoader(DataLoader(Counted(7_000), batch_size=50, shuffle=True))
    train.split = "train"
    read = train.key_read()
    token = read.open_draws()
    list(train)
    record = read.drawn(token)
    with caplog.at_level(logging.INFO):
        assert TorchDataLoader(DataLoader(Counted(7_000))).key_read().holds(record)
    lines = [r.getMessage() for r in caplog.records]
    assert lines[0] == ("The rerun reads again the 7,000 samples of the training split a stored training drew, to "
                        "take it up only if they are as it drew them")
    assert lines[1] == "The rerun has read again 512 of the 7,000 samples of the training split"
    assert len(lines) == 1 + 7_000 // 512 + 1
    assert lines[-1].startswith("The rerun has read again the 7,000 samples of the training split in ")


def nan_run(root):
    dataset = Counted(1_000, nan=(476, 478, 479))
    # 96 draws an epoch: the first epochs this seed draws hold none of the samples that are not finite.
    sampler = RandomSampler(dataset, replacement=True, num_samples=96, generator=torch.Generator().manual_seed(30))
    train = DataLoader(dataset, batch_size=32, sampler=sampler)
    config = {"optimization": "compression", "delta": 0.1,
              "export": {"format": "native", "kwargs": {"root_path": str(root)}},
              "full_trainer": {"epochs": 4, "eval_skip": 0, "early_stopping_patience": 5, "eval_split": "val"},
              "finetune_policy": {"loop_params": {"epochs": 1}}}
    data = {"train": train, "val": DataLoader(TensorDataset(PATTERNS, torch.arange(64) % 10), batch_size=64)}
    return Zorvat(TorchFramework(), data, reference(), config).run()


@pytest.mark.timeout(600)
def test_a_sample_not_finite_outside_the_first_epoch_is_named_not_blamed_on_the_learning_rate(cache, tmp_path, caplog,
                                                                                              monkeypatch):
    with caplog.at_level(logging.INFO):
        assert nan_run(tmp_path) is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1, errors
    found = re.fullmatch(r"data_splits\['train'\]: sample (47[689]) holds NaN or infinite values \((\d) of the 32 "
                         r"samples of batch \d of the loader's pass (\d+) do: [0-9, ]+\), and a model trained on them "
                         r"learns nothing: mend or leave out those samples", errors[0])
    assert found and int(found.group(3)) > 1, errors[0]
    assert any(r.getMessage() == "Phase 1" for r in caplog.records)  # the search had started
    assert not any("diverged" in r.getMessage() or "Lower the learning rate" in r.getMessage()
                   for r in caplog.records)


def own_loop_run(root, nan, blow_up=False):
    """A "latency" run whose own training loop (an ExternalTrainingLoop) trains on the user's shuffled loader over
    64 samples, with the cache off; the samples at `nan` hold a NaN; with `blow_up` the loop itself turns the
    weights to NaN at its second training."""
    dataset = Counted(64, nan=nan)
    train = DataLoader(dataset, batch_size=8, shuffle=True, generator=torch.Generator().manual_seed(0))
    trainings = []

    def own_training(native_model, args):
        trainings.append(1)
        optimizer = torch.optim.SGD(native_model.parameters(), lr=0.01)
        for _ in range(args["epochs"]):
            for x, y in train:
                optimizer.zero_grad()
                nn.functional.cross_entropy(native_model(x), y).backward()
                optimizer.step()
        if blow_up and len(trainings) > 1:
            with torch.no_grad():
                for p in native_model.parameters():
                    p.mul_(float("nan"))
        return native_model

    return run("latency", train, root,
               external_training_loop=ExternalTrainingLoop(own_training, {"epochs": 1, "validation": True}))


@pytest.mark.timeout(600)
def test_with_an_own_loop_the_key_holds_the_generator_the_loop_reaches_as_the_run_starts(
        tmp_path, cache_on, monkeypatch):  # noqa: F811
    generator = torch.Generator().manual_seed(0)
    torch.rand(5, generator=generator)  # drawn from before run()
    at_start = torch_key_read.generator_form(generator)
    train = DataLoader(Counted(64), batch_size=8, shuffle=True, generator=generator)
    held, key_data = [], TorchFramework.key_data

    def told(value, splits=None):
        form = key_data(value, splits)
        if value is generator:
            held.append(form)
        return form

    def own_training(native_model, args):
        torch.rand(1, generator=generator)
        for x, y in train:  # the loop's own check before the search draws from it too
            nn.functional.cross_entropy(native_model(x), y)
        return native_model

    monkeypatch.setattr(TorchFramework, "key_data", staticmethod(told))
    run("latency", train, tmp_path, external_training_loop=ExternalTrainingLoop(own_training, {"epochs": 1,
                                                                                              "validation": True}))
    assert held == [at_start]  # met once in the run, at its checks, before anything drew from it


@pytest.mark.timeout(600)
def test_with_an_own_loop_a_training_that_left_weights_not_finite_names_the_sample_that_made_it(tmp_path, caplog,
                                                                                                monkeypatch):
    monkeypatch.setenv("ZORVAT_CACHE", "0")
    with caplog.at_level(logging.INFO):
        assert own_loop_run(tmp_path, nan=(10,)) is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and re.fullmatch(
        r"data_splits\['train'\] \(read batch by batch once your training loop left weights that are not finite\): "
        r"sample 10 holds NaN or infinite values \(1 of the 8 samples of batch \d of a pass over it do: 10\), and a "
        r"model trained on them learns nothing: mend or leave out those samples", errors[0]), errors
    assert not any("learning rate" in r.getMessage() for r in caplog.records)


@pytest.mark.timeout(600)
def test_with_an_own_loop_weights_not_finite_from_finite_data_are_the_learning_rates(tmp_path, caplog, monkeypatch):
    monkeypatch.setenv("ZORVAT_CACHE", "0")
    with caplog.at_level(logging.INFO):
        own_loop_run(tmp_path, nan=(), blow_up=True)
    lines = [r.getMessage() for r in caplog.records]
    assert any("lower the learning rate your training function reads" in line for line in lines)
    assert not any("holds NaN or infinite values" in line for line in lines)


def test_with_the_cache_off_the_checks_read_nothing_and_the_passes_name_the_batch_and_its_samples():
    dataset = Counted(40, nan=(9, 30))
    sampler = SubsetRandomSampler([1, 9, 30, 2], generator=torch.Generator().manual_seed(0))
    train = TorchDataLoader(DataLoader(dataset, batch_size=4, sampler=sampler))
    assert not dataset.engine and dataset.loaders == 0
    for _ in train:  # a loader the framework did not name the training split's is not checked
        pass
    train.split = "train"
    with pytest.raises(ZUserError) as refused:
        next(iter(train))
    assert re.fullmatch(r"data_splits\['train'\]: sample (9|30) holds NaN or infinite values \(2 of the 4 samples of "
                        r"batch 1 of the loader's pass 1 do: (9, 30|30, 9)\), and a model trained on them learns "
                        r"nothing: mend or leave out those samples", str(refused.value))


# A batch holding a sample that is not finite, as each kind of pass draws it: (the loader's keywords, the
# refusal's start)
PASSES = {
    "batches of 4": (dict(batch_size=4), "data_splits['train']: sample 6 holds NaN or infinite values (1 of the 4 "
                                         "samples of batch 2 of the loader's pass 1 do: 6)"),
    "samples one by one": (dict(batch_size=None), "data_splits['train']: sample 6 holds NaN or infinite values (it is "
                                                  "batch 7 of the loader's pass 1)"),
    "batches loaded by a worker": (dict(batch_size=4, num_workers=1), "data_splits['train']: row 2 of batch 2 of the "
                                   "loader's pass 1 holds NaN or infinite values (1 of its 4 rows do: 2; its samples' "
                                   "dataset indexes are not known where the loader's workers draw them)"),
    "a stream's batches": (dict(batch_size=4), "data_splits['train']: row 2 of batch 2 of the loader's pass 1 holds NaN "
                           "or infinite values (1 of its 4 rows do: 2; a stream's samples have no dataset index)"),
    # Longest first, as for packed sequences: the rows of the batch are not the order its indexes were drawn in.
    "batches a collate_fn reorders": (dict(batch_size=4, collate_fn=lambda samples: default_collate(samples[::-1])),
                                      "data_splits['train']: sample 6 holds NaN or infinite values (1 of the 4 "
                                      "samples of batch 2 of the loader's pass 1 do: 6)"),
    "batches a collate_fn makes NaN in": (dict(batch_size=4, collate_fn=lambda samples: [
        t * float("nan") if t.is_floating_point() and 4.0 in t[:, 0] else t for t in default_collate(samples)]),
        "data_splits['train']: batch 2 of the loader's pass 1 holds NaN or infinite values, though none of its "
        "samples (4, 5, 6, 7) holds any when read on its own"),
}


def test_a_training_pass_names_the_sample_of_the_users_own_class_that_holds_a_nan():
    images = [Image(torch.full((3,), float("nan") if i == 6 else float(i)), i % 2) for i in range(12)]
    train = TorchDataLoader(DataLoader(images, batch_size=4, collate_fn=lambda samples: (
        torch.stack([s.pixels for s in samples]), torch.tensor([s.label for s in samples]))))
    train.split = "train"
    with pytest.raises(ZUserError) as refused:
        for _ in train:
            pass
    assert str(refused.value).startswith("data_splits['train']: sample 6 holds NaN or infinite values (1 of the 4 "
                                         "samples of batch 2 of the loader's pass 1 do: 6)")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("what", PASSES)
def test_a_training_pass_refuses_the_batch_naming_its_sample(what):
    keywords, said = PASSES[what]
    x = torch.arange(12.0)[:, None].repeat(1, 3)
    if what != "batches a collate_fn makes NaN in":
        x[6, 1] = float("inf")
    labels = torch.zeros(12, dtype=torch.long)
    dataset = Stream(x, labels) if what == "a stream's batches" else TensorDataset(x, labels)
    train = TorchDataLoader(DataLoader(dataset, **keywords))
    train.split = "train"
    with pytest.raises(ZUserError) as refused:
        for _ in train:
            pass
    assert str(refused.value).startswith(said)


# Samples of 3x64x64 float32 (48 KiB each) in each form a dataset gives them, and small ones: (a sample, its bytes)
SAMPLES = {
    "tensor images": (lambda i: (torch.full((3, 64, 64), float(i)), i % 2), 3 * 64 * 64 * 4),
    "numpy images": (lambda i: (np.full((3, 64, 64), float(i), dtype=np.float32), i % 2), 3 * 64 * 64 * 4),
    "numpy images in a dict": (lambda i: {"image": np.full((3, 64, 64), float(i), dtype=np.float32)},
                               3 * 64 * 64 * 4),
    "16 floats": (lambda i: (torch.full((16,), float(i)), i % 2), 16 * 4),
    "objects of the user's holding images": (lambda i: Image(torch.full((3, 64, 64), float(i)), i % 2),
                                             3 * 64 * 64 * 4),
}


class Image:
    """A sample of the user's own class."""

    def __init__(self, pixels, label):
        self.pixels, self.label = pixels, label


class Failing(Counted):
    def __getitem__(self, i):
        if i == 1_700:
            raise OSError("truncated record")
        return super().__getitem__(i)


@pytest.mark.timeout(600)
def test_a_sample_the_dataset_fails_to_give_is_said_in_one_line_cache_on_or_off(cache, tmp_path, caplog, monkeypatch):
    train = DataLoader(Failing(2_000), batch_size=50, shuffle=True, generator=torch.Generator().manual_seed(0))
    with caplog.at_level(logging.INFO):
        assert run("latency", train, tmp_path) is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors == ["data_splits['train']: its dataset (Failing) failed to give sample 1700 (OSError: truncated "
                      "record): the loader's sampler draws any index below its __len__ (2000); mend the dataset so "
                      "that each gives a sample, or its __len__"]


def test_the_inference_time_passes_over_the_first_batches_of_a_split_and_scales_them(counted_loaders):
    dataset = Counted(5_000)
    profiler = TorchModel(reference()).enable_profiler({"train": TorchDataLoader(DataLoader(dataset, batch_size=50))})
    assert profiler.compute_status("inference_time") > 0
    assert dataset.loaders == 5 * 50 and not dataset.engine


def test_a_training_pass_takes_batches_of_finite_values_whose_sum_overflows():
    x = torch.full((8, 4), 3e38)
    train = TorchDataLoader(DataLoader(TensorDataset(x, torch.zeros(8, dtype=torch.long)), batch_size=4))
    train.split = "train"
    assert len(list(train)) == 2
    x[5, 0] = -float("inf")
    with pytest.raises(ZUserError, match=r"sample 5 holds NaN or infinite values \(1 of the 4 samples of batch 2"):
        list(train)


@pytest.mark.parametrize("dataset", ["TensorDataset", "user's class"])
def test_a_loader_the_engine_cannot_see_drawn_is_held_by_every_sample_of_its_dataset(dataset):
    def whole(edited=()):
        x = PATTERNS.clone()
        for i in edited:
            x[i, 0] += 1.0
        data = TensorDataset(x, torch.arange(64) % 10) if dataset == "TensorDataset" else \
            [(row, i % 10) for i, row in enumerate(x)]
        return TorchDataLoader(DataLoader(data, batch_size=8, sampler=SubsetRandomSampler([1, 2]))).key_read()

    base = whole().whole_digest()
    assert whole().whole_digest() == base
    assert whole(edited=[40]).whole_digest() != base  # one no sampler of its draws: the loop may draw it
