"""What a run reads of the dataset behind its training loader: with the cache off, nothing ahead of what its
trainings draw (each batch a training pass draws is checked for values that are not finite as it is drawn), so
that the engine's own reads before the first training batch stay within one epoch's draw and a thousand, for any
sampler; with the cache on, the rerun key reads what the sampler can reach, found without disturbing it, each
sample once, and says so where it reads more than an epoch's draws."""
import collections
import copy
import logging
import re
import threading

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
from zorvat_torch.refusals import _refuse_non_finite

from helpers.plan_doubles import cache_on  # noqa: F401
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401
from helpers.torch_data import Curriculum, EpochCurriculum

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
        self.dataset.in_loader = True
        try:
            return fetch(self, index)
        finally:
            self.dataset.in_loader = False

    monkeypatch.setattr(_utils.fetch._MapDatasetFetcher, "fetch", fetched)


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
              "full_trainer": {"epochs": epochs, "eval_skip": 0, "early_stopping_patience": 1, "eval_split": "val"},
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
def test_with_the_cache_off_the_engine_reads_within_an_epochs_draw_and_a_thousand_before_the_first_training(
        kind, counted_loaders, tmp_path, monkeypatch):
    dataset, watch, per_epoch, _ = first_training_reads(kind, "latency", tmp_path, monkeypatch)
    assert not dataset.engine  # nothing read by index for a key or a search ahead of the passes
    assert watch.before <= min(per_epoch, 1_000) + 1_000, watch.before
    assert dataset.loaders > watch.before  # the trainings drew
    # The engine's own first batches come from one pass, which torch's shuffling samplers need not start at all
    # (their whole dataset is shuffled by every pass); the training's own is the next.
    assert watch.passes_before <= (0 if kind in ("shuffled loader", "DistributedSampler") else 1), kind
    assert len(watch.passes) > watch.passes_before


def whole_read_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("The rerun key reads")]


@pytest.mark.timeout(600)
@pytest.mark.parametrize("kind", KINDS)
def test_with_the_cache_on_the_key_reads_what_the_sampler_can_reach_once_and_says_a_long_read(
        kind, counted_loaders, cache_on, tmp_path, caplog, monkeypatch):  # noqa: F811
    with caplog.at_level(logging.INFO):
        dataset, _, per_epoch, reach = first_training_reads(kind, "latency", tmp_path, monkeypatch)
    assert set(dataset.engine) == reach and max(dataset.engine.values()) == 1
    said = whole_read_lines(caplog)
    if len(reach) <= min(per_epoch, 5_000):  # a short read of one epoch's draws goes unsaid
        assert said == []
    else:
        [line] = said
        assert line.startswith("The rerun key reads the {:,} samples data_splits['train'] can draw, once, before "
                               "anything trains (".format(len(reach)))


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


@pytest.mark.timeout(600)
@pytest.mark.parametrize("what", DRAWS)
def test_a_run_with_the_cache_on_reads_only_what_its_loader_can_draw_each_once(what, counted_loaders, cache_on,  # noqa: F811
                                                                                tmp_path):
    dataset, drawable = reads("compression", what, tmp_path)
    assert set(dataset.engine) <= drawable and max(dataset.engine.values()) == 1
    assert dataset.loaders >= len(drawable)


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
def test_a_run_with_the_cache_off_reads_nothing_of_what_a_sampler_that_reaches_more_can_draw(
        what, counted_loaders, tmp_path, caplog):
    with caplog.at_level(logging.INFO):
        dataset, reach = reaching_reads("latency", what, tmp_path)
    assert not dataset.engine
    assert dataset.loaders >= 2_000
    assert whole_read_lines(caplog) == []


