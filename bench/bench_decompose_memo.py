"""A level-2 "compression" search step on a ResNet-18 (11.7 M parameters), with and
without the memo of factorisations its run keeps.

Level 2 searches pivot a, then pivot b ("ab", "g_il" view, capacity HIGH). Every
step decomposes a fresh clone of the working model at its pivots, so the layers
that an earlier step factorised are factorised again at the same ranks: CP at rank
32 with 200 iterations on the 512-channel convolutions costs seconds each. Within a
run the memo hands out a copy of the first result instead.

Timed twice: the decomposition of the step alone (`_decompose`: rank estimates,
factorisations, building the new layers of a fresh clone), and the whole step as
the search runs it (`_decompose_and_compare`: decompose, train, compare with the
reference model through the profiler) with a trainer that trains nothing; a real
fine-tuning adds the same time with and without the memo.

    before: the step at (a, b) on its own, every factorisation computed;
    after:  the same step met again within one run (the memo holds its factorisations);
    next:   the next probe of a b search (b two positions lower) after it: only the
            layers that move into the CP part are factorised.

With --search, the whole level-2 search with a scripted verdict (a step keeps the
target while the model keeps at least `--keep` of the reference's parameters) runs
twice, without and with the memo, and the totals are printed.

    python bench/bench_decompose_memo.py [--repeats N] [--search] [--keep 0.35]
"""
import argparse
import statistics
import sys
import time
import warnings

import torch
from torch.utils.data import DataLoader, TensorDataset

from resnets import NARROW, WIDTHS, resnet18

warnings.filterwarnings("ignore", message="Trying to compute SVD with n_eigenvecs")


class NoTraining:
    def train(self, model, epochs=None, validation=True, verbosity="low"):
        return model

    def time_train(self, model):
        return 0.0


def one_sample_splits():
    """(framework, data splits) of one random 32x32 image, seeded: the searches here are timed on a
    stand-in metric, so one sample is all the profiler needs."""
    from zorvat_torch.framework import TorchFramework

    torch.manual_seed(0)
    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    x, y = torch.randn(1, 3, 32, 32), torch.randint(0, 1000, (1,))
    loader = DataLoader(TensorDataset(x, y), batch_size=1)
    return framework, framework.create_dl({"train": loader, "test": loader})


def setup(keep, widths=WIDTHS):
    """(plan class, framework, data splits, reference model) for a ResNet-18 whose "metric" is the share
    of the reference's parameters a model keeps, compared with `keep` as the target."""
    from halvorin.profiler import ComputeEvalMetric
    from zorvat.plans.decompose_bisect_plan import BsdPlan
    framework, data = one_sample_splits()
    native = resnet18(widths=widths)
    total = sum(p.numel() for p in native.parameters())
    kept = ComputeEvalMetric(lambda model, split, device=None: sum(p.numel() for p in model.parameters()) / total)
    reference = framework.parse_model(native, {"model_name": "ResNet-18"})
    reference.enable_profiler(data, kept)

    class Plan(BsdPlan):
        def _prepare_plan(self):
            n, ab, _ = super()._prepare_plan()
            return n, ab, NoTraining()

    def plan():
        config = {"full_trainer": {"epochs": 1, "eval_freq": 1, "eval_func": None, "eval_key": None,
                                   "eval_split": "test"},
                  "target": keep, "device": "cpu",
                  "bsd": {"ab_pattern": "ab", "layer_getter_pattern": "g_il", "tucker_cp_ratio": 1, "capacity": 2}}
        return Plan(framework, data, reference.clone(), config, reference, run=None)

    return plan


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def one_step(make_plan, repeats):
    from zorvat.core.forge.primitives._factorisation import FactorisationMemo

    plan = make_plan()
    n, ab, trainer = plan.prepare_plan()
    # A b-search step of level 2: the last quarter of the view in the CP part, the rest from a in Tucker.
    step = {"a": ab["a"], "b": n - n // 4}
    following = {"a": ab["a"], "b": step["b"] - 2}

    def decomposition(pivots):
        return lambda: plan._decompose(dict(pivots), None, False)

    def whole(pivots):
        return lambda: plan._decompose_and_compare(dict(pivots), None, trainer, plan.best, False)

    # Once-per-process costs (tracing the graph, tensorly's backends) are paid before anything is timed.
    plan._decompose({"a": n - 2, "b": n}, None, False)
    print(f"view of {n} layers, a = {step['a']}; the step at b = {step['b']}, the next probe at b = {following['b']}")
    for label, part in (("decomposition of the step", decomposition), ("whole step, without training", whole)):
        before = [timed(part(step)) for _ in range(repeats)]
        after, next_probe = [], []
        for _ in range(repeats):
            with FactorisationMemo() as memo:
                part(step)()
                after.append(timed(part(step)))
                next_probe.append(timed(part(following)))
        print(f"{label}:")
        print(f"  before (every factorisation computed): {statistics.median(before):8.2f} s")
        print(f"  after  (the same step again in a run): {statistics.median(after):8.2f} s")
        print(f"  next   (b two positions lower):        {statistics.median(next_probe):8.2f} s"
              f"   [memo over the three: {memo.hits} hits, {memo.misses} misses]")


def whole_search(make_plan):
    """The level-2 search run twice, without and with the memo; prints the total and the share of it
    spent decomposing."""
    from zorvat.plans.decompose_bisect_plan import BsdPlan

    for label in ("without", "with"):
        plan = make_plan()
        steps, decompositions = [], []
        step, decompose = BsdPlan.__dict__["_decompose_and_compare"], BsdPlan.__dict__["_decompose"]

        def timed_step(self, *args, **kwargs):
            start = time.perf_counter()
            result = step(self, *args, **kwargs)
            steps.append(time.perf_counter() - start)
            return result

        def timed_decomposition(self, *args, **kwargs):
            start = time.perf_counter()
            result = decompose(self, *args, **kwargs)
            decompositions.append(time.perf_counter() - start)
            return result

        type(plan)._decompose_and_compare, type(plan)._decompose = timed_step, timed_decomposition
        try:
            n, ab, trainer = plan.prepare_plan()
            start = time.perf_counter()
            if label == "with":
                plan.run(use_cache=True)
            else:
                # What a run does, without the memo it opens around its searches.
                plan._skip_last_b_hack = ab["b"] == n
                for pivot in "ab":
                    plan.best, ab[pivot] = plan.binary_search(ab["a"], ab["b"], n, pivot, trainer)
            total = time.perf_counter() - start
        finally:
            del type(plan)._decompose_and_compare, type(plan)._decompose
        print(f"  {label:7s} the memo: {total:7.1f} s over {len(steps)} steps, {sum(decompositions):7.1f} s of it "
              f"decomposing (first step {decompositions[0]:.1f} s, the others {statistics.median(decompositions[1:]):.1f} "
              f"s each at the median); pivots found a = {ab['a']}, b = {ab['b']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--search", action="store_true")
    parser.add_argument("--keep", type=float, default=0.35)
    parser.add_argument("--quick", action="store_true", help="one step on a narrow ResNet-18")
    args = parser.parse_args()
    import zorvat.plans  # noqa: F401  the operators and plan types

    make_plan = setup(args.keep, NARROW if args.quick else WIDTHS)
    print(f"torch threads: {torch.get_num_threads()}")
    one_step(make_plan, args.repeats)
    if args.search:
        print("whole level-2 search:")
        whole_search(make_plan)
    return 0


if __name__ == "__main__":
    sys.exit(main())
