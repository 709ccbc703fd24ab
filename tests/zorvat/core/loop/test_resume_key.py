"""The one key a rerun takes earlier work up under, as a training loop makes it: everything a user may change
between two runs moves it (a buffer the forward reads, how the training split is drawn, the code of the loss and
of the evaluation function, edited in place under the same names), the same things made again in another
process do not, and what the key cannot read gives a key that is never found again, said once in the run log.
The samples a training draws are no part of the key: they are recorded as the training draws them, and a rerun
reads them again and compares (see holds)."""
import collections
import logging
import random

import numpy as np
import pytest
import torch
from torch.utils.data import (DataLoader, Dataset, DistributedSampler, RandomSampler, SequentialSampler,
                              SubsetRandomSampler, TensorDataset, WeightedRandomSampler)

from halvorin.profiler.profiler import ComputeEvalMetric
from zorvat.core.loop.extension import SplitEval
from zorvat.core.loop.loop import TrainingLoop
from zorvat.run_context import RunContext
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.model import TorchModel
from zorvat_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory
from zorvat_torch.sharding import sharded_split

from helpers.torch_data import Curriculum
from helpers.user_scripts import compiled

# A user's script, compiled afresh for every key as another process would import it; an edit replaces one text.
SCRIPT = '''
import collections
import dataclasses
import io
import threading

import numpy as np

import torch
from torch import nn
from zorvat_torch.losses import TorchCrossEntropyLoss

SMOOTHING = 0.0


class Net(nn.Module):
    def __init__(self, scale):
        super().__init__()
        torch.manual_seed(0)
        self.body = nn.Sequential(nn.Flatten(), nn.Linear(16, 3))
        self.register_buffer("scale", torch.tensor(scale), persistent=False)

    def forward(self, x):
        return self.body(x) * self.scale


class Loss(TorchCrossEntropyLoss):
    def __call__(self, model, batch):
        x, y = batch
        return nn.functional.cross_entropy(model(x), y, label_smoothing=SMOOTHING)


def accuracy(native_model, loader, device=None):
    with torch.no_grad():
        right = sum((native_model(x).topk(1, dim=1).indices == y[:, None]).any(1).sum().item() for x, y in loader)
    return right / len(loader.dataset)


def other_accuracy(native_model, loader, device=None):
    with torch.no_grad():
        right = sum((native_model(x).topk(1, dim=1).indices == y[:, None]).any(1).sum().item() for x, y in loader)
    return right / len(loader.dataset)


def collate(samples):
    x, y = torch.utils.data.default_collate(samples)
    return x * 1.0, y


def scaled_by(factor=1.0):
    def collate_scaled(samples):
        x, y = torch.utils.data.default_collate(samples)
        return x * factor, y
    return collate_scaled


def countdown(n):
    return n if n < 1 else countdown(n - 1)


class Labelled:
    def __init__(self, image, label):
        self.image, self.label = image, label


@dataclasses.dataclass(slots=True)
class Slotted:
    image: torch.Tensor
    label: int


class Nested:
    """Its image as a numpy array in a dict, its label in an object of another class, and itself."""

    def __init__(self, image, label):
        self.parts = {"image": image.numpy(), "meta": Labelled(None, label)}
        self.whole = self


class Locked(Labelled):
    def __init__(self, image, label):
        super().__init__(image, label)
        self.lock = threading.Lock()


class Hostile(Labelled):
    def __getattr__(self, name):
        raise RuntimeError("no " + name)


class Deep(Labelled):
    def __init__(self, image, label, depth=120):
        super().__init__(image, label)
        self.inner = None if depth == 0 else Deep(image, label, depth - 1)


class ListSample(list):
    def __init__(self, image, label):
        super().__init__([image])
        self.label = label

    image = property(lambda self: self[0])


class DictSample(dict):
    def __init__(self, image, label):
        super().__init__(image=image)
        self.label = label

    image = property(lambda self: self["image"])


class DequeSample(collections.deque):
    def __init__(self, image, label):
        super().__init__([image])
        self.label = label

    image = property(lambda self: self[0])


class Encoded(io.BytesIO):
    """Its image as bytes, its label in a field."""

    def __init__(self, image, label):
        super().__init__(image.numpy().tobytes())
        self.label = label

    image = property(lambda self: torch.frombuffer(bytearray(self.getvalue()), dtype=torch.float32).view(1, 4, 4))


class Tagged:
    """Its label among the objects of a numpy array beside its image."""

    def __init__(self, image, label):
        self.image = image
        self.tags = np.array([{"label": label}, "tag"], dtype=object)

    label = property(lambda self: self.tags[0]["label"])


class TopK:
    """An evaluation function whose setting lives in a slot."""

    __slots__ = ("k",)

    def __init__(self, k):
        self.k = k

    def __call__(self, native_model, loader, device=None):
        with torch.no_grad():
            right = sum((native_model(x).topk(self.k, dim=1).indices == y[:, None]).any(1).sum().item()
                        for x, y in loader)
        return right / len(loader.dataset)


top_one, top_two = TopK(1), TopK(2)


def stack(samples):
    return torch.stack([torch.as_tensor(s.image) for s in samples]), torch.tensor([s.label for s in samples])
'''