@pytest.mark.timeout(600)
@pytest.mark.parametrize("what", REACHING)
def test_a_run_with_the_cache_on_reads_all_a_sampler_can_reach_once_and_says_so(what, counted_loaders, cache_on,  # noqa: F811
                                                                               tmp_path, caplog):
    with caplog.at_level(logging.INFO):
        dataset, reach = reaching_reads("compression", what, tmp_path)
    assert set(dataset.engine) == reach and max(dataset.engine.values()) == 1
    assert whole_read_lines(caplog) == [
        "The rerun key reads the {:,} samples data_splits['train'] can draw, once, before anything trains (its "
        "sampler draws 2,000 samples an epoch out of the {:,} it can reach), as the result cache keeps each training "
        "under every sample it may draw; give a SubsetRandomSampler over the indices you mean to draw, or leave "
        "ZORVAT_CACHE off, to spare that read".format(len(reach), len(reach))]


# Samplers that reach a part of a dataset of 10 items, told without drawing from them or on a copy: (the sampler,
# what the key reads)
REACHES = {
    "DistributedSampler's padded share": (lambda d: DistributedSampler(d, num_replicas=3, rank=1, shuffle=False),
                                          {1, 4, 7, 0}),
    "DistributedSampler's cut share": (lambda d: DistributedSampler(d, num_replicas=3, rank=2, shuffle=False,
                                                                    drop_last=True), {2, 5, 8}),
    "DistributedSampler that shuffles": (lambda d: DistributedSampler(d, num_replicas=3, rank=0), set(range(10))),
    "user's sampler drawing the same set": (lambda d: Drawing(10, 0, torch.Generator().manual_seed(1),
                                                              fixed=[8, 2, 6]), {2, 6, 8}),
    "user's sampler drawing others each epoch": (lambda d: Drawing(10, 3, torch.Generator().manual_seed(1)),
                                                 set(range(10))),
    "user's sampler reaching more pass after pass": (lambda d: Curriculum(2, 8), set(range(8))),
    "user's sampler reaching more epoch after epoch": (lambda d: EpochCurriculum(2, 8), set(range(8))),
    "user's sampler that never ends": (lambda d: EndlessZeros(), set(range(10))),
    "user's sampler that cannot be copied": (lambda d: Locked([3, 4]), set(range(10))),
    "weighted sampler": (lambda d: WeightedRandomSampler([0.0, 1.0] * 5, 3), {1, 3, 5, 7, 9}),
}


class EndlessZeros(Sampler):
    def __iter__(self):
        while True:
            yield 0


class Locked(Sampler):
    """Draws its indices, and holds a lock, which no copy can be made of."""

    def __init__(self, indices):
        self.indices, self.lock = indices, threading.Lock()

    def __iter__(self):
        return iter(self.indices)

    def __len__(self):
        return len(self.indices)


@pytest.mark.parametrize("what", REACHES)
def test_the_key_reads_what_a_sampler_can_reach_and_leaves_the_sampler_as_it_was(what):
    make, reached = REACHES[what]
    dataset = Counted(10)
    sampler = make(dataset)
    train = TorchDataLoader(DataLoader(dataset, batch_size=2, sampler=sampler))
    before = copy.deepcopy(vars(sampler)) if not isinstance(sampler, Locked) else None
    assert train.key_read().bad == []
    assert set(dataset.engine) == reached and max(dataset.engine.values()) == 1
    if before is not None:
        after = vars(sampler)
        for name, value in before.items():
            if isinstance(value, torch.Generator):
                assert torch.equal(value.get_state(), after[name].get_state()), name
            elif isinstance(value, torch.Tensor):
                assert torch.equal(after[name], value), name
            elif not isinstance(value, Dataset):
                assert after[name] == value, name


