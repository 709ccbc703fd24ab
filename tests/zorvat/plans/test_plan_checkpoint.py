"""Plan checkpoints: the step signature (plan class, plan hash, model text, a
digest of the weights, a fingerprint of the settings and the training, digests
of the training data, of the model's code and of torch's random state, the step
part) and the checkpointed step that reads and writes the result cache under it."""
import contextlib
import dataclasses
import enum
import functools
import logging
import os
import random
import re
import threading
import types
import weakref

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader, Dataset, TensorDataset

from zorvat import console_log
from zorvat.plans import plan as plan_module
from zorvat.plans.plan import NoneCheckpoint, PlanCheckpoint
from zorvat.errors import ZUserError
from zorvat.result_cache import ZorvatCache
from zorvat.run_context import RunContext
import zorvat_torch.framework  # noqa: F401  (a run has its framework package loaded: it describes the settings' objects)

from helpers.collection import without_collection
from helpers.forge_doubles import debug_lines
from helpers.plan_doubles import (RecordingPlan, RecordingTrainer, SteppedPlan, cache_on,  # noqa: F401
                                  checkpoint_files, first_weights, splits, stepped_plan, tiny_model)
from helpers.user_scripts import compiled

SIGNATURE = re.compile(r"^(?P<head>.*)__w=(?P<w>[0-9a-f]{16})__t=(?P<t>[0-9a-f]{16})"
                       r"__d=(?P<d>[ds][0-9a-f]{16}|)__c=(?P<c>[0-9a-f]{16}|)__s=(?P<s>[0-9a-f]{16}|)"
                       r"__r=(?P<r>[0-9a-f]{16}|)(?P<tail>.*)$", re.S)


def signature(plan, model, *args, trainer=None):
    checkpoint = plan.checkpoint
    checkpoint._step_trainer = trainer
    with checkpoint.unroll_step(model, *args):
        return checkpoint.get_result_cache_signature()


def parts(text):
    return SIGNATURE.match(text).groupdict()


# ------------------------------------------------------------------- signature


def test_signature_text():
    plan, model = stepped_plan(), tiny_model()
    found = parts(signature(plan, model, 0.25))
    assert found["head"] == "SteppedPlan_finetune_policy_False,full_trainer_True__" + str(model.native_model)
    assert found["tail"] == "__step=0.25000"


@pytest.mark.parametrize("args, tail", [
    ((), ""),
    ((0.123456,), "__step=0.12346"),
    ((0.123459,), "__step=0.12346"),
    ((np.float64(0.5),), "__step=0.50000"),   # a float subclass
    ((2,), "__step=2"),
    (("b",), "__step=b"),
])
def test_step_part(args, tail):
    assert parts(signature(stepped_plan(), tiny_model(), *args))["tail"] == tail


def test_signature_lifecycle():
    plan, model = stepped_plan(), tiny_model()
    checkpoint = plan.checkpoint
    with pytest.raises(RuntimeError, match="^Signature is empty, checkpoint was not unrolled$"):
        checkpoint.get_result_cache_signature()
    with pytest.raises(TypeError, match="^SimpleCheckpoint can make a signature only with zero or one step arg$"):
        with checkpoint.unroll_step(model, 1, 2):
            pass
    with pytest.raises(ValueError):
        with checkpoint.unroll_step(model, 0.5) as unrolled:
            assert unrolled is checkpoint
            raise ValueError
    with pytest.raises(RuntimeError):   # cleared although the block raised
        checkpoint.get_result_cache_signature()
    checkpoint.unroll(model)
    assert checkpoint.get_result_cache_signature().startswith("SteppedPlan_")
    checkpoint.clear()
    with pytest.raises(RuntimeError):
        checkpoint.get_result_cache_signature()
    none = NoneCheckpoint(plan)
    none.unroll(model, 1, 2, 3)
    assert none.get_result_cache_signature() == "None"
    with pytest.raises(TypeError):
        PlanCheckpoint(plan)


def test_subclasses_extend_the_base_signature():
    class PivotCheckpoint(PlanCheckpoint):
        def _make_signature(self, model, ab):
            return super()._make_signature(model) + "__a=%s__b=%s" % (ab["a"], ab["b"])

    plan = stepped_plan()
    plan.checkpoint = PivotCheckpoint(plan)
    found = parts(signature(plan, tiny_model(), {"a": 1, "b": 2}))
    assert found["tail"] == "__a=1__b=2"


