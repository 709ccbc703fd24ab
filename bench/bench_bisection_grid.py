"""The set-up of a "latency" search ("bspu") on a ResNet-18 before its first step,
at several `steps`: the plan built and prepared (its grid of 2^steps - 1 pruning
ratios and its trainer), then the first probed ratio read from the grid.

Printed for each `steps`: the median time over `--repeats` set-ups and the
process's peak resident memory after them (ru_maxrss). Steps run from the
smallest up, so that a peak that grows can only have grown in its own set-ups.

Runs on whatever `zorvat` Python finds: the installed package or, with
PYTHONPATH=src, the worktree's build. A grid held as an array takes 8 bytes a
point: 8 GiB at steps 30; leave out what the machine cannot hold.

    python bench/bench_bisection_grid.py [--steps 5,20,26,30] [--repeats N] [--quick]
"""
import argparse
import os
import resource
import statistics
import time

from bench_decompose_memo import one_sample_splits
from resnets import NARROW, WIDTHS, resnet18


def make_plan(framework, data, reference, steps):
    from zorvat.plans.prune_bisect_plan import BspUniformPlan

    config = {"full_trainer": {"epochs": 1, "eval_freq": 1, "eval_func": None, "eval_key": None,
                               "eval_split": "test"},
              "target": 0.5, "device": "cpu", "bspu": {"steps": steps}}
    return BspUniformPlan(framework, data, reference.clone(), config, reference)


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", default="5,20,26")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="steps 5, one set-up, on a narrow ResNet-18")
    args = parser.parse_args()
    if args.quick:
        args.steps, args.repeats = "5", 1

    import zorvat
    import zorvat.plans  # noqa: F401  (the plan types and operators)
    from halvorin.profiler import ComputeEvalMetric
    from zorvat.plans.plan import Plan
    print(f"zorvat from {os.path.dirname(zorvat.__file__)}")
    framework, data = one_sample_splits()
    reference = framework.parse_model(resnet18(widths=NARROW if args.quick else WIDTHS), {"model_name": "ResNet-18"})
    reference.enable_profiler(data, ComputeEvalMetric(lambda model, split, device=None: 1.0))
    make_plan(framework, data, reference, 1).prepare_plan()  # once-per-process costs first

    for steps in sorted(int(s) for s in args.steps.split(",")):
        times = []
        for _ in range(args.repeats):
            Plan.clear_preparation_cache()
            start = time.perf_counter()
            plan = make_plan(framework, data, reference, steps)
            space, _ = plan.prepare_plan()
            first = space[(len(space) - 1) // 2]
            times.append(time.perf_counter() - start)
            del plan, space
            Plan.clear_preparation_cache()
        print(f"steps {steps:2d}: {2 ** steps - 1:>25,d} points, set-up {statistics.median(times):8.3f} s, "
              f"peak memory {peak_mib():8.0f} MiB, first ratio {float(first):.6f}", flush=True)


if __name__ == "__main__":
    main()
