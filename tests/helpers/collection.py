"""Tests of what frees what: only reference counting runs inside `without_collection()`."""
import contextlib
import gc


@contextlib.contextmanager
def without_collection():
    """Collects what earlier tests left, then keeps the cycle collector off for the block: an object a
    reference cycle holds stays alive in it, where an automatic collection could free it by chance."""
    gc.collect()
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()
