"""One process of a two-process fine-tune, started by torchrun from test_torch_distributed.

A real training loop with a real split evaluation: only the master evaluates, and
every process gets the master's results. Every sample of the training split is an
image filled with its own index, so the loss records which samples each process
trained on. Writes what this process saw to <outdir>/<rank>.json.

With a third argument "fail", process 1 raises in its second batch; with "stall",
it stops answering there until the launcher ends it.
"""
import json
import os
import sys
import time

import torch
from torch.utils.data import DataLoader, TensorDataset

from halvorin.profiler import Device
from zorvat.core.loop.extension import MainLoopFinisher, MaxSteps, SplitEval, TrainingLossMonitoring
from zorvat.core.loop.loop import TrainingLoop
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.framework import TorchFramework
from zorvat_torch.losses import TorchCrossEntropyLoss
from zorvat_torch.model import TorchModel
from zorvat_torch.optim import TorchLoopOptimizer

from helpers.process_threads import gloo_threads
from helpers.torch_data import small_cnn, xy_loader

RANK = int(os.environ["RANK"])
SAMPLES = 10
EVALUATIONS = []


def rank_metric(native_model, loader, device=None):
    """Each process would measure its own value: the shared one shows who measured it."""
    EVALUATIONS.append(RANK)
    return {"acc": 0.25 + RANK}


def indexed_loader():
    """The same split on every process, shuffled by each process's own generator."""
    x = torch.arange(SAMPLES, dtype=torch.float32).view(-1, 1, 1, 1).expand(-1, 1, 8, 8).contiguous()
    y = torch.arange(SAMPLES) % 3
    return DataLoader(TensorDataset(x, y), batch_size=2, shuffle=True)


def batch_count(native_model, loader, device=None):
    return {"batches": len(loader)}


class RecordingLoss:
    """Cross-entropy that notes the samples of every batch, epoch by epoch."""

    def __init__(self, trouble):
        self.loss = TorchCrossEntropyLoss()
        self.trouble = trouble
        self.seen = []
        self.loop = None

    def __call__(self, model, batch):
        epoch = self.loop.current_epoch_nb
        while len(self.seen) <= epoch:
            self.seen.append([])
        if self.trouble and RANK == 1 and sum(map(len, self.seen)) >= 2:
            if self.trouble == "stall":
                time.sleep(600)  # longer than the master's timeout takes on any machine: the launcher ends it
            raise ValueError("loss broke on rank 1")
        self.seen[epoch].extend(int(i) for i in batch[0][:, 0, 0, 0].tolist())
        return self.loss(model, batch)


def main(outdir, trouble=None):
    fw = TorchFramework()
    fw.initialize({"use_horovod": True, "device": Device.CPU})
    torch.manual_seed(RANK)  # other shuffles on every process until the loop is adapted
    native = small_cnn()
    with torch.no_grad():  # other starting weights on every process until the loop is adapted
        for p in native.parameters():
            p.add_(RANK)
    optimizer = TorchLoopOptimizer(torch.optim.SGD(native.parameters(), lr=0.1))
    limit, finisher = MaxSteps(2), MainLoopFinisher()
    finisher.subscribe(limit)
    splits = {"train": TorchDataLoader(indexed_loader()),
              "test": TorchDataLoader(xy_loader(samples=4, batch_size=4, seed=1))}
    loss = RecordingLoss(trouble)
    loop = TrainingLoop(splits, TorchModel(native), loss, optimizer, extensions=[
        TrainingLossMonitoring(), SplitEval(rank_metric, "test", after_n_epoch=1),
        SplitEval(batch_count, "train", after_n_epoch=1), limit, finisher], run=None)
    loss.loop = loop
    loop = fw.horovod_manager.mutate_training_loop(loop, scheduler_factory=None)
    loop.loop()
    result = {"evaluations": EVALUATIONS,
              "test_acc": [dict(record.items()).get("test_acc") for record in loop.state.epoch_records],
              "train_batches": [dict(record.items()).get("train_batches") for record in loop.state.epoch_records],
              "seen": loss.seen,
              "user_split_length": len(splits["train"]),
              "weights": [p.detach().flatten().tolist() for p in native.parameters()],
              "buffers": {name: b.flatten().tolist() for name, b in native.named_buffers()}}
    fw.horovod_manager.shutdown()
    result["gloo_threads_after"] = gloo_threads()
    with open(os.path.join(outdir, "{}.json".format(RANK)), "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main(sys.argv[1], *sys.argv[2:3])
