"""What a user gets back from a run, whatever the mode: the model in the mode (training or
evaluation) the reference was in, the same model whichever formats are exported, and a
word on the console when a format asked for is replaced. Runs of the model zoo's VGG-style
head with a tiny budget."""
import copy
import gc
import logging
import random
import re
import weakref

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

from zorvat import Zorvat, run_context, training
from zorvat.training import ExternalTrainingLoop
from zorvat_torch.framework import TorchFramework
from zorvat_torch.losses import accuracy

from helpers import model_zoo
from helpers.collection import without_collection
from helpers.plan_doubles import cache_on  # noqa: F401
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401
from test_model_zoo import config_for as zoo_config

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]

NAME = "vgg_head"
FROZEN_NORM = "features.1"  # a batch norm the user froze in a reference left training


@pytest.fixture(scope="module")
def trained_state():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return {k: v.detach().clone() for k, v in model_zoo.trained(NAME).state_dict().items()}
    finally:
        torch.set_num_threads(threads)


def reference(state):
    native = model_zoo.build(NAME)
    native.load_state_dict(state)
    return native.eval()


def config_for(mode, root, formats="onnx", **export_kwargs):
    config = zoo_config(mode, NAME, 0.1, root)
    config["export"] = {"format": formats, "kwargs": {"root_path": str(root), **export_kwargs}}
    if mode == "custom":  # a quantized layer, so that the export formats give way
        config["custom_compression"] = {"layers": {"features.3": {"operator": "lsq", "params": {"wbits": 8,
                                                                                              "abits": 8}}}}
    return config


def seed_everything():
    random.seed(0)
    np.random.seed(0)
    torch.manual_seed(0)


@pytest.mark.parametrize("mode", ["compression", "latency", "quantization", "custom"])
def test_the_result_comes_back_in_the_references_mode(mode, trained_state, tmp_path, caplog):
    native = reference(trained_state).train()
    native.get_submodule(FROZEN_NORM).eval()
    expected = {name: m.training for name, m in native.named_modules()}
    with caplog.at_level(logging.INFO):
        result = Zorvat(TorchFramework(), model_zoo.data_splits(NAME), native,
                        config_for(mode, tmp_path, ["onnx", "native"])).run()
    assert result is not None
    modes = {name: m.training for name, m in result.named_modules()}
    assert modes[""] and not modes[FROZEN_NORM]
    # Modules the search replaced (a factorised block) take their closest named ancestor's mode.
    assert all(modes[name] == expected.get(name, True) for name in modes if not name.startswith(FROZEN_NORM))

    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    replaced = ("opt_model has quantized layers, which only the kvorx runtime executes: it is exported as the "
                "kvorx stand-in bundle in place of 'onnx', 'native'")
    assert (replaced in warnings) == (mode in ("quantization", "custom")), warnings
    assert (tmp_path / "opt_model").is_dir() == (mode in ("quantization", "custom"))


def test_a_seeded_run_ends_on_the_same_model_whatever_the_export_format(trained_state, tmp_path, caplog):
    ends, steps = {}, {}
    for fmt, kwargs in (("native", {}), ("onnx", {"dynamic_input": "b"})):
        seed_everything()
        data = model_zoo.data_splits(NAME)
        # Shuffled from torch's own stream, as most loaders are: an engine draw from it moves every epoch.
        data["train"] = DataLoader(data["train"].dataset, batch_size=32, shuffle=True)
        start = len(caplog.records)
        with caplog.at_level(logging.INFO):
            result = Zorvat(TorchFramework(), data, reference(trained_state),
                            config_for("compression", tmp_path / fmt, fmt, **kwargs)).run()
        assert result is not None
        ends[fmt] = (result.state_dict(), torch.get_rng_state(), np.random.get_state()[1], random.getstate())
        steps[fmt] = [r.getMessage() for r in caplog.records[start:] if r.getMessage().startswith("Step ")]
    (weights, torch_state, numpy_state, python_state), onnx_end = ends["native"], ends["onnx"]
    # The search trained factorised candidates, so there was something to differ; whether one is kept rests on
    # their training. Each step gave the same figures in both runs.
    assert any(re.search(r"\| parameters [\d,]+ \((?!100\.0%)", line) for line in steps["native"]), steps
    assert steps["native"] == steps["onnx"]
    assert weights.keys() == onnx_end[0].keys()
    assert all(torch.equal(weights[k], onnx_end[0][k]) for k in weights)
    # The user's streams are where the same run without exports would have left them.
    assert torch.equal(torch_state, onnx_end[1]) and np.array_equal(numpy_state, onnx_end[2])
    assert python_state == onnx_end[3]
    # The user's dynamic axes hold: the file takes any batch, and no fallback was needed.
    import onnx
    dims = onnx.load(str(tmp_path / "onnx" / "ref_model.onnx")).graph.input[0].type.tensor_type.shape.dim
    assert [d.dim_param or d.dim_value for d in dims] == ["batch", 3, model_zoo.SIDE, model_zoo.SIDE]
    assert not any("cannot keep" in r.getMessage() for r in caplog.records)


