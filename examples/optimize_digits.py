"""A first run of the engine on real data: scikit-learn's bundled hand-written digits.

A user brings a trained PyTorch model and its data; one job object searches for a
smaller or faster model that keeps its accuracy within `delta` of the reference,
exports the reference, the best and the second-best model, and hands back the
best one as a PyTorch model:

    python examples/optimize_digits.py                       # "compression", delta 0.02
    python examples/optimize_digits.py --mode latency --delta 0.05
    python examples/optimize_digits.py --tuned               # also the README's tuned configuration

The training budget below is deliberately short, so that a run ends in a minute
or two on one thread; the engine's own defaults (100 epochs per search step, with
the reference as a teacher) are meant for real models and take far longer.
"""
import argparse
import copy
import os
import random
import sys
import time

import numpy as np
import torch
from sklearn.datasets import load_digits
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halvorin.profiler.side_by_side import measure_side_by_side
from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework

MODES = ("compression", "latency", "quantization", "custom")


def seed_everything(seed=0):
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


def digits_data(batch_size=32, seed=0):
    """The user's data: (image, label) batches of the 1797 digits, 1200 to train, 200 to decide on (the
    search's evaluation split) and the rest to test: no decision of the search sees the test digits. `seed`
    draws which digits go where."""
    digits = load_digits()
    x = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    y = torch.tensor(digits.target, dtype=torch.long)
    order = torch.randperm(len(y), generator=torch.Generator().manual_seed(seed))
    train, val, test = order[:1200], order[1200:1400], order[1400:]
    return {"train": DataLoader(TensorDataset(x[train], y[train]), batch_size=batch_size, shuffle=True),
            "val": DataLoader(TensorDataset(x[val], y[val]), batch_size=128),
            "test": DataLoader(TensorDataset(x[test], y[test]), batch_size=128)}


