"""The package's front: `import zorvat` loads no engine module (torchrun workers
import it before their process group exists), and the user's names are there on
first use."""
import os
import subprocess
import sys

SCRIPT = """
import sys
import zorvat
loaded = sorted(m for m in sys.modules if m.startswith("zorvat."))
assert loaded == [], loaded
assert {"Zorvat", "Job", "Conductor", "Composer"} <= set(dir(zorvat)) and set(zorvat.__all__) <= set(dir(zorvat))
from zorvat import Zorvat
import zorvat.job, zorvat.conductor, zorvat.composer
assert Zorvat is zorvat.job.Zorvat and issubclass(Zorvat, zorvat.Job)
assert zorvat.Conductor is zorvat.conductor.Conductor and zorvat.Composer is zorvat.composer.Composer
try:
    zorvat.Zorvatt
except AttributeError as error:
    assert "Zorvatt" in str(error)
else:
    raise SystemExit("a misspelt name was found")
print("ok")
"""


def test_import_loads_nothing_until_a_name_is_used(tmp_path):
    env = dict(os.environ, ZORVAT_HOME=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr


HEAVY_SCRIPT = """
import sys
import torch
from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework
import zorvat.conductor, zorvat.plans, zorvat_torch.pruning
heavy = sorted(m for m in ("tensorly", "scipy", "onnx") if m in sys.modules)
assert heavy == [], heavy
print("ok")
"""


def test_the_readme_imports_leave_factorisation_and_export_libraries_unloaded(tmp_path):
    # tensorly (which loads scipy) and onnx cost a user's every import most of a second.
    env = dict(os.environ, ZORVAT_HOME=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", HEAVY_SCRIPT], env=env, capture_output=True, text=True)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr
