"""Inputs a new user brings, each taken through run(): those with one sensible reading run to a result,
the others are refused before the search in one first error line that names the split, the sample, the
model, the metric or the key, what was found and what to give instead."""
import logging
import re

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, Dataset, TensorDataset

from zorvat import Zorvat
from zorvat.core.loop.loop_pubsub import Trigger
from zorvat_torch.data import TorchForwardPass
from zorvat_torch.framework import TorchFramework
from zorvat_torch.losses import TorchCrossEntropyLoss

from helpers.surgeon_sessions import one_torch_thread  # noqa: F401  (a fixture)
from test_user_refusals import CLASSES, INTERFACE_STOP, tensors

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]


def loaders(train, test, batch_size=4, **kwargs):
    return {"train": DataLoader(train, batch_size=batch_size, **kwargs),
            "test": DataLoader(test, batch_size=batch_size)}


def splits(labels=lambda y: y, images=lambda x: x, test_images=lambda x: x):
    (x, y), (tx, ty) = tensors(24), tensors(12, seed=1)
    return loaders(TensorDataset(images(x), labels(y)), TensorDataset(test_images(tx), labels(ty)))


def config(root, **extra):
    return {"optimization": "compression", "delta": 0.1,
            "export": {"format": "native", "kwargs": {"root_path": str(root)}},
            "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1},
            "finetune_policy": {"loop_params": {"epochs": 1}}, "bspu": {"steps": 2}, **extra}


def searchable_cnn(classes=CLASSES):
    """A net with a layer between its first and last that the compression can factorise: the runs that end in
    a result search, train and judge candidates."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                         nn.Conv2d(8, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, classes))


# ------------------------------------------------------------------ the user's pieces

def empty_training_split():
    (x, y), (tx, ty) = tensors(3), tensors(12, seed=1)
    return loaders(TensorDataset(x, y), TensorDataset(tx, ty), drop_last=True)


def nan_in_five_images(x):
    x = x.clone()
    x[13:18, 0, 2, 2] = float("nan")
    return x


def inf_in_image_7(x):
    x = x.clone()
    x[7, 0, 1, 1] = float("inf")
    return x


class Samples(Dataset):
    """(image, label) samples built per item, as a user's own Dataset gives them."""

    def __init__(self, x, y, item):
        self.x, self.y, self.item = x, y, item

    def __len__(self):
        return len(self.x)

    def __getitem__(self, i):
        return self.item(self.x[i], self.y[i])


def samples(item):
    (x, y), (tx, ty) = tensors(24), tensors(12, seed=1)
    return loaders(Samples(x, y, item), Samples(tx, ty, item))


def numpy_labels(label=int):
    """Batches a loader's own collate function makes, with the labels as a numpy array."""
    def collate(samples):
        return torch.stack([x for x, _ in samples]), np.array([label(y) for _, y in samples])
    (x, y), (tx, ty) = tensors(24), tensors(12, seed=1)
    return {"train": DataLoader(TensorDataset(x, y), batch_size=4, collate_fn=collate),
            "test": DataLoader(TensorDataset(tx, ty), batch_size=4, collate_fn=collate)}


def python_lists():
    return samples(lambda x, y: (x.tolist(), int(y)))


def dicts():
    return samples(lambda x, y: {"image": x, "label": y})


def with_boxes():
    return samples(lambda x, y: (x, torch.zeros(2, 4), y))


class Buffers(nn.Module):
    """A fixed linear map held as a buffer: nothing to train, nothing to change."""

    def __init__(self):
        super().__init__()
        self.register_buffer("weight", torch.randn(64, CLASSES, generator=torch.Generator().manual_seed(0)))

    def forward(self, x):
        return x.flatten(1) @ self.weight


class DictOut(nn.Module):
    def __init__(self):
        super().__init__()
        self.net = searchable_cnn()

    def forward(self, x):
        return {"scores": self.net(x)}


