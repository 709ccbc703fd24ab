"""The README's table of the default against the tuned configurations is what the code gives: the bench's quick
comparison runs again and gives the README's rows and columns, and a second run gives the same figures (the
searches are deterministic on one thread). The figures themselves belong to the machine they were measured on,
which the README records: there every row's accuracies and parameter share must be the README's, figure for
figure, and a time, which depends on the machine and its load, its word (faster, same or slower than the
reference); on other kernels, within what those move a seeded search by."""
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
COLUMNS = ("model", "mode", "delta", "configuration", "reference acc", "acc", "params", "time", "search CPU s",
           "wall s")
EXACT = COLUMNS[:7]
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
        if row["acc"] != "no model returned":
            float(row["acc"]), float(row["params"])
            time_word(row["time"])


@WAITS_FOR_THE_RUNS
def test_two_runs_on_one_machine_give_the_same_figures(runs):
    whole, again = rows(runs[0]), rows(runs[1])
    assert again and set(again) <= set(whole)
    for key, row in again.items():
        differ = {column: (whole[key][column], row[column]) for column in EXACT if whole[key][column] != row[column]}
        assert not differ, f"{' '.join(key)}: two runs on one thread differ {differ}"


def kernels_differ(printed, measured):
    """How each exact column of a row of the bench may differ from the README's where it ran on other kernels:
    {column: (README, this run)} of those beyond what other kernels move; empty where the row holds."""
    off = {}
    for column in ("reference acc", "acc"):
        if printed[column] == "no model returned" or measured[column] == "no model returned":
            if printed[column] != measured[column]:
                off[column] = (printed[column], measured[column])
        elif abs(float(printed[column]) - float(measured[column])) > ACC_TOLERANCE:
            off[column] = (printed[column], measured[column])
    if "no model returned" not in (printed["acc"], measured["acc"]):
        if abs(float(printed["params"]) - float(measured["params"])) > PARAMS_TOLERANCE:
            off["params"] = (printed["params"], measured["params"])
    return off


# Other kernels (another CPU, or ATEN_CPU_CAPABILITY on this one) sum in another order: a seeded training parts
# ways from its first steps, and a search may settle a pivot or two away. The README's table against the same
# bench with ATEN_CPU_CAPABILITY=default on its machine: accuracies up to 0.028 apart, parameter shares up to
# 0.134 (the CNN's tuned pruning, 0.110 against 0.244). Beyond these distances a row is another search, not
# other kernels' rounding.
ACC_TOLERANCE = 0.04
PARAMS_TOLERANCE = 0.15


@pytest.mark.parametrize("printed, measured, off", [
    # Measured: the same row on this machine and with the default kernels.
    ({"reference acc": "0.985", "acc": "0.962", "params": "0.110"},
     {"reference acc": "0.990", "acc": "0.947", "params": "0.244"}, {}),
    # The build before the engine stopped drawing from the loader's generator, against this one: another search.
    ({"reference acc": "0.985", "acc": "0.929", "params": "0.174"},
     {"reference acc": "0.985", "acc": "0.985", "params": "0.340"}, {"acc": ("0.929", "0.985"),
                                                                     "params": ("0.174", "0.340")}),
    ({"reference acc": "0.985", "acc": "no model returned", "params": "-"},
     {"reference acc": "0.985", "acc": "0.950", "params": "0.300"}, {"acc": ("no model returned", "0.950")}),
])
def test_other_kernels_may_move_a_row_by_no_more_than_a_pivot(printed, measured, off):
    assert kernels_differ(printed, measured) == off


@WAITS_FOR_THE_RUNS
def test_the_readme_table_is_what_the_bench_gives(runs):
    # A seeded training's figures hold exactly on the CPU and kernels they were measured on; elsewhere within
    # what other kernels move them by (see kernels_differ).
    recorded, here = machine_of(readme_table()), machine_of(runs[0])
    measured, printed = rows(runs[0]), rows(readme_table())
    regenerate = f"regenerate the table: python {BENCH.relative_to(ROOT)} --compare --quick --write-readme"
    for key, row in measured.items():
        shown = printed[key]
        if recorded == here:
            differ = {column: (shown[column], row[column]) for column in EXACT if shown[column] != row[column]}
        else:
            differ = kernels_differ(shown, row)
        assert not differ, f"{' '.join(key)}: README against this run on {here} {differ}; {regenerate}"
        if row["acc"] != "no model returned" and recorded == here:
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