@pytest.mark.parametrize("sampler", [Curriculum, EpochCurriculum])
def test_a_sampler_that_reaches_more_pass_after_pass_is_held_by_all_a_runs_passes_can_draw(sampler, caplog):
    def read(more, most, edited=()):
        return TorchDataLoader(DataLoader(Counted(2_000, edited=edited), batch_size=50,
                                          sampler=sampler(more, most))).key_read()

    # 500 more of 2,000 every 3 passes: sample 1,200 is first drawn in the seventh pass.
    with caplog.at_level(logging.INFO):
        base = read(500, 2_000)
    assert whole_read_lines(caplog) == [
        "The rerun key reads the 2,000 samples the training split can draw, once, before anything trains (its "
        "sampler {} of your own draws other samples pass after pass, every sample of the dataset within 10 passes "
        "of a copy), as the result cache keeps each training under every sample it may draw; give a "
        "SubsetRandomSampler over the indices you mean to draw, or leave ZORVAT_CACHE off, to spare that "
        "read".format(sampler.__name__)]
    assert base.searched == 2_000 and read(500, 2_000, edited=[1_200]).digest != base.digest
    # 5 more every 3 passes up to 50: the 50 are its reach, and a sample past them is none of the key's.
    pooled = read(5, 50)
    assert pooled.searched == 50 and read(5, 50, edited=[1_200]).digest == pooled.digest
    assert read(5, 50, edited=[45]).digest != pooled.digest


