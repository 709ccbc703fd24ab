"""Runs every bench_*.py beside this file, each in its own process with its own
engine home, and prints what each one measured.

    python bench/run_all.py [--quick]    # --quick: each bench's short pass
"""
import os
import pathlib
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).parent
args = sys.argv[1:]
if args not in ([], ["--quick"]):
    sys.exit(f"usage: {sys.argv[0]} [--quick]")
status = 0
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.stem}", flush=True)
    env = dict(os.environ, ZORVAT_HOME=tempfile.mkdtemp(prefix="zorvat-bench-"))
    status |= subprocess.call([sys.executable, str(script), *args], env=env)
sys.exit(status)
