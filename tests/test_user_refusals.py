"""What a user gets wrong is refused through run() before the search, in a first error line that
names the cause in the user's terms, never as "Ooops"; and two inputs that look unusual but are
sound (a stream as the training split, a configuration given as a pathlib.Path) run to a result."""
import contextlib
import logging
import pathlib

import pytest
import torch
import yaml
from torch import nn
from torch.utils.data import DataLoader, IterableDataset, TensorDataset

from zorvat import Zorvat
from zorvat.training import ExternalTrainingLoop
from zorvat_torch.framework import TorchFramework
from zorvat_torch.losses import TorchCrossEntropyLoss

from helpers.machine_doubles import ScriptedMachine
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401  (a fixture)
from helpers.torch_data import small_cnn

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]

CLASSES = 3
INTERFACE_STOP = "Training interface test failed: Loss (the line above says why); the run stops before the search"


def tensors(samples=48, seed=0, channels=1):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(samples, channels, 8, 8, generator=g), torch.randint(0, CLASSES, (samples,), generator=g)


def splits(labels=lambda y: y, batch_size=4, channels=1):
    (x, y), (tx, ty) = tensors(channels=channels), tensors(24, seed=1, channels=channels)
    return {"train": DataLoader(TensorDataset(x, labels(y)), batch_size=batch_size),
            "test": DataLoader(TensorDataset(tx, labels(ty)), batch_size=batch_size)}


def config(root, **extra):
    return {"optimization": "compression", "delta": 0.1,
            "export": {"format": "native", "kwargs": {"root_path": str(root)}},
            "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1},
            "finetune_policy": {"loop_params": {"epochs": 1}}, "bspu": {"steps": 2}, **extra}


class PairOut(nn.Module):
    def __init__(self):
        super().__init__()
        self.net = small_cnn()

    def forward(self, x):
        out = self.net(x)
        return out, out


class GreedyNet(nn.Module):
    """Asks for far more memory than any machine has (2 ** 48 bytes a sample) for batches above one."""

    def __init__(self):
        super().__init__()
        self.net = small_cnn()

    def forward(self, x):
        if x.shape[0] > 1:
            x.new_empty(x.shape[0], 2 ** 46)
        return self.net(x)


class PerSampleLoss(TorchCrossEntropyLoss):
    def __call__(self, model, batch):
        x, y = self._xy(batch)
        return nn.functional.cross_entropy(model(x), y, reduction="none")


def frozen():
    model = small_cnn()
    model.requires_grad_(False)
    return model


def one_nan_weight():
    model = small_cnn()
    with torch.no_grad():
        model[0].weight[1, 0, 2, 2] = float("nan")
    return model


def accuracy_without_device(model, loader):
    return 0.5


def nan_metric(model, loader, device=None):
    return float("nan")


def twice_delta(root):
    path = root / "zorvat.yaml"
    # An edit further down sets delta again: YAML alone would keep 0.5 without a word.
    path.write_text(yaml.safe_dump(config(root)) + "delta: 0.5\n")
    return str(path)