class Creeping(Sampler):
    """Reaches one more sample every `every` passes, in order."""

    def __init__(self, every):
        self.every, self.passes = every, 0

    def __iter__(self):
        self.passes += 1
        return iter(range((self.passes - 1) // self.every + 1))


class Same(Sampler):
    def __init__(self, indices):
        self.indices = indices

    def __iter__(self):
        return iter(self.indices)


class Shuffling(RandomSampler):
    def __iter__(self):
        yield from super().__iter__()


class Few(Same):
    """Draws the first `draws` of the indexes it holds, each pass."""

    def __init__(self, indices, draws):
        super().__init__(indices)
        self.draws = draws

    def __iter__(self):
        return iter(self.indices[:self.draws])


# Samplers of the user's whose passes the key's copy draws to its bounds: (the sampler, the dataset's size, why
# the whole dataset is read)
BOUNDED = {
    # The first pass of the later half that reaches a new sample ends the passes: the rest would change nothing.
    "still reaching more late in the passes": (lambda data: Creeping(600), 100, "its sampler Creeping of your own still "
                                               "draws new samples after 5,401 passes of a copy"),
    "drawing more in all than the bound": (lambda data: Same(list(range(999))), 1_000, "what its sampler Same of your "
                                           "own draws in 10,000 passes cannot be told within 4,198,304 draws of a "
                                           "copy, each pass counted at least the 999 items it holds"),
    # Ten draws a pass, the same ten: a pass of a sampler is priced by what it holds, which a pass may walk (as
    # a SubsetRandomSampler shuffles all its indices to draw a few), so the passes would go past the bound: the
    # first pass tells it.
    "holding far more than a pass draws": (lambda data: Few(list(range(1_000)) * 1_000, 10), 1_000, "what its "
                                           "sampler Few of your own draws in 10,000 passes cannot be told within "
                                           "4,198,304 draws of a copy, each pass counted at least the 1,000,000 "
                                           "items it holds"),
    # torch's RandomSampler, subclassed, shuffles the whole dataset it holds to draw ten.
    "holding the dataset a pass shuffles": (lambda data: Shuffling(data, num_samples=10), 20_000, "what its sampler "
                                            "Shuffling of your own draws in 10,000 passes cannot be told within "
                                            "4,274,304 draws of a copy, each pass counted at least the 20,000 items "
                                            "it holds"),
}


@pytest.mark.parametrize("what", BOUNDED)
def test_a_sampler_whose_passes_go_past_the_keys_bounds_reaches_the_whole_dataset_and_is_said(what, caplog):
    make, size, why = BOUNDED[what]
    dataset = Counted(size)
    with caplog.at_level(logging.INFO):
        assert TorchDataLoader(DataLoader(dataset, sampler=make(dataset))).key_read().searched == size
    assert sorted(dataset.engine) == list(range(size))
    assert "({})".format(why) in whole_read_lines(caplog)[0]


class AtRandom(Sampler):
    """Draws `draws` indexes at random each pass, holding none of them; counts the passes of every copy."""
    passes = 0

    def __init__(self, size, draws):
        self.size, self.draws = size, draws

    def __iter__(self):
        type(self).passes += 1
        return iter(torch.randint(0, self.size, (self.draws,)).tolist())


@pytest.mark.parametrize("batched", [False, True], ids=["sampler", "batch sampler"])
def test_over_a_tensor_dataset_a_samplers_copy_draws_no_more_than_a_fifth_of_its_whole_read_is_worth(batched,
                                                                                                     caplog):
    # 10,000 rows of four floats and a label: 240,000 bytes, which the key reads whole in well under a
    # millisecond; 240 draws of a copy are worth a fifth of it, where a dataset of the user's class lets the
    # passes draw until they have drawn every sample, some thousand passes.
    data = TensorDataset(torch.randn(10_000, 4), torch.zeros(10_000, dtype=torch.long))
    sampler = AtRandom(10_000, 100)
    keywords = dict(batch_sampler=BatchSampler(sampler, 10, False)) if batched else dict(sampler=sampler)
    AtRandom.passes = 0
    with caplog.at_level(logging.INFO):
        assert TorchDataLoader(DataLoader(data, **keywords)).key_read().searched == 10_000
    assert AtRandom.passes == 3
    assert "cannot be told within 240 draws of a copy" in whole_read_lines(caplog)[0]


class Images(Dataset):
    """`size` images of `shape` made on the fly, all zeros."""

    def __init__(self, size, shape):
        self.size, self.shape = size, shape

    def __len__(self):
        return self.size

    def __getitem__(self, i):
        return torch.zeros(self.shape), 0


@pytest.mark.parametrize("shape, searched", [((3, 32, 32), 1_000), ((16,), 100_000)], ids=["images", "16 numbers"])
def test_a_sampler_over_larger_samples_may_draw_more_before_the_key_reads_the_whole_dataset(shape, searched):
    # The 10,000 passes of a fixed 1,000 draw 10,000,000: past the bound for small samples, where reading the
    # whole 100,000 costs less than drawing them, within it for images, whose read costs their hashing too.
    loader = DataLoader(Images(100_000, shape), batch_size=100, sampler=Same(list(range(0, 100_000, 100))))
    assert TorchDataLoader(loader).key_read().searched == searched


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
def test_a_sample_not_finite_outside_the_first_epoch_is_named_not_blamed_on_the_learning_rate(tmp_path, caplog,
                                                                                              monkeypatch):
    monkeypatch.setenv("ZORVAT_CACHE", "0")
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


@pytest.mark.timeout(600)
def test_with_the_cache_on_samples_not_finite_are_refused_by_the_keys_read_before_anything_trains(
        tmp_path, caplog, cache_on):  # noqa: F811
    with caplog.at_level(logging.INFO):
        assert nan_run(tmp_path) is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors == ["data_splits['train']: sample 476 holds NaN or infinite values (3 of 1000 samples do: 476, "
                      "478, 479), and a model trained on them learns nothing: mend or leave out those samples"]
    assert not any(r.getMessage() == "Phase 1" for r in caplog.records)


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
    _refuse_non_finite({"train": train}, None)  # a run that keys nothing hands no key's read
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
    train = TorchDataLoader(DataLoader(TensorDataset(x, torch.zeros(12, dtype=torch.long)), **keywords))
    train.split = "train"
    with pytest.raises(ZUserError) as refused:
        for _ in train:
            pass
    assert str(refused.value).startswith(said)


def test_the_keys_read_goes_in_blocks_and_sample_by_sample_where_samples_do_not_collate(monkeypatch, caplog):
    class Ragged(Dataset):
        def __len__(self):
            return 7_000

        def __getitem__(self, i):
            return torch.full((1 + i % 3,), float("nan") if i == 6_500 else 1.0), i % 2

    train = TorchDataLoader(DataLoader(Ragged(), batch_size=8, shuffle=True))
    train.split = "train"
    monkeypatch.setattr(torch_key_read, "_PROGRESS_SECONDS", 0.0)  # a line after every block, as on a long read
    with caplog.at_level(logging.INFO):
        assert train.key_read().bad == [6_500]
    followed = [r.getMessage() for r in caplog.records if r.getMessage().startswith("The rerun key has read")]
    assert followed[0] == "The rerun key has read 512 of the 7,000 samples of data_splits['train']"
    assert len(followed) == 7_000 // 512
    assert whole_read_lines(caplog) == [
        "The rerun key reads the 7,000 samples data_splits['train'] can draw, once, before anything trains (its "
        "loader may draw any of them), as the result cache keeps each training under every sample it may draw; "
        "leave ZORVAT_CACHE off to spare that read"]
    dataset = Counted(3_000, nan=(2_999,))
    train = TorchDataLoader(DataLoader(dataset, batch_size=8))
    assert train.key_read().bad == [2_999]
    assert sorted(dataset.engine) == list(range(3_000)) and max(dataset.engine.values()) == 1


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


@pytest.mark.parametrize("what", SAMPLES)
def test_the_keys_read_holds_no_more_than_a_blocks_bytes_of_samples_whatever_their_form(what, monkeypatch):
    make, size = SAMPLES[what]

    class Made(Dataset):
        def __len__(self):
            return 2_000

        def __getitem__(self, i):
            return make(i)

    blocks = []
    checked = torch_key_read._block_checked
    monkeypatch.setattr(torch_key_read, "_block_checked", lambda samples, *args: blocks.append(len(samples)) or
                        checked(samples, *args))
    monkeypatch.setattr(torch_key_read, "_READ_BLOCK_BYTES", 1 << 20)
    train = TorchDataLoader(DataLoader(Made(), batch_size=8, shuffle=True))
    assert train.key_read().bad == []
    assert sum(blocks) == 2_000  # its first sample sizes the first block, before it is read
    assert max(blocks) == blocks[0] == min(torch_key_read._READ_BLOCK, (1 << 20) // size)


class EndlessBatches(Sampler):
    """A batch sampler of the user's that never ends, each batch of `size` indexes below 1,000 (none where `size`
    is 0); every index a pass of it or of a copy of it draws is counted in DRAWN."""

    def __init__(self, size):
        self.size = size

    def __iter__(self):
        while True:
            DRAWN.extend(range(self.size))
            yield list(range(self.size))

    def __len__(self):
        return 20


DRAWN = []


@pytest.mark.timeout(120)
@pytest.mark.parametrize("size", [64, 0])
def test_the_keys_read_bounds_a_batch_sampler_that_never_ends_by_the_indexes_it_draws(size, caplog):
    del DRAWN[:]
    dataset = Counted(1_000)
    train = TorchDataLoader(DataLoader(dataset, batch_sampler=EndlessBatches(size)))
    with caplog.at_level(logging.INFO):
        assert train.key_read().searched == 1_000  # what it draws cannot be told: every sample
    assert len(DRAWN) <= 4 * 1_000 + 64  # an epoch of four times the dataset's length, in indexes
    assert whole_read_lines(caplog) == [
        "The rerun key reads the 1,000 samples the training split can draw, once, before anything trains (what its "
        "batch sampler EndlessBatches of your own draws cannot be told without drawing from it), as the result "
        "cache keeps each training under every sample it may draw; give a SubsetRandomSampler over the indices "
        "you mean to draw, or leave ZORVAT_CACHE off, to spare that read"]


class Failing(Counted):
    def __getitem__(self, i):
        if i == 1_700:
            raise OSError("truncated record")
        return super().__getitem__(i)


@pytest.mark.timeout(600)
def test_a_sample_the_dataset_fails_to_give_the_keys_read_is_said_in_one_line(tmp_path, caplog, cache_on):  # noqa: F811
    train = DataLoader(Failing(2_000), batch_size=50, shuffle=True, generator=torch.Generator().manual_seed(0))
    with caplog.at_level(logging.INFO):
        assert run("latency", train, tmp_path) is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors == ["data_splits['train']: the rerun key's read failed at sample 1700 (OSError: truncated record): "
                      "with ZORVAT_CACHE=1 the key reads every sample the loader can draw before anything trains; "
                      "leave ZORVAT_CACHE off to spare that read, or mend that sample"]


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
