"""Every engine extension must load on a bare system: it may need only the C
library, its thread library, the maths library and the loader."""
import pathlib
import re
import shutil
import subprocess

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