class Mode(enum.Enum):
    FAST = "fast"


def loss(x):
    return x


class Scaler:
    """A setting that prints with its address."""

    def __init__(self, factor):
        self.factor = factor

    def __repr__(self):
        return "<Scaler at 0x%x>" % id(self)


def settings(lr=0.1, target=0.5, factor=2, **extra):
    trainer = {"optimizer": {"name": "SGD", "lr": lr}, "loss": functools.partial(loss), "mode": Mode.FAST,
               "scale": Scaler(factor), "checkpoint": object(), "type": Scaler}
    return dict({"full_trainer": trainer, "target": target, "alpha": 1}, **extra)


def test_fingerprint_is_stable_and_tells_what_a_step_trains_with():
    """Equal settings made again (as another process would make them) give the
    same signature; the weights, the learning rate, the target, the plan's own
    settings and the trainer each change it; what a step does not train with
    does not."""
    def sig(model=None, trainer_params=None, trained=True, **kwargs):
        config = settings(**kwargs)
        plan = stepped_plan(config)
        trainer = RecordingTrainer(params=trainer_params or config["full_trainer"]) if trained else None
        return signature(plan, model or tiny_model(), 0.5, trainer=trainer)

    base = sig()
    assert sig() == base
    assert sig(export={"root_path": object()}, external_training_loop=object(), other={"x": 1}) == base
    assert sig(trainer_params=dict(settings()["full_trainer"], checkpoint=object())) == base
    changed = {
        "weights": sig(model=tiny_model(seed=1)),
        "lr": sig(lr=0.2),
        "target": sig(target=0.6),
        "plan setting": sig(alpha=2),
        "object field": sig(factor=3),
        "untrained": sig(trained=False),
    }
    assert parts(changed.pop("weights"))["t"] == parts(base)["t"]
    assert parts(sig(model=tiny_model(seed=1)))["w"] != parts(base)["w"]
    for what, text in changed.items():
        assert parts(text)["t"] != parts(base)["t"], what
        assert parts(text)["w"] == parts(base)["w"], what


def test_the_code_a_step_trains_and_judges_with_is_part_of_the_fingerprint():
    """The evaluation function and the loss class count by their code: an edit under the same names changes the
    fingerprint, the same script compiled again (another process) does not."""
    script = ("SMOOTHING = 0.0\n\n\nclass Loss:\n    def __call__(self, model, batch):\n        return model - 0.5\n"
              "\n\ndef metric(native_model, loader, device=None):\n    return [native_model(x) for x in loader]\n")

    def t(*edits):
        source = script
        for old, new in edits:
            source = source.replace(old, new)
        namespace = {"__name__": "user_script"}
        exec(compile(source, "user_script.py", "exec"), namespace)
        config = settings()
        config["full_trainer"].update(eval_func=namespace["metric"], loss_function_cls=namespace["Loss"])
        trainer = RecordingTrainer(params=config["full_trainer"])
        return parts(signature(stepped_plan(config), tiny_model(), 0.5, trainer=trainer))["t"]

    assert t() == t()
    for edit in [("model - 0.5", "model - 0.25"), ("native_model(x) for", "native_model(x + 1) for")]:
        assert t(edit) != t(), edit


# A user's own training loop, compiled afresh for every key as another process would import it.
OWN_LOOP = """
import torch
from zorvat.training import ExternalTrainingLoop

SMOOTHING = 0.0


def train(native_model, args):
    optimizer = torch.optim.Adam(native_model.parameters(), lr=args["lr"])
    loss = torch.nn.functional.cross_entropy(native_model, None, label_smoothing=SMOOTHING)
    return native_model


class Loop(ExternalTrainingLoop):
    def modify_args_for_finetuning(self, args):
        args["epochs"] = 1
        return args
"""


