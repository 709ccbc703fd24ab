"""The README's table of the default against the tuned configurations is what the code gives: the bench's quick
comparison runs again and gives the README's rows and columns, and a second run gives the same figures (the
searches are deterministic on one thread). The figures themselves belong to the machine they were measured on,
which the README records: there every row's accuracies and parameter share must be the README's, figure for
figure, and a time, which depends on the machine and its load, its word (faster, same or slower than the
reference). Another CPU, or other kernels on this one, sums in another order and makes another search of the
same kind: there each row holds what is true on every machine, that its figures agree with what it says (a
returned model met its target on the validation digits and is smaller; a time's word follows its interval)."""
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest

from helpers.children import Children

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench" / "bench_search_modes.py"
START, END = "<!-- bench_search_modes --compare --quick -->", "<!-- end of the table -->"
COLUMNS = ("model", "mode", "delta", "configuration", "reference acc", "acc", "reference val acc", "val acc",
           "params", "time", "search CPU s", "wall s")
EXACT = COLUMNS[:COLUMNS.index("time")]
NONE = "no model returned"
MACHINE = re.compile(r"^Measured on: (.+)$", re.M)
TIME = re.compile(r"^(\d+\.\d+) \+/- (\d+\.\d+) \((faster|same|slower|undecided)\)$")
# A factorised model runs about as fast as its reference: between runs, where its weights lie in memory moves its
# share by a few percent across the spread, and "same" and a direction then trade places. Beyond this distance
# from 1 the word must hold.
ABOUT_ONE = 0.1


def rows(text):
    """{(model, mode, delta, configuration): {column: text}} of a Markdown table's data rows."""
    found = {}
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != len(COLUMNS) or cells[0] in ("model", "---"):
            continue
        row = dict(zip(COLUMNS, cells))
        found[tuple(cells[:4])] = row
    return found


def readme_table():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    start, end = text.find(START), text.find(END)
    assert 0 <= start < end, f"README.md has no table between {START!r} and {END!r}"
    return text[start + len(START):end]


def time_word(cell):
    """(share, word) of a time cell, "0.49 +/- 0.03 (faster)"."""
    match = TIME.match(cell)
    assert match, f"a time cell that is not 'share +/- spread (word)': {cell!r}"
    return float(match.group(1)), match.group(3)


def words_agree(printed, measured):
    (printed_share, printed_word), (measured_share, measured_word) = printed, measured
    if printed_word == measured_word or "undecided" in (printed_word, measured_word):
        return True  # undecided: the machine was too busy to tell, which says nothing against the word
    if "same" in (printed_word, measured_word):
        return abs(printed_share - 1) <= ABOUT_ONE and abs(measured_share - 1) <= ABOUT_ONE
    return False


@pytest.mark.parametrize("printed, measured, agree", [
    ((0.49, "faster"), (0.52, "faster"), True),
    ((0.99, "same"), (1.04, "slower"), True),
    ((0.92, "faster"), (0.95, "same"), True),
    ((0.99, "same"), (0.60, "undecided"), True),
    ((0.50, "faster"), (1.20, "slower"), False),
    ((1.00, "same"), (0.70, "faster"), False),
    ((1.50, "slower"), (1.02, "same"), False),
])
def test_a_time_is_held_to_its_word(printed, measured, agree):
    assert words_agree(printed, measured) is agree


def test_the_tables_rows_are_read():
    table = readme_table()
    parsed = rows(table)
    assert len(parsed) == sum(1 for line in table.splitlines() if line.startswith("| ")) - 1  # the header
    for row in parsed.values():
        time_word(row["time"])