class OptionalRows(nn.Module):
    """An image and, when given, its row means: a second input the forward takes optionally."""

    def __init__(self):
        super().__init__()
        self.net, self.rows = searchable_cnn(), nn.Linear(8, CLASSES)

    def forward(self, image, rows=None):
        return self.net(image) + (0 if rows is None else self.rows(rows))


def with_rows():
    return samples(lambda x, y: (x, x.mean(dim=(0, 2)), y))


class KeywordOnly(nn.Module):
    def __init__(self):
        super().__init__()
        self.net = searchable_cnn()

    def forward(self, *, image):
        return self.net(image)


class Picked(TorchForwardPass):
    def get_model_inputs(self, batch):
        return (batch["image"],)


def accuracy_of(read_batch):
    def accuracy(model, loader, device=None):
        right = total = 0
        with torch.no_grad():
            for batch in loader:
                x, y = read_batch(batch)
                right += int((scores(model(x)).argmax(1) == y).sum())
                total += len(y)
        return right / total
    return accuracy


def scores(output):
    return output["scores"] if isinstance(output, dict) else output


def loss_of(read_batch):
    class Loss(TorchCrossEntropyLoss):
        def __call__(self, model, batch):
            x, y = read_batch(batch)
            return nn.functional.cross_entropy(scores(model(x)), y)
    return Loss


def own(read_batch=lambda b: (b[0], b[-1])):
    return {"eval_func": accuracy_of(read_batch), "loss_function_cls": loss_of(read_batch)}


def bool_metric(model, loader, device=None):
    return True


def grad_metric(model, loader, device=None):
    """A metric computed with gradients on: a 0-d tensor that requires grad."""
    x, y = next(iter(loader))
    return -nn.functional.cross_entropy(model(x), y) * 0 + 0.5


def negated_loss(model, loader, device=None):
    """Greater is better, and below zero by nature."""
    with torch.no_grad():
        return -sum(float(nn.functional.cross_entropy(model(x), y)) for x, y in loader) / len(loader)


CUSTOM = {"optimizer": {"name": "SGD", "lr": 0.01}, "epochs": 1, "eval_freq": 1, "eval_skip": 0,
          "early_stopping_patience": 1, "eval_key": "accuracy"}


def custom_task(root, **trainer):
    conf = config(root, task_type="__custom__", full_trainer={**CUSTOM, **trainer})
    conf["finetune_policy"] = {"loop_params": {**CUSTOM, **trainer}}
    return conf


