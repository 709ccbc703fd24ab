"""One process of a two-process run, started by torchrun from test_torch_distributed.

Writes what this process saw to <outdir>/<rank>.json.
"""
import json
import os
import sys
import types

import torch
from torch import nn

RANK = int(os.environ["RANK"])
CALLS = []


class SplitEval:
    """Same shape as the loop's split evaluation; each process would find its own value."""

    def _get_variables(self):
        CALLS.append(RANK)
        return {"test_eval": 0.5 + RANK}


# Stands in for the loop extensions module, so the manager wraps this class.
extension = types.ModuleType("zorvat.core.loop.extension")
extension.SplitEval = SplitEval
sys.modules["zorvat.core.loop.extension"] = extension

from halvorin.profiler import ComputeEvalMetric, Device  # noqa: E402
from zorvat import console_log  # noqa: E402
from zorvat.framework.distributed import get_horovod_thread_code, hvd_eval_wrap  # noqa: E402
from zorvat_torch.framework import TorchFramework  # noqa: E402

from helpers.process_threads import gloo_threads  # noqa: E402


class LoopDouble:
    """What the manager reads and changes of a training loop."""

    def __init__(self, model, optimizer, sampler=None):
        from torch.utils.data import DataLoader, TensorDataset
        from zorvat_torch.data import TorchDataLoader

        self.model = types.SimpleNamespace(native_model=model)
        self.optimizer = types.SimpleNamespace(native_optimizer=optimizer)
        data = TensorDataset(torch.zeros(4, 3))
        sampler = sampler(data) if sampler is not None else None
        self.data_splits = {"train": TorchDataLoader(DataLoader(data, batch_size=2, sampler=sampler))}
        self._main_split = "train"
        self.added = []

    def change_main_split(self, new_split, new_split_name):
        self.data_splits[new_split_name] = new_split
        self._main_split = new_split_name

    def get_extension(self, instance_type=None):
        return next((ext for ext in self.added if isinstance(ext, instance_type)), None)

    def add_extension(self, extension):
        self.added.append(extension)


def failing_evaluation():
    raise ValueError("evaluation broke on rank {}".format(RANK))


def main(outdir):
    root = console_log.getLogger()
    result = {"root_level_before": root.level}
    fw = TorchFramework()
    fw.initialize({"use_horovod": True, "device": Device.CPU})
    manager = fw.horovod_manager
    result.update(role=get_horovod_thread_code().value, root_level=root.level, size=manager._size,
                  ranks=list(manager._ranks))
    result["eval"] = SplitEval()._get_variables()
    result["eval_calls"] = list(CALLS)
    # The profiler's evaluation metric, as every model's profiler computes it.
    metric_calls = []

    def eval_func(native_model, data_loader, device=None):
        metric_calls.append(RANK)
        return {"acc": 0.25 + RANK}

    result["metric"] = ComputeEvalMetric(eval_func, default_split="test", key="acc")("net", {"test": "dl"})
    result["metric_calls"] = metric_calls
    try:
        hvd_eval_wrap(failing_evaluation)()
    except Exception as err:  # every process must get here, none may hang
        result["failure"] = [type(err).__name__, str(err)]

    # The manager adapts real loops from here on: the stand-in module has done its part.
    del sys.modules["zorvat.core.loop.extension"]
    torch.manual_seed(RANK)  # different weights on every process before the loop is adapted
    model = nn.Linear(3, 1)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
    loop = LoopDouble(model, optimizer)
    user_split = loop.data_splits["train"]
    result["same_loop"] = manager.mutate_training_loop(loop, scheduler_factory=None) is loop
    result["sharded_batches"] = [len(loop.data_splits["train"]), len(loop.data_splits[loop._main_split])]
    result["user_split_kept"] = loop.data_splits["train"] is user_split
    from torch.utils.data import DistributedSampler
    other = nn.Linear(3, 1)
    sharded_by_user = LoopDouble(other, torch.optim.SGD(other.parameters(), lr=0.1), sampler=DistributedSampler)
    user_split = sharded_by_user.data_splits["train"]
    manager.mutate_training_loop(sharded_by_user)
    result["user_shard_kept"] = sharded_by_user.data_splits[sharded_by_user._main_split] is user_split
    # The trainer may make its scheduler only after the loop was adapted.
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=1, gamma=0.5)
    model(torch.full((2, 3), float(RANK + 1))).sum().backward()
    optimizer.step()
    scheduler.step()
    result["lr"] = optimizer.param_groups[0]["lr"]
    result["weight"] = model.weight.detach().tolist()
    manager.shutdown()
    result["gloo_threads_after"] = gloo_threads()
    with open(os.path.join(outdir, "{}.json".format(RANK)), "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main(sys.argv[1])
