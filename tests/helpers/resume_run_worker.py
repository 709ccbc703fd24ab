"""A seeded search on a few hundred digits with the step cache on, run in a process of its own so that it can be
killed at a point it chooses itself; started by test_resume_runs.

    python resume_run_worker.py <mode> <report .json> [batch:N | step:N] [scale:X | buffer:X | nudge:X]
                                [full_epochs:N] [operator:O] [ratio:X] [batch_size:N] [delta:X]
                                [collate:X] [loss:S] [eval:K] [objects:E | generator:K | curriculum:E]
                                [own:S [lr:X] [epochs:N] [closure:G [advance:K]]]

"batch:N" ends the process with SIGKILL as the N-th training batch of the run is about to be trained, "step:N"
right after the N-th search step's result was written to the step cache. "scale:X" runs the network inside a
module whose forward multiplies its outputs by its attribute `scale`, X; "buffer:X" by a buffer the state dict
leaves out. "nudge:X" adds X to one weight of the reference. "full_epochs:N" trains each full training N
epochs (4 unless given); "delta:X" accepts a loss of X (0.05 unless given); in "custom", layer 3 takes "operator" O ("l2cprune" unless given, or "tucker") at ratio X
(0.5 unless given; tucker's first rank is that share of 16), and layer 7 an l2cprune at 0.5; "quantization" takes
the default rules. "batch_size:N" trains on batches of N, "collate:X" on inputs that a collate function of the script's
multiplies by X. "loss:S" trains with a loss class of the script's, its label smoothing S written in its code, and
"eval:K" judges with an evaluation function of the script's that counts a sample right when its label is among the
K best: the same names whatever S and K, as a script edited in place between two runs has them. The training
loader may hold other samples or draw them otherwise: "objects:E" gives samples of a class of the script's (an
image and its label) batched by a collate function of its own, "generator:K" shuffles from a generator of its
own seeded 3 that draws K numbers before run(), "curriculum:E" draws by a sampler of the script's that reaches 64
more samples every 3 passes (sample 150 first in its seventh); with E "1", sample 150's image is edited. "own:S" trains
in a training loop of the script's own (an ExternalTrainingLoop), its cross-entropy's label smoothing S written in
the code of its train function, with "lr" X (1e-3 unless given) and "epochs" N (2 unless given) in its argument
set; its train function reads the loader it closes over: the "train" split's, or with "closure:G" one of its own
over the same data, shuffled from a generator of its own seeded G ("none": from torch's) that draws K numbers
before run() with "advance:K". The report holds a digest of the returned model's weights and, for every
checkpointed training loop, the run's batch count when it started and when it ended, the epochs it had trained
when it resumed from a checkpoint, and whether it evaluated; the batches the own loop trained, and all the run
trained.
The console goes to the process's output as the engine writes it.

With RESUME_RUN_PREPARED naming a file, the digits, the trained reference and torch's random state after its
training are read from there, or made and left there for the next worker: every worker would make the same, and
importing scikit-learn and training the reference cost each one seconds.
"""
import hashlib
import json
import os
import random
import signal
import sys

import numpy as np
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zorvat import Zorvat
from zorvat.core.loop.extension import Checkpoint, SplitEval
from zorvat.core.loop.loop import TrainingLoop
from zorvat.result_cache import ZorvatCache
from zorvat_torch.framework import TorchFramework
from zorvat_torch.optim import TorchLoopOptimizer

from helpers.torch_data import Curriculum


def digit_tensors():
    from sklearn.datasets import load_digits

    data = load_digits()
    return (torch.tensor(data.images, dtype=torch.float32).unsqueeze(1) / 16.0,
            torch.tensor(data.target, dtype=torch.long))


def digits(x, y, train=256, val=128, batch_size=64, collate_fn=None):
    end = train + val
    # Shuffled, with dropout in the model: a resumed training must draw as the uninterrupted one did.
    return {"train": DataLoader(TensorDataset(x[:train], y[:train]), batch_size=batch_size, shuffle=True,
                                collate_fn=collate_fn),
            "val": DataLoader(TensorDataset(x[train:end], y[train:end]), batch_size=128)}


class Sample:
    """A training sample of the script's own class: an image and its label."""

    def __init__(self, image, label):
        self.image, self.label = image, label


def stacked(samples):
    return torch.stack([s.image for s in samples]), torch.stack([s.label for s in samples])


def other_training_loader(options, loader):
    """The training split over `loader`'s samples as "objects", "generator" or "curriculum" asks, else `loader`."""
    x, y = (t.clone() for t in loader.dataset.tensors)
    if options.get("objects", options.get("curriculum")) == "1":
        x[150] += 0.25
    if "objects" in options:
        return DataLoader([Sample(image, label) for image, label in zip(x, y)], batch_size=64, shuffle=True,
                          collate_fn=stacked)
    if "generator" in options:
        generator = torch.Generator().manual_seed(3)
        torch.randint(10, (int(options["generator"]),), generator=generator)
        return DataLoader(TensorDataset(x, y), batch_size=64, shuffle=True, generator=generator)
    if "curriculum" in options:
        return DataLoader(TensorDataset(x, y), batch_size=64, sampler=Curriculum(64, len(x)))
    return loader