# Each case: what the user hands over beside the defaults (data, model, configuration edits, keywords of
# Zorvat), and either the words the first error line holds, or None for a run that gives a model.
CASES = {
    # 1
    "training split without a batch": (
        dict(data=empty_training_split),
        "data_splits['train']: it yields no batch (3 samples, batch_size 4, drop_last=True); every split must give "
        "at least one"),
    # 2
    "model without parameters": (dict(model=Buffers), None),
    # 3
    "eval_func giving a bool": (
        dict(kwargs={"eval_func": bool_metric}),
        "The evaluation function (eval_func) gave True (bool) for the reference on the split 'test'"),
    "eval_func giving a tensor that requires grad": (dict(kwargs={"eval_func": grad_metric}), None),
    # 4
    "NaN in five training images": (
        dict(data=lambda: splits(images=nan_in_five_images)),
        "data_splits['train']: sample 13 holds NaN or infinite values"),
    "infinity in an image of the split the reference is evaluated on": (
        dict(data=lambda: splits(test_images=inf_in_image_7)),
        "data_splits['test'] (read batch by batch once the reference's evaluation on it gave nan): sample 7 holds NaN "
        "or infinite values (1 of the 4 samples of batch 2 of a pass over it do: 7), and an evaluation on them "
        "judges nothing: mend or leave out those samples"),
    # 5
    "int32 labels": (dict(data=lambda: splits(lambda y: y.int())), None),
    "bool labels of a two-class model": (dict(data=lambda: splits(lambda y: y > 0), model=lambda: searchable_cnn(2)),
                                         None),
    "bool labels of a three-class model": (
        dict(data=lambda: splits(lambda y: y > 0)),
        "The labels of the split 'train' are bool, which the default loss and accuracy read as the two classes 0 "
        "(False) and 1 (True), but the model gives 3 class scores: give class indices from 0 to 2 as integers"),
    "numpy labels from a collate_fn": (dict(data=numpy_labels), None),
    "numpy labels of text": (dict(data=lambda: numpy_labels(lambda y: "abc"[y])),
                             "The labels of the split 'train' are a numpy array of <U1 values, which torch cannot "
                             "hold, where the default loss and accuracy read class indices"),
    "dataset items that are Python lists": (
        dict(data=python_lists),
        "data_splits['train']: the model's input 0 is a list of 1 list of 8 lists of 8 tensors of shape (4,), not a "
        "tensor"),
    # 6
    "custom task without a scheduler": (dict(config=custom_task, kwargs=own()), None),
    "custom task with scheduler None": (dict(config=lambda root: custom_task(root, scheduler=None), kwargs=own()),
                                        None),
    "custom task without an optimizer": (
        dict(config=lambda root: custom_task(root, optimizer=None), kwargs=own()),
        "full_trainer.optimizer: missing; the '__custom__' task has no default for it: give it in the configuration's "
        "'full_trainer'"),
    # 7
    "dict batches": (
        dict(data=dicts, kwargs=own(lambda b: (b["image"], b["label"]))),
        "got a dict with the keys 'image', 'label'; give the run a forward_pass that picks the model's inputs"),
    "dict batches with a forward pass that picks the inputs": (
        dict(data=dicts, kwargs={**own(lambda b: (b["image"], b["label"])), "forward_pass": Picked()}), None),
    # 8
    "(image, boxes, labels) batches of a one-input model": (
        dict(data=with_boxes, kwargs=own()), "model_input_pattern=(0, '_', '_')"),
    "(image, boxes, labels) batches with the pattern the refusal gives": (
        dict(data=with_boxes, kwargs={**own(), "forward_pass": TorchForwardPass(model_input_pattern=(0, "_", "_"))}),
        None),
    "(image, rows, labels) batches of a model whose rows are optional": (
        dict(data=with_rows, model=OptionalRows, kwargs=own()),
        "(its forward takes 1, and 1 more optional (rows)), give the run Zorvat(..., "
        "forward_pass=TorchForwardPass(model_input_pattern=(0, 1, '_')))"),
    "(image, rows, labels) batches of two model inputs read by the default loss and accuracy": (
        dict(data=with_rows, model=OptionalRows,
             kwargs={"forward_pass": TorchForwardPass(model_input_pattern=(0, 1, "_"))}),
        "The batches of the split 'train' give the model 2 inputs (model_input_pattern (0, 1, '_')), where the "
        "default loss and accuracy read (inputs, labels) batches and call the model with the first element alone"),
    "dict batches picked for a forward that takes its input by keyword only": (
        dict(data=dicts, model=KeywordOnly, kwargs={**own(lambda b: (b["image"], b["label"])),
                                                    "forward_pass": Picked()}),
        "The model's forward takes image by keyword only (def forward(self, *, image)), and the engine calls the "
        "model with its inputs by position"),
    # 9
    "metric below zero by nature": (dict(kwargs={"eval_func": negated_loss}), None),
    # 10
    "model returning a dict, exported to jit": (
        dict(model=DictOut, kwargs=own(),
             config=lambda root: config(root, export={"format": ["jit", "native"],
                                                      "kwargs": {"root_path": str(root)}})), None),
    # 12: the pieces themselves, of another kind than run() takes
    "a list of batches as a split": (
        dict(data=lambda: {**splits(), "train": list(splits()["train"])}),
        "data_splits['train']: a list, not a torch.utils.data.DataLoader: give a loader over the split's samples, "
        "as in DataLoader(TensorDataset(inputs, labels), batch_size=32)"),
    "a dataset as a split": (
        dict(data=lambda: {**splits(), "test": splits()["test"].dataset}),
        "data_splits['test']: a TensorDataset, which is a dataset, not a torch.utils.data.DataLoader: give a loader "
        "over it"),
    "one loader as the data": (
        dict(data=lambda: splits()["train"]),
        "data: a DataLoader, not a mapping of split names to data loaders: give them as {'train': train_loader, "
        "'test': test_loader}"),
    "a state_dict as the model": (
        dict(model=lambda: searchable_cnn().state_dict()),
        "model: an OrderedDict, not a torch.nn.Module: give the model itself (a state_dict holds its weights only"),
    "eval_func that is no function": (dict(kwargs={"eval_func": "accuracy"}),
                                      "eval_func: 'accuracy' (str) is not a function: give one the engine calls as "
                                      "eval_func(model, data_loader, device=...)"),
    "configuration that is no mapping": (dict(config=lambda root: ["delta", 0.1]),
                                         "config: a list, not a dictionary or the path of a YAML file holding one"),
    "no framework": (dict(framework=lambda: None),
                     "framework: None, where a framework is needed: give one, such as TorchFramework() (from "
                     "zorvat_torch.framework)"),
    "the framework class": (dict(framework=lambda: TorchFramework),
                            "framework: the class TorchFramework, where an instance is needed: TorchFramework()"),
    "a function as the forward pass": (
        dict(kwargs={"forward_pass": lambda model, batch: model(batch[0])}),
        "forward_pass: a function (<lambda>), where a forward pass is needed: an instance of TorchForwardPass (from "
        "zorvat_torch.data)"),
    "the forward pass class": (dict(kwargs={"forward_pass": Picked}),
                               "forward_pass: the class Picked, where an instance is needed: Picked()"),
    "a loss instance as the loss class": (
        dict(kwargs={"loss_function_cls": TorchCrossEntropyLoss()}),
        "loss_function_cls: a TorchCrossEntropyLoss instance, where the class is needed: "
        "loss_function_cls=TorchCrossEntropyLoss"),
    "torch's loss class": (dict(kwargs={"loss_function_cls": nn.CrossEntropyLoss}),
                           "loss_function_cls: the class CrossEntropyLoss, a loss of torch's own, called as "
                           "loss(outputs, targets), where the engine calls its loss as loss(model, batch)"),
    "loss keywords in a list": (dict(kwargs={"loss_function_kwargs": ["cpu"]}),
                                "loss_function_kwargs: a list, where a dictionary is needed"),
    "a profiler function's name": (dict(kwargs={"custom_profiler_functions": ["latency"]}),
                                   "custom_profiler_functions[0]: a str, where a profiler function is needed"),
    "a class among the profiler functions": (dict(kwargs={"custom_profiler_functions": [nn.Linear]}),
                                             "custom_profiler_functions[0]: the class Linear, where a profiler "
                                             "function is needed"),
    "a class as eval_func": (dict(kwargs={"eval_func": nn.Linear}),
                             "eval_func: the class Linear, where a function is needed: give one the engine calls as "
                             "eval_func(model, data_loader, device=...), returning the metric"),
    "a module that is no loss as the loss class": (
        dict(kwargs={"loss_function_cls": nn.Linear}),
        "loss_function_cls: the class Linear, a torch module that is no loss, where a loss class is needed"),
    "the model's class": (dict(model=lambda: nn.Sequential),
                          "model: the class Sequential, where a model is needed: give the trained model itself"),
    # 11
    "device 'gpu'": (dict(config=lambda root: config(root, device="gpu")),
                     "device: 'gpu' asks for a GPU, and this installation runs on the CPU"),
    "delta 2 with the accuracy": (dict(config=lambda root: config(root, delta=2)),
                                  "delta: 2 (int) is not allowed; the accuracy runs from 0 to 1, so a delta of 1 "
                                  "or more lets any model pass"),
}