def own_loop_key(*edits, args=None, finetuning=False, loop="ExternalTrainingLoop", run=None, **given):
    """The "t=" part of a step's key whose training runs the script's own loop (compiled anew, with `edits`) on
    the argument set `args`, or the default set with the entries `given`, its plan in `run` (a RunContext)."""
    from zorvat.training.training import ExternalTrainer

    namespace = compiled(OWN_LOOP, *edits)
    train_args = dict({"epochs": 2, "validation": True, "lr": 1e-3}, **given) if args is None else args
    trainer = ExternalTrainer(None, namespace[loop](namespace["train"], train_args), run=None)
    if finetuning:
        trainer = trainer.mutate_for_finetuning()
    plan = stepped_plan(settings(), run=run)
    return parts(signature(plan, tiny_model(), 0.5, trainer=trainer))["t"]


def test_the_own_loop_trains_by_its_code_and_its_argument_set_as_the_step_trains_it():
    base = own_loop_key()
    assert own_loop_key() == base  # the same script imported again
    moved = {
        "train edited": own_loop_key(("label_smoothing=SMOOTHING", "label_smoothing=0.4")),
        "a global train reads": own_loop_key(("SMOOTHING = 0.0", "SMOOTHING = 0.4")),
        "lr": own_loop_key(lr=3e-3),
        "epochs": own_loop_key(epochs=3),
        "another entry": own_loop_key(momentum=0.9),
        "a loop class of the user's": own_loop_key(loop="Loop"),
    }
    for what, key in moved.items():
        assert key != base, what
    # The entries the engine writes are held as written: a set that says validation off trains as one with it on.
    assert own_loop_key(validation=False) == base
    # A fine-tuning trains by the set the loop's fine-tuning mode makes, and a class's code counts.
    assert own_loop_key(loop="Loop", finetuning=True) == own_loop_key(loop="Loop", epochs=1)
    assert (own_loop_key(("args[\"epochs\"] = 1", "args[\"epochs\"] = 2"), loop="Loop", finetuning=True)
            != own_loop_key(loop="Loop", finetuning=True))


def test_what_the_key_cannot_read_of_the_own_loop_is_never_taken_up_and_said_once_per_run(caplog):
    holding = []
    holding.append(holding)
    with caplog.at_level("DEBUG", logger="zorvat.run_fingerprint"):
        run = RunContext()
        keys = {own_loop_key(args={"epochs": 2, "validation": True, "trail": holding}, run=run) for _ in range(2)}
        own_loop_key(args={"epochs": 2, "validation": True, "trail": holding}, run=RunContext())  # the next run
    assert len(keys) == 2
    said = [r.getMessage() for r in caplog.records if "cannot read" in r.getMessage()]
    assert said == ["A rerun takes up nothing this training leaves: the key its work is kept under cannot read your "
                    "training loop (ValueError: your training loop contains itself (a cyclic reference); it must be "
                    "a tree of values)"] * 2


# What the user's own loop reaches of the data: loaders, datasets and generators, held by the framework's forms.


class CountedSamples(Dataset):
    """A map-style dataset of `values` that counts the samples read from it."""

    def __init__(self, values, reads):
        self.values, self.reads = values, reads

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        self.reads.append(i)
        return self.values[i]


def data_loop_key(train, args=None, run=None, ds=None):
    """The "t=" part of a step's key whose training runs `train` in an own loop of the torch framework, on the
    argument set `args` (epochs and validation only, unless given), its plan in `run` with the splits `ds`."""
    from zorvat.training import ExternalTrainingLoop
    from zorvat.training.training import ExternalTrainer
    from zorvat_torch.framework import TorchFramework

    args = {"epochs": 2, "validation": True} if args is None else args
    trainer = ExternalTrainer(TorchFramework(), ExternalTrainingLoop(train, args), run=run)
    plan = stepped_plan(settings(), run=run)
    if ds is not None:
        plan.ds = ds
    return parts(signature(plan, tiny_model(), 0.5, trainer=trainer))["t"]


def closing_over(*held):
    """A train function that reads `held` from its closure."""
    def train(native_model, args):
        for value in held:
            iter(value)
        return native_model
    return train


