"""One whole search as a user runs it (`Zorvat(...).run()`), with no collection of reference cycles:
what it keeps alive after each fine-tuning, where its time goes, and how often it factorises.

After every training loop (a fine-tuning, a full training) it prints the models of the user's
class still alive, the tensor storage alive and the resident memory, all without gc.collect()
(the interpreter's automatic collections are off for the run, so only reference counting frees
anything: a model kept by a reference cycle shows as growth). At the end: the run's wall time split
into training (inside the training loops but the engine's own short ones), ONNX export and the
engine's own work (the rest, its test loops and timed batches included), of which the factorisations
(the memo's computations, their SVDs included, and the SVDs that choose their ranks) and the engine's work
besides them; the side-by-side timings of the models, each with its rounds, and the second best's as a share
of the result's (it is shown, never decided on: timed in a quarter of the result's rounds, against the
same readings of the reference, at most a quarter of the result's own timing); and the factorisations
of the run by layer shape, computed against handed out by the run's memo.

    python bench/bench_run_anatomy.py                                  # ResNet-18, "compression"
    python bench/bench_run_anatomy.py --model digits --mode latency    # the demo's CNN and data
    python bench/bench_run_anatomy.py --model cnn64 --mode latency --delta 0.08 --threads 1
                                        # a CNN of 64 channels on 3x64x64 images: passes of 0.3 s a batch
    python bench/bench_run_anatomy.py --quick                          # the demo's CNN, less data

Runs on whatever `zorvat` Python finds: the installed package or, with PYTHONPATH=src, the
worktree's build.
"""
import argparse
import collections
import gc
import hashlib
import os
import pathlib
import resource
import sys
import tempfile
import time
import warnings

import torch
from torch.utils.data import DataLoader, Subset, TensorDataset

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import optimize_digits as demo  # noqa: E402  (the demo's data, CNN, training and configuration)

from resnets import resnet18  # noqa: E402

warnings.filterwarnings("ignore", message="Trying to compute SVD with n_eigenvecs")


def rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def resnet_case(quick):
    """A ResNet-18 for 10 classes trained a little on random 32x32 images (seeded)."""
    g = torch.Generator().manual_seed(0)
    x = torch.randn(96, 3, 32, 32, generator=g)
    y = torch.randint(0, 10, (96,), generator=g)
    # The demo's configuration decides on "val", as the README advises.
    data = {"train": DataLoader(TensorDataset(x[:64], y[:64]), batch_size=16, shuffle=True),
            "val": DataLoader(TensorDataset(x[64:80], y[64:80]), batch_size=16),
            "test": DataLoader(TensorDataset(x[80:], y[80:]), batch_size=16)}
    return demo.train_reference(resnet18(10), data["train"], epochs=1), data


def digits_case(quick):
    data = demo.digits_data()
    if quick:
        data = {name: DataLoader(Subset(loader.dataset, range(256 if name == "train" else 128)),
                                 batch_size=loader.batch_size, shuffle=name == "train")
                for name, loader in data.items()}
    return demo.train_reference(demo.digits_cnn(), data["train"], epochs=2 if quick else 8), data


