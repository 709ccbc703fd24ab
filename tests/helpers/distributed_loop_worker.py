"""One process of a two-process fine-tune, started by torchrun from test_torch_distributed.

A real training loop with a real split evaluation: only the master evaluates, and
every process gets the master's results. Writes what this process saw to
<outdir>/<rank>.json.
"""
import json
import os
import sys

import torch

from halvorin.profiler import Device
from zorvat.core.loop.extension import MainLoopFinisher, MaxSteps, SplitEval, TrainingLossMonitoring
from zorvat.core.loop.loop import TrainingLoop
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.framework import TorchFramework
from zorvat_torch.losses import TorchCrossEntropyLoss
from zorvat_torch.model import TorchModel
from zorvat_torch.optim import TorchLoopOptimizer

from helpers.torch_data import small_cnn, xy_loader

RANK = int(os.environ["RANK"])
EVALUATIONS = []


def rank_metric(native_model, loader, device=None):
    """Each process would measure its own value: the shared one shows who measured it."""
    EVALUATIONS.append(RANK)
    return {"acc": 0.25 + RANK}


def main(outdir):
    fw = TorchFramework()
    fw.initialize({"use_horovod": True, "device": Device.CPU})
    torch.manual_seed(RANK)
    native = small_cnn()
    with torch.no_grad():  # other starting weights on every process until the loop is adapted
        for p in native.parameters():
            p.add_(RANK)
    optimizer = TorchLoopOptimizer(torch.optim.SGD(native.parameters(), lr=0.1))
    limit, finisher = MaxSteps(2), MainLoopFinisher()
    finisher.subscribe(limit)
    splits = {"train": TorchDataLoader(xy_loader(samples=8, batch_size=4, seed=RANK)),
              "test": TorchDataLoader(xy_loader(samples=4, batch_size=4, seed=1))}
    loop = TrainingLoop(splits, TorchModel(native), TorchCrossEntropyLoss(), optimizer, extensions=[
        TrainingLossMonitoring(), SplitEval(rank_metric, "test", after_n_epoch=1), limit, finisher])
    loop = fw.horovod_manager.mutate_training_loop(loop, scheduler_factory=None)
    loop.loop()
    result = {"evaluations": EVALUATIONS,
              "test_acc": [dict(record.items()).get("test_acc") for record in loop.state.epoch_records],
              "weights": [p.detach().flatten().tolist() for p in native.parameters()]}
    with open(os.path.join(outdir, "{}.json".format(RANK)), "w") as f:
        json.dump(result, f)
    torch.distributed.destroy_process_group()


if __name__ == "__main__":
    main(sys.argv[1])
