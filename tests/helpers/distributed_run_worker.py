"""One process of a two-process latency search, started by torchrun from test_torch_distributed.

Every process runs the same script, as a user's would: the whole job, with
`use_horovod` set. Writes what this process returned to <outdir>/<rank>.json:
the digest of the returned model's weights and buffers, its parameter count and
the wall time of the run, whether a process group is still alive after the run
and the gloo threads left at the end. Without torchrun's environment it runs as
one process.

    distributed_run_worker.py OUTDIR [TRAIN_SAMPLES] [user-group]

With "user-group", the script creates the process group itself (as the README
tells users to), runs the job in it, ends it, then runs the job twice more: the
engine creates a group of its own for each of those.
"""
import hashlib
import importlib
import json
import os
import sys
import time

import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework

from helpers.process_threads import gloo_threads

RANK = int(os.environ.get("RANK", 0))
DISTRIBUTED = "RANK" in os.environ


def data(train_samples):
    """Four classes told apart by the mean of a quadrant; the same on every process."""
    g = torch.Generator().manual_seed(0)

    def split(n):
        y = torch.randint(0, 4, (n,), generator=g)
        x = 0.5 * torch.randn(n, 1, 8, 8, generator=g)
        for i, label in enumerate(y.tolist()):
            r, c = divmod(label, 2)
            x[i, 0, 4 * r:4 * r + 4, 4 * c:4 * c + 4] += 1.0
        return TensorDataset(x, y)

    return {"train": DataLoader(split(train_samples), batch_size=16, shuffle=True),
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


def run(outdir, splits, net):
    config = {"optimization": "latency", "delta": 0.1, "use_horovod": DISTRIBUTED,
              "export": {"format": "native", "kwargs": {"root_path": outdir}},
              "full_trainer": {"epochs": 2, "eval_skip": 0, "early_stopping_patience": 2},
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
    splits, net = data(train_samples), model()
    if "user-group" in options and DISTRIBUTED:
        importlib.import_module("torch._dynamo")  # before the group, as the README tells users
        torch.distributed.init_process_group("gloo")
        runs = [run(outdir, splits, net)]
        torch.distributed.destroy_process_group()
        runs += [run(outdir, splits, net), run(outdir, splits, net)]
    else:
        runs = [run(outdir, splits, net)]
    out = dict(runs[-1], runs=runs, gloo_threads_after=gloo_threads())
    with open(os.path.join(outdir, "{}.json".format(RANK)), "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main(sys.argv[1], *sys.argv[2:])
