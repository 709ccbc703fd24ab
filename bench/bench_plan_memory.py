"""Memory of a plan's search: a candidate a search drops must be freed at once, as
the cycle collector is hardly ever triggered by the large native allocations of
cloned weights (an engine model's back-references, a layer's model and a child's
group, are weak for that reason). Thirty search steps on a ResNet-18-sized
model: each clones the working model, trains the clone through the plan's
checkpointed step and drops it. The resident memory is shown for rounds through the plan step, then
for the same rounds without it (clone, train and drop only)."""
import argparse
import gc
import time

import torch

from resnets import NARROW, WIDTHS, resnet18
from zorvat.plans.plan import Plan, SimpleCheckpoint
from zorvat_torch.framework import TorchFramework

STEPS = 30


class NudgeTrainer:
    """Stands for a fine-tune: moves every weight a little, in place."""
    params = {"epochs": 1}

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        with torch.no_grad():
            for parameter in model.native_model.parameters():
                parameter.add_(1e-3)
        return model


class BenchPlan(Plan):
    checkpoint_cls = SimpleCheckpoint
    name = "bench"


def rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def rounds(label, working, step):
    print(f"{label}")
    start = time.perf_counter()
    print(f"  step  0: {rss_mib():7.0f} MiB")
    for n in range(1, STEPS + 1):
        candidate = working.clone()
        step(candidate, n)
        del candidate
        if n % 10 == 0:
            print(f"  step {n:2d}: {rss_mib():7.0f} MiB")
    print(f"  {(time.perf_counter() - start) / STEPS * 1e3:.0f} ms per step")


def main():
    global STEPS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="two steps of each on a narrow ResNet-18")
    args = parser.parse_args()
    if args.quick:
        STEPS = 2
    torch.manual_seed(0)
    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    working = framework.parse_model(resnet18(widths=NARROW if args.quick else WIDTHS), {"model_name": "resnet18"})
    trainer = NudgeTrainer()
    plan = BenchPlan(framework, {}, working, {"full_trainer": {}}, working)
    gc.collect()
    rounds("through Plan.checkpoint_step", working,
           lambda model, n: plan.checkpoint_step(model, n / STEPS, full_trainer=trainer))
    gc.collect()
    rounds("clone, train and drop, no plan step", working, lambda model, n: trainer.train(model))


if __name__ == "__main__":
    main()
