"""Factorisations with torch's default threads against one thread, side by side in
one process: a user who never sets threads must never wait longer than one who
sets one.

Each case alternates the two settings, `--repeats` times each, and prints the
medians. "one thread" holds torch (torch.set_num_threads(1)) and every BLAS and
OpenMP pool threadpoolctl sees at 1; "default" gives torch back the threads it
started with, as a user's torch.set_num_threads(n) does. The difference shows on a
busy machine: compare figures taken at the same load (printed with them).

Then what a user's own training pays when two scripts run at once with torch's default threads:
the MobileNetV2-style net of bench_paired_timing.py trained on digit-sized batches in a process of
its own, alone and then two such processes side by side, the median time per batch of each.

Runs on whatever `zorvat` Python finds: the installed package or, with
PYTHONPATH=src, the worktree's build.

    python bench/bench_thread_budget.py [--repeats N] [--only tucker-256,tucker-512,svd,cp] [--batches 40] [--quick]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings

import threadpoolctl
import torch
import torch.nn as nn

# CP initialised by SVD asks for more singular vectors than a kernel axis has.
warnings.filterwarnings("ignore", message="Trying to compute SVD with n_eigenvecs")

# (name, operator, label, native layer maker, operator parameters)
CASES = (
    ("tucker-256", "tucker", "Tucker Conv2d 256->256 3x3, ranks (128, 128)",
     lambda: nn.Conv2d(256, 256, 3, bias=False), {"rank": (128, 128)}),
    ("tucker-512", "tucker", "Tucker Conv2d 512->512 3x3, ranks (256, 256)",
     lambda: nn.Conv2d(512, 512, 3, bias=False), {"rank": (256, 256)}),
    ("svd", "svd", "SVD Linear 512->1000, rank 128", lambda: nn.Linear(512, 1000), {"rank": 128}),
    ("cp", "cp", "CP Conv2d 128->128 3x3, rank 32, 20 iterations", lambda: nn.Conv2d(128, 128, 3, bias=False),
     {"rank": 32, "n_iter_max": 20}),
)


def train(batches):
    """One user's training at torch's default threads: prints its thread count and median seconds per batch."""
    from bench_paired_timing import mobilenet_v2_style

    torch.manual_seed(0)
    model = mobilenet_v2_style()
    optimizer = torch.optim.SGD(model.parameters(), lr=0.01)
    x, y = torch.randn(64, 1, 8, 8), torch.randint(0, 10, (64,))
    times = []
    for _ in range(batches + 1):  # the first batch sets up torch's pools: not timed
        start = time.perf_counter()
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(x), y).backward()
        optimizer.step()
        times.append(time.perf_counter() - start)
    print(json.dumps({"threads": torch.get_num_threads(), "seconds": statistics.median(times[1:])}))


def trainings(batches):
    """The median time per batch of one training alone, then of each of two started at once."""
    def start():
        return subprocess.Popen([sys.executable, __file__, "--train", str(batches)], stdout=subprocess.PIPE,
                                text=True)

    def result(process):
        out, _ = process.communicate()
        if process.returncode != 0:
            sys.exit(f"a training process exited with {process.returncode}")
        return json.loads(out.strip().splitlines()[-1])

    alone = result(start())
    pair = [result(process) for process in [start(), start()]]
    print(f"{'Two trainings side by side, default threads':52s} "
          f"{alone['threads']} threads each: {1e3 * pair[0]['seconds']:.1f} and {1e3 * pair[1]['seconds']:.1f} ms "
          f"per batch, against {1e3 * alone['seconds']:.1f} ms alone   (load {os.getloadavg()[0]:.0f})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", default=",".join(case[0] for case in CASES))
    parser.add_argument("--batches", type=int, default=40, help="timed batches of each training")
    parser.add_argument("--train", type=int, metavar="BATCHES", help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="the SVD case, once in each setting; short trainings")
    args = parser.parse_args()
    if args.train:
        return train(args.train)
    if args.quick:
        args.repeats, args.only, args.batches = 1, "svd", 3

    import zorvat
    import zorvat_torch.pruning  # noqa: F401  (the torch operators)
    from zorvat.core.forge.forge import Forge
    from zorvat_torch import layers
    from zorvat_torch.framework import TorchFramework

    default = torch.get_num_threads()
    print(f"zorvat from {os.path.dirname(zorvat.__file__)}; torch default threads {default}")
    forge = Forge(TorchFramework())
    chosen = set(args.only.split(","))
    for name, kind, label, make, params in CASES:
        if name not in chosen:
            continue
        torch.manual_seed(0)
        native = make()
        layer = layers.layer_class_for(native)(native)
        operator = Forge.make_operator(kind, layer, params)
        forge.execute(operator)  # once-per-process costs (imports, tensorly's backends) before anything is timed
        times = {"default": [], "one thread": []}
        for _ in range(args.repeats):
            for setting in times:
                if setting == "one thread":
                    torch.set_num_threads(1)
                    limits = threadpoolctl.threadpool_limits(limits=1)
                else:
                    torch.set_num_threads(default)
                    limits = None
                start = time.perf_counter()
                forge.execute(operator)
                times[setting].append(time.perf_counter() - start)
                if limits is not None:
                    limits.restore_original_limits()
        torch.set_num_threads(default)
        d, one = statistics.median(times["default"]), statistics.median(times["one thread"])
        print(f"{label:52s} default {d:8.3f} s   one thread {one:8.3f} s   ratio {d / one:6.2f}"
              f"   (load {os.getloadavg()[0]:.0f})", flush=True)
    trainings(args.batches)


if __name__ == "__main__":
    main()