def script(*edits):
    return compiled(SCRIPT, *edits)


def dataset():
    g = torch.Generator().manual_seed(0)
    return TensorDataset(torch.randn(12, 1, 4, 4, generator=g), torch.randint(0, 3, (12,), generator=g))


def key(*edits, scale=1.0, eval_func="accuracy", data=None, train=None, run=None, **loader):
    """The loop key of one training as a fresh process makes it: the script compiled anew (with `edits`), the
    loader built over `data` (the small tensor dataset unless given) with `loader`'s keywords and its
    `collate_fn` taken from the script when named there, or `train` as it is; the loop trains in `run` (a
    RunContext)."""
    user = script(*edits)
    native = user["Net"](scale)
    if isinstance(loader.get("collate_fn"), str):
        loader["collate_fn"] = eval(loader["collate_fn"], user)
    loader.setdefault("batch_size", 4)
    data = dataset() if data is None else data
    if callable(loader.get("sampler")):
        loader["sampler"] = loader["sampler"](data)
    splits = {"train": train or TorchDataLoader(DataLoader(data, **loader)),
              "test": TorchDataLoader(DataLoader(dataset(), batch_size=6))}
    optimizer = TorchLoopOptimizer(TorchOptimizerFactory({"name": "SGD", "lr": 0.1}).make(native))
    evaluation = SplitEval(ComputeEvalMetric(user[eval_func], "test"), "test", after_n_epoch=1)
    torch.manual_seed(0)  # the stream the training starts from, the same for every key
    return TrainingLoop(splits, TorchModel(native), user["Loss"](), optimizer,
                        extensions=[evaluation], run=run).__checkpoint_hash__()


def seeded(seed):
    return torch.Generator().manual_seed(seed)


# What a rerun may change and must then train anew for, each against the same run made again.
MOVED = {
    "non-persistent buffer": dict(scale=2.0),
    "batch size": dict(batch_size=2),
    "drop_last": dict(drop_last=True),
    "subset sampler": dict(sampler=lambda data: SubsetRandomSampler(range(6), generator=seeded(0)),
                           control=dict(sampler=lambda data: SubsetRandomSampler(range(6, 12),
                                                                                 generator=seeded(0)))),
    "weighted sampler": dict(sampler=lambda data: WeightedRandomSampler([1.0] * 12, 12, generator=seeded(0)),
                             control=dict(sampler=lambda data: WeightedRandomSampler([1.0] * 6 + [3.0] * 6, 12,
                                                                                     generator=seeded(0)))),
    "subset sampler's order": dict(sampler=lambda data: SubsetRandomSampler([5, 3, 1], generator=seeded(0)),
                                   control=dict(sampler=lambda data: SubsetRandomSampler([1, 3, 5],
                                                                                        generator=seeded(0)))),
    "shuffle": dict(shuffle=True),
    "shuffle seed": dict(shuffle=True, generator=seeded(1), control=dict(shuffle=True, generator=seeded(2))),
    "collate_fn": dict(collate_fn="collate"),
    "collate_fn edited": dict(collate_fn="collate", edits=[("x * 1.0, y", "x * 2.0, y")],
                              control=dict(collate_fn="collate")),
    "closure value": dict(collate_fn="scaled_by(1.0)", control=dict(collate_fn="scaled_by(2.0)")),
    "loss edited": dict(edits=[("label_smoothing=SMOOTHING", "label_smoothing=0.1")]),
    "global the loss reads": dict(edits=[("SMOOTHING = 0.0", "SMOOTHING = 0.1")]),
    "eval_func edited": dict(edits=[("def accuracy(native_model, loader, device=None):\n"
                                     "    with torch.no_grad():\n"
                                     "        right = sum((native_model(x).topk(1, dim=1)",
                                     "def accuracy(native_model, loader, device=None):\n"
                                     "    with torch.no_grad():\n"
                                     "        right = sum((native_model(x).topk(2, dim=1)")]),
    "eval_func of another name": dict(eval_func="other_accuracy"),
    "eval_func's slot": dict(eval_func="top_two", control=dict(eval_func="top_one")),
}