def test_the_data_an_own_loop_reaches_is_held_by_its_samples_and_how_it_draws_them():
    def loader(values=(1.0, 2.0, 3.0), seed=None, **options):
        generator = None if seed is None else torch.Generator().manual_seed(seed)
        return DataLoader(TensorDataset(torch.tensor(values)), batch_size=2, shuffle=seed is not None,
                          generator=generator, **options)

    def key(make):
        return data_loop_key(*make())

    def drawn(seed, draws, generator=None):
        """A generator of torch's, numpy's or Python's own, seeded and drawn from `draws` times before the run."""
        if generator is None:
            generator = torch.Generator().manual_seed(seed)
            torch.rand(draws, generator=generator)
        elif generator == "numpy":
            generator = np.random.default_rng(seed)
            generator.random(draws)
        else:
            generator = random.Random(seed)
            for _ in range(draws):
                generator.random()
        return generator

    # Each made anew for every key, as a rerun in another process makes them.
    cases = {
        "a loader": lambda: (closing_over(loader()),),
        "a loader with a seeded generator": lambda: (closing_over(loader(seed=7)),),
        "a seeded generator alone": lambda: (closing_over(torch.Generator().manual_seed(7)),),
        "a generator drawn from before the run": lambda: (closing_over(drawn(7, 5)),),
        "a numpy generator drawn from": lambda: (closing_over(drawn(7, 5, "numpy")),),
        "a Python generator drawn from": lambda: (closing_over(drawn(7, 5, "python")),),
        "a bare dataset": lambda: (closing_over(TensorDataset(torch.tensor([1.0, 2.0]))),),
        "a loader a partial holds": lambda: (functools.partial(lambda loader, m, a: m, loader()),),
        "a loader in the argument set": lambda: (closing_over(), {"epochs": 2, "validation": True,
                                                                  "data": loader()}),
    }
    edited = {
        "a loader": lambda: (closing_over(loader((1.0, 2.0, 4.0))),),
        "a loader with a seeded generator": lambda: (closing_over(loader(seed=8)),),
        "a seeded generator alone": lambda: (closing_over(torch.Generator().manual_seed(8)),),
        "a generator drawn from before the run": lambda: (closing_over(drawn(7, 6)),),
        "a numpy generator drawn from": lambda: (closing_over(drawn(7, 6, "numpy")),),
        "a Python generator drawn from": lambda: (closing_over(drawn(7, 6, "python")),),
        "a bare dataset": lambda: (closing_over(TensorDataset(torch.tensor([1.0, 3.0]))),),
        "a loader a partial holds": lambda: (functools.partial(lambda loader, m, a: m, loader(drop_last=True)),),
        "a loader in the argument set": lambda: (closing_over(), {"epochs": 2, "validation": True,
                                                                  "data": loader((0.0, 2.0, 3.0))}),
    }
    for what, make in cases.items():
        assert key(make) == key(make), what  # an unchanged rerun takes the steps up
        assert key(edited[what]) != key(make), what  # an edit trains anew
    # A generator is held by its state: one made with the state another drew to is held as that one.
    assert key(lambda: (closing_over(torch.Generator().set_state(drawn(7, 5).get_state())),)) == \
        key(cases["a generator drawn from before the run"])


def test_a_generator_the_own_loop_reaches_is_held_by_its_state_as_the_run_first_meets_it():
    generator = torch.Generator().manual_seed(7)
    train = closing_over(generator, DataLoader(TensorDataset(torch.arange(6.0)), shuffle=True, generator=generator))
    run = RunContext()
    first = data_loop_key(train, run=run)
    torch.rand(3, generator=generator)  # a training of the run draws from it
    assert data_loop_key(train, run=run) == first
    assert data_loop_key(train, run=RunContext()) != first  # the next run starts from where this one left it


# A train function that shuffles by a generator it reads as a global of its script.
GLOBAL_GENERATOR = """
import torch

G = torch.Generator().manual_seed(7)


def train(native_model, args):
    order = torch.randperm(6, generator=G)
    return native_model
"""


def test_a_generator_the_train_function_reads_as_a_global_is_held_by_its_state_as_the_run_first_meets_it():
    def train(drawn=0):
        user = compiled(GLOBAL_GENERATOR)
        torch.rand(drawn, generator=user["G"])  # draws before run()
        return user["train"]

    run, first_train = RunContext(), train()
    first = data_loop_key(first_train, run=run)
    first_train(None, None)  # a training of the run draws from it
    assert data_loop_key(first_train, run=run) == first
    assert data_loop_key(train(), run=RunContext()) == first  # made anew, in another process
    assert data_loop_key(train(drawn=5), run=RunContext()) != first


