"""Every test process gets its own engine home before the engine is first imported:
loading the engine creates directories and the run log there."""
import os
import sys
import tempfile

os.environ["ZORVAT_HOME"] = tempfile.mkdtemp(prefix="zorvat-home-")
os.environ.pop("ZORVAT_CACHE", None)

# Shared test doubles live in tests/helpers (imported as `helpers.<name>`).
sys.path.insert(0, os.path.dirname(__file__))