# Each case: what the user hands over (beside the defaults), and the words the first error line holds.
CASES = {
    "float64 model": (dict(model=lambda: small_cnn().double()),
                      "The model's parameters are torch.float64 ('0.weight' first), and the engine trains, "
                      "factorises and exports float32 models: convert it with model.float()"),
    "meta model": (dict(model=lambda: small_cnn().to("meta")), "The model is on the meta device"),
    "frozen model": (dict(model=frozen), "every parameter is frozen (requires_grad=False)"),
    "inference mode": (dict(context=torch.inference_mode),
                       "run() was called inside torch.inference_mode(), where no model can be trained"),
    "gradients off": (dict(context=torch.no_grad), "run() was called with gradients switched off"),
    "one-hot labels": (dict(data=lambda: splits(lambda y: nn.functional.one_hot(y, CLASSES).float())),
                       "The labels of the split 'train' are float32 tensors of shape (4, 3) (one-hot or "
                       "probabilities?), where the default loss and accuracy read class indices, integers of shape "
                       "(4,)"),
    "labels beyond the classes": (dict(data=lambda: splits(lambda y: y + 1)),
                                  "The labels of the split 'train' run from 1 to 3, but the model gives 3 class "
                                  "scores, so the default loss and accuracy read the classes 0 to 2"),
    "loss per sample": (dict(kwargs={"loss_function_cls": PerSampleLoss}),
                        "User interface validation test failed with Loss: The loss (PerSampleLoss) gives a tensor "
                        "of shape (4,), one value per sample (reduction='none'?), where training needs one number "
                        "per batch"),
    "eval_func without device": (dict(kwargs={"eval_func": accuracy_without_device}),
                                 "eval_func accuracy_without_device(model, loader) cannot be called as the engine "
                                 "calls it, eval_func(model, data_loader, device=...)"),
    "batch beyond memory": (dict(model=GreedyNet),
                            "a batch of the split 'train' (batch_size 4) does not fit in memory for a forward pass "
                            "of the model (it asked for 1125899906842624 bytes): lower that loader's batch_size"),
    "scheduler keyword of the wrong type": (
        dict(config={"full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1,
                                      "scheduler": {"name": "StepLR", "step_size": "ten", "interval": "epoch"}}}),
        "StepLR takes step_size as an int, not 'ten' (str)"),
    "forward returning a tuple": (dict(model=PairOut),
                                  "The model's forward returns a tuple where the default loss and accuracy read "
                                  "one tensor of class scores"),
    "use_horovod outside torchrun": (dict(config={"use_horovod": True}),
                                     "use_horovod is set, and a distributed run needs the launcher's environment"),
    "delta twice in YAML": (dict(path=twice_delta), "the key 'delta' is given twice, on line "),
    # Named by its layer before anything trains, never blamed on the batch or the learning rate.
    "NaN weight in the first convolution": (
        dict(model=one_nan_weight, config={"optimization": "quantization",
                                           "custom_compression": {"quantization_args": {}}}),
        "The model's weights are not finite: '0.weight' of layer '0' (Conv2d) holds NaN or infinite values (1 of its "
        "36 values)"),
    "NaN reference metric": (dict(kwargs={"eval_func": nan_metric}),
                             "The evaluation function (eval_func) gave nan (float) for the reference"),
    "object detection without eval_func": (dict(config={"task_type": "object_detection"}),
                                           "eval_func: missing; the task_type 'object_detection' has no metric of "
                                           "the engine's own: give Zorvat(..., eval_func=...) your function"),
    "own loop's arguments without 'validation'": (
        dict(config={"external_training_loop": ExternalTrainingLoop(lambda model, args: model, {"epochs": 1})}),
        "external_training_loop.train_args: no entry 'validation', into which the engine writes whether your "
        "function evaluates the model (True or False) before each training; add it"),
    "images of 3 channels for a net that reads 1": (
        dict(data=lambda: splits(channels=3)),
        "data_splits['train']: the model fails on its first batch: torch.nn.modules.conv.Conv2d._conv_forward, in "
        "its Conv2d '0' given input 0 (input), refused it: RuntimeError: Given groups=1, weight of size [4, 1, 3, 3], "
        "expected input[4, 3, 8, 8] to have 1 channels, but got 3 channels instead; the split's batches must be "
        "inputs the model reads (their shape, channels and type): mend the data or the model"),
}


def run_case(case, tmp_path, caplog, monkeypatch):
    given = CASES[case][0]
    for name in ("RANK", "WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT"):
        monkeypatch.delenv(name, raising=False)
    model = given.get("model", small_cnn)()
    conf = given["path"](tmp_path) if "path" in given else config(tmp_path, **given.get("config", {}))
    job = Zorvat(TorchFramework(), given.get("data", splits)(), model, conf, **given.get("kwargs", {}))
    with caplog.at_level(logging.INFO), given.get("context", contextlib.nullcontext)():
        return job.run()