def test_a_loader_or_dataset_the_own_loop_reaches_is_read_once_a_run():
    from zorvat_torch.data import TorchDataLoader

    reads = []
    samples = CountedSamples(torch.arange(6.0), reads)
    native = DataLoader(samples, batch_size=2)
    train = closing_over(native, samples, native)
    args = {"epochs": 2, "validation": True, "data": DataLoader(samples, batch_size=3)}
    run = RunContext()
    first = data_loop_key(train, args, run=run)
    # The loader, the dataset and the loader in the (deep-copied) argument set, each read once at the first key.
    assert len(reads) == 3 * len(samples)
    assert {data_loop_key(train, args, run=run) for _ in range(3)} == {first}
    assert len(reads) == 3 * len(samples)
    data_loop_key(train, args, run=RunContext())  # the next run reads them again
    assert len(reads) == 6 * len(samples)
    # The run's own loader of the "train" split stands for the native loader it wraps: read once for both.
    del reads[:]
    split = TorchDataLoader(native)
    data_loop_key(closing_over(native), run=RunContext(), ds={"train": split})
    assert len(reads) == len(samples)


@dataclasses.dataclass
class Holding:
    data: object


# Whatever holds a loader in the argument set: the copy's own memo pairs each copied object with its original.
HOLDERS = {"a dict": lambda loader: {"data": loader}, "a list": lambda loader: [loader],
           "a SimpleNamespace": lambda loader: types.SimpleNamespace(data=loader),
           "a dataclass": Holding, "a dataclass in a tuple": lambda loader: (Holding(loader),)}


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_loader_the_argument_set_holds_is_read_once_a_run_whatever_holds_it(holder):
    reads = []
    samples = CountedSamples(torch.arange(6.0), reads)
    args = {"epochs": 2, "validation": True, "held": HOLDERS[holder](DataLoader(samples, batch_size=3))}
    run = RunContext()
    keys = {data_loop_key(closing_over(), args, run=run) for _ in range(3)}
    assert len(keys) == 1 and len(reads) == len(samples)
    # The run holds the original only: no step's copy of the set is kept until the run ends.
    assert len(run.key_memo()) == 1
    [(held, _)] = run.key_memo().values()
    assert held is held_loader(args["held"])


def held_loader(holder):
    """The loader a holder of HOLDERS holds."""
    if isinstance(holder, DataLoader):
        return holder
    if isinstance(holder, dict):
        return holder["data"]
    if isinstance(holder, (list, tuple)):
        return held_loader(holder[0])
    return held_loader(holder.data)


def test_the_keys_read_of_a_loader_the_own_loop_reaches_names_that_loader(caplog):
    samples = CountedSamples(torch.arange(6.0), [])
    # Two of six drawn an epoch, by a loop the engine does not see draw: the key reads all six, and says so,
    # naming what it reads.
    native = DataLoader(samples, sampler=torch.utils.data.RandomSampler(samples, num_samples=2))
    with caplog.at_level(logging.INFO):
        data_loop_key(closing_over(native), run=RunContext())
    said = [r.getMessage() for r in caplog.records if r.getMessage().startswith("The rerun key reads")]
    assert len(said) == 1 and "a data loader your training loop reads" in said[0], said


def test_a_dataset_that_fails_the_keys_read_is_said_in_one_line_naming_the_sample():
    class Broken(CountedSamples):
        def __getitem__(self, i):
            if i == 2:
                raise RuntimeError("no sample " + str(i))
            return super().__getitem__(i)

    train = closing_over(Broken(torch.arange(3.0), []))
    with pytest.raises(ZUserError) as refused:
        data_loop_key(train, run=RunContext())
    assert str(refused.value) == (
        "a dataset your training loop reads: the rerun key's read failed at sample 2 (RuntimeError: no sample 2): "
        "with ZORVAT_CACHE=1 the key reads every sample of a loader your own training loop iterates, before "
        "anything trains; leave ZORVAT_CACHE off to spare that read, or mend that sample")


