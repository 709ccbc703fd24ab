"""One probe of the growth search ("bsg") on a ResNet-18 (11.7 M parameters).

The search factorises its model once (the pre-decomposition: every layer of the
"g_il_sp_dfo" depth view by Tucker or SVD at its own size), then each probe
clones the factorised model and cuts the inner ranks of every block at its
depth's ratio. Timed, without any training:

    pre-decomposition: once per run (graph parse, rank estimates, factorisations);
    slicing probe:     the default probe (tensor slicing, prune_below_min true);
    pruning probe:     the same growth through channel pruning of the blocks' inner layers;
    rebuilding probe:  prune_below_min false with the first depth at the minimum ratio:
                       the probe factorises the given model again without that depth,
                       first with every factorisation computed, then within a run whose
                       memo already holds the pre-decomposition's factors.

A real search adds one fine-tuning per probe (and, for a rebuilt model that misses the
teacher deflation, up to "teacher_deflation_epochs" epochs more).

    python bench/bench_growth_probe.py [--repeats N] [--quick]
"""
import argparse
import statistics
import sys
import time
import warnings

import torch

from bench_decompose_memo import NoTraining, one_sample_splits
from resnets import NARROW, WIDTHS, resnet18

warnings.filterwarnings("ignore", message="Trying to compute SVD with n_eigenvecs")


def setup(widths=WIDTHS):
    """A function making a BsgPlan over a ResNet-18 whose "metric" is the share of the reference's parameters
    a model keeps."""
    from halvorin.profiler import ComputeEvalMetric
    from zorvat.plans.prune_bisect_plan import BsgPlan
    framework, data = one_sample_splits()
    native = resnet18(widths=widths)
    total = sum(p.numel() for p in native.parameters())
    kept = ComputeEvalMetric(lambda model, split, device=None: sum(p.numel() for p in model.parameters()) / total)
    reference = framework.parse_model(native, {"model_name": "ResNet-18"})
    reference.enable_profiler(data, kept)

    def plan(**section):
        config = {"full_trainer": {"epochs": 1, "eval_freq": 1, "eval_func": None, "eval_key": None,
                                   "eval_split": "test"},
                  "target": 0.0, "device": "cpu", "bsg": section}
        return BsgPlan(framework, data, reference.clone(), config, reference)

    return plan


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--quick", action="store_true", help="a narrow ResNet-18")
    args = parser.parse_args()
    import zorvat.plans  # noqa: F401  the operators and plan types
    from zorvat.core.forge.forge import Forge
    from zorvat.core.forge.primitives._factorisation import FactorisationMemo

    make_plan = setup(NARROW if args.quick else WIDTHS)
    print(f"torch threads: {torch.get_num_threads()}")

    def pre_decomposed(**section):
        plan = make_plan(**section)
        start = time.perf_counter()
        plan.model = plan._pre_decompose_model(plan._untouched_given_model.clone(), full_trainer=NoTraining())
        return plan, time.perf_counter() - start

    plan, seconds = pre_decomposed()
    depths = plan.layer_getter.get_from_model(plan._untouched_given_model.clone())
    print(f"depth view: {len(depths)} depths, {sum(len(d) for d in depths)} layers")
    print(f"pre-decomposition (once per run):        {seconds:8.2f} s")
    forge = Forge(plan.framework)
    print(f"slicing probe at g = 1:                  "
          f"{timed(lambda: plan._plan_step(forge, 1, 1.0), args.repeats):8.2f} s")

    pruning, _ = pre_decomposed(method="l1_norm")
    print(f"pruning probe at g = 1:                  "
          f"{timed(lambda: pruning._plan_step(forge, 1, 1.0), args.repeats):8.2f} s")

    # At g = 1 the first depth's ratio (low_ratio) lies at the minimum: the probe factorises again.
    rebuilding, _ = pre_decomposed(prune_below_min=False, low_ratio=0.01)
    rebuilding.prepare_plan = lambda: ([1.0], NoTraining())
    print(f"rebuilding probe, every factorisation:   "
          f"{timed(lambda: rebuilding._plan_step(forge, 1, 1.0), args.repeats):8.2f} s")
    with FactorisationMemo() as memo:
        rebuilding._pre_decompose_model(rebuilding._untouched_given_model.clone())
        within_run = timed(lambda: rebuilding._plan_step(forge, 1, 1.0), args.repeats)
        print(f"rebuilding probe, within a run (memo):   {within_run:8.2f} s   "
              f"[memo: {memo.hits} hits, {memo.misses} misses]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