DRAWN_WHEN_TRAINED = {"NaN in five training images"}


@pytest.mark.parametrize("case", CASES)
def test_an_input_runs_to_a_result_or_is_refused_before_the_search_in_one_line(case, tmp_path, caplog):
    given, cause = CASES[case]
    torch.manual_seed(0)
    model = given.get("model", searchable_cnn)()
    if isinstance(model, nn.Module):
        model.eval()
    conf = given.get("config", config)(tmp_path)
    job = Zorvat(given.get("framework", TorchFramework)(), given.get("data", splits)(), model, conf,
                 **given.get("kwargs", {}))
    with caplog.at_level(logging.INFO):
        result = job.run()
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    if cause is None:
        assert isinstance(result, nn.Module) and not errors, errors
        return
    assert result is None
    assert errors and cause in errors[0], errors
    assert errors[1:] in ([], [INTERFACE_STOP]), errors
    searched = [r for r in caplog.records if r.name.startswith("zorvat.plans") or r.getMessage() == "Phase 1"]
    assert not searched, searched[0].getMessage()
    # Refused by its argument or key: before anything is exported too; but training samples are checked as a
    # training pass draws them, which may come after the reference's export.
    if re.match(r"[\w.\[\]']+: ", cause) and case not in DRAWN_WHEN_TRAINED:
        assert not list(tmp_path.glob("ref_model*"))