def test_the_globals_a_train_function_reads_are_those_it_loads_not_its_attribute_names():
    script = ("step = 1\nLR = 0.1\n\n\ndef train(native_model, args):\n    optimizer = args['optimizer']\n"
              "    optimizer.step()\n    return [native_model * LR for _ in range(2)]\n")

    def key(*edits):
        return data_loop_key(compiled(script, *edits)["train"], {"epochs": 2, "validation": True,
                                                                  "optimizer": None})

    assert key(("step = 1", "step = 2")) == key()  # `step` is only an attribute name there
    assert key(("LR = 0.1", "LR = 0.2")) != key()  # read inside a comprehension, nested code of its own


def test_fine_tuning_policy_settings_are_part_of_the_fingerprint():
    def t(policy):
        config = dict(settings(), finetune_policy=policy)
        return parts(signature(stepped_plan(config), tiny_model()))["t"]

    assert t({"loop_params": {"lr": 0.1}}) == t({"loop_params": {"lr": 0.1, "checkpoint": object()}})
    assert t({"loop_params": {"lr": 0.1}}) != t({"loop_params": {"lr": 0.2}})


class Slotted:
    __slots__ = ("k",)

    def __init__(self, k):
        self.k = k


def test_a_setting_of_any_kind_is_held_by_what_it_holds_and_one_no_rule_reads_never_ends_the_step(caplog):
    def t(setting, run=None):
        config = dict(settings(), finetune_policy={"loop_params": {"lr": 0.1, "metric": setting}})
        return re.search("__t=(.*?)__d=", signature(stepped_plan(config, run=run), tiny_model())).group(1)

    # An object's slots, a set of objects in whichever order, an object array's items, a tensor's layout.
    assert t(Slotted(1)) == t(Slotted(1)) != t(Slotted(5))
    assert t({Slotted(1), Slotted(2)}) == t({Slotted(2), Slotted(1)}) != t({Slotted(1), Slotted(3)})
    assert t(np.array([Slotted(1)], dtype=object)) != t(np.array([Slotted(2)], dtype=object))
    dense = torch.eye(3)
    assert t(dense.to_sparse()) == t(dense.to_sparse()) != t((2 * dense).to_sparse())
    # What no rule reads gives the step a key no other has, said once in the run.
    run = RunContext()
    with caplog.at_level(logging.DEBUG, logger="zorvat.run_fingerprint"):
        keys = {t(threading.Lock(), run) for _ in range(2)} | {t(torch.empty(2, device="meta"), run)}
    assert len(keys) == 3 and all(key.startswith("unread-") for key in keys)
    said = [r.getMessage() for r in caplog.records if "cannot read the step's settings" in r.getMessage()]
    assert [line.split("(", 1)[1] for line in said] == [
        "a _thread.lock whose state shows neither in its fields nor in its text)",
        "a tensor on the meta device, which holds no values)"]


# ------------------------------------------------------------- checkpointed steps


def remaker(calls, seed=0):
    """A remake function that records (its argument, the model it built)."""
    def remake(finetuning):
        calls.append((finetuning, tiny_model(seed)))
        return calls[-1][1]
    return remake


def test_cache_off_remakes_and_trains_but_stores_nothing(monkeypatch):
    monkeypatch.setenv("ZORVAT_CACHE", "0")
    before = checkpoint_files()
    plan, trainer, calls = stepped_plan(), RecordingTrainer(), []
    result = plan.checkpoint_step(tiny_model(), 0.5, full_trainer=trainer, remake_model_finetuning_fn=remaker(calls))
    assert calls == [(True, result)]
    assert trainer.trained == [(result, "userinfo")]
    assert checkpoint_files() == before


def test_the_first_trained_step_of_a_plan_says_what_its_progress_lines_stand_for(monkeypatch):
    monkeypatch.setenv("ZORVAT_CACHE", "0")
    plan = stepped_plan()
    with debug_lines(plan_module.logger) as lines:
        for step in (0.25, 0.5):
            plan.checkpoint_step(tiny_model(), step, full_trainer=RecordingTrainer())
        plan.checkpoint_step(tiny_model(), 0.75)  # nothing trained: nothing to say
    assert [text for level, text in lines if level == "USERINFO"] == [
        'Each search step trains its candidate on the "train" split (from "Starting ... [0%]" to "Done ... '
        '[100%]"), then measures it for its step line']