def build(change):
    change = dict(change)
    edits = change.pop("edits", [])
    change.pop("control", None)
    return key(*edits, **change)


@pytest.mark.parametrize("what", MOVED)
def test_what_a_rerun_changed_moves_the_key_and_the_same_made_again_does_not(what):
    change = MOVED[what]
    control = change.get("control", {})
    base = build(control)
    assert build(control) == base  # made again, from a script compiled anew: found again
    assert build(change) != base, what
    assert build(change) == build(change), what


def test_what_moves_and_what_does_not_in_the_parts_the_key_is_made_of():
    # A generator that has drawn since it was seeded shuffles otherwise: it is held by its state, as one made with
    # that state is.
    drawn = seeded(1)
    torch.randperm(5, generator=drawn)
    assert key(shuffle=True, generator=drawn) != key(shuffle=True, generator=seeded(1))
    assert key(shuffle=True, generator=drawn) == key(shuffle=True, generator=torch.Generator().set_state(
        drawn.get_state()))
    # Samplers of the same kind over the same indices, and a function that holds itself, read alike every time.
    assert key(sampler=lambda data: SequentialSampler(data)) == key(sampler=lambda data: SequentialSampler(data))
    assert key(collate_fn="scaled_by(countdown)") == key(collate_fn="scaled_by(countdown)")
    assert (key(sampler=lambda data: RandomSampler(data, generator=seeded(3)))
            != key(sampler=lambda data: RandomSampler(data, replacement=True, generator=seeded(3))))


def test_a_distributed_samplers_epoch_and_the_seed_the_engines_sharding_writes_leave_the_key_the_users_seed_not():
    def sharded(seed=0, engine=False):
        data = dataset()
        if engine:  # the loader the engine's sharding makes of the user's shuffling one
            return sharded_split(TorchDataLoader(DataLoader(data, batch_size=4, shuffle=True)), 0, 2, seed)
        sampler = DistributedSampler(data, num_replicas=2, rank=0, seed=seed)
        return TorchDataLoader(DataLoader(data, batch_size=4, sampler=sampler))

    train = sharded()
    first = key(train=train)
    train.sampler.set_epoch(3)  # where the training before left it
    assert key(train=train) == first == key(train=sharded())
    assert key(train=sharded(seed=1)) != first
    assert key(train=sharded(seed=7, engine=True)) == key(train=sharded(seed=8, engine=True))


def test_what_the_key_cannot_read_is_never_taken_up_and_said_once(caplog):
    # A list that holds itself, and a lock, whose state shows nowhere, in the closure of the collate function.
    unread = {"holding itself": ("def countdown", "TRAIL = []\nTRAIL.append(TRAIL)\n\n\ndef countdown"),
              "lock": ("def countdown", "TRAIL = threading.Lock()\n\n\ndef countdown")}
    run = RunContext()
    with caplog.at_level(logging.DEBUG, logger="zorvat.run_fingerprint"):
        for what, edit in unread.items():
            keys = {key(edit, collate_fn="scaled_by(TRAIL)", run=run) for _ in range(2)}
            assert len(keys) == 2, what  # a key no other training has, every time
    said = [r.getMessage() for r in caplog.records if "cannot read" in r.getMessage()]
    start = ("A rerun takes up nothing this training leaves: the key its work is kept under cannot read how the "
             "training split is drawn ")
    assert said == [start + "(ValueError: how the training split is drawn contains itself (a cyclic reference); it "
                            "must be a tree of values)",
                    start + "(a _thread.lock whose state shows neither in its fields nor in its text)"]
    # A generator there is held by its state.
    seeded_trail = [("def countdown", "TRAIL = torch.Generator().manual_seed({})\n\n\ndef countdown".format(seed))
                    for seed in (1, 2)]
    assert len({key(edit, collate_fn="scaled_by(TRAIL)") for edit in seeded_trail + seeded_trail[:1]}) == 2


class Items(Dataset):
    """40 samples read by index, every read counted; `changed` gives some of them other values."""

    def __init__(self, changed=None):
        self.changed, self.reads = changed or {}, collections.Counter()

    def __len__(self):
        return 40

    def __getitem__(self, i):
        self.reads[i] += 1
        return torch.full((1, 4, 4), float(self.changed.get(i, i % 7))), i % 3


def evens(data):
    return SubsetRandomSampler(list(range(0, 40, 2)), generator=seeded(0))


