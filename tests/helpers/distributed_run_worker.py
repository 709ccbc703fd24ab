"""One process of a two-process latency search, started by torchrun from test_torch_distributed.

Every process runs the same script, as a user's would: the whole job, with
`use_horovod` set. Writes what this process returned to <outdir>/<rank>.json:
the digest of the returned model's weights and buffers, its parameter count and
the wall time of the run, whether a process group is still alive after the run
and the gloo threads left at the end. Without torchrun's environment it runs as
one process.

    distributed_run_worker.py OUTDIR [TRAIN_SAMPLES] [user-group] [checkpoint] [kill:RANK]
                              [stall:RANK] [term:RANK] [nan:RANK] [quantization]

"quantization" runs that mode (with the default rules) in place of the latency search.

With "user-group", the script creates the process group itself (as the README
tells users to), runs the job in it, ends it, then runs the job twice more: the
engine creates a group of its own for each of those. "checkpoint" checkpoints
every training every epoch; "kill:RANK" (which implies it) ends process RANK
with SIGKILL at its first training batch after the master's first checkpoint of
a trained epoch. "stall:RANK" makes process RANK stop answering at its first
training batch (it sleeps), "term:RANK" makes process RANK send itself SIGTERM
a few seconds after its first training batch. "nan:RANK" gives process RANK training samples that hold NaN,
so that its run alone stops with an error, and the script goes on to end as a script does (exit status 0).
"""
import hashlib
import importlib
import json
import os
import signal
import sys
import threading
import time

import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework

from helpers.process_threads import gloo_threads

RANK = int(os.environ.get("RANK", 0))
DISTRIBUTED = "RANK" in os.environ


def data(train_samples, nan=False):
    """Four classes told apart by the mean of a quadrant; the same on every process, unless `nan` (the
    training samples after the first 16 hold NaN)."""
    g = torch.Generator().manual_seed(0)

    def split(n):
        y = torch.randint(0, 4, (n,), generator=g)
        x = 0.5 * torch.randn(n, 1, 8, 8, generator=g)
        for i, label in enumerate(y.tolist()):
            r, c = divmod(label, 2)
            x[i, 0, 4 * r:4 * r + 4, 4 * c:4 * c + 4] += 1.0
        return TensorDataset(x, y)

    train = split(train_samples)
    if nan:
        train.tensors[0][16:, 0, 0, 0] = float("nan")
    return {"train": DataLoader(train, batch_size=16, shuffle=True),
            "test": DataLoader(split(128), batch_size=64)}


def model():
    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(1, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
                        nn.Conv2d(16, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
                        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, 4))
    optimizer = torch.optim.Adam(net.parameters(), lr=1e-2)
    for x, y in DataLoader(data(256)["train"].dataset, batch_size=32):
        optimizer.zero_grad()
        nn.functional.cross_entropy(net(x), y).backward()
        optimizer.step()
    return net.eval()


def digest(native):
    h = hashlib.sha256()
    for name, tensor in native.state_dict().items():
        h.update(name.encode())
        h.update(tensor.detach().contiguous().numpy().tobytes())
    return h.hexdigest()


def kill_after_first_checkpoint():
    """Ends this process with SIGKILL at its first training batch after the first checkpoint of a trained
    epoch (written by the master; every process passes the checkpoint)."""
    from zorvat.core.loop.checkpoint import CheckpointManager
    from zorvat_torch.optim import TorchLoopOptimizer

    checkpointed = []
    save, step = CheckpointManager.save, TorchLoopOptimizer.optimize_step

    def saved(self, obj, path=None):
        save(self, obj, path)
        checkpointed.append(True)

    def optimize_step(self, training_step):
        if len(checkpointed) > 1:  # the first is taken before the first epoch
            os.kill(os.getpid(), signal.SIGKILL)
        return step(self, training_step)

    CheckpointManager.save, TorchLoopOptimizer.optimize_step = saved, optimize_step


def at_first_batch(act):
    """Runs `act` as this process's first training batch is about to be trained."""
    from zorvat_torch.optim import TorchLoopOptimizer

    step, done = TorchLoopOptimizer.optimize_step, []

    def optimize_step(self, training_step):
        if not done:
            done.append(True)
            act()
        return step(self, training_step)

    TorchLoopOptimizer.optimize_step = optimize_step


def run(outdir, splits, net, checkpoint=False, mode="latency"):
    # "quantization" takes the default rules: a fine-tuning after each quantized layer, then the main training.
    modes = {"latency": {"delta": 0.1}, "quantization": {"custom_compression": {"quantization_args": {}}}}
    config = {"optimization": mode, **modes[mode], "use_horovod": DISTRIBUTED,
              "export": {"format": "native", "kwargs": {"root_path": outdir}},
              "full_trainer": {"epochs": 2, "eval_skip": 0, "early_stopping_patience": 2,
                               # a checkpoint before every epoch, and a first epoch no evaluation can end
                               **({"checkpoint": 1, "eval_skip": 1} if checkpoint else {})},
              "finetune_policy": {"loop_params": {"epochs": 1}}}
    started = time.perf_counter()
    result = Zorvat(TorchFramework(), splits, net, config).run()
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "returned": result is not None,
            "digest": digest(result) if result is not None else None,
            "parameters": sum(p.numel() for p in result.parameters()) if result is not None else None,
            "group_alive": DISTRIBUTED and torch.distributed.is_initialized()}


def main(outdir, *options):
    torch.set_num_threads(1)
    train_samples = next((int(option) for option in options if option.isdigit()), 256)
    splits, net = data(train_samples, nan="nan:{}".format(RANK) in options), model()
    killed = [int(option.split(":")[1]) for option in options if option.startswith("kill:")]
    if RANK in killed:
        kill_after_first_checkpoint()
    if "stall:{}".format(RANK) in options:
        at_first_batch(lambda: time.sleep(600))  # longer than any test waits: only a signal ends it
    if "term:{}".format(RANK) in options:
        at_first_batch(lambda: threading.Timer(5, os.kill, (os.getpid(), signal.SIGTERM)).start())
    if "checkpoint" in options or killed:
        runs = [run(outdir, splits, net, checkpoint=True)]
    elif "user-group" in options and DISTRIBUTED:
        importlib.import_module("torch._dynamo")  # before the group, as the README tells users
        torch.distributed.init_process_group("gloo")
        runs = [run(outdir, splits, net)]
        torch.distributed.destroy_process_group()
        runs += [run(outdir, splits, net), run(outdir, splits, net)]
    else:
        runs = [run(outdir, splits, net, mode="quantization" if "quantization" in options else "latency")]
    out = dict(runs[-1], runs=runs, gloo_threads_after=gloo_threads())
    with open(os.path.join(outdir, "{}.json".format(RANK)), "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main(sys.argv[1], *sys.argv[2:])
