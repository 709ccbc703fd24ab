"""The README's table of the default against the tuned configurations is what the code gives: the bench's quick
comparison runs again, and every row's accuracies and parameter share must be the README's, figure for figure
(the searches are deterministic on one thread). Times depend on the machine, so a time is held to its word:
faster, same or slower than the reference."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench" / "bench_search_modes.py"
START, END = "<!-- bench_search_modes --compare --quick -->", "<!-- end of the table -->"
COLUMNS = ("model", "mode", "delta", "configuration", "reference acc", "acc", "params", "time", "search CPU s",
           "wall s")
EXACT = COLUMNS[:7]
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


def test_the_readme_table_is_what_the_bench_gives(tmp_path):
    env = dict(os.environ, OMP_NUM_THREADS="1", ZORVAT_HOME=str(tmp_path / "home"), ZORVAT_CONSOLE_LEVEL="warning",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, str(BENCH), "--compare", "--quick"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=1200, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-3000:]
    measured, printed = rows(done.stdout), rows(readme_table())
    assert measured, f"the bench printed no row:\n{done.stdout}"
    assert sorted(measured) == sorted(printed), "the README's rows are not the runs the bench makes"
    regenerate = f"regenerate the table: python {BENCH.relative_to(ROOT)} --compare --quick --write-readme"
    for key, row in measured.items():
        shown = printed[key]
        differ = {column: (shown[column], row[column]) for column in EXACT if shown[column] != row[column]}
        assert not differ, f"{' '.join(key)}: README against this run {differ}; {regenerate}"
        assert words_agree(time_word(shown["time"]), time_word(row["time"])), \
            f"{' '.join(key)}: README time {shown['time']}, this run {row['time']}; {regenerate}"
