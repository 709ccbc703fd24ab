"""Every engine extension must load on a bare system: it may need only the C
library, its thread library, the maths library and the loader. The C++ runtime
it carries stays its own, whatever other extensions load beside it."""
import ctypes.util
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import zorvat

ALLOWED = re.compile(r"(libc|libpthread|libm|ld-linux[-\w]*)\.so(\.\d+)*")
PACKAGE = pathlib.Path(zorvat.__file__).parent
MODULES = sorted(PACKAGE.rglob("*.so"))


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf is not installed")
def test_extensions_need_only_the_c_runtime():
    assert MODULES, "no built extension module found"
    offenders = {}
    for so in MODULES:
        dynamic = subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True, check=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        bad = [lib for lib in needed if not ALLOWED.fullmatch(lib)]
        if bad:
            offenders[str(so.relative_to(PACKAGE))] = bad
    assert not offenders


# A run refused at its start (a root name torch's writers cannot take), in a process where another
# extension has put the system's libstdc++ into the global symbol scope before the engine loads.
REFUSED_RUN = r"""
import ctypes, os, sys
if sys.argv[2] == "onnxruntime":
    import onnxruntime
else:
    ctypes.CDLL(sys.argv[2], mode=ctypes.RTLD_GLOBAL)
from helpers.torch_data import small_cnn, xy_loader
from zorvat import job
from zorvat.conductor import Conductor
from zorvat_torch.framework import TorchFramework

Conductor.conduct = lambda self, model, data_splits: (model, True, None)
root = os.fsdecode(os.path.join(os.fsencode(sys.argv[1]), b"models-\xff"))
config = {"delta": 0.05, "export": {"format": "onnx", "kwargs": {"root_path": root}}}
print("returned", job.Zorvat(TorchFramework(), {"train": xy_loader(), "test": xy_loader(seed=1)}, small_cnn(),
                             config).run())
"""


def global_runtime_loader(how):
    """What the child is told to load into the global scope first, or None where this system has none."""
    if how == "onnxruntime":  # importing it puts the system's libstdc++ in the global scope
        return how if importlib.util.find_spec(how) else None
    return ctypes.util.find_library("stdc++")


@pytest.mark.parametrize("how", ["libstdc++", "onnxruntime"])
def test_an_engine_exception_is_a_refusal_beside_a_global_libstdcxx(tmp_path, children, how):
    loader = global_runtime_loader(how)
    if loader is None:
        pytest.skip(f"no {how} on this system")
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, ZORVAT_HOME=str(tmp_path / "home"), OMP_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join([tests] + [p for p in sys.path if p]))
    child = children.run([sys.executable, "-c", REFUSED_RUN, str(tmp_path), loader], env=env)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.splitlines()[-1] == "returned None"
    assert "export.kwargs.root_path: the exports cannot be written into " in child.stderr
