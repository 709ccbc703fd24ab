"""How the engine tells whether one model is faster than another, on a quiet and on a busy machine.

Through the profiler's own path (`ComputeExecutionTime(...).side_by_side`, what the
latency verdict, the summary and the plans' comparisons use), it judges a CNN against
a copy of itself and a CNN with half the channels against the full one, each
`--repeats` times, first alone and then beside a CPU load it starts itself (one
busy process per core, or `--busy N`). A copy must never be called faster or slower beyond its
spread; the half model must be called faster every time. Beside each side-by-side
figure it prints what two lone readings taken one after the other gave (the ratio
of the candidate's median pass to the reference's), the way times were compared
before. Of the lines that could not tell, it counts those that said "too close to
the reference's time" and the widest interval among them (never wider than a few
points: a wider one is the machine's or the scatter's), with what the rule that
said "too close" of any result within 5% of its reference, however wide its interval,
would have said of the same figures. Then, beside the same load, it runs the
"latency" search of a MobileNetV2-style net and measures the returned model
against the reference again.

    python bench/bench_paired_timing.py            # 10 repeats, one thread
    python bench/bench_paired_timing.py --quick    # 1 repeat of each and a short search
    python bench/bench_paired_timing.py --busy 24 --repeats 27    # 54 lines beside three busy processes a core
"""
import argparse
import copy
import logging
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import optimize_digits as demo  # noqa: E402  (the demo's data, training, side-by-side time and configuration)

from console_lines import Lines  # noqa: E402
from halvorin.profiler import ComputeExecutionTime  # noqa: E402
from zorvat import Zorvat  # noqa: E402
from zorvat_torch.framework import TorchFramework  # noqa: E402
from zorvat_torch.model import _prepare_batch  # noqa: E402


def cnn(width):
    return nn.Sequential(
        nn.Conv2d(3, width, 3, padding=1), nn.BatchNorm2d(width), nn.ReLU(),
        nn.Conv2d(width, 2 * width, 3, padding=1, stride=2), nn.BatchNorm2d(2 * width), nn.ReLU(),
        nn.Conv2d(2 * width, 4 * width, 3, padding=1, stride=2), nn.BatchNorm2d(4 * width), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(4 * width, 10)).eval()