def digits_cnn():
    """Module names (indices): conv 0, 3, 7 with their batch norms at 1, 4, 8; the linear layer at 12."""
    return nn.Sequential(
        nn.Conv2d(1, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
        nn.Conv2d(16, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(32, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, 10))


def train_reference(native, loader, epochs=8):
    """What a user brings: a model trained in their own code."""
    optimizer = torch.optim.Adam(native.parameters(), lr=3e-3)
    native.train()
    for _ in range(epochs):
        for x, y in loader:
            optimizer.zero_grad()
            nn.functional.cross_entropy(native(x), y).backward()
            optimizer.step()
    return native.eval()


def run_config(mode, delta, export_dir):
    """A short training budget and decisions on the validation split; everything else keeps the engine's
    defaults."""
    config = {
        "optimization": mode,
        "delta": delta,
        "model_name": "Digits CNN",
        "export": {"format": "onnx", "kwargs": {"root_path": export_dir}},
        "full_trainer": {"epochs": 4, "eval_skip": 0, "early_stopping_patience": 2, "eval_split": "val"},
        "finetune_policy": {"loop_params": {"epochs": 1}},
    }
    if mode == "quantization":
        # LSQ on every convolution the quantization rules allow (the first one stays float).
        config["custom_compression"] = {"quantization_args": {}}
    elif mode == "custom":
        # One entry per layer, by its module name (here its index in the Sequential): prune half of
        # conv 3's channels, Tucker-factorise conv 7.
        config["custom_compression"] = {"layers": {
            "3": {"operator": "l2cprune", "params": {"ratio": 0.5}},
            "7": {"operator": "tucker", "params": {"rank": [32, 16]}},
        }}
    return config


# What the README's "Getting strong results" recommends beyond the defaults, per mode. Both fold the batch
# norms into the layers at the end. "compression" adds the rank cooking after the first search on a grid of 127
# temperatures, and fine-tunes after every factorisation instead of only after those that keep less than 15%
# of a layer; "latency" bisects 127 pruning ratios in 7 steps instead of 31 in 5, from no pruning to 95%.
TUNED = {
    "compression": {"bn_fusion": True, "deepsearch": True, "bsc": {"temperature_resolution": 127},
                    "finetune_policy": {"kwargs": {"threshold": 1.0}}},
    "latency": {"bn_fusion": True, "bspu": {"steps": 7, "low_ratio": 0.0, "high_ratio": 0.95}},
}


def merged(config, update):
    """`config` with `update` laid over it, section by section: a tuned section keeps the demo's other keys
    of that section (its fine-tuning budget)."""
    out = dict(config)
    for key, value in update.items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merged(out[key], value)
        else:
            out[key] = copy.deepcopy(value)
    return out


def tuned_config(mode, delta, export_dir):
    """The demo's configuration with the mode's tuned settings on top."""
    if mode not in TUNED:
        raise ValueError(f"no tuned configuration for the {mode!r} mode; there is one for {sorted(TUNED)}")
    return merged(run_config(mode, delta, export_dir), TUNED[mode])


# ----------------------------------------------------------------- measures


def accuracy(native, loader):
    native.eval()
    right = total = 0
    with torch.no_grad():
        for x, y in loader:
            right += (native(x).argmax(dim=1) == y).sum().item()
            total += len(y)
    return right / total


def parameters(native):
    return sum(p.numel() for p in native.parameters())


def cpu_ms_per_sample(native, batch, repeats=50):
    """CPU time per sample of forward passes on `batch`, the best of three rounds, in milliseconds.

    On one thread and on a whole batch: at one sample per call, a network this small
    spends its time in the interpreter and in thread hand-offs, not in its layers."""
    native.eval()
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    best = float("inf")
    try:
        with torch.no_grad():
            for _ in range(5):
                native(batch)
            for _ in range(3):
                start = time.process_time()
                for _ in range(repeats):
                    native(batch)
                best = min(best, (time.process_time() - start) / repeats)
    finally:
        torch.set_num_threads(threads)
    return best * 1000.0 / len(batch)


def test_batch(data):
    return next(iter(data["test"]))[0][:64]


def measures(native, data):
    return accuracy(native, data["test"]), parameters(native), cpu_ms_per_sample(native, test_batch(data))


def time_against(reference, native, data, budget=2.0):
    """`native`'s time against `reference`'s, measured side by side on one thread (a `SideBySide`).

    The absolute times above are each taken alone, minutes apart; on a shared machine
    their ratio says as much about the load as about the models."""
    batch = test_batch(data)
    reference.eval()
    native.eval()
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        with torch.no_grad():
            return measure_side_by_side(lambda: reference(batch), lambda: native(batch), budget=budget)
    finally:
        torch.set_num_threads(threads)


def print_comparison(reference, results, mode):
    """`results`: (name, measures, time against the reference's) triples, each printed against the reference."""
    print(f"\n{'':16s}{'accuracy':>10s}{'parameters':>12s}{'CPU ms / sample':>17s}")
    for name, (acc, size, ms) in [("reference", reference)] + [(name, m) for name, m, _ in results]:
        print(f"{name:16s}{acc:10.3f}{size:12d}{ms:17.3f}")
    for name, (acc, size, _), timing in results:
        # The engine's own figures for the share: whole percents can show an interval that holds 100% beside a
        # verdict of "slower", and a spread that reaches below none bounds nothing.
        share = timing.share_text().removesuffix(" of the reference")
        # An undecided time says what kept it from telling (a result too close to its reference's, a machine
        # too busy ...), and a share the load may put far off says so.
        why = f" ({timing.note})" if timing.note else ""
        print(f"{name + ' / ref':16s}{acc - reference[0]:+10.3f}{size / reference[1]:12.0%}{share:>17s}"
              f"   time measured side by side: {timing.verdict}{why}")
    if mode == "quantization":
        print("The quantized convolutions are LSQ fake-quantized: they keep float weights beside their learned\n"
              "step sizes, so on the CPU they are larger and slower than the float model. The gain appears\n"
              "only on a runtime that executes integer kernels, which this installation does not have.")


def list_exports(export_dir, since):
    """The models this run wrote: an earlier run in another mode may have left others there. A file's
    time stamp may lag the clock by a tick of the file system's coarse clock. The engine's own
    bookkeeping there (its record of what it wrote, its lock) is a hidden file, and no model."""
    found = os.listdir(export_dir) if os.path.isdir(export_dir) else []
    names = sorted(name for name in found if not name.startswith(".")
                   and os.path.getmtime(os.path.join(export_dir, name)) >= since - 1)
    print(f"\nExported to {os.path.abspath(export_dir)}:")
    for name in names:
        print(f"  {name}")
    if not names:
        print("  (nothing)")


def choose_threads():
    """One torch thread, unless OMP_NUM_THREADS chose: a CNN this small gains nothing from more, and
    on a shared machine a pool of torch's default size mostly waits for its own threads (measured:
    20 training steps took 24-30 s on eight threads beside other work, 0.1-0.15 s on one)."""
    if os.environ.get("OMP_NUM_THREADS"):
        print(f"Using {torch.get_num_threads()} torch threads, as OMP_NUM_THREADS asks", flush=True)
        return
    torch.set_num_threads(1)
    print("Using 1 torch thread: this model is too small to gain from more, and on a busy machine more "
          "threads mostly wait on each other (set OMP_NUM_THREADS to choose)", flush=True)


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mode", choices=MODES, default="compression",
                        help="what to optimise for (default: compression)")
    parser.add_argument("--delta", type=float, default=0.02,
                        help="accuracy the result may lose against the reference (default: 0.02)")
    parser.add_argument("--tuned", action="store_true",
                        help="after the default run, run the README's tuned configuration of the mode and print "
                             "both against the reference (exports in <export-dir>/default and /tuned)")
    parser.add_argument("--export-dir", default=os.environ.get("ZORVAT_DEMO_EXPORTS", "exports"),
                        help="where the models are exported (default: ./exports)")
    return parser.parse_args(argv)


def search(reference, data, config, export_dir):
    """One run of the engine; the optimized model, or None after saying why."""
    os.makedirs(export_dir, exist_ok=True)
    started = time.time()
    optimized = Zorvat(TorchFramework(), data, reference, config).run()
    print(f"\nThe search took {time.time() - started:.0f} s")
    if optimized is None:
        from zorvat.console_log import LOCAL_FILE_PATH
        print(f"The engine returned no model; the run log says why: {LOCAL_FILE_PATH}")
    list_exports(export_dir, started)
    return optimized


def main(argv=None):
    args = parse_args(argv)
    if args.tuned and args.mode not in TUNED:
        print(f"--tuned: there is a tuned configuration for {', '.join(sorted(TUNED))} only", file=sys.stderr)
        return 2
    choose_threads()
    seed_everything()
    data = digits_data()
    print("Training the reference CNN on the digits ...", flush=True)
    reference = train_reference(digits_cnn(), data["train"])
    before = measures(reference, data)
    print(f"Reference accuracy {before[0]:.3f}; optimising for {args.mode} with delta {args.delta}", flush=True)

    runs = [("result", run_config, args.export_dir)]
    if args.tuned:
        runs = [("default", run_config, os.path.join(args.export_dir, "default")),
                ("tuned", tuned_config, os.path.join(args.export_dir, "tuned"))]
    results = []
    for name, make_config, export_dir in runs:
        if args.tuned:
            print(f"\n--- the {name} configuration", flush=True)
            seed_everything()  # each search starts from the same random state
        # A copy each: the searches must not share any state through the user's model.
        optimized = search(copy.deepcopy(reference), data, make_config(args.mode, args.delta, export_dir), export_dir)
        if optimized is None:
            return 1
        results.append((name, measures(optimized, data), time_against(reference, optimized, data)))
    print_comparison(before, results, args.mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