def digits_cnn():
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                         nn.Conv2d(8, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(), nn.MaxPool2d(2),
                         nn.Conv2d(16, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Dropout(0.2), nn.Linear(16, 10))


def reference(loader):
    native = digits_cnn()
    optimizer = torch.optim.Adam(native.parameters(), lr=3e-3)
    for _ in range(20):
        for x, y in loader:
            optimizer.zero_grad()
            nn.functional.cross_entropy(native(x), y).backward()
            optimizer.step()
    return native.eval()


def prepared(path):
    """(digit images, labels, the trained reference): made here, or read from `path` where another worker left
    them. Either way torch's random state is the one the reference's training leaves, as the search draws on."""
    if path and os.path.exists(path):
        stored = torch.load(path)
        model = digits_cnn()
        model.load_state_dict(stored["reference"])
        torch.set_rng_state(stored["random_state"])
        return stored["x"], stored["y"], model.eval()
    x, y = digit_tensors()
    model = reference(digits(x, y)["train"])
    if path:
        partial = f"{path}.{os.getpid()}"
        torch.save({"x": x, "y": y, "reference": model.state_dict(), "random_state": torch.get_rng_state()},
                   partial)
        os.replace(partial, path)  # workers started side by side may all make it: each writes it whole
    return x, y, model


class Scaled(nn.Module):
    """The network, its outputs times a plain attribute the forward reads, or a buffer left out of the state
    dict."""

    def __init__(self, body, scale, buffer=False):
        super().__init__()
        self.body = body
        if buffer:
            self.register_buffer("scale", torch.tensor(scale), persistent=False)
        else:
            self.scale = scale

    def forward(self, x):
        return self.body(x) * self.scale


USER_CODE = """
import torch
from torch import nn
from zorvat.framework.functions import LossFunction


class SmoothLoss(LossFunction):
    def __call__(self, model, batch):
        x, y = batch
        return nn.functional.cross_entropy(model(x), y, label_smoothing=SMOOTHING)


def collate(samples):
    x, y = torch.utils.data.default_collate(samples)
    return x * SCALE, y


def own_trainer(loader):
    def own_train(native_model, args):
        optimizer = torch.optim.Adam(native_model.parameters(), lr=args["lr"])
        for _ in range(args["epochs"]):
            native_model.train()
            for x, y in loader:
                BATCHES.append(1)
                optimizer.zero_grad()
                nn.functional.cross_entropy(native_model(x), y, label_smoothing=OWN_SMOOTHING).backward()
                optimizer.step()
        return native_model.eval()
    return own_train


def top_k(native_model, data_loader, device=None):
    native_model.eval()
    right = 0
    with torch.no_grad():
        for x, y in data_loader:
            right += (native_model(x).topk(K, dim=1).indices == y[:, None]).any(1).sum().item()
    return right / len(data_loader.dataset)
"""


def user_code(smoothing="0.0", k="1", scale="1.0", own_smoothing="0.0", namespace=None):
    """The script's loss class, evaluation function and collate function, their numbers written in their code;
    its own train function lands in `namespace`, which holds what it reads."""
    namespace = {} if namespace is None else namespace
    namespace["__name__"] = "user_script"
    source = (USER_CODE.replace("OWN_SMOOTHING", own_smoothing).replace("SMOOTHING", smoothing)
              .replace("topk(K", "topk(" + k).replace("SCALE", scale))
    exec(compile(source, "user_script.py", "exec"), namespace)
    return namespace["SmoothLoss"], namespace["top_k"], namespace["collate"]


def own_loop(options, train_loader, batches):
    """The script's own training loop, as "own", "lr" and "epochs" give it."""
    from zorvat.training import ExternalTrainingLoop

    namespace = {"BATCHES": batches}
    user_code(own_smoothing=options["own"], namespace=namespace)
    args = {"epochs": int(options.get("epochs", 2)), "validation": True, "lr": float(options.get("lr", 1e-3))}
    loader = train_loader
    if "closure" in options:
        seed = options["closure"]
        generator = None if seed == "none" else torch.Generator().manual_seed(int(seed))
        if "advance" in options:
            torch.randint(10, (int(options["advance"]),), generator=generator)
        loader = DataLoader(train_loader.dataset, batch_size=64, shuffle=True, generator=generator)
    return ExternalTrainingLoop(namespace["own_trainer"](loader), args)


def config(mode, exports, options):
    # Four epochs a step with a checkpoint before epochs 0 and 2: a kill late in a step resumes mid-training.
    settings = {"optimization": mode, "delta": float(options.get("delta", 0.05)),
                "export": {"format": "native", "kwargs": {"root_path": exports}},
                "full_trainer": {"epochs": int(options.get("full_epochs", 4)), "eval_skip": 0,
                                 "early_stopping_patience": 5, "eval_split": "val", "checkpoint": 2},
                "finetune_policy": {"loop_params": {"epochs": 1}},
                **({"bspu": {"steps": 3}} if mode == "latency" else {})}
    if mode == "quantization":
        settings["custom_compression"] = {"quantization_args": {}}
    elif mode == "custom":
        # The two convolutions after the first: a fine-tuning after each, then the main training.
        ratio = float(options.get("ratio", 0.5))
        operator = options.get("operator", "l2cprune")
        params = {"ratio": ratio} if operator == "l2cprune" else {"rank": [int(16 * ratio), 8]}
        settings["custom_compression"] = {"layers": {"3": {"operator": operator, "params": params},
                                                     "7": {"operator": "l2cprune", "params": {"ratio": 0.5}}}}
    return settings


def kill_on(kind, at):
    """Patches the run's batch or step-cache writes to SIGKILL the process at the `at`-th one."""
    count = [0]

    def tick():
        count[0] += 1
        if count[0] == at:
            os.kill(os.getpid(), signal.SIGKILL)

    if kind == "batch":
        step = TorchLoopOptimizer.optimize_step

        def optimize_step(self, training_step):
            tick()
            return step(self, training_step)

        TorchLoopOptimizer.optimize_step = optimize_step
    else:
        save = ZorvatCache.save

        def save_step(self, obj, path=None):
            save(self, obj, path)
            if isinstance(obj, dict) and "random_states" in obj:  # a search step's result, not a loop's
                tick()

        ZorvatCache.save = save_step


def trace_loops():
    """[batches at start, at end, epochs already trained when it resumed from a checkpoint or None] of every
    checkpointed training loop, in the order they ran; and whether each evaluated its model."""
    batches, spans, evaluated = [0], [], []
    step = TorchLoopOptimizer.optimize_step

    def optimize_step(self, training_step):
        batches[0] += 1
        return step(self, training_step)

    loop = TrainingLoop.loop

    def traced(self):
        start = batches[0]
        resumed = len(self.state.epoch_records) - 1 if self.reloading else None
        out = loop(self)
        if self.get_extension(instance_type=Checkpoint) is not None:
            spans.append([start, batches[0], resumed])
            evaluated.append(self.get_extension(instance_type=SplitEval) is not None)
        return out

    TorchLoopOptimizer.optimize_step = optimize_step
    TrainingLoop.loop = traced
    return spans, evaluated, batches


def main(mode, report, *options):
    options = dict(option.split(":") for option in options)
    torch.set_num_threads(1)
    random.seed(0)
    np.random.seed(0)
    torch.manual_seed(0)
    spans, evaluated, batches = trace_loops()
    for kind in ("batch", "step"):
        if kind in options:
            kill_on(kind, int(options[kind]))
    x, y, model = prepared(os.environ.get("RESUME_RUN_PREPARED"))
    data = digits(x, y)
    if "nudge" in options:  # one weight of the reference moved
        with torch.no_grad():
            model[0].weight[0, 0, 0, 0] += float(options["nudge"])
    if "batch_size" in options:
        data = digits(x, y, batch_size=int(options["batch_size"]))
    if "collate" in options:
        data = digits(x, y, collate_fn=user_code(scale=options["collate"])[2])
    data["train"] = other_training_loader(options, data["train"])
    for kind in ("scale", "buffer"):
        if kind in options:  # handed over as the reference is
            model = Scaled(model, float(options[kind]), buffer=kind == "buffer").eval()
    exports = os.path.join(os.path.dirname(report), "exports")
    own = {}
    if "loss" in options or "eval" in options:
        loss, evaluation, _ = user_code(options.get("loss", "0.0"), options.get("eval", "1"))
        own = {"loss_function_cls": loss, "eval_func": evaluation}
    settings = config(mode, exports, options)
    own_batches = []
    if "own" in options:
        settings["external_training_loop"] = own_loop(options, data["train"], own_batches)
    optimized = Zorvat(TorchFramework(), data, model, settings, **own).run()
    digest = hashlib.sha256()
    for name, tensor in optimized.state_dict().items():
        digest.update(name.encode() + tensor.detach().contiguous().numpy().tobytes())
    with open(report, "w") as f:
        json.dump({"weights": digest.hexdigest(), "loops": spans, "evaluated": evaluated,
                   "own_batches": len(own_batches), "batches": batches[0]}, f)


if __name__ == "__main__":
    main(*sys.argv[1:])