def holds(before, after, collate_fn=None, passes=2, **loader):
    """Whether a rerun over the dataset `after` takes up a training that drew `passes` passes over `before`,
    with `loader`'s keywords (a sampler by a function of the dataset; `collate_fn` taken from the script when
    named there): the record of what the passes drew, checked against `after`."""
    if callable(loader.get("sampler")):
        loader["sampler"] = loader["sampler"](before)
    if isinstance(collate_fn, str):
        collate_fn = eval(collate_fn, script())
    if collate_fn is not None:
        loader["collate_fn"] = collate_fn
    train = TorchDataLoader(DataLoader(before, batch_size=4, **loader))
    train.split = "train"
    read = train.key_read()
    token = read.open_draws()
    for _ in range(passes):
        list(train)
    drawn = read.drawn(token)
    return TorchDataLoader(DataLoader(after, batch_size=4)).key_read().holds(drawn)


def test_the_key_holds_no_sample_and_a_rerun_checks_those_a_training_drew_and_none_it_did_not():
    base = key(data=Items(), sampler=evens)
    assert key(data=Items(), sampler=evens) == base
    assert key(data=Items({1: 9.0}), sampler=evens) == key(data=Items({2: 9.0}), sampler=evens) == base
    # The same indices given as an array or a tensor draw the same samples.
    for block in (np.arange(0, 40, 2), torch.arange(0, 40, 2)):
        assert key(data=Items(), sampler=lambda data: SubsetRandomSampler(block, generator=seeded(0))) == base
    assert holds(Items(), Items({1: 9.0}), sampler=evens)  # a sample the sampler never draws
    assert not holds(Items(), Items({2: 9.0}), sampler=evens)  # one it draws
    # Drawn whole, or by weight, what was drawn counts.
    assert not holds(Items(), Items({1: 9.0}), shuffle=True)
    weighted = [0.0, 1.0, 0.0, 1.0] + [0.0] * 36
    assert not holds(Items(), Items({1: 9.0}), sampler=lambda data: WeightedRandomSampler(weighted, 8,
                                                                                          generator=seeded(0)))
    assert holds(Items(), Items({2: 9.0}), sampler=lambda data: WeightedRandomSampler(weighted, 8,
                                                                                      generator=seeded(0)))


class Samples(Items):
    """Items as objects of the class `name` of the user's script (imported again, as another process does),
    batched by the script's collate function."""

    def __init__(self, name, changed=None):
        super().__init__(changed)
        self.make = script()[name]

    def __getitem__(self, i):
        return self.make(*super().__getitem__(i))


@pytest.mark.parametrize("kind", ["Labelled", "Slotted", "Nested"])
def test_samples_of_the_users_own_class_are_held_by_what_they_hold(kind):
    def samples_key(changed=None, **loader):
        return key(data=Samples(kind, changed), collate_fn="stack", **loader)

    assert samples_key() == samples_key({4: 9.0})
    assert holds(Samples(kind), Samples(kind), collate_fn=list)
    assert not holds(Samples(kind), Samples(kind, {4: 9.0}), collate_fn=list)
    assert holds(Samples(kind), Samples(kind, {1: 9.0}), collate_fn=list, sampler=evens)  # one never drawn


class Relabelled(Samples):
    """Samples of the class `name` whose labels `labels` gives other values (by index)."""

    def __init__(self, name, labels=None, changed=None):
        super().__init__(name, changed)
        self.labels = labels or {}

    def __getitem__(self, i):
        x, y = Items.__getitem__(self, i)
        return self.make(x, self.labels.get(i, y))


@pytest.mark.parametrize("kind", ["ListSample", "DictSample", "DequeSample", "Encoded", "Tagged"])
def test_a_sample_is_held_by_its_items_its_fields_and_the_objects_its_arrays_hold(kind):
    def drawn_holds(labels=None, changed=None):
        return holds(Relabelled(kind), Relabelled(kind, labels, changed), collate_fn=list)

    assert drawn_holds()
    assert not drawn_holds(labels={4: 2})  # the label, in a field or among an array's objects
    assert not drawn_holds(changed={4: 9.0})  # the image, an item or the bytes


class Noisy(Items):
    """Items each with a generator of random numbers of its own, made by `make(seed)`."""

    def __init__(self, make, seed):
        super().__init__()
        self.make, self.seed = make, seed

    def __getitem__(self, i):
        x, y = super().__getitem__(i)
        return {"x": x, "y": y, "noise": self.make(self.seed)}


def stack_noisy(batch):
    return torch.stack([b["x"] for b in batch]), torch.tensor([b["y"] for b in batch])


# Their fields hold none of their state: a Random's only one is a cached draw, numpy's have none.
GENERATORS = {"random.Random": random.Random, "numpy Generator": np.random.default_rng,
              "numpy RandomState": np.random.RandomState}


