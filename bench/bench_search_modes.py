"""The whole search of each mode, as a user runs it (`Zorvat(...).run()`), on the
digits CNN of the demo and on a small ResNet trained on the same digits, at delta
0.02 and 0.05: parameters of the result against the reference's, its time per
sample as a share of the reference's (measured side by side, with its spread), its
accuracy, and the wall time of the search.

    python bench/bench_search_modes.py            # every model, mode and delta
    python bench/bench_search_modes.py --quick    # the CNN, first mode, delta 0.05, shorter training
    python bench/bench_search_modes.py --compare --models cnn   # default against tuned, a Markdown table
    python bench/bench_search_modes.py --compare --quick --write-readme   # the README's table, rewritten
    python bench/bench_search_modes.py --compare --quick --seed 3   # the same on another draw of the digits
    python bench/bench_search_modes.py --guide --quick --seeds 0 1 2   # the README's guide, setting by setting

--compare runs each mode that has a tuned configuration (the demo's TUNED, which the
README recommends) twice, with the defaults and tuned, from the same reference and
random state, and prints the rows as the README's table; with --quick, both models at
delta 0.05 and two epochs per step, on one thread, where the searches are deterministic:
the accuracies and parameter shares repeat from run to run on one machine. They are that
machine's: another CPU, or other kernels of torch's on this one (ATEN_CPU_CAPABILITY),
sums in another order, and a seeded training parts ways from its first steps. The first
line names the machine (CPU model, torch and the CPU capability it uses);
tests/test_search_table.py holds the README's table to the bench's figures where the
machine is the one the README records, and anywhere else what holds on every machine (each
row's figures agree with its own verdict and time word). --write-readme puts that line and
the rows between the README's table markers.

--guide runs the README's guide to strong results setting by setting (each added to the
ones before it, then the settings the guide weighs and leaves out) on several seeds, and
prints the median and range of each step over them: the figures the guide quotes.

The training budget is the demo's (a few epochs per step); a model's figures
depend on it more than on anything else here.
"""
import argparse
import copy
import os
import pathlib
import platform
import random
import statistics
import sys
import tempfile
import time

import numpy as np
import torch
from torch import nn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import optimize_digits as demo  # noqa: E402  (the demo's data, CNN, training, measures and configuration)

from resnets import CifarBlock as BasicBlock  # noqa: E402  (the residual block of ResNet-20)
from zorvat import Zorvat  # noqa: E402
from zorvat_torch.framework import TorchFramework  # noqa: E402


def small_resnet():
    """A stem and three basic blocks (16, 32, 64 channels) for the 8x8 digits."""
    return nn.Sequential(nn.Conv2d(1, 16, 3, padding=1, bias=False), nn.BatchNorm2d(16), nn.ReLU(),
                         BasicBlock(16, 16, 1), BasicBlock(16, 32, 2), BasicBlock(32, 64, 2),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, 10))