class EmptyAt:
    """Batches of four, with an empty list of indexes at `at` among them, as a user's batch sampler may yield."""

    def __init__(self, samples, at):
        self.samples, self.at = samples, at

    def batches(self):
        full = [list(range(i, i + 4)) for i in range(0, self.samples, 4)]
        return full[:self.at] + [[]] + full[self.at:]

    def __iter__(self):
        return iter(self.batches())

    def __len__(self):
        return len(self.batches())


def collated(items):  # empty tensors for an empty list, as a user's collate_fn makes them
    if not items:
        return torch.zeros(0, 1, 8, 8), torch.zeros(0, dtype=torch.long)
    return torch.stack([x for x, _ in items]), torch.stack([y for _, y in items])


@pytest.mark.parametrize("at", [0, 3])  # the first training batch, one later in each epoch
def test_an_empty_training_batch_is_skipped_and_said_not_trained_on(tmp_path, caplog, at):
    data = splits()
    data["train"] = DataLoader(data["train"].dataset, batch_sampler=EmptyAt(24, at), collate_fn=collated)
    conf = config(tmp_path, optimization="latency")
    with caplog.at_level(logging.INFO):
        result = Zorvat(TorchFramework(), data, searchable_cnn().eval(), conf).run()
    lines = [(r.levelno, r.getMessage()) for r in caplog.records if r.levelno >= logging.INFO]
    assert isinstance(result, nn.Module)
    [said] = [text for level, text in lines if "holds no sample" in text]
    assert said.startswith(f"data_splits['train']: batch {at} of a pass over the loader holds no sample")
    assert not [text for level, text in lines if level >= logging.ERROR or "nan" in text.split()
                or "not finite" in text or "Lower the learning rate" in text]
    summary = next(text for _, text in lines if text.startswith("======== Zorvat run summary"))
    assert "time per sample: " in summary and "n/a" not in summary, summary


def test_a_model_without_parameters_comes_back_unchanged_with_a_warning(tmp_path, caplog):
    model = Buffers().eval()
    with caplog.at_level(logging.INFO):
        result = Zorvat(TorchFramework(), splits(), model, config(tmp_path)).run()
    assert result is model
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert any("has no parameters" in line for line in warnings), warnings


@pytest.mark.parametrize("value", [False, 0])
def test_an_every_nth_trigger_refuses_false_as_it_refuses_0(value):
    with pytest.raises(ValueError, match=f"^after_n_epoch must be 1 or more \\(fire every n-th epoch\\), not {value}$"):
        Trigger.factory_from_keyword("after_n_epoch", value)