@pytest.mark.parametrize("kind", GENERATORS)
def test_a_sample_holding_a_generator_is_held_by_its_state(kind):
    def noisy(seed):
        return Noisy(GENERATORS[kind], seed)

    assert holds(noisy(1), noisy(1), collate_fn=stack_noisy)
    assert not holds(noisy(1), noisy(2), collate_fn=stack_noisy)


def test_a_sample_whose_state_shows_nowhere_is_never_taken_up_and_said_once(caplog):
    from helpers.plan_doubles import SteppedPlan, tiny_model

    start = ("A rerun takes up nothing this training leaves: the key its work is kept under cannot read the samples "
             "of data_splits['train'] (sample 0 holds ")
    whys = {"Locked": "a _thread.lock whose state shows neither in its fields nor in its text, at .lock)",
            "Deep": "nesting deeper than 100 levels, at .inner.inner.inner....inner.inner)",
            "Hostile": "a user_script.Hostile whose fields cannot be read (RuntimeError: no __array__))"}
    for kind, why in whys.items():
        train = TorchDataLoader(DataLoader(Samples(kind), batch_size=4, collate_fn=list))
        train.split = "train"
        run = RunContext(keys=True)
        plan = SteppedPlan(None, {"train": train}, None, {"full_trainer": {"epochs": 1}, "target": 0.5}, None,
                           run=run)
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger="zorvat.run_fingerprint"):
            for _ in range(2):  # two steps of the run that drew it: said once
                with plan.checkpoint.unroll_step(tiny_model(), 0.5) as checkpoint:
                    list(train)
                    checkpoint.save(tiny_model())  # stores nothing
                    assert checkpoint.load(tiny_model()) is None
        said = [r.getMessage() for r in caplog.records if "cannot read" in r.getMessage()]
        assert said == [start + why], kind


def test_a_keyed_run_reads_no_sample_for_its_keys_and_records_what_its_passes_draw():
    data = Items()
    train = TorchDataLoader(DataLoader(data, batch_size=4, sampler=evens(data)))
    train.split = "train"
    run = RunContext(keys=True)
    keys = {key(train=train, run=run), key(train=train, run=run)}  # two trainings of the run
    assert len(keys) == 1 and not data.reads
    read = run.key_read(train)
    token = read.open_draws()
    list(train)
    assert read.drawn(token)["indexes"].tolist() == list(range(0, 40, 2))
    assert data.reads == collections.Counter(range(0, 40, 2))  # each drawn once, by the pass alone
    # The run that ended lets its record go: the loader's passes record nothing after it.
    run.end()
    del read
    assert train.live_record() is None


def test_a_sampler_that_counts_its_passes_and_a_generator_are_held_as_the_run_starts():
    sampler, generator = Curriculum(4, 40), seeded(0)
    counted = TorchDataLoader(DataLoader(Items(), batch_size=4, sampler=sampler))
    shuffled = TorchDataLoader(DataLoader(Items(), batch_size=4, shuffle=True, generator=generator))
    run = RunContext(keys=True)
    first = [key(train=train, run=run) for train in (counted, shuffled)]
    for _ in range(4):  # the run's trainings draw their passes
        list(counted.native_dl), list(shuffled.native_dl)
    assert [key(train=train, run=run) for train in (counted, shuffled)] == first
    # The next run starts where this one left them: it draws otherwise.
    assert [key(train=train, run=RunContext(keys=True)) != before for train, before in zip((counted, shuffled),
                                                                                          first)] == [True, True]


def test_what_the_key_cannot_read_is_said_once_in_a_run_whichever_of_its_keys_meet_it(caplog):
    from helpers.plan_doubles import SteppedPlan, tiny_model

    user = script(("def countdown", "TRAIL = []\nTRAIL.append(TRAIL)\n\n\ndef countdown"))
    train = TorchDataLoader(DataLoader(dataset(), batch_size=4, collate_fn=user["scaled_by"](user["TRAIL"])))
    run = RunContext()
    plan = SteppedPlan(None, {"train": train}, None, {"full_trainer": {"epochs": 1}, "target": 0.5}, None, run=run)

    def said():
        return [r for r in caplog.records if "cannot read how the training split is drawn" in r.getMessage()]

    with caplog.at_level(logging.DEBUG, logger="zorvat.run_fingerprint"):
        with plan.checkpoint.unroll_step(tiny_model(), 0.5):  # a step's key
            pass
        key(train=train, run=run)  # the key of that step's training loop
        assert len(said()) == 1
        key(train=train, run=RunContext())  # the next run says it again
        assert len(said()) == 2