class InvertedResidual(nn.Module):
    def __init__(self, cin, cout, stride, expand):
        super().__init__()
        hidden = cin * expand
        self.use_residual = stride == 1 and cin == cout
        self.block = nn.Sequential(
            nn.Conv2d(cin, hidden, 1, bias=False), nn.BatchNorm2d(hidden), nn.ReLU6(),
            nn.Conv2d(hidden, hidden, 3, stride, 1, groups=hidden, bias=False), nn.BatchNorm2d(hidden), nn.ReLU6(),
            nn.Conv2d(hidden, cout, 1, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        y = self.block(x)
        return x + y if self.use_residual else y


def mobilenet_v2_style():
    """A MobileNetV2-style net for the 8x8 digits: inverted residuals, depthwise convolutions, ReLU6."""
    return nn.Sequential(
        nn.Conv2d(1, 16, 3, padding=1, bias=False), nn.BatchNorm2d(16), nn.ReLU6(),
        InvertedResidual(16, 24, 1, 4), InvertedResidual(24, 24, 1, 4), InvertedResidual(24, 32, 2, 4),
        InvertedResidual(32, 32, 1, 4), nn.Conv2d(32, 128, 1, bias=False), nn.BatchNorm2d(128), nn.ReLU6(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Dropout(0.2), nn.Linear(128, 10))


def latency_search(quick):
    """The "latency" search of a MobileNetV2-style net as a user runs it: the ratio its summary printed,
    and the returned model measured again side by side with the reference."""
    demo.seed_everything()
    data = demo.digits_data()
    reference = demo.train_reference(mobilenet_v2_style(), data["train"], epochs=2 if quick else 8)
    pristine = copy.deepcopy(reference)
    summary = Lines()
    logging.getLogger("zorvat.job").addHandler(summary)
    try:
        with tempfile.TemporaryDirectory(prefix="zorvat-bench-exports-") as exports:
            config = demo.run_config("latency", 0.05, exports)
            if quick:
                config["full_trainer"]["epochs"] = 1
            result = Zorvat(TorchFramework(), data, reference, config).run()
    finally:
        logging.getLogger("zorvat.job").removeHandler(summary)
    printed = [line for line in summary.lines if line.startswith(("Verdict", "time per sample"))]
    print("the search's summary said:", *("  " + line for line in printed), sep="\n", flush=True)
    if result is not None:
        again = demo.time_against(pristine, result, data)
        print(f"measured again side by side: {again}", flush=True)


class CpuLoad:
    """`count` processes that spin until the block ends."""

    def __init__(self, count):
        self.count = count
        self.processes = []

    def __enter__(self):
        self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(self.count)]
        time.sleep(0.5)  # let them reach the cores
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            process.wait()


def judge(measure, lone, reference, candidate, data, batch_size, repeats):
    """`repeats` side-by-side judgements of `candidate` against `reference`, each with the lone ratio."""
    rows = []
    for _ in range(repeats):
        timing = measure.side_by_side(candidate, reference, data, batch_size=batch_size)
        lone_ratio = lone(candidate, data, batch_size=batch_size) / lone(reference, data, batch_size=batch_size)
        rows.append((timing, lone_ratio))
    return rows


def too_close(timing):
    """Whether the line says "too close", and whether the rule before would have: any undecided result within
    5% of its reference whose rounds alone did not tell it from 1, however wide its interval."""
    scatter = timing.spread - timing.load_error
    distance = abs(timing.ratio - 1)
    before = timing.verdict == "undecided" and timing.cause != "rounds" and distance <= scatter and distance <= 0.05
    return timing.cause == "close", before


def report(label, rows, expected):
    ratios = [t.ratio for t, _ in rows]
    spreads = [t.spread for t, _ in rows]
    lone = [r for _, r in rows]
    verdicts = {}
    for t, _ in rows:
        verdicts[t.verdict] = verdicts.get(t.verdict, 0) + 1
    held = sum(1 for t, _ in rows if t.verdict in expected)
    print(f"{label:34s} {held:2d}/{len(rows):<2d} as expected  verdicts {dict(sorted(verdicts.items()))}", flush=True)
    print(f"{'':34s} side by side: ratio median {statistics.median(ratios):.3f} "
          f"[{min(ratios):.3f} .. {max(ratios):.3f}], spread median {statistics.median(spreads):.3f} "
          f"(max {max(spreads):.3f}), rounds median {statistics.median(t.rounds for t, _ in rows):.0f}, "
          f"{statistics.median(t.seconds for t, _ in rows):.1f} s each", flush=True)
    print(f"{'':34s} two lone readings: ratio median {statistics.median(lone):.3f} "
          f"[{min(lone):.3f} .. {max(lone):.3f}]", flush=True)
    return held == len(rows)


def close_calls(rows):
    """(lines, lines saying "too close", the widest spread among them, the same two by the rule before)."""
    said = [t.spread for t, _ in rows if too_close(t)[0]]
    before = [t.spread for t, _ in rows if too_close(t)[1]]
    return len(rows), len(said), max(said, default=0.0), len(before), max(before, default=0.0)


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one repeat of each, with a short load")
    parser.add_argument("--repeats", type=int, default=10, help="judgements per pair and machine state")
    parser.add_argument("--threads", type=int, default=1, help="torch threads (default 1)")
    parser.add_argument("--busy", type=int, default=os.cpu_count() or 1, help="busy processes of the load")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    # Stopped from outside, the load still ends with the bench.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    repeats = 1 if args.quick else args.repeats
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    full, half = cnn(32), cnn(16)
    same = copy.deepcopy(full)
    data = {"train": DataLoader(TensorDataset(torch.randn(128, 3, 32, 32), torch.zeros(128, dtype=torch.long)),
                                batch_size=32)}
    measure, lone = ComputeExecutionTime(_prepare_batch), ComputeExecutionTime(_prepare_batch)
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; {args.threads} torch thread(s), "
          f"batch 32, {repeats} judgement(s) each", flush=True)
    pairs = [("a copy against the model", same, {"same"}), ("half the channels against full", half, {"faster"})]
    held = True
    for state in ("alone", f"beside {args.busy} busy processes"):
        load = CpuLoad(args.busy if state != "alone" else 0)
        lines = []
        with load:
            for label, candidate, expected in pairs:
                rows = judge(measure, lone, full, candidate, data, 32, repeats)
                held &= report(f"{label}, {state}", rows, expected | ({"undecided"} if "same" in expected else set()))
                lines += rows
        n, said, widest, before, widest_before = close_calls(lines)
        print(f"{state}: {n} time lines, \"too close\" said of {said} (widest +/- {100 * widest:.1f}%); the rule "
              f"before would have said it of {before} (widest +/- {100 * widest_before:.1f}%)", flush=True)
        held &= widest <= 0.05
    print(f"\nThe latency search of a MobileNetV2-style net on the digits, beside {args.busy} busy processes:",
          flush=True)
    with CpuLoad(args.busy):
        latency_search(args.quick)
    print(f"load average {os.getloadavg()[0]:.1f} at the end; "
          f"{'every judgement as expected' if held else 'SOME JUDGEMENTS WERE NOT AS EXPECTED'}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