@pytest.mark.parametrize("value", [float("nan"), float("inf")])
def test_a_metric_that_is_not_finite_inside_a_step_fails_that_step_and_says_so_when_it_happens(value, tmp_path,
                                                                                             caplog):
    model = searchable_cnn().eval()
    reference = len(list(model.modules()))
    given = []

    def once_not_finite(native, loader, device=None):  # at the first evaluation of a candidate: in its training
        if len(list(native.modules())) != reference and not given:
            given.append(value)
            return value
        return accuracy_of(lambda b: b)(native, loader)

    conf = config(tmp_path, delta=0.0, full_trainer={"epochs": 3, "eval_skip": 0, "early_stopping_patience": 1})
    with caplog.at_level(logging.INFO):
        Zorvat(TorchFramework(), splits(), model, conf, eval_func=once_not_finite).run()
    lines = [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO and r.name.startswith("zorvat")]
    (said,) = [i for i, line in enumerate(lines) if line.startswith("The evaluation after epoch")]
    assert lines[said].startswith(f"The evaluation after epoch 1 of this training gave {value} for test_accuracy "
                                  "(the evaluation function on the split 'test'): a metric that is not finite "
                                  "judges nothing, so the evaluation failed, the training stops here")
    done, step = lines[said + 1:said + 3]  # the training ended there, and its step failed
    assert done == "Done ... [100%]"
    assert step.startswith("Step 1 ") and step.endswith("| failed: weights or metric not finite"), step


def deep_cnn():
    torch.manual_seed(0)
    layers = [nn.Conv2d(1, 8, 3, padding=1), nn.ReLU()]
    for _ in range(4):
        layers += [nn.Conv2d(8, 8, 3, padding=1), nn.ReLU()]
    return nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, CLASSES))


@pytest.mark.parametrize("pattern, acts", [("a", False), ("b", True)])
def test_the_protected_share_acts_where_no_a_search_decides_it_and_is_warned_of_where_one_does(pattern, acts,
                                                                                             tmp_path, caplog):
    def steps(**bsd):
        caplog.clear()
        conf = config(tmp_path, bsd={"ab_pattern": pattern, **bsd})
        with caplog.at_level(logging.INFO):
            Zorvat(TorchFramework(), splits(), deep_cnn().eval(), conf).run(dryrun=True)
        lines = [r.getMessage() for r in caplog.records if r.name.startswith("zorvat")]
        return [line.split(" | ")[0] for line in lines if line.startswith("Step ")], lines

    plain, _ = steps()
    protected, lines = steps(protected_layers_ratio=0.5)
    assert plain and (protected != plain) is acts, (plain, protected)
    assert any(line.startswith("bsd.protected_layers_ratio: changes nothing") for line in lines) is not acts


def accuracy_as(kind):
    def accuracy(model, loader, device=None):
        return kind(accuracy_of(lambda b: (b[0], b[-1]))(model, loader, device))
    return accuracy


# Every figure of the metric prints with the same four decimals, whatever number type eval_func returns.
@pytest.mark.parametrize("kind", [float, np.float32, np.float64])
def test_the_metric_prints_alike_whatever_its_number_type(kind, tmp_path, caplog):
    torch.manual_seed(0)
    job = Zorvat(TorchFramework(), splits(), searchable_cnn().eval(), config(tmp_path),
                 eval_func=accuracy_as(kind))
    with caplog.at_level(logging.INFO):
        assert job.run() is not None
    said = [part for r in caplog.records for line in r.getMessage().splitlines() for part in line.split(" | ")
            if "accuracy" in part and " target " in part]
    figures = [f for part in said for f in re.findall(r"(?:accuracy|reference|result|target) (-?\d[\d.]*)", part)]
    assert figures and all(re.fullmatch(r"-?\d+\.\d{4}", f) for f in figures), said


