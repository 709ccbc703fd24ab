"""The README cannot drift from the code: every fenced block says what it is, every
shell command that names one of our scripts uses options the script takes, and the
python blocks run, in order, as a reader would paste them into one session.

What the blocks take from the reader's own code (MyNet, "my_net.pt", the loaders)
comes from tests/helpers/readme_prelude.py; a yaml block whose first line is a
comment naming a file ("# zorvat.yaml") is written to that file first, so the
python blocks that read it read what the README shows. The blocks run as printed,
the engine's default budget included: on stand-ins this small, each search step
reaches its target within an epoch or two.

While they run, the test checks what the text around the blocks says they show:
the split the minimal script decides on and the figures its summary reports, the
files each run's summary lists against the files that run wrote, how often the
own loop trains before the search starts, that the loading block loads one run's
model twice, and that a second best that is the best written again is the same
bytes."""
import filecmp
import importlib.util
import logging
import os
import re
import shlex
import sys

import pytest
import torch

from halvorin.logging import USERINFO
from helpers import readme_prelude

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.M | re.S)
HEADING = re.compile(r"^#{2,3} (.+)$", re.M)
LANGUAGES = {"python", "sh", "yaml", "text"}


def readme_blocks():
    """(language, body, line number of the opening fence, heading of its section) of each fenced block."""
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    # A comment in a block is no heading: blocks blanked out, every offset kept.
    outside = FENCE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    headings = [(m.start(), m.group(1).strip()) for m in HEADING.finditer(outside)]
    blocks = []
    for m in FENCE.finditer(text):
        section = [title for start, title in headings if start < m.start()][-1:] or [""]
        blocks.append((m.group(1).strip(), m.group(2), text.count("\n", 0, m.start()) + 1, section[0]))
    return blocks


def load_script(relative):
    spec = importlib.util.spec_from_file_location(os.path.basename(relative)[:-3], os.path.join(ROOT, relative))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_block_says_what_it_is():
    blocks = readme_blocks()
    assert blocks, "no fenced block found: the pattern no longer matches the README"
    unmarked = [line for language, _, line, _ in blocks if language not in LANGUAGES]
    assert not unmarked, f"README.md blocks at lines {unmarked} are not marked as one of {sorted(LANGUAGES)}"


def shell_commands():
    for language, body, line, _ in readme_blocks():
        if language != "sh":
            continue
        for command in body.replace("\\\n", " ").splitlines():  # a continued line is one command
            command = command.split("#", 1)[0].strip()
            if command:
                yield line, shlex.split(command)


def test_shell_commands_name_targets_and_options_that_exist(capsys):
    makefile = open(os.path.join(ROOT, "Makefile"), encoding="utf-8").read()
    parsers = {"examples/optimize_digits.py": load_script("examples/optimize_digits.py").parse_args}
    sys.path[:0] = [os.path.join(ROOT, "examples"), os.path.join(ROOT, "bench")]  # the bench's own imports
    try:
        parsers["bench/bench_search_modes.py"] = load_script("bench/bench_search_modes.py").parse_args
    finally:
        del sys.path[:2]
    checked = set()
    for line, words in shell_commands():
        if words[0] == "make":
            for target in words[1:]:
                if "=" not in target:
                    assert re.search(rf"^{re.escape(target)}:", makefile, re.M), f"line {line}: make {target}"
        for script, parse in parsers.items():
            if script in words:
                try:
                    parse(words[words.index(script) + 1:])
                except SystemExit:
                    pytest.fail(f"README.md line {line}: {' '.join(words)}: {capsys.readouterr().err}")
                checked.add(script)
    assert checked == set(parsers)  # the README shows both scripts' command lines



class Console(logging.Handler):
    """What the engine shows the user (USERINFO and above), in order, with the own loop's trainings
    interleaved where they happened."""

    def __init__(self):
        super().__init__(USERINFO)
        self.events = []

    def emit(self, record):
        self.events.append((record.levelno, record.getMessage()))

    def since(self, start):
        return [event for event in self.events[start:] if event[0] != "train"]


SUMMARY = "======== Zorvat run summary"


def summary_line(summary, label):
    found = [line[len(label):] for line in summary.splitlines() if line.startswith(label)]
    assert len(found) == 1, f"no single line starting {label!r} in the summary:\n{summary}"
    return found[0]


def figures(text):
    return {name: float(value) for name, value in re.findall(r"(reference|result|target) (-?[\d.]+)", text)}


def accuracy(native, loader):
    native.eval()
    with torch.no_grad():
        right = sum((native(x).argmax(1) == y).sum().item() for x, y in loader)
    return right / len(loader.dataset)