def custom_layers(native):
    """The "custom" section for any model: prune half the channels of the second 3x3 convolution and
    Tucker-factorise the last one, named as `named_modules()` names them."""
    convs = [(name, m) for name, m in native.named_modules() if isinstance(m, nn.Conv2d) and m.kernel_size == (3, 3)]
    last_name, last = convs[-1]
    return {"layers": {
        convs[1][0]: {"operator": "l2cprune", "params": {"ratio": 0.5}},
        last_name: {"operator": "tucker", "params": {"rank": [last.out_channels // 2, last.in_channels // 2]}},
    }}


def trained_reference(name, make_model, seed, cache=None):
    """(the reference trained on the digits of `seed`, its data, its measures), with the random state the training
    left. `cache`, a dict, keeps the trained weights and that random state by model and seed, so that further
    searches from the same reference start from the same state without training it again."""
    if cache is None or (name, seed) not in cache:
        demo.seed_everything(seed)
        data = demo.digits_data(seed=seed)
        reference = demo.train_reference(make_model(), data["train"])
        before = demo.measures(reference, data)
        if cache is not None:
            cache[name, seed] = (copy.deepcopy(reference.state_dict()), before, random.getstate(),
                                 np.random.get_state(), torch.get_rng_state())
        return reference, data, before
    weights, before, python_state, numpy_state, torch_state = cache[name, seed]
    reference = make_model()
    reference.load_state_dict(weights)
    random.setstate(python_state)
    np.random.set_state(numpy_state)
    torch.set_rng_state(torch_state)
    return reference.eval(), demo.digits_data(seed=seed), before


def one_search(name, make_model, mode, delta, quick, tuned=False, seed=0, settings=None, cache=None):
    """(reference measures, result measures or None, the result's time against the reference's, wall seconds,
    CPU seconds of the process, (the reference's accuracy on the validation digits, the result's or None)) of
    one search; `seed` draws the digits' split, the reference's first weights and every shuffle; `settings`,
    when given, are laid over the demo's defaults in place of its tuned ones; `cache`: see `trained_reference`.
    The validation digits are the split the search decides on: a returned model met its target there."""
    reference, data, before = trained_reference(name, make_model, seed, cache)
    pristine = copy.deepcopy(reference)
    reference_val = demo.accuracy(copy.deepcopy(reference), data["val"])
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-exports-") as exports:
        config = (demo.tuned_config if tuned else demo.run_config)(mode, delta, exports)
        if settings is not None:
            config = demo.merged(demo.run_config(mode, delta, exports), settings)
        if mode == "custom":
            config["custom_compression"] = custom_layers(reference)
        if quick:
            config["full_trainer"]["epochs"] = 2
        started, cpu_started = time.time(), time.process_time()
        result = Zorvat(TorchFramework(), data, reference, config).run()
        wall, cpu = time.time() - started, time.process_time() - cpu_started
    if result is None:
        return before, None, None, wall, cpu, (reference_val, None)
    return (before, demo.measures(result, data), demo.time_against(pristine, result, data), wall, cpu,
            (reference_val, demo.accuracy(result, data["val"])))


def share(timing):
    """The result's time as a share of the reference's, with its spread: "0.62 +/- 0.03"."""
    return f"{timing.ratio:.2f} +/- {timing.spread:.2f}"


def share_and_verdict(timing):
    """The share with what it tells: "0.62 +/- 0.03 (faster)"; "same" within the spread, "undecided" when the
    spread stayed too wide to tell."""
    return f"{share(timing)} ({timing.verdict})"


def search_row(name, make_model, mode, delta, quick):
    before, after, timing, wall, _, _ = one_search(name, make_model, mode, delta, quick)
    if after is None:
        return f"{name:8s}{mode:>14s}{delta:7.2f}   no model returned{'':34s}{wall:9.0f}"
    acc, size, ms = after
    return (f"{name:8s}{mode:>14s}{delta:7.2f}{before[0]:8.3f}{acc:8.3f}{size / before[1]:9.0%}"
            f"{share(timing):>15s}{ms:9.3f}{wall:9.0f}")


# "reference acc" and "acc" are on the test digits, which no decision saw; "reference val acc" and "val acc" on
# the validation digits, the split the search decides on and holds its target to. "time" is the result's time
# per sample as a share of the reference's, both measured side by side on one thread, with the spread of that
# share and what it tells; "search CPU s" is the CPU time the whole search took (every thread of the process),
# steadier than its wall time on a shared machine.
COMPARE_HEADER = ("| model | mode | delta | configuration | reference acc | acc | reference val acc | val acc | params "
                  "| time | search CPU s | wall s |\n|---|---|---|---|---|---|---|---|---|---|---|---|")


def compare_row(name, make_model, mode, delta, quick, tuned, seed=0):
    before, after, timing, wall, cpu, (reference_val, val) = one_search(name, make_model, mode, delta, quick,
                                                                         tuned, seed)
    label = "tuned" if tuned else "default"
    if after is None:
        return (f"| {name} | {mode} | {delta:.2f} | {label} | {before[0]:.3f} | no model returned "
                f"| {reference_val:.3f} | | | | {cpu:.0f} | {wall:.0f} |")
    acc, size, _ = after
    return (f"| {name} | {mode} | {delta:.2f} | {label} | {before[0]:.3f} | {acc:.3f} | {reference_val:.3f} "
            f"| {val:.3f} | {size / before[1]:.3f} | {share_and_verdict(timing)} | {cpu:.0f} | {wall:.0f} |")


# The README's guide to strong results, per mode: each setting in the guide's order, added to the ones before
# it (the last step is the demo's TUNED); then the settings the guide weighs and does not take, each laid over
# the step it names.
GUIDE = {
    "compression": [("default", {}), ("+ bn_fusion", {"bn_fusion": True}), ("+ deepsearch", {"deepsearch": True}),
                    ("+ temperature_resolution 127", {"bsc": {"temperature_resolution": 127}}),
                    ("+ finetune threshold 1.0", {"finetune_policy": {"kwargs": {"threshold": 1.0}}})],
    "latency": [("default", {}), ("+ bn_fusion", {"bn_fusion": True}), ("+ steps 7", {"bspu": {"steps": 7}}),
                ("+ ratios 0-0.95", {"bspu": {"low_ratio": 0.0, "high_ratio": 0.95}})],
}
GUIDE_ASIDE = {
    "compression": [("level 2 over the last", 4, {"level": 2})],
    "latency": [("ratios 0-0.95 on 5 steps", 1, {"bspu": {"low_ratio": 0.0, "high_ratio": 0.95}}),
                ("pattern g_not over default", 0, {"bspu": {"layer_getter_pattern": "g_not"}})],
}


def guide_steps(mode):
    """[(label, settings, the label it is compared with)] of a mode: the guide's cumulative steps, then its
    asides."""
    steps, settings = [], {}
    for label, added in GUIDE[mode]:
        settings = demo.merged(settings, added)
        steps.append((label, settings, steps[-1][0] if steps else None))
    assert settings == demo.TUNED[mode], f"the guide's {mode} steps must add up to the demo's TUNED"
    for label, base, added in GUIDE_ASIDE.get(mode, []):
        steps.append((label, demo.merged(steps[base][1], added), steps[base][0]))
    return steps


def spread(values, form):
    """"median (least-most)" of `values` in `form`; the median alone of one value."""
    if not values:
        return "-"
    median = statistics.median(values)
    if len(values) == 1:
        return format(median, form)
    return f"{median:{form}} ({min(values):{form}}-{max(values):{form}})"


GUIDE_HEADER = ("| model | mode | settings | params | acc | time | search CPU s | fewer params than the step before "
                "|\n|---|---|---|---|---|---|---|---|")


def guide(names, seeds, quick):
    """Each step of the guide on every seed; one line per search as it ends, then per model, mode and step the
    median and range over the seeds of the result's parameter share, test accuracy, time share and the search's
    CPU seconds, and on how many seeds the step kept fewer parameters than the step it adds to (ties apart)."""
    print(f"Measured on: {machine()}", flush=True)
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.0f} at the start; seeds "
          f"{' '.join(map(str, seeds))}", flush=True)
    table, references = [], {}
    for name in names:
        for mode in GUIDE:
            runs = {}
            for label, settings, _ in guide_steps(mode):
                for seed in seeds:
                    before, after, timing, _, cpu, _ = one_search(name, MODELS[name], mode, 0.05, quick, seed=seed,
                                                               settings=settings, cache=references)
                    runs[label, seed] = None if after is None else (after[0], after[1] / before[1], timing.ratio,
                                                                    cpu)
                    shown = "no model returned" if after is None else (
                        f"acc {after[0]:.3f} params {after[1] / before[1]:.3f} time {share_and_verdict(timing)}")
                    print(f"  {name} {mode} {label} seed {seed}: {shown}, {cpu:.0f} CPU s", flush=True)
            for label, _, against in guide_steps(mode):
                got = [runs[label, seed] for seed in seeds if runs[label, seed]]
                if against is None:
                    fewer = ""
                else:
                    pairs = [(runs[label, seed][1], runs[against, seed][1]) for seed in seeds
                             if runs[label, seed] and runs[against, seed]]
                    won, lost = sum(a < b for a, b in pairs), sum(a > b for a, b in pairs)
                    fewer = f"{won} of {len(pairs)} ({lost} more) than {against}"
                table.append(f"| {name} | {mode} | {label} | {spread([g[1] for g in got], '.3f')} "
                             f"| {spread([g[0] for g in got], '.3f')} | {spread([g[2] for g in got], '.2f')} "
                             f"| {spread([g[3] for g in got], '.0f')} | {fewer} |")
    print(f"load average {os.getloadavg()[0]:.0f} at the end; median (least-most) over seeds "
          f"{' '.join(map(str, seeds))}, delta 0.05", flush=True)
    print(GUIDE_HEADER)
    print("\n".join(table), flush=True)


def machine():
    """The CPU's model and the kernels torch chose for it, and torch's version: what a seeded training's
    figures depend on. Another CPU, or another capability on this one (ATEN_CPU_CAPABILITY), sums in another
    order and trains to other weights from the first steps."""
    model = platform.processor() or platform.machine()
    fields = {}
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                key, _, value = line.partition(":")
                if not line.strip():
                    break  # the first processor says it for all
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    if "model name" in fields:
        # A virtual machine may name every generation alike ("Intel(R) Xeon(R) Processor"): the numbers tell them apart.
        model = (f"{fields['model name']} (family {fields.get('cpu family', '?')}, model {fields.get('model', '?')}, "
                 f"stepping {fields.get('stepping', '?')})")
    return f"{model}, torch {torch.__version__} CPU capability {torch.backends.cpu.get_cpu_capability()}"


MODELS = {"cnn": demo.digits_cnn, "resnet": small_resnet}
README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
# The README's table of the quick comparison lies between these two lines.
TABLE_START, TABLE_END = "<!-- bench_search_modes --compare --quick -->", "<!-- end of the table -->"


def write_readme(table, readme=README):
    """Replaces what lies between the README's table markers by `table` (the header and the rows)."""
    text = readme.read_text(encoding="utf-8")
    start, end = text.find(TABLE_START), text.find(TABLE_END)
    if start < 0 or end < start:
        raise SystemExit(f"{readme}: no {TABLE_START!r} line before an {TABLE_END!r} line")
    start += len(TABLE_START)
    readme.write_text(text[:start] + "\n" + table + "\n" + text[end:], encoding="utf-8")


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="delta 0.05, two epochs per step, one thread; the CNN in the first mode alone, "
                             "or with --compare both models")
    parser.add_argument("--compare", action="store_true",
                        help="each mode that has a tuned configuration, with the defaults and tuned")
    parser.add_argument("--models", nargs="+", choices=sorted(MODELS), help="only these models")
    parser.add_argument("--seed", type=int, default=0,
                        help="with --compare: the seed of the digits' split and of every random draw (default: 0)")
    parser.add_argument("--guide", action="store_true",
                        help="each setting of the README's guide to strong results, added one by one, on every "
                             "seed of --seeds: the median and range of each step (with --quick, two epochs per step)")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2],
                        help="with --guide: the seeds to run (default: 0 1 2)")
    parser.add_argument("--write-readme", action="store_true",
                        help="with --compare --quick: also write the rows into README.md's table")
    args = parser.parse_args(argv)
    if args.guide and args.compare:
        parser.error("--guide and --compare are two different runs: choose one")
    if args.write_readme and not (args.compare and args.quick and not args.models and args.seed == 0):
        parser.error("--write-readme writes the README's table, which is the whole --compare --quick at seed 0")
    return args


