"""What the rerun key costs a run trained by the user's own loop whose train function closes over a loader of its
own (shuffled by a seeded generator of its own), at three sizes of that loader's data: the first step key of a
run (which reads the loader's data), a later step key (the run's memo), and a plain SHA-1 digest of the loader's
tensors beside them, in CPU seconds at one torch thread. Then whole "latency" runs (four step keys each), each in
a process of its own at one torch thread, with `ZORVAT_CACHE` off and on, at the middle size and at the
smallest, the four kinds in turn: the CPU the cache adds to a run (the median over the rounds of each round's
own) and what its key takes (its step keys, and the key's reads of the loaders, which a run makes of those its
own loop reaches at its checks, as it starts), at the middle size beyond the smallest, against twice the plain
digest of the middle size's tensors.

    python bench/bench_own_loop_key.py [--quick] [--sizes MIB MIB MIB] [--rounds N]
"""
import argparse
import hashlib
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

FEATURES = 256  # float32 inputs: a MiB is 1,024 samples


def tensors(mib, seed=0):
    import torch

    n = max(64, int(mib * 2**20) // (FEATURES * 4))
    g = torch.Generator().manual_seed(seed)
    return torch.randn(n, FEATURES, generator=g), torch.randint(0, 10, (n,), generator=g)


def plain_digest_seconds(x, y):
    start = time.process_time()
    digest = hashlib.sha1(usedforsecurity=False)
    for t in (x, y):
        digest.update(t.contiguous().view(-1).numpy().view("uint8"))
    return time.process_time() - start


def own_loop(x, y, batches=4):
    """A user's loop whose train function closes over a loader of its own and trains `batches` batches of it."""
    import torch
    from torch.utils.data import DataLoader, TensorDataset

    from zorvat.training import ExternalTrainingLoop

    loader = DataLoader(TensorDataset(x, y), batch_size=64, shuffle=True,
                        generator=torch.Generator().manual_seed(7))

    def train(native_model, args):
        optimizer = torch.optim.SGD(native_model.parameters(), lr=args["lr"])
        native_model.train()
        for _ in range(args["epochs"]):
            for i, (xb, yb) in enumerate(loader):
                if i == batches:
                    break
                optimizer.zero_grad()
                torch.nn.functional.cross_entropy(native_model(xb), yb).backward()
                optimizer.step()
        return native_model.eval()

    return ExternalTrainingLoop(train, {"epochs": 1, "validation": True, "lr": 0.05})


def mlp():
    import torch

    torch.manual_seed(0)
    hidden = [m for _ in range(4) for m in (torch.nn.Linear(64, 64), torch.nn.ReLU())]
    return torch.nn.Sequential(torch.nn.Linear(FEATURES, 64), torch.nn.ReLU(), *hidden, torch.nn.Linear(64, 10))


class Plan:
    """What a plan checkpoint reads of its plan for a step key, in a run."""

    def __init__(self, run):
        self.ds, self.config, self.name, self.run_context = {}, {}, "bench", run

    def checkpoint_hash(self):
        return "bench"


def key_times(mib):
    """(first step key, later step key, plain digest) in CPU seconds, with `mib` MiB behind the loop's loader."""
    from zorvat.plans.plan import SimpleCheckpoint
    from zorvat.run_context import RunContext
    from zorvat.training.training import ExternalTrainer
    from zorvat_torch.framework import TorchFramework
    from zorvat_torch.model import TorchModel

    x, y = tensors(mib)
    loop, model = own_loop(x, y), TorchModel(mlp())
    plan = Plan(RunContext())
    checkpoint = SimpleCheckpoint(plan)
    checkpoint._step_trainer = ExternalTrainer(TorchFramework(), loop, run=plan.run_context)

    def key():
        start = time.process_time()
        checkpoint._make_signature(model)
        return time.process_time() - start

    first = key()
    later = statistics.median(key() for _ in range(5))
    return first, later, plain_digest_seconds(x, y)


def child(mib, cache, report):
    """One whole run with `mib` MiB behind the own loop's loader, the cache on or off (in its own process); writes
    the CPU seconds of the key (its step keys, and the key's reads of a loader made outside them: the run holds
    what the own loop reaches as it starts, at its checks) and the step keys' count to `report`."""
    import torch
    from torch.utils.data import DataLoader, TensorDataset

    from zorvat import Zorvat
    from zorvat.plans.plan import PlanCheckpoint
    from zorvat_torch.data import TorchDataLoader
    from zorvat_torch.framework import TorchFramework

    keys, reads, inside = [], [], []

    def timed(method, spent):
        def timed_method(self, *args):
            if inside:  # a read made by a step key is the step key's
                return method(self, *args)
            inside.append(1)
            start = time.thread_time()
            try:
                return method(self, *args)
            finally:
                spent.append(time.thread_time() - start)
                inside.pop()
        return timed_method

    PlanCheckpoint.unroll = timed(PlanCheckpoint.unroll, keys)
    TorchDataLoader.key_read = timed(TorchDataLoader.key_read, reads)

    torch.set_num_threads(1)
    torch.manual_seed(0)
    x, y = tensors(mib)
    small_x, small_y = tensors(0.5, seed=1)
    data = {"train": DataLoader(TensorDataset(small_x, small_y), batch_size=64, shuffle=True),
            "val": DataLoader(TensorDataset(small_x[:256], small_y[:256]), batch_size=128)}
    config = {"optimization": "latency", "delta": 0.001, "full_trainer": {"eval_split": "val"},
              "external_training_loop": own_loop(x, y),
              "export": {"format": ["native"], "kwargs": {"root_path": os.path.join(os.environ["ZORVAT_HOME"],
                                                                                     "exports")}}}
    result = Zorvat(TorchFramework(), data, mlp(), config).run()
    with open(report, "w") as f:
        f.write(f"{sum(keys) + sum(reads)} {len(keys)}")
    sys.exit(0 if result is not None else 3)


def run_cpu(mib, cache):
    """CPU seconds (user and system) of one whole run in a process of its own, with a home of its own, and the
    CPU seconds of its key (see :func:`child`) and the count of its step keys."""
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-") as home:
        env = dict(os.environ, ZORVAT_HOME=home, ZORVAT_CACHE="1" if cache else "0", OMP_NUM_THREADS="1")
        report = os.path.join(home, "keys.txt")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run([sys.executable, __file__, "--child", str(mib), str(int(cache)), report], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode:
            raise SystemExit(f"the run at {mib} MiB, cache {'on' if cache else 'off'}, failed "
                             f"({done.returncode}): {done.stderr[-2000:]}")
        with open(report) as f:
            key_seconds, key_count = f.read().split()
    return ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), float(key_seconds),
            int(key_count))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="0.25, 2 and 8 MiB, one round of runs")
    parser.add_argument("--sizes", type=float, nargs=3, help="the three sizes in MiB (default 2 200 800)")
    parser.add_argument("--rounds", type=int, help="runs of each kind, taken by their median (default 7)")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(float(args.child[0]), args.child[1] == "1", args.child[2])
        return
    sizes = args.sizes or ((0.25, 2, 8) if args.quick else (2, 200, 800))
    rounds = args.rounds or (1 if args.quick else 7)
    import torch

    torch.set_num_threads(1)
    os.environ["ZORVAT_CACHE"] = "1"
    print("step keys of an own loop whose train function closes over a loader (CPU seconds, one thread):")
    print(f"{'data':>10s} {'first key':>10s} {'later key':>10s} {'plain digest':>13s}")
    for mib in sizes:
        first, later, plain = key_times(mib)
        print(f"{mib:7g} MiB {first:10.3f} {later:10.4f} {plain:13.3f}")
    small, middle = sizes[0], sizes[1]
    print(f"whole runs, median CPU seconds of {rounds} run(s) each, the four kinds taken in turn:")
    kinds = [(mib, cache) for mib in (small, middle) for cache in (False, True)]
    cpu = {kind: [] for kind in kinds}
    for round_ in range(rounds):
        for kind in (kinds if round_ % 2 == 0 else kinds[::-1]):  # a drift of the machine falls on every kind
            cpu[kind].append(run_cpu(*kind))
    extra, keys = {}, {}
    for mib in (small, middle):
        off, on = ([run[0] for run in cpu[mib, cache]] for cache in (False, True))
        extra[mib] = statistics.median(on) - statistics.median(off)
        keys[mib] = statistics.median(run[1] for run in cpu[mib, True])
        count = cpu[mib, True][0][2]
        print(f"{mib:7g} MiB: cache off {statistics.median(off):6.2f} ({min(off):.2f}-{max(off):.2f}), on "
              f"{statistics.median(on):6.2f} ({min(on):.2f}-{max(on):.2f}), the cache's extra {extra[mib]:5.2f}; "
              f"its key (its {count} step keys and its reads) {keys[mib]:.3f}")
    x, y = tensors(middle)
    plain = statistics.median(plain_digest_seconds(x, y) for _ in range(3))
    # Each round's four runs side by side in time: the growth of the cache's extra within a round, by its median
    # over the rounds, leaves out what the machine's drift puts on one kind and not another.
    grown = statistics.median((cpu[middle, True][r][0] - cpu[middle, False][r][0])
                              - (cpu[small, True][r][0] - cpu[small, False][r][0]) for r in range(rounds))
    keys_grown = keys[middle] - keys[small]
    print(f"twice a plain digest of the {middle:g} MiB: {2 * plain:.3f} s; beyond the run at {small:g} MiB, the "
          f"key's CPU grew by {keys_grown:.3f} s ({'within' if keys_grown <= 2 * plain else 'beyond'} it), "
          f"the cache's whole extra by {grown:.2f} s, the median of the rounds' own "
          f"({'within' if grown <= 2 * plain else 'beyond'} it)")


if __name__ == "__main__":
    main()