def test_a_plan_without_checkpoints_stores_nothing_even_with_the_cache_on(cache_on):  # noqa: F811
    before = checkpoint_files()
    plain = RecordingPlan(None, splits(), None, {"full_trainer": {}}, None, run=None)
    for plan in (plain, stepped_plan(ignore_checkpoints=True)):
        assert plan.checkpointing() is False
        trainer = RecordingTrainer()
        plan.checkpoint_step(tiny_model(), 0.5, full_trainer=trainer)
        assert len(trainer.trained) == 1
    assert checkpoint_files() == before


def test_identical_steps_train_once(cache_on):  # noqa: F811
    first_trainer, calls = RecordingTrainer(shift=3.0), []
    with debug_lines(plan_module.logger) as lines:
        trained = stepped_plan().checkpoint_step(tiny_model(), 0.5, full_trainer=first_trainer,
                                                 remake_model_finetuning_fn=remaker(calls))
    assert ("DEBUG", "Remaking model: checkpoint was None and the 'remaking model for finetuning function' is "
                     "given") in lines
    # the trainer got the model the remake built, not the one handed to the step
    assert calls == [(True, trained)] and first_trainer.trained == [(trained, "userinfo")]

    second_trainer, handed = RecordingTrainer(shift=3.0), tiny_model()
    again = stepped_plan().checkpoint_step(handed, 0.5, full_trainer=second_trainer,
                                           remake_model_finetuning_fn=remaker(calls))
    assert again is handed and second_trainer.trained == [] and len(calls) == 1
    np.testing.assert_array_equal(first_weights(again), first_weights(trained))


def test_a_step_the_disk_refuses_to_keep_is_only_a_cache_miss_that_turns_the_cache_off(cache_on,  # noqa: F811
                                                                                         monkeypatch):
    def full_disk(source, target):
        raise OSError(28, "No space left on device")

    before = checkpoint_files()
    monkeypatch.setattr(os, "replace", full_disk)
    trainer = RecordingTrainer()
    with debug_lines(plan_module.logger) as lines, debug_lines(console_log.getLogger("zorvat.console_log")) as said:
        try:
            trained = stepped_plan().checkpoint_step(tiny_model(), 0.5, full_trainer=trainer)
            assert not ZorvatCache.enabled()  # for the rest of the run
        finally:
            console_log.home_writable_again()
    assert trainer.trained == [(trained, "userinfo")]
    assert not [text for _, text in lines if text.startswith("Result not kept")]  # the home's line says it
    assert [(level, text.split(" (")[0]) for level, text in said] == [
        ("WARNING", f"The zorvat home '{console_log.ZORVAT_HOME}' cannot be written")]
    assert checkpoint_files() == before and ZorvatCache.enabled()


def test_other_steps_do_not_share_an_entry(cache_on):  # noqa: F811
    stepped_plan().checkpoint_step(tiny_model(), 0.5, full_trainer=RecordingTrainer())
    for step, model, trainer in ((0.25, tiny_model(), RecordingTrainer()),
                                 (0.5, tiny_model(seed=1), RecordingTrainer()),
                                 (0.5, tiny_model(), RecordingTrainer(params={"lr": 0.3}))):
        stepped_plan().checkpoint_step(model, step, full_trainer=trainer)
        assert len(trainer.trained) == 1


def test_an_untrained_state_is_never_loaded_for_a_trained_step(cache_on):  # noqa: F811
    stored = stepped_plan().checkpoint_step(tiny_model(), 0.5)
    assert len(checkpoint_files()) >= 1
    trainer = RecordingTrainer()
    trained = stepped_plan().checkpoint_step(tiny_model(), 0.5, full_trainer=trainer)
    assert len(trainer.trained) == 1
    assert not np.array_equal(first_weights(trained), first_weights(stored))