@pytest.mark.parametrize("case", CASES)
def test_a_users_mistake_is_refused_before_the_search_in_one_line_naming_it(case, tmp_path, caplog, monkeypatch):
    cause = CASES[case][1]
    result = run_case(case, tmp_path, caplog, monkeypatch)
    assert result is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors and cause in errors[0], errors
    # One line, or the interface test's line and the one that stops the run on it.
    assert errors[1:] in ([], [INTERFACE_STOP]), errors
    searched = [r for r in caplog.records if r.name.startswith("zorvat.plans") or r.getMessage() == "Phase 1"]
    assert not searched, searched[0].getMessage()


# torch's threads are said to be too many for the machine once the configuration, the model and the data are
# accepted: a run refused before says nothing of threads and ends with torch's count as it found it; one that goes
# on says it before its first pass. (Eight default threads beside 30 other running threads.)
@pytest.mark.parametrize("case, weighed", [("use_horovod outside torchrun", False), ("delta twice in YAML", False),
                                           ("scheduler keyword of the wrong type", False),
                                           ("NaN reference metric", True)])
def test_threads_are_weighed_only_once_the_run_is_accepted(case, weighed, tmp_path, caplog, monkeypatch):
    from halvorin.profiler import side_by_side
    monkeypatch.setattr(side_by_side, "machine", ScriptedMachine(31))
    monkeypatch.setattr(TorchFramework, "compute_threads", staticmethod(lambda: 8))
    monkeypatch.setattr(TorchFramework, "threads_chosen", staticmethod(lambda: False))
    set_to = []
    monkeypatch.setattr(TorchFramework, "set_compute_threads", staticmethod(set_to.append))
    assert run_case(case, tmp_path, caplog, monkeypatch) is None
    lines = [r.getMessage() for r in caplog.records]
    said = [i for i, line in enumerate(lines) if "this run trains and measures on 1 thread" in line]
    if weighed:
        assert len(said) == 1 and said[0] < lines.index("Trying forward passes on training data...")
        assert set_to[0] == 1 and set_to[-1] == 8
    else:
        assert said == [] and set_to[-1:] in ([], [8])


class Stream(IterableDataset):
    """Samples one after another, with no length, as a reader of a file or a socket gives them."""

    def __init__(self, x, y):
        self.x, self.y = x, y

    def __iter__(self):
        return zip(self.x, self.y)


def trained_cnn(data):
    """A net with layers the compression can factorise, trained on `data` as a user would."""
    model = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                          nn.Conv2d(8, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
                          nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, CLASSES))
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-2)
    for _ in range(3):
        for x, y in data["train"]:
            optimizer.zero_grad()
            nn.functional.cross_entropy(model(x), y).backward()
            optimizer.step()
    return model.eval()


@pytest.mark.parametrize("form", ["stream as the training split", "configuration as a pathlib.Path"])
def test_a_stream_and_a_path_run_to_a_result(form, tmp_path, caplog):
    torch.manual_seed(0)
    data = splits()
    model = trained_cnn(data)
    conf = config(tmp_path)
    if form.startswith("stream"):
        data["train"] = DataLoader(Stream(*tensors()), batch_size=4)
    else:
        path = pathlib.Path(tmp_path) / "zorvat.yaml"
        path.write_text(yaml.safe_dump(conf))
        conf = path
    with caplog.at_level(logging.INFO):
        result = Zorvat(TorchFramework(), data, model, conf).run()
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert isinstance(result, nn.Module) and not errors, errors
    if form.startswith("stream"):
        lines = [r.getMessage() for r in caplog.records]
        assert "Train dataset size: unknown (a stream without a length)" in lines
        assert "The training split has no length (a stream): its 12 batches, counted in one pass, give the time " \
               "of an epoch" in lines