def files_under(root):
    """Every file below `root` with what changes when it is written again (a new inode after a rename)."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            if name.startswith(".zorvat"):  # the engine's record of its exports, and a run's lock
                continue
            path = os.path.join(folder, name)
            info = os.stat(path)
            found[path] = (info.st_ino, info.st_mtime_ns, info.st_size)
    return found


def check_exports_listed(summary, before, after):
    """The summary's "Exported:" line names exactly what the run wrote: a file, or a bundle directory."""
    listed = set(summary_line(summary, "Exported: ").split(", "))
    written = {path for path, state in after.items() if before.get(path) != state}
    assert all(os.path.isabs(path) and os.path.exists(path) for path in listed), listed
    unlisted = {path for path in written
                if path not in listed and not any(path.startswith(entry + os.sep) for entry in listed)}
    assert not unlisted, f"the run wrote files its summary does not list: {sorted(unlisted)}"
    stale = {entry for entry in listed
             if entry not in written and not any(path.startswith(entry + os.sep) for path in written)}
    assert not stale, f"the summary lists files the run did not write: {sorted(stale)}"
    return listed


# The model class a section's runs optimise, where it is not the minimal script's.
SECTION_MODEL = {"Other tasks: a segmentation net": "TinyUNet", "Other tasks: a regression": "Regressor",
                 "Several inputs": "ImageAndRows"}


def check_second_best(listed, namespace, section):
    """A second best that holds the best's model is the best's files again, byte for byte, in every format.
    Returns whether this run's second best was the best."""
    by_name = {os.path.basename(path): path for path in listed}
    if "second_best_model.pkl" not in by_name:
        return False
    load = namespace["Zorvat"].load_from_pickle
    framework = namespace["TorchFramework"]()
    model_class = namespace[SECTION_MODEL.get(section, "MyNet")]
    best = load(framework, by_name["opt_model.pkl"], model_class()).state_dict()
    second = load(framework, by_name["second_best_model.pkl"], model_class()).state_dict()
    same_model = best.keys() == second.keys() and all(torch.equal(best[k], second[k]) for k in best)
    if same_model:
        for name, path in by_name.items():
            if name.startswith("second_best_model."):
                twin = by_name["opt_model" + name[len("second_best_model"):]]
                assert filecmp.cmp(path, twin, shallow=False), f"{name} is not byte for byte {os.path.basename(twin)}"
    return same_model


def check_minimal_script(namespace, summary, trainings, console):
    """It decides on "val" and reports "test", with the figures the user can measure."""
    reference = namespace["MyNet"]()
    reference.load_state_dict(torch.load("my_net.pt"))
    decided = figures(summary_line(summary, 'accuracy on "val", the split the decisions were made on: '))
    assert decided["reference"] == pytest.approx(accuracy(reference, namespace["val_loader"]), abs=1e-4)
    assert decided["target"] < decided["reference"]
    held_out = figures(summary_line(summary, 'accuracy on "test", held out from the decisions: '))
    assert held_out["reference"] == pytest.approx(accuracy(reference, namespace["test_loader"]), abs=1e-4)
    assert held_out["result"] == pytest.approx(accuracy(namespace["optimized"], namespace["test_loader"]), abs=1e-4)


def check_own_loop(namespace, summary, trainings, console):
    """Before the search starts the loop trains twice, one epoch each: the check, with validation, then the
    timed epoch."""
    assert len(trainings) == 2, trainings
    assert [args["epochs"] for args in trainings] == [1, 1]
    assert trainings[0]["validation"] is True


def check_loading(namespace, runs):
    """Both files come from the own-loop run and hold one model."""
    own_loop = runs["Your own training loop"]
    later = set().union(*(listed for section, listed in runs.items() if section != "Your own training loop"))
    for name in ("own_loop/opt_model.pkl", "own_loop/opt_model.h5"):
        assert os.path.abspath(name) in own_loop and os.path.abspath(name) not in later, name
    net, same = namespace["net"].eval(), namespace["same"].eval()
    assert net.state_dict().keys() == same.state_dict().keys()
    assert all(torch.equal(net.state_dict()[k], same.state_dict()[k]) for k in net.state_dict())
    x = next(iter(namespace["test_loader"]))[0]
    with torch.no_grad():
        assert torch.equal(net(x), same(x))


def check_several_inputs(namespace, summary, trainings, console):
    """The example's search does something: it trains candidates whose pruning changed the model. Whether one
    of them is kept rests on their training, so the check holds the steps, not the verdict."""
    assert not any("cannot detect anything" in text for _, text in console), "the example's search can do nothing"
    trained = [re.search(r"\| parameters [\d,]+ \(([\d.]+)% of the reference\)", text)
               for _, text in console if text.startswith("Step ")]
    assert trained and any(share and float(share.group(1)) < 100 for share in trained), console