def bench(children, tmp_path, *args):
    """The bench's quick comparison started in its own process, on one thread, with its own engine home."""
    home = tmp_path / "-".join(("run",) + args)
    home.mkdir()
    env = dict(os.environ, OMP_NUM_THREADS="1", ZORVAT_HOME=str(home / "home"), ZORVAT_CONSOLE_LEVEL="warning",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return children.start([sys.executable, str(BENCH), "--compare", "--quick", *args], cwd=home, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finished(process):
    out, err = process.communicate()
    assert process.returncode == 0, err[-3000:]
    return out


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """(the whole quick comparison's output, a second run of the CNN's rows): side by side, as two processes of
    one thread each, so that the second costs little wall time."""
    tmp_path = tmp_path_factory.mktemp("bench")
    children = Children()
    try:
        whole, again = bench(children, tmp_path), bench(children, tmp_path, "--models", "cnn")
        yield finished(whole), finished(again)
    finally:
        children.close()


# The first test to ask for the runs waits for both: some three CPU-minutes each, which ten busy processes per
# core stretch past half an hour.
WAITS_FOR_THE_RUNS = pytest.mark.timeout(3600)


def machine_of(text):
    found = MACHINE.search(text)
    assert found, f"no line {MACHINE.pattern!r} in:\n{text[:2000]}"
    return found.group(1).strip()


@WAITS_FOR_THE_RUNS
def test_the_bench_gives_the_readmes_rows_and_columns(runs):
    measured, printed = rows(runs[0]), rows(readme_table())
    assert measured, f"the bench printed no row:\n{runs[0]}"
    assert sorted(measured) == sorted(printed), "the README's rows are not the runs the bench makes"
    for row in measured.values():
        float(row["reference acc"])
        if row["acc"] != NONE:
            float(row["acc"]), float(row["val acc"]), float(row["params"])
            time_word(row["time"])


@WAITS_FOR_THE_RUNS
def test_two_runs_on_one_machine_give_the_same_figures(runs):
    whole, again = rows(runs[0]), rows(runs[1])
    assert again and set(again) <= set(whole)
    for key, row in again.items():
        differ = {column: (whole[key][column], row[column]) for column in EXACT if whole[key][column] != row[column]}
        assert not differ, f"{' '.join(key)}: two runs on one thread differ {differ}"


# Each figure of a row is printed rounded: accuracies to 3 decimals, a time share and its spread to 2.
ACC_ROUNDING, SHARE_ROUNDING = 0.001, 0.01
# The target is the reference's metric less delta widened by delta_tol, whose default the demo's configurations
# keep.
DELTA_TOL = 0.1


def row_disagrees(row):
    """What in a row of the table contradicts the row's own figures, {rule: the figures}; empty where it holds.
    Only what every machine must give: a returned model met its target (its validation accuracy within delta,
    widened by delta_tol, of the reference's, at equality in the printed rounding) and is smaller than its
    reference, and a time's word follows its interval ("undecided" says the interval could not tell, whatever it
    is)."""
    if row["acc"] == NONE:
        return {}
    off = {}
    target = float(row["reference val acc"]) - float(row["delta"]) * (1 + DELTA_TOL)
    if float(row["val acc"]) < target - ACC_ROUNDING:
        off["target"] = (row["val acc"], f"{target:.3f}")
    if not float(row["params"]) < 1:
        off["params"] = row["params"]
    match = TIME.match(row["time"])
    share, spread, word = float(match.group(1)), float(match.group(2)), match.group(3)
    low, high = share - spread, share + spread
    follows = {"faster": high < 1 + SHARE_ROUNDING, "slower": low > 1 - SHARE_ROUNDING,
               "same": low <= 1 + SHARE_ROUNDING and high >= 1 - SHARE_ROUNDING, "undecided": True}[word]
    if not follows:
        off["time"] = row["time"]
    return off


def a_row(**cells):
    whole = dict.fromkeys(COLUMNS, "")
    whole.update(delta="0.05", **{"reference val acc": "0.990", "val acc": "0.945", "acc": "0.940",
                                  "params": "0.340", "time": "0.56 +/- 0.19 (faster)"})
    whole.update({column.replace("_", " "): value for column, value in cells.items()})
    return whole


@pytest.mark.parametrize("cells, off", [
    ({}, {}),
    ({"val_acc": "0.935"}, {}),  # exactly on the target, 0.990 - 0.05 x 1.1: met
    ({"val_acc": "0.933"}, {"target": ("0.933", "0.935")}),
    ({"params": "1.000"}, {"params": "1.000"}),
    ({"time": "0.90 +/- 0.10 (faster)"}, {}),  # 1.00 in print: within the rounding
    ({"time": "0.90 +/- 0.20 (faster)"}, {"time": "0.90 +/- 0.20 (faster)"}),
    ({"time": "1.55 +/- 0.07 (slower)"}, {}),
    ({"time": "1.05 +/- 0.10 (slower)"}, {"time": "1.05 +/- 0.10 (slower)"}),
    ({"time": "1.02 +/- 0.03 (same)"}, {}),
    ({"time": "0.80 +/- 0.05 (same)"}, {"time": "0.80 +/- 0.05 (same)"}),
    ({"time": "0.40 +/- 0.90 (undecided)"}, {}),
    ({"acc": NONE, "val_acc": "", "params": "", "time": ""}, {}),
])
def test_a_row_is_held_to_its_own_figures(cells, off):
    assert row_disagrees(a_row(**cells)) == off


def test_every_readme_row_agrees_with_its_own_figures():
    for key, shown in rows(readme_table()).items():
        assert not row_disagrees(shown), f"README row {' '.join(key)}: {row_disagrees(shown)}"


@WAITS_FOR_THE_RUNS
def test_the_readme_table_is_what_the_bench_gives(runs):
    # A seeded training's figures hold exactly on the CPU and kernels they were measured on; elsewhere the
    # search is another one of the same kind, held to what its own figures say.
    recorded, here = machine_of(readme_table()), machine_of(runs[0])
    measured, printed = rows(runs[0]), rows(readme_table())
    regenerate = f"regenerate the table: python {BENCH.relative_to(ROOT)} --compare --quick --write-readme"
    for key, row in measured.items():
        assert not row_disagrees(row), f"{' '.join(key)} on {here}: {row_disagrees(row)}"
        if recorded != here:
            continue
        shown = printed[key]
        differ = {column: (shown[column], row[column]) for column in EXACT if shown[column] != row[column]}
        assert not differ, f"{' '.join(key)}: README against this run on {here} {differ}; {regenerate}"
        if row["acc"] != NONE:
            assert words_agree(time_word(shown["time"]), time_word(row["time"])), \
                f"{' '.join(key)}: README time {shown['time']}, this run {row['time']}; {regenerate}"


@pytest.fixture(scope="module")
def the_bench():
    sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "bench")]  # the bench's own imports
    try:
        spec = importlib.util.spec_from_file_location("bench_search_modes", BENCH)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    finally:
        del sys.path[:2]


def test_the_guides_steps_add_up_to_the_tuned_configuration(the_bench):
    # The guide's figures are the tuned configuration's, one setting at a time: a setting added to the tuned
    # configuration and not to the guide (or the other way round) would leave the README quoting another search.
    for mode, tuned in the_bench.demo.TUNED.items():
        steps = the_bench.guide_steps(mode)
        cumulative = steps[:len(the_bench.GUIDE[mode])]
        assert cumulative[0][1] == {} and cumulative[-1][1] == tuned
        assert all(against == cumulative[i][0] for i, (_, _, against) in enumerate(cumulative[1:]))
        assert [against for _, _, against in steps[len(cumulative):]] == \
            [cumulative[base][0] for _, base, _ in the_bench.GUIDE_ASIDE[mode]]


@pytest.mark.parametrize("values, form, text", [
    ([0.2, 0.1, 0.3], ".3f", "0.200 (0.100-0.300)"),
    ([4.0, 1.0, 2.0, 3.0], ".1f", "2.5 (1.0-4.0)"),
    ([0.42], ".2f", "0.42"),
    ([], ".2f", "-"),
])
def test_a_step_is_its_median_and_range_over_the_seeds(the_bench, values, form, text):
    assert the_bench.spread(values, form) == text