class Columns(nn.Module):
    """Two categorical columns, each with its own embedding table (12 and 5 rows), given packed in one integer
    tensor or one tensor each."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.first, self.second = nn.Embedding(12, 4), nn.Embedding(5, 4)
        self.hidden, self.head = nn.Linear(8, 32), nn.Linear(32, CLASSES)

    def forward(self, first, second=None):
        if second is None:
            first, second = first[:, 0], first[:, 1]
        return self.head(torch.relu(self.hidden(torch.cat([self.first(first), self.second(second)], 1))))


def columns(packed, samples=48, seed=0):
    g = torch.Generator().manual_seed(seed)
    first, second = torch.randint(0, 12, (samples,), generator=g), torch.randint(0, 5, (samples,), generator=g)
    labels = (first + second) % CLASSES
    return TensorDataset(torch.stack([first, second], 1), labels) if packed else TensorDataset(first, second, labels)


def column_accuracy(model, loader, device=None):
    with torch.no_grad():
        right = sum(int((model(first, second).argmax(1) == y).sum()) for first, second, y in loader)
    return right / len(loader.dataset)


class ColumnLoss(TorchCrossEntropyLoss):
    def __call__(self, model, batch):
        first, second, labels = batch
        return nn.functional.cross_entropy(model(first, second), labels)


@pytest.mark.parametrize("mode", ["compression", "latency"])
def test_categorical_columns_run_whether_packed_in_one_tensor_or_given_one_tensor_each(mode, tmp_path, caplog):
    """The inputs the engine makes for tracing, timing and exports keep each packed column within its own
    table's rows."""
    own_columns = {"eval_func": column_accuracy, "loss_function_cls": ColumnLoss,
                   "forward_pass": TorchForwardPass(model_input_pattern=(0, 1, "_"))}
    for packed in (True, False):
        data = loaders(columns(packed), columns(packed, 24, seed=1), batch_size=8)
        conf = config(tmp_path / str(packed), optimization=mode, export={
            "format": ["onnx", "jit"], "kwargs": {"root_path": str(tmp_path / str(packed))}})
        caplog.clear()
        with caplog.at_level(logging.INFO):
            result = Zorvat(TorchFramework(), data, Columns().eval(), conf, **({} if packed else own_columns)).run()
        errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
        assert isinstance(result, Columns) and not errors, (packed, errors)


# Models that fail on inputs made up from each position's values and run on their data: the engine traces, times
# and exports them on the data's own inputs.
VOCAB = 20


class Bags(nn.Module):
    """Bags of token ids given flat, with the offset of each bag: the inputs of an nn.EmbeddingBag."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.bag = nn.EmbeddingBag(VOCAB, 8, mode="mean")
        self.hidden, self.middle, self.head = nn.Linear(8, 32), nn.Linear(32, 32), nn.Linear(32, CLASSES)

    def forward(self, ids, offsets):
        return self.head(torch.relu(self.middle(torch.relu(self.hidden(self.bag(ids, offsets))))))


def bags(samples, seed, first_offset=True):
    """(ids, offsets, labels) batches of 8 bags; without `first_offset` the offsets leave out the first bag's 0,
    which the EmbeddingBag refuses."""
    g = torch.Generator().manual_seed(seed)
    items = []
    for _ in range(samples):
        tokens = torch.randint(0, VOCAB, (int(torch.randint(1, 6, (1,), generator=g)),), generator=g)
        items.append((tokens, tokens[0] % CLASSES))

    def collate(batch):
        lengths = torch.tensor([len(tokens) for tokens, _ in batch])
        ends = torch.cumsum(lengths, 0)
        offsets = torch.cat([torch.zeros(1, dtype=torch.long), ends[:-1]]) if first_offset else ends
        return torch.cat([tokens for tokens, _ in batch]), offsets, torch.stack([label for _, label in batch])
    return DataLoader(items, batch_size=8, collate_fn=collate)


class WholeGraph(nn.Module):
    """A graph convolution over one whole graph a batch: the node features times the graph's adjacency, whose
    side is the batch's node count."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.first, self.middle, self.second = nn.Linear(4, 16), nn.Linear(16, 16), nn.Linear(16, CLASSES)

    def forward(self, features, adjacency):
        hidden = torch.relu(self.middle(torch.relu(adjacency @ self.first(features))))
        return adjacency @ self.second(hidden)