def check_regression(namespace, summary, trainings, console):
    """The error's target lies delta x 1.1 above the reference's, and no step kept is above it."""
    decided = figures(summary_line(summary, 'MSE (lower is better) on "val", the split the decisions were made on: '))
    reference = namespace["mean_squared_error"](namespace["regressor"], namespace["regression_data"]["val"])
    assert decided["reference"] == pytest.approx(reference, abs=1e-4)
    assert decided["target"] == pytest.approx(reference + 0.02 * 1.1, abs=1e-4)
    for step in (re.search(r"MSE ([\d.]+), target ([\d.]+) \| kept", text) for _, text in console):
        assert not step or float(step.group(1)) <= float(step.group(2)), step.group(0)


# What each section's python block is said to show, checked after it runs.
AFTER_RUN = {"A minimal script": check_minimal_script, "Your own training loop": check_own_loop,
             "Other tasks: a regression": check_regression, "Several inputs": check_several_inputs}


def spy_on_own_loops(monkeypatch, events):
    """Records, among the console's events, the argument set each call of a user's train function gets."""
    from zorvat.training import ExternalTrainingLoop
    original = ExternalTrainingLoop.train

    def train(self, *args, **kwargs):
        function = self.train_function

        def recorded(model, train_args):
            events.append(("train", dict(train_args)))
            return function(model, train_args)

        self.train_function = recorded
        try:
            return original(self, *args, **kwargs)
        finally:
            self.train_function = function

    monkeypatch.setattr(ExternalTrainingLoop, "train", train)