def models_alive(cls):
    """The models of class `cls` alive (instances that are no submodule of another module),
    found without a collection."""
    found, children = [], set()
    for obj in gc.get_objects():
        if isinstance(obj, torch.nn.Module):
            children.update(id(child) for child in obj._modules.values())
            if type(obj) is cls:
                found.append(obj)
    return sum(id(obj) not in children for obj in found)


@pytest.mark.parametrize("mode", ["compression", "latency"])
def test_a_finished_run_keeps_no_model_of_the_users_alive(mode, trained_state, tmp_path):
    """Only reference counting frees anything here: a search's plan, loop or cache that kept a
    candidate in a reference cycle or a module-wide slot would hold its memory after the run."""
    native = reference(trained_state)
    data = model_zoo.data_splits(NAME)
    # A shuffle whose search keeps a candidate: what the run made must differ from the reference it returns.
    data["train"].generator.manual_seed(1)
    with without_collection():
        result = Zorvat(TorchFramework(), data, native, config_for(mode, tmp_path)).run()
        assert result is not None and result is not native
        assert models_alive(type(native)) == 2
        del result
        assert models_alive(type(native)) == 1


def own_loop_run(trained_state, root, stop_at, own):
    """A "latency" run on the user's own loop (`own`; else the engine's) whose training function trains on the
    user's loaders, stopped with Ctrl-C at the `stop_at`-th evaluation (None: never); weak references to all the
    user made for it and to the run's context, and the job, which the caller keeps as a notebook does."""
    data = model_zoo.data_splits(NAME)
    config = config_for("latency", root)

    def train(native, args):
        optimizer = torch.optim.SGD(native.parameters(), lr=args["lr"])
        native.train()
        for x, y in data["train"]:
            optimizer.zero_grad()
            torch.nn.functional.cross_entropy(native(x), y).backward()
            optimizer.step()
        return native

    made = {"dataset": data["train"].dataset, "loader": data["train"]}
    if own:
        config["external_training_loop"] = ExternalTrainingLoop(train, {"epochs": 1, "validation": False,
                                                                         "lr": 1e-3})
        made.update(loop=config["external_training_loop"], train=train)
    stopped, runs = StoppedOnce(stop_at), []

    def evaluation(model, data_loader, device=None):
        runs[:] = runs or [run_context._run_under_way]  # the module's weak reference, itself
        return stopped(model, data_loader, device=device)
    job = Zorvat(TorchFramework(), data, reference(trained_state), config, eval_func=evaluation)
    try:
        job.run()
    except KeyboardInterrupt:
        pass
    return dict({name: weakref.ref(value) for name, value in made.items()}, **{"run context": runs[0]}), job


@pytest.mark.parametrize("stop_at", [None, 3], ids=["finished", "stopped by Ctrl-C"])
@pytest.mark.parametrize("own", [True, False], ids=["own loop", "engine's loop"])
def test_what_the_user_made_for_a_run_is_freed_when_it_ends(own, stop_at, trained_state, tmp_path):
    made, job = own_loop_run(trained_state, tmp_path, stop_at, own)
    gc.collect()
    # The run is over while the job lives on (a notebook's variable): nothing of it holds the run's context.
    assert made.pop("run context")() is None
    del job  # it holds the data the user gave it
    gc.collect()
    assert {name for name, ref in made.items() if ref() is not None} == set()
    assert training.training_source_is_zorvat()