@pytest.mark.parametrize("dry", [
    {"trainer": RecordingTrainer(dryrun=True)},
    {"config": {"full_trainer": {"loop_test": True}, "target": 0.5}},
    {"config": {"full_trainer": {}, "target": 0.5, "finetune_policy": {"loop_params": {"loop_test": True}}}},
])
def test_a_dry_run_neither_reads_nor_writes(cache_on, dry):  # noqa: F811
    config = dry.get("config", {"full_trainer": {}, "target": 0.5})
    stepped_plan().checkpoint_step(tiny_model(), 0.5, full_trainer=RecordingTrainer())
    before = checkpoint_files()
    trainer = dry.get("trainer", RecordingTrainer())
    trainer.trained = []
    for _ in range(2):
        stepped_plan(config).checkpoint_step(tiny_model(), 0.5, full_trainer=trainer)
    assert len(trainer.trained) == 2
    assert checkpoint_files() == before


def test_a_failing_step_clears_its_signature_and_stores_nothing(cache_on):  # noqa: F811
    class Failing(RecordingTrainer):
        def train(self, model, **kwargs):
            raise RuntimeError("training failed")

    plan, before = stepped_plan(), checkpoint_files()
    with pytest.raises(RuntimeError, match="training failed"):
        plan.checkpoint_step(tiny_model(), 0.5, full_trainer=Failing())
    with pytest.raises(RuntimeError, match="not unrolled"):
        plan.checkpoint.get_result_cache_signature()
    assert plan.checkpoint._step_trainer is None
    assert checkpoint_files() == before
    with pytest.raises(TypeError):        # a signature that cannot be made
        plan.checkpoint_step(tiny_model(), 1, 2)
    assert plan.checkpoint._step_trainer is None


def test_a_stepped_candidate_is_freed_once_dropped_without_a_collection():
    """A search must not hold the memory of every candidate it tried: neither the
    model (whose layers link back to it) nor the step keeps a dropped one alive."""
    plan = stepped_plan()
    with without_collection():
        candidate = tiny_model()
        plan.checkpoint_step(candidate, 0.5)
        alive = weakref.ref(candidate)
        del candidate
        assert alive() is None


def test_a_plan_and_its_checkpoint_go_with_the_last_reference_to_the_plan():
    """The plan owns its checkpoint; the link back must not make a cycle that holds a finished
    plan's models until a collection."""
    plan = stepped_plan()
    checkpoint = plan.checkpoint
    assert checkpoint.plan is plan
    with without_collection():
        alive = weakref.ref(plan)
        del plan
        assert alive() is None
    with pytest.raises(RuntimeError, match="the plan this checkpoint served is gone"):
        checkpoint.plan


def test_checkpointing_is_asked_through_the_plan(cache_on):  # noqa: F811
    class NeverCheckpoints(SteppedPlan):
        def checkpointing(self):
            return False

    plan = NeverCheckpoints(None, {}, None, {"full_trainer": {}, "target": 0.5}, None, run=None)
    before = checkpoint_files()
    plan.checkpoint_step(tiny_model(), 0.5, full_trainer=RecordingTrainer())
    assert checkpoint_files() == before


class Stopped(Exception):
    pass


# How a training outside a search step ends, and whether a rerun takes it up: one that ended well, one whose
# weights came out not finite, one stopped before its end.
@pytest.mark.parametrize("ending, kept", [("well", True), ("not finite", False), ("stopped", False)])
def test_a_keyed_training_is_taken_up_only_when_it_ended_well(cache_on, caplog, ending, kept):  # noqa: F811
    first = RecordingTrainer(shift=float("nan") if ending == "not finite" else 1.0)

    def train_first():
        trained = first.train(tiny_model())
        if ending == "stopped":
            raise Stopped()
        return trained

    with pytest.raises(Stopped) if ending == "stopped" else contextlib.nullcontext():
        stepped_plan().keyed_training(tiny_model(), first, "the fine-tuning after operator 1", train_first)
    again = RecordingTrainer()
    with caplog.at_level(logging.INFO):
        model = stepped_plan().keyed_training(tiny_model(), again, "the fine-tuning after operator 1",
                                              lambda: again.train(tiny_model()))
    said = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Taken from the cache")]
    assert (len(again.trained), len(said)) == ((0, 1) if kept else (1, 0))
    assert np.array_equal(first_weights(model), first_weights(tiny_model()) + 1.0)
    # Another training of the same model is keyed apart.
    other = RecordingTrainer()
    stepped_plan().keyed_training(tiny_model(), other, "the training of the quantized model",
                                  lambda: other.train(tiny_model()))
    assert len(other.trained) == 1