def test_the_python_blocks_run_in_order_and_show_what_they_say(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    blocks = readme_blocks()
    for language, body, _, _ in blocks:
        first = body.splitlines()[0] if body else ""
        if language == "yaml" and re.fullmatch(r"# [\w.-]+\.ya?ml", first):
            (tmp_path / first[2:]).write_text(body)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # a tiny model on a busy machine is fastest alone
    namespace = readme_prelude.names()
    readme_prelude.write_weights("my_net.pt", namespace["train_loader"])
    console = Console()
    spy_on_own_loops(monkeypatch, console.events)
    engine = logging.getLogger("zorvat")  # it does not propagate: listened to directly
    engine.addHandler(console)
    runs, checked, second_best_was_best = {}, set(), []
    try:
        for language, body, line, section in blocks:
            if language != "python":
                continue
            start, before = len(console.events), files_under(tmp_path)
            try:
                exec(compile(body, f"README.md:{line}", "exec"), namespace)
            except SystemExit as stop:
                pytest.fail(f"the python block at README.md line {line} exited with {stop.code!r}")
            shown = console.since(start)
            errors = [text for level, text in shown if level >= logging.ERROR]
            assert not errors, f"the block at README.md line {line} made the engine report: {errors[0]}"
            summaries = [text for _, text in shown if text.startswith(SUMMARY)]
            assert len(summaries) <= 1, f"README.md line {line}: one run per block"
            if section == "Exports and loading":
                check_loading(namespace, runs)
                checked.add(section)
            if not summaries:
                continue
            listed = check_exports_listed(summaries[0], before, files_under(tmp_path))
            runs[section] = listed
            second_best_was_best.append(check_second_best(listed, namespace, section))
            events = console.events[start:]
            search = next((i for i, (kind, text) in enumerate(events) if kind != "train" and text == "Phase 1"),
                          len(events))
            trainings = [args for kind, args in events[:search] if kind == "train"]
            if section in AFTER_RUN:
                AFTER_RUN[section](namespace, summaries[0], trainings, shown)
                checked.add(section)
    finally:
        engine.removeHandler(console)
        torch.set_num_threads(threads)
    assert checked == set(AFTER_RUN) | {"Exports and loading"}, "a section these checks follow has moved"
    # The case the README describes happened: no second best met, the best written again.
    assert any(second_best_was_best), second_best_was_best
    # The tuned settings the README recommends are the ones the demo's --tuned runs and the benchmark measures.
    assert namespace["tuned"] == load_script("examples/optimize_digits.py").TUNED


# The configurations the README's prose documents, each as its text writes it: (what, configuration over a
# short "compression" run). Every one must be taken and run to its end.
DOCUMENTED = [
    ("scheduler by name, keywords and interval",
     {"full_trainer": {"scheduler": {"name": "StepLR", "step_size": 1, "interval": "epoch"}}}),
    ("scheduler on evaluations", {"full_trainer": {"scheduler": {"name": "StepLR", "step_size": 1,
                                                                 "interval": "eval"}}}),
    ("checkpoint every N epochs", {"full_trainer": {"checkpoint": 5}}),
    ("moving-average model", {"full_trainer": {"ema": True}}),
    ("moving-average settings", {"full_trainer": {"ema": {"decay_rate": 0.999}}}),
    ("decisions on a validation split", {"full_trainer": {"eval_split": "val"}}),
    ("timer and best value", {"full_trainer": {"timer": "epoch", "best_value": "greater"}}),
    ("Adam by name", {"full_trainer": {"optimizer": {"name": "Adam", "lr": 1e-3}}}),
    ("fine-tuning budget", {"finetune_policy": {"loop_params": {"epochs": 1}}}),
    ("a fine-tuning policy by name", {"finetune_policy": {"type": "StandardFineTuner", "loop_params": {"epochs": 1}}}),
    ("a fine-tuning policy's settings", {"finetune_policy": {"kwargs": {"threshold": 0.3}}}),
    ("deep search", {"deepsearch": True}),
    ("level 2", {"level": 2}),
    ("no linear layers", {"include_linear_layer": False}),
    ("batch-norm folding", {"bn_fusion": True}),
    ("wider pruning search", {"optimization": "latency",
                              "bspu": {"layer_getter_pattern": "g_not", "low_ratio": 0.0, "high_ratio": 0.95}}),
    ("quantization rules", {"optimization": "quantization", "custom_compression": {"quantization_args": {}}}),
    ("quantization rules with skipped positions",
     {"optimization": "quantization", "custom_compression": {"quantization_args": {"skip_layers": [1]}}}),
    ("per-layer operators", {"optimization": "custom", "custom_compression": {"layers": {
        "conv2": {"precision": 8}, "conv3": {"operator": "tucker", "params": {"rank": [8, 8]}}}}}),
    ("several export formats", {"export": {"format": ["onnx", "native"]}}),
    ("an onnx_ export argument", {"onnx_opset_version": 17}),
    ("an onnx_ export argument beside other formats", {"export": {"format": ["onnx", "native"]},
                                                        "onnx_opset_version": 17}),
    ("an option the ONNX exporter passes on", {"export": {"kwargs": {"opset_version": 17}}}),
    ("device in any letter case", {"device": "CPU"}),
    ("console level", {"console_level": "warning"}),
    ("profiler batch size and model name", {"profiler_batch_size": 8, "model_name": "digits"}),
]


def merged(base, update):
    out = dict(base)
    for key, value in update.items():
        out[key] = merged(base[key], value) if isinstance(value, dict) and isinstance(base.get(key), dict) else value
    return out


@pytest.fixture(scope="module")
def reader(tmp_path_factory):
    """The prelude's namespace and its weights' file, made once; torch on one thread, as a tiny model on a
    busy machine is fastest alone."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    names = readme_prelude.names()
    weights = str(tmp_path_factory.mktemp("reader") / "my_net.pt")
    readme_prelude.write_weights(weights, names["train_loader"], epochs=2)
    yield names, weights
    torch.set_num_threads(threads)


@pytest.mark.parametrize("update", [u for _, u in DOCUMENTED], ids=[what for what, _ in DOCUMENTED])
def test_the_documented_configurations_are_taken_and_run(update, reader, tmp_path):
    names, weights = reader
    model = names["MyNet"]()
    model.load_state_dict(torch.load(weights))
    data = {"train": names["train_loader"], "val": names["val_loader"], "test": names["test_loader"]}
    base = {"optimization": "compression", "delta": 0.05,
            "export": {"format": "onnx", "kwargs": {"root_path": str(tmp_path / "exports")}},
            "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1}}
    console = Console()
    engine = logging.getLogger("zorvat")
    engine.addHandler(console)
    try:
        from zorvat import Zorvat
        from zorvat_torch.framework import TorchFramework
        result = Zorvat(TorchFramework(), data, model, merged(base, update)).run(dryrun=True)
    finally:
        engine.removeHandler(console)
    errors = [text for level, text in console.since(0) if level >= logging.ERROR]
    assert not errors, errors[0]
    assert result is not None


def test_the_repeatability_section_tells_the_thread_count_that_repeats():
    """At torch's default count the engine moves the count with the load, and torch's sums follow it: the
    section says that such runs may end apart, and the settings that make them repeat."""
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    section = text.split("\n## Repeatability\n", 1)[1].split("\n## ", 1)[0]
    said = " ".join(section.split())
    assert "torch's default, the count follows the machine's load" in said
    assert "killed run resumed, can end with other weights" in said
    assert "`torch.set_num_threads(n)`" in said and "`OMP_NUM_THREADS=n`" in said