def main(argv=None):
    args = parse_args(argv)
    torch.set_num_threads(1 if args.quick else min(2, os.cpu_count() or 1))
    deltas = (0.05,) if args.quick else (0.02, 0.05)
    if args.guide:
        guide(args.models or list(MODELS), args.seeds, args.quick)
        return 0
    if args.compare:
        names = args.models or list(MODELS)
        heading = f"Measured on: {machine()}"
        print(heading, flush=True)
        print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.0f} at the start; params and time as a "
              "share of the reference's", flush=True)
        print(COMPARE_HEADER, flush=True)
        rows = []
        for name in names:
            for mode in demo.TUNED:
                for delta in deltas:
                    for tuned in (False, True):
                        rows.append(compare_row(name, MODELS[name], mode, delta, args.quick, tuned, args.seed))
                        print(rows[-1], flush=True)
        print(f"load average {os.getloadavg()[0]:.0f} at the end", flush=True)
        if args.write_readme:
            write_readme("\n".join([heading, "", COMPARE_HEADER] + rows))
            print(f"written into {README}", flush=True)
        return 0
    names = args.models or (["cnn"] if args.quick else list(MODELS))
    print(f"{'model':8s}{'mode':>14s}{'delta':>7s}{'ref acc':>8s}{'acc':>8s}{'params':>9s}{'time':>15s}"
          f"{'ms/smp':>9s}{'wall s':>9s}   (params and time, side by side, as a share of the reference's)",
          flush=True)
    for name in names:
        for mode in demo.MODES[:1] if args.quick else demo.MODES:
            for delta in deltas:
                print(search_row(name, MODELS[name], mode, delta, args.quick), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
