"""Every form of training loader torch's DataLoader accepts trains in a short run, as torch runs it; and a fault
of the user's data code met while the engine draws its first batches (the sampler, the dataset at a sample, the
collate_fn), or a loader that gives no batch to train on, stops the run in one line that names the split, the
part at fault and the cause, with the cache off and on."""
import logging
import multiprocessing

import pytest
import torch
from torch import nn
from torch.utils.data import (BatchSampler, DataLoader, Dataset, DistributedSampler, IterableDataset,
                              RandomSampler, Sampler, SequentialSampler, SubsetRandomSampler, TensorDataset,
                              WeightedRandomSampler, default_collate)

from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework

from helpers.collection import without_collection
from helpers.plan_doubles import cache_on  # noqa: F401
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401
from test_user_inputs import config, searchable_cnn
from test_user_refusals import tensors

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]

SAMPLES = 48


class Evens(Sampler):
    """A sampler of the user's: the even indexes, in a new order each pass."""

    def __init__(self, size):
        self.size = size

    def __iter__(self):
        return iter((2 * torch.randperm(self.size // 2)).tolist())

    def __len__(self):
        return self.size // 2


class Pairs(Sampler):
    """A batch sampler of the user's: batches of six, made of pairs of neighbours."""

    def __init__(self, size):
        self.size = size

    def __iter__(self):
        order = torch.randperm(self.size // 2).tolist()
        return iter([[i for p in order[b:b + 3] for i in (2 * p, 2 * p + 1)] for b in range(0, len(order), 3)])

    def __len__(self):
        return (self.size // 2 + 2) // 3


class InBatches(Dataset):
    """A dataset whose every item is a batch of four already, read with batch_size=None."""

    def __init__(self, x, y):
        self.x, self.y = x, y

    def __len__(self):
        return len(self.x) // 4

    def __getitem__(self, i):
        return self.x[4 * i:4 * i + 4], self.y[4 * i:4 * i + 4]


class Stream(IterableDataset):
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __iter__(self):
        return zip(self.x, self.y)


def torch_samplers(data):
    return {"SequentialSampler": SequentialSampler(data), "RandomSampler": RandomSampler(data),
            "RandomSampler with replacement": RandomSampler(data, replacement=True, num_samples=40),
            "SubsetRandomSampler": SubsetRandomSampler(range(0, SAMPLES, 2)),
            "WeightedRandomSampler": WeightedRandomSampler(torch.linspace(0.1, 1.0, SAMPLES), 40),
            "DistributedSampler": DistributedSampler(data, num_replicas=2, rank=1, seed=3)}


# Each form of loader torch documents, as keywords of DataLoader over (the dataset, the split's tensors)
def forms():
    made = {
        "batch_size": lambda data, x, y: dict(batch_size=8),
        "batch_size, shuffle": lambda data, x, y: dict(batch_size=8, shuffle=True),
        "batch_size, shuffle, drop_last": lambda data, x, y: dict(batch_size=10, shuffle=True, drop_last=True),
        "sampler=, a sampler of the user's": lambda data, x, y: dict(batch_size=8, sampler=Evens(SAMPLES)),
        "batch_sampler=, a batch sampler of the user's": lambda data, x, y: dict(batch_sampler=Pairs(SAMPLES)),
        "batch_size=None over a dataset of batches": lambda data, x, y: dict(dataset=InBatches(x, y),
                                                                            batch_size=None),
        "an IterableDataset": lambda data, x, y: dict(dataset=Stream(x, y), batch_size=8),
        "2 workers, shuffle": lambda data, x, y: dict(batch_size=8, shuffle=True, num_workers=2),
        "2 persistent workers, BatchSampler over a RandomSampler": lambda data, x, y: dict(
            batch_sampler=BatchSampler(RandomSampler(data), 8, False), num_workers=2, persistent_workers=True),
    }
    for name in torch_samplers(range(SAMPLES)):
        made["sampler=" + name] = lambda data, x, y, name=name: dict(batch_size=8,
                                                                     sampler=torch_samplers(data)[name])
        made["batch_sampler=BatchSampler over a " + name] = lambda data, x, y, name=name: dict(
            batch_sampler=BatchSampler(torch_samplers(data)[name], 8, False))
    for name in ("RandomSampler", "DistributedSampler"):
        made["batch_sampler=BatchSampler over a {}, drop_last".format(name)] = lambda data, x, y, name=name: dict(
            batch_sampler=BatchSampler(torch_samplers(data)[name], 7, True))
    return made


FORMS = forms()


def run(train, root, caplog, test=None):
    (tx, ty) = tensors(24, seed=1)
    data = {"train": train, "test": test or DataLoader(TensorDataset(tx, ty), batch_size=8)}
    with caplog.at_level(logging.INFO):
        return Zorvat(TorchFramework(), data, searchable_cnn().eval(), config(root, optimization="latency")).run()


@pytest.mark.timeout(600)
@pytest.mark.parametrize("form", FORMS)
def test_every_form_of_training_loader_trains(form, tmp_path, caplog):
    x, y = tensors(SAMPLES)
    data = TensorDataset(x, y)
    keywords = FORMS[form](data, x, y)
    train = DataLoader(keywords.pop("dataset", data), **keywords)
    assert isinstance(run(train, tmp_path, caplog), nn.Module)
    lines = [r.getMessage() for r in caplog.records]
    assert not [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert any(line.startswith("Starting ...") for line in lines)  # a search step trained


def users_workers(loader):
    """The worker processes of the user's own loader: torch keeps persistent ones while the loader lives."""
    return set(loader._iterator._workers) if loader._iterator is not None else set()


@pytest.mark.timeout(600)
@pytest.mark.parametrize("cache", ["off", "on"])
@pytest.mark.parametrize("model", ["searched", "with nothing to change"])
def test_the_loaders_a_run_made_end_with_it_and_their_workers(model, cache, tmp_path, caplog, request):
    """The engine's own loaders over the user's dataset (its first batches' reads; with the cache on, the pass that
    records its draws) keep persistent workers between their reads, and refer to objects that refer back to them:
    without a collection, only the run's end lets them go, whether its search trained or not."""
    if cache == "on":
        request.getfixturevalue("cache_on")
    x, y = tensors(10 * SAMPLES)  # more batches than the engine's first reads take: their pass is left open
    train = DataLoader(TensorDataset(x, y), batch_size=8, shuffle=True, num_workers=2, persistent_workers=True)
    native = searchable_cnn() if model == "searched" else nn.Sequential(nn.Flatten(), nn.Linear(64, 3))
    (tx, ty) = tensors(24, seed=1)
    data = {"train": train, "test": DataLoader(TensorDataset(tx, ty), batch_size=8)}
    with without_collection():
        with caplog.at_level(logging.INFO):
            assert Zorvat(TorchFramework(), data, native.eval(), config(tmp_path, optimization="latency")).run()
        assert set(multiprocessing.active_children()) <= users_workers(train)


class Empties(Sampler):
    """A batch sampler of empty index lists, forever, though its length says 15."""

    def __iter__(self):
        while True:
            yield []

    def __len__(self):
        return 15


class Nothing(Sampler):
    """A sampler that draws nothing, though its length says 48."""

    def __iter__(self):
        return iter(())

    def __len__(self):
        return SAMPLES


class Failing(Sampler):
    def __iter__(self):
        raise ValueError("the index file is missing")

    def __len__(self):
        return SAMPLES


class Lying(TensorDataset):
    """Its length says 60 where it holds 48 samples."""

    def __len__(self):
        return 60


def corrupt(samples):
    raise RuntimeError("record 7 of this batch is corrupt")


def empty_or_stacked(items):  # empty tensors for an empty list, as a user's collate_fn makes them
    return (torch.zeros(0, 1, 8, 8), torch.zeros(0, dtype=torch.long)) if not items else default_collate(items)


# A fault of the training loader's: (DataLoader keywords over the split's dataset, what the one error line holds)
FAULTS = {
    "a collate_fn that raises": (lambda data: dict(batch_size=8, collate_fn=corrupt),
                                 "its collate_fn failed on a batch of the samples 0, 1, 2, 3, 4, ... (RuntimeError: "
                                 "record 7 of this batch is corrupt): mend the collate_fn"),
    "a collate_fn that takes no empty batch, behind a batch sampler that gives one": (
        lambda data: dict(batch_sampler=[[0, 1], [], [2, 3]]),
        "its collate_fn failed on an empty batch (its batch sampler gave an empty list of indexes) (IndexError: "),
    "a __len__ that promises more samples than the dataset gives": (
        lambda data: dict(dataset=Lying(*data.tensors), batch_size=8, shuffle=True), "(IndexError: "),
    "a batch sampler of empty batches forever": (
        lambda data: dict(batch_sampler=Empties(), collate_fn=empty_or_stacked), "hold no sample"),
    "a sampler that draws nothing": (lambda data: dict(batch_size=8, sampler=Nothing()), "draws nothing"),
    "a sampler that raises": (lambda data: dict(batch_size=8, sampler=Failing()),
                              "(ValueError: the index file is missing)"),
}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("cache", ["off", "on"])
@pytest.mark.parametrize("fault", FAULTS)
def test_a_fault_of_the_training_loader_stops_the_run_in_one_line_naming_it(fault, cache, tmp_path, caplog,
                                                                            monkeypatch):
    if cache == "on":
        monkeypatch.setenv("ZORVAT_CACHE", "1")
    made, said = FAULTS[fault]
    x, y = tensors(SAMPLES)
    keywords = made(TensorDataset(x, y))
    train = DataLoader(keywords.pop("dataset", TensorDataset(x, y)), **keywords)
    assert run(train, tmp_path, caplog) is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("data_splits['train']: ") and said in errors[0], errors
    assert "Ooops" not in errors[0] and "ForwardPass" not in errors[0] and "\n" not in errors[0]
