"""What the look at a model's weights after every epoch of a training costs: the engine's training loop asks the
model whether its weights are finite once an epoch (one sum an entry, zorvat_torch.weights_check), and a
search trains hundreds of epochs. Timed against one training batch of the same model (batch 32, 224x224
ResNet-18 and ResNet-50, 32x32 inputs for the quick pass's narrow ResNet-18), side by side in one process:
each round times the check, then a batch, on one thread, and the figure is the median over rounds of their
ratio, with an elementwise test of each entry and torch's fused largest magnitude over the state (the form
the sums replaced) beside it.

    python bench/bench_weights_check.py [--rounds 7] [--threads 1] [--quick]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

os.environ.setdefault("ZORVAT_HOME", tempfile.mkdtemp(prefix="zorvat-bench-"))

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from torch.nn.utils import get_total_norm  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from resnets import NARROW, WIDTHS, resnet18, resnet50  # noqa: E402

from zorvat_torch.weights_check import non_finite_entries  # noqa: E402


def per_entry(native):
    return [k for k, v in native.state_dict().items() if v.is_floating_point() and not bool(torch.isfinite(v).all())]


def largest(native):
    tensors = [v for v in native.state_dict().values() if v.is_floating_point()]
    return bool(torch.isfinite(get_total_norm(tensors, float("inf"))))


def seconds(work):
    begin = time.perf_counter()
    work()
    return time.perf_counter() - begin


def one(name, native, size, rounds):
    optimizer = torch.optim.SGD(native.parameters(), lr=1e-4)
    x, y = torch.randn(32, 3, size, size), torch.randint(0, 10, (32,))

    def batch():
        optimizer.zero_grad()
        F.cross_entropy(native(x)[:, :10], y).backward()
        optimizer.step()

    batch()
    fused, entry, norm, step = [], [], [], []
    for _ in range(rounds):
        fused.append(seconds(lambda: non_finite_entries(native)))
        entry.append(seconds(lambda: per_entry(native)))
        norm.append(seconds(lambda: largest(native)))
        step.append(seconds(batch))
    ratio = statistics.median(f / s for f, s in zip(fused, step))
    print("{}: {:,} weights in {} entries; the check {:.2f} ms (elementwise: {:.2f} ms, largest magnitude: "
          "{:.2f} ms), a training batch {:.0f} ms: the check is {:.2%} of one batch".format(
              name, sum(p.numel() for p in native.parameters()), len(native.state_dict()),
              1e3 * statistics.median(fused), 1e3 * statistics.median(entry), 1e3 * statistics.median(norm),
              1e3 * statistics.median(step), ratio))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    if args.quick:
        one("ResNet-18, an eighth as wide, 32x32", resnet18(widths=NARROW), 32, 3)
        return
    one("ResNet-18, 224x224", resnet18(widths=WIDTHS), 224, args.rounds)
    one("ResNet-50, 224x224", resnet50(widths=WIDTHS), 224, args.rounds)


if __name__ == "__main__":
    main()
