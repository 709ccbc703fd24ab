"""The README cannot drift from the code: every fenced block says what it is, every
shell command that names one of our scripts uses options the script takes, and the
python blocks run, in order, as a reader would paste them into one session.

What the blocks take from the reader's own code (MyNet, "my_net.pt", the loaders)
comes from tests/helpers/readme_prelude.py; a yaml block whose first line is a
comment naming a file ("# zorvat.yaml") is written to that file first, so the
python blocks that read it read what the README shows. The blocks run as printed,
the engine's default budget included: on stand-ins this small, each search step
reaches its target within an epoch or two."""
import importlib.util
import logging
import os
import re
import shlex
import sys

import pytest
import torch

from helpers import readme_prelude

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.M | re.S)
LANGUAGES = {"python", "sh", "yaml", "text"}


def readme_blocks():
    """(language, body, line number of the opening fence) of each fenced block."""
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    return [(m.group(1).strip(), m.group(2), text.count("\n", 0, m.start()) + 1) for m in FENCE.finditer(text)]


def load_script(relative):
    spec = importlib.util.spec_from_file_location(os.path.basename(relative)[:-3], os.path.join(ROOT, relative))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_block_says_what_it_is():
    blocks = readme_blocks()
    assert blocks, "no fenced block found: the pattern no longer matches the README"
    unmarked = [line for language, _, line in blocks if language not in LANGUAGES]
    assert not unmarked, f"README.md blocks at lines {unmarked} are not marked as one of {sorted(LANGUAGES)}"


def shell_commands():
    for language, body, line in readme_blocks():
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


class Errors(logging.Handler):
    def __init__(self):
        super().__init__(logging.ERROR)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def test_the_python_blocks_run_in_order(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    blocks = readme_blocks()
    for language, body, _ in blocks:
        first = body.splitlines()[0] if body else ""
        if language == "yaml" and re.fullmatch(r"# [\w.-]+\.ya?ml", first):
            (tmp_path / first[2:]).write_text(body)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # a tiny model on a busy machine is fastest alone
    namespace = readme_prelude.names()
    readme_prelude.write_weights("my_net.pt", namespace["train_loader"])
    errors = Errors()
    engine = logging.getLogger("zorvat")  # it does not propagate: listened to directly
    engine.addHandler(errors)
    try:
        for language, body, line in blocks:
            if language != "python":
                continue
            try:
                exec(compile(body, f"README.md:{line}", "exec"), namespace)
            except SystemExit as stop:
                pytest.fail(f"the python block at README.md line {line} exited with {stop.code!r}")
            assert not errors.records, (f"the block at README.md line {line} made the engine report: "
                                        f"{errors.records[0].getMessage()}")
    finally:
        engine.removeHandler(errors)
        torch.set_num_threads(threads)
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
    errors = Errors()
    engine = logging.getLogger("zorvat")
    engine.addHandler(errors)
    try:
        from zorvat import Zorvat
        from zorvat_torch.framework import TorchFramework
        result = Zorvat(TorchFramework(), data, model, merged(base, update)).run(dryrun=True)
    finally:
        engine.removeHandler(errors)
    assert not errors.records, errors.records[0].getMessage()
    assert result is not None