def graphs(count, seed, nodes=8):
    """(features, adjacency rows, labels) of `count` graphs of `nodes` nodes, one graph a batch."""
    g = torch.Generator().manual_seed(seed)
    features = torch.randn(count * nodes, 4, generator=g)
    links = (torch.rand(count, nodes, nodes, generator=g) > 0.7).float()
    links = ((links + links.transpose(1, 2) + torch.eye(nodes)) > 0).float()
    adjacency = (links / links.sum(2, keepdim=True)).reshape(count * nodes, nodes)
    labels = (features[:, 0] > 0).long() + (features[:, 1] > 0).long()
    return DataLoader(TensorDataset(features, adjacency, labels), batch_size=nodes)


DATA_SHAPED = {"EmbeddingBag fed (ids, offsets)": (Bags, lambda: {"train": bags(64, 0), "test": bags(32, 1)}),
               "whole graph a batch": (WholeGraph, lambda: {"train": graphs(6, 0), "test": graphs(3, 1)})}


@pytest.mark.parametrize("case", DATA_SHAPED)
def test_a_model_that_fails_on_made_up_inputs_is_traced_timed_and_exported_on_its_data(case, tmp_path, caplog):
    make, data = DATA_SHAPED[case]
    conf = config(tmp_path, optimization="latency",
                  export={"format": ["onnx", "native"], "kwargs": {"root_path": str(tmp_path)}})
    with caplog.at_level(logging.INFO):
        result = Zorvat(TorchFramework(), data(), make().eval(), conf, eval_func=column_accuracy,
                        loss_function_cls=ColumnLoss,
                        forward_pass=TorchForwardPass(model_input_pattern=(0, 1, "_"))).run()
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert isinstance(result, make) and not errors, errors
    lines = [r.getMessage() for r in caplog.records]
    assert any(line.startswith("The model fails on random inputs made from its training data's values") and
               line.endswith("it is traced, timed and exported on the training split's first batch as the loader "
                             "gives it (it takes no other number of samples)") for line in lines), lines
    assert {"ref_model.onnx", "ref_model.h5"} <= {p.name for p in tmp_path.iterdir()}


# A time per sample is the batch's time over the samples the timed batch holds: the first batch of bags holds 8
# bags in more ids than that; a whole graph's rows are its samples (the control).
@pytest.mark.parametrize("case", DATA_SHAPED)
def test_a_timing_on_the_first_batch_as_given_counts_its_samples_not_its_ids(case):
    from zorvat_torch.data import TorchDataLoader
    from zorvat_torch.model import _prepare_batch
    make, data = DATA_SHAPED[case]
    model = make().eval()
    splits = {name: TorchDataLoader(loader, forward_pass=TorchForwardPass(model_input_pattern=(0, 1, "_")))
              for name, loader in data().items()}
    reference, candidate = _prepare_batch.prepare_pair(model, model, splits, 16, "cpu")
    assert reference.samples == candidate.samples == 8


def test_a_model_that_fails_on_its_own_data_is_refused_in_one_line_naming_the_input_and_the_call(tmp_path, caplog):
    conf = config(tmp_path)
    with caplog.at_level(logging.INFO):
        result = Zorvat(TorchFramework(), {"train": bags(64, 0, first_offset=False), "test": bags(32, 1)},
                        Bags().eval(), conf, eval_func=column_accuracy, loss_function_cls=ColumnLoss,
                        forward_pass=TorchForwardPass(model_input_pattern=(0, 1, "_"))).run()
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert result is None
    assert len(errors) == 1 and errors[0].startswith(
        "data_splits['train']: the model fails on its first batch: torch.nn.functional.embedding_bag, in its "
        "EmbeddingBag 'bag' given inputs 0 (ids) and 1 (offsets), refused them: RuntimeError: offsets[0] has to be "
        "0"), errors
    assert not list(tmp_path.glob("ref_model*"))