def cnn64_case(quick):
    """A CNN of 64 channels on 3x64x64 images: the digits scaled up, three channels and a little noise
    (seeded), trained a little; its pass on a batch of 64 takes a few tenths of a second on one thread, so
    that what a timing spends besides its rounds shows. On the whole data, some of a "latency" run's steps
    (delta 0.08) miss the target close to it: the run keeps a second best ("compression" keeps none)."""
    from sklearn.datasets import load_digits
    from torch import nn
    digits = load_digits()
    n = 300 if quick else 600
    g = torch.Generator().manual_seed(0)
    x = torch.tensor(digits.images[:n], dtype=torch.float32).unsqueeze(1) / 16.0
    x = nn.functional.interpolate(x, size=(64, 64), mode="bilinear").repeat(1, 3, 1, 1)
    x = x + 0.02 * torch.randn(x.shape, generator=g)
    y = torch.tensor(digits.target[:n], dtype=torch.long)
    train, val = n * 2 // 3, n * 5 // 6
    data = {"train": DataLoader(TensorDataset(x[:train], y[:train]), batch_size=32, shuffle=True),
            "val": DataLoader(TensorDataset(x[train:val], y[train:val]), batch_size=64),
            "test": DataLoader(TensorDataset(x[val:], y[val:]), batch_size=64)}
    model = nn.Sequential(nn.Conv2d(3, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(), nn.MaxPool2d(2),
                          nn.Conv2d(64, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(), nn.MaxPool2d(2),
                          nn.Conv2d(64, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(),
                          nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, 10))
    return demo.train_reference(model, data["train"], epochs=2 if quick else 8), data


def live(cls):
    """(models of class `cls` alive, MiB of tensor storage alive), found without a collection. A model
    is an instance that is no submodule of another module (a factorised layer may be a block of the
    same class as a Sequential model)."""
    candidates, children, storages = [], set(), {}
    for obj in gc.get_objects():
        kind = type(obj)
        if issubclass(kind, torch.nn.Module):
            children.update(id(child) for child in obj._modules.values())
            if kind is cls:
                candidates.append(obj)
        elif issubclass(kind, torch.Tensor) and not obj.is_meta:
            storage = obj.untyped_storage()
            storages[storage.data_ptr()] = storage.nbytes()
    models = sum(id(obj) not in children for obj in candidates)
    return models, sum(storages.values()) / 2 ** 20


class Anatomy:
    """Wraps the training loop, the ONNX writer and the factorisation memo for the time of a run."""

    def __init__(self, model_class):
        from zorvat.core.forge.primitives._factorisation import FactorisationMemo
        from zorvat.core.transmutation import brest
        from zorvat.core.loop.loop import TrainingLoop
        from halvorin.profiler import ComputeExecutionTime
        import zorvat_torch.model as torch_model
        self.model_class, self.loops, self.training, self.export = model_class, 0, 0.0, 0.0
        # Each timing's (seconds, rounds, the second best's seconds within it or None, its rounds), in order.
        self.timing, self.timings = 0.0, []
        self.factorising = 0.0  # inside the memo's computations: the factorisations and their SVDs
        self.ranking = 0.0  # the EVBMF rank estimates: the SVDs that choose a factorisation's ranks
        self.alone = 0.0  # the lone timings of a model's pass (a measurement's time outside a side-by-side timing)
        self.census = 0.0  # the bench's own work: its walks of the live objects after each loop, its weight digests
        self.own_loops = 0.0  # the engine's own short loops, part of its own work
        self.own_kinds = collections.Counter()  # their seconds by kind: "check" (test loops), "timing" (timed ones)
        self.factorised = collections.Counter()
        self.hits = collections.Counter()
        self.distinct = collections.defaultdict(set)
        self.patched = [(TrainingLoop, "loop", TrainingLoop.loop), (torch_model, "_write_onnx", torch_model._write_onnx),
                        (FactorisationMemo, "factorise", FactorisationMemo.factorise),
                        (ComputeExecutionTime, "side_by_side", ComputeExecutionTime.side_by_side),
                        (brest, "evbmf_rank_estimator", brest.evbmf_rank_estimator),
                        (ComputeExecutionTime, "__call__", ComputeExecutionTime.__call__)]
        anatomy = self

        def loop(self):
            start = time.perf_counter()
            try:
                return anatomy.patched[0][2](self)
            finally:
                # The engine's own short loops (the interface's test loops, the estimate's timed batches) are its
                # own work, not a training of the search.
                seconds = time.perf_counter() - start
                if getattr(self, "_engine_pass", None) is None:
                    anatomy.training += seconds
                else:
                    anatomy.own_loops += seconds
                    anatomy.own_kinds[str(self._engine_pass)] += seconds
                # The census walks every object of the process: the bench's work, left out of the run's figures.
                census = time.perf_counter()
                anatomy.after_loop()
                anatomy.census += time.perf_counter() - census

        def timed(index, figure):
            """The patched function ``index``, its seconds added to the figure named ``figure``."""
            original = anatomy.patched[index][2]

            def wrapper(*args, **kwargs):
                start = time.perf_counter()
                try:
                    return original(*args, **kwargs)
                finally:
                    setattr(anatomy, figure, getattr(anatomy, figure) + time.perf_counter() - start)
            return wrapper

        def factorise(self, name, tensor, params, compute):
            # The bench's own digest of each weight, left out of the run's figures as the census is.
            census = time.perf_counter()
            key = (name, tuple(tensor.shape), repr(sorted(params.items())))
            anatomy.distinct[key].add(hashlib.md5(tensor.tobytes()).hexdigest())
            anatomy.census += time.perf_counter() - census
            computed = []

            def counted():
                computed.append(True)
                begin = time.perf_counter()
                try:
                    return compute()
                finally:
                    anatomy.factorising += time.perf_counter() - begin
            result = anatomy.patched[2][2](self, name, tensor, params, counted)
            (anatomy.factorised if computed else anatomy.hits)[key] += 1
            return result

        def side_by_side(*args, **kwargs):
            start = time.perf_counter()
            timing = None
            try:
                timing = anatomy.patched[3][2](*args, **kwargs)
                return timing
            finally:
                seconds = time.perf_counter() - start
                anatomy.timing += seconds
                beside = getattr(timing, "beside", None)
                anatomy.timings.append((seconds, getattr(timing, "rounds", None),
                                        None if beside is None else beside.seconds,
                                        None if beside is None else beside.rounds))

        TrainingLoop.loop, torch_model._write_onnx, FactorisationMemo.factorise = loop, timed(1, "export"), factorise
        brest.evbmf_rank_estimator = timed(4, "ranking")
        ComputeExecutionTime.side_by_side, ComputeExecutionTime.__call__ = side_by_side, timed(5, "alone")

    def restore(self):
        for owner, name, original in self.patched:
            setattr(owner, name, original)

    def after_loop(self):
        self.loops += 1
        models, tensors = live(self.model_class)
        print(f"  loop {self.loops:3d}: {models:3d} models alive, tensors {tensors:8.1f} MiB, "
              f"RSS {rss_mib():8.1f} MiB", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", choices=tuple(CASES), default="resnet18")
    parser.add_argument("--mode", default="compression")
    parser.add_argument("--delta", type=float, default=0.02)
    parser.add_argument("--threads", type=int, default=0, help="torch threads (0: torch's own count)")
    parser.add_argument("--quick", action="store_true",
                        help="the demo's CNN on a fifth of its data (or the CNN of 64 channels on half of its), "
                             "one epoch per training")
    args = parser.parse_args()
    if args.quick and args.model != "cnn64":
        args.model = "digits"
    if args.threads:
        torch.set_num_threads(args.threads)

    import zorvat
    from zorvat import Zorvat
    from zorvat_torch.framework import TorchFramework

    demo.seed_everything()
    reference, data = CASES[args.model](args.quick)
    print(f"zorvat from {os.path.dirname(zorvat.__file__)}; {args.model}, {args.mode}, delta {args.delta}; "
          f"torch threads {torch.get_num_threads()}, load {os.getloadavg()[0]:.0f}", flush=True)
    anatomy = Anatomy(type(reference))
    gc.collect()
    gc.disable()
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-exports-") as exports:
        config = demo.run_config(args.mode, args.delta, exports)
        config["model_name"] = args.model
        if args.quick:
            config["full_trainer"]["epochs"] = 1
        start = time.perf_counter()
        try:
            result = Zorvat(TorchFramework(), data, reference, config).run()
        finally:
            wall = time.perf_counter() - start - anatomy.census
            anatomy.restore()
    if result is None:
        sys.exit("run() returned None: the figures below would describe a run that did not search")
    models, tensors = live(type(reference))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"after run(): {models} models alive, tensors {tensors:.1f} MiB, RSS {rss_mib():.1f} MiB "
          f"(peak {peak:.0f} MiB)")
    del result
    models, tensors = live(type(reference))
    print(f"result dropped: {models} models alive, tensors {tensors:.1f} MiB, RSS {rss_mib():.1f} MiB")
    gc.enable()
    gc.collect()
    models, tensors = live(type(reference))
    print(f"after gc.collect(): {models} models alive, tensors {tensors:.1f} MiB, RSS {rss_mib():.1f} MiB")
    engine = wall - anatomy.training - anatomy.export  # the engine's own short loops included
    print(f"the bench's census of live objects after each loop and its digests of the factorised weights took "
          f"{anatomy.census:.1f} s, left out of the figures below")
    print(f"wall {wall:.1f} s: training {anatomy.training:.1f} s ({anatomy.training / wall:.0%}), ONNX export "
          f"{anatomy.export:.1f} s ({anatomy.export / wall:.0%}), engine {engine:.1f} s ({engine / wall:.0%}); "
          f"{anatomy.loops} training loops")
    # The factorisations count with their SVDs: those of the memo's computations and those that choose their ranks
    # (EVBMF's, on each layer's weights as the step finds them), both shown.
    factorising = anatomy.factorising + anatomy.ranking
    own = engine - factorising
    print(f"of the engine's share: factorisations {factorising:.1f} s ({factorising / wall:.0%}: computed "
          f"{anatomy.factorising:.1f} s, their ranks' SVDs {anatomy.ranking:.1f} s), its own work besides them "
          f"{own:.1f} s ({own / wall:.1%}; {(own + anatomy.ranking) / wall:.1%} with the ranks' SVDs counted as its "
          f"own), of which its own short loops {anatomy.own_loops:.1f} s (" +
          ", ".join(f"{kind} {seconds:.1f} s" for kind, seconds in sorted(anatomy.own_kinds.items())) + ")")
    print(f"lone timings of a model's pass {anatomy.alone:.1f} s ({anatomy.alone / wall:.0%}), part of the engine's "
          f"share")
    print(f"side-by-side timing {anatomy.timing:.1f} s ({anatomy.timing / wall:.0%}) in {len(anatomy.timings)} "
          f"comparisons, part of the engine's share: " +
          "; ".join(f"{seconds:.2f} s, {rounds} rounds" +
                    ("" if second is None else f" (the second best's {second:.2f} s in {its} of them)")
                    for seconds, rounds, second, its in anatomy.timings))
    # The second best is timed in the result's rounds: its passes' seconds against the rest of that timing.
    shared = [timing for timing in anatomy.timings if timing[2] is not None]
    if shared:
        seconds, rounds, second, its = shared[-1]
        own = seconds - second
        print(f"the second best's timing: {second:.2f} s in {its} of the result's {rounds} rounds, {second / own:.0%} "
              f"of the result's own {own:.2f} s (at most 25%); load {os.getloadavg()[0]:.0f}")
    else:
        print("no second best was timed in this run")
    for key in sorted(set(anatomy.factorised) | set(anatomy.hits)):
        print(f"  {key[0]:8s} {str(key[1]):22s} {key[2]:40s} computed {anatomy.factorised[key]:3d}  "
              f"memo hits {anatomy.hits[key]:3d}  distinct weights {len(anatomy.distinct[key]):3d}")


CASES = {"resnet18": resnet_case, "digits": digits_case, "cnn64": cnn64_case}


if __name__ == "__main__":
    main()