class StoppedOnce:
    """The user's evaluation (top-1 accuracy), which the user stops with Ctrl-C at its `at`-th call."""

    def __init__(self, at=None):
        self.at, self.calls = at, 0

    def __call__(self, model, data_loader, device=None):
        self.calls += 1
        if self.calls == self.at:
            raise KeyboardInterrupt
        return accuracy(model, data_loader, device=device)


def shuffled_data():
    """The zoo's splits with the training split shuffled from torch's own stream, so that a seed before run()
    decides its order (a loader with a generator of its own would go on from where the last run left it)."""
    data = model_zoo.data_splits(NAME)
    data["train"] = DataLoader(data["train"].dataset, batch_size=32, shuffle=True)
    return data


@pytest.fixture(scope="module")
def fresh_twin(trained_state, tmp_path_factory):
    """The weights a new Zorvat object's seeded run ends on: what a run again on a used object must give."""
    root = tmp_path_factory.mktemp("twin")
    made = Zorvat(TorchFramework(), shuffled_data(), reference(trained_state), config_for("compression", root),
                  eval_func=StoppedOnce())
    seed_everything()  # after the model is built: building it draws from torch's stream
    result = made.run()
    assert result is not None
    return result.state_dict()


@pytest.mark.parametrize("first", ["dry run", "finished run", "interrupted run"])
def test_run_again_on_the_same_object_gives_the_fresh_objects_model(first, fresh_twin, trained_state, tmp_path,
                                                                    caplog):
    config = config_for("compression", tmp_path)
    as_given = copy.deepcopy(config)
    evaluation = StoppedOnce(at=3 if first == "interrupted run" else None)
    made = Zorvat(TorchFramework(), shuffled_data(), reference(trained_state), config, eval_func=evaluation)
    seed_everything()
    if first == "interrupted run":
        with pytest.raises(KeyboardInterrupt):
            made.run()
    else:
        assert made.run(dryrun=first == "dry run") is not None
    assert config == as_given
    seed_everything()
    start = len(caplog.records)
    with caplog.at_level(logging.INFO):
        again = made.run()
    errors = [r.getMessage() for r in caplog.records[start:] if r.levelno >= logging.ERROR]
    assert again is not None, errors
    assert not errors
    weights = again.state_dict()
    assert weights.keys() == fresh_twin.keys()
    assert all(torch.equal(weights[k], fresh_twin[k]) for k in weights)
    assert config == as_given


def closing_over(held):
    def collate(batch):
        held  # what the key reads of the function, as a user's collate_fn closes over its settings
        return torch.utils.data.default_collate(batch)
    return collate


# The step's key and its training loop's both meet a collate_fn closing over a list that holds itself: the run log
# says so once in each run, a second run() on the same object included.
@pytest.mark.usefixtures("cache_on")
def test_what_the_key_cannot_read_is_said_once_in_each_run(trained_state, tmp_path, caplog):
    trail = []
    trail.append(trail)
    data = model_zoo.data_splits(NAME)
    data["train"] = DataLoader(data["train"].dataset, batch_size=32, collate_fn=closing_over(trail))
    made = Zorvat(TorchFramework(), data, reference(trained_state), config_for("compression", tmp_path))
    said = []
    for _ in range(2):
        start = len(caplog.records)
        with caplog.at_level(logging.DEBUG, logger="zorvat.run_fingerprint"):
            assert made.run() is not None
        said.append([r.getMessage() for r in caplog.records[start:] if "cannot read" in r.getMessage()])
    assert said == [["A rerun takes up nothing this training leaves: the key its work is kept under cannot read "
                     "how the training split is drawn (ValueError: how the training split is drawn contains itself "
                     "(a cyclic reference); it must be a tree of values)"]] * 2
