"""Runs every bench_*.py beside this file, each in its own process with its own
engine home, and prints what each one measured."""
import os
import pathlib
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).parent
status = 0
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.stem}", flush=True)
    env = dict(os.environ, ZORVAT_HOME=tempfile.mkdtemp(prefix="zorvat-bench-"))
    status |= subprocess.call([sys.executable, str(script)], env=env)
sys.exit(status)
