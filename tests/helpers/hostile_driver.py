"""Calls every C++-bodied callable of one engine module with hostile values and
writes one JSON line per fault to a report file.

Run as `python hostile_driver.py <module> <report>` in a process of its own: a
crash ends this process, and the parent reads the last "call" line to name the
call that crashed it. Reports go to a file because some hostile calls are
expected to close or redirect standard streams.
"""
import atexit
import faulthandler
import importlib
import inspect
import json
import math
import os
import shutil
import sys
import tempfile
import types
import warnings

import numpy as np

INTERNAL_TEXT = ("Unable to cast", "C++ type", "pybind11", "PYBIND11", "detailed error messages")


class Hostile:
    """An object whose every operation raises."""

    def _refuse(self, *args, **kwargs):
        raise RuntimeError("hostile object")

    __getattr__ = __len__ = __iter__ = __index__ = __int__ = __float__ = __bool__ = _refuse
    __getitem__ = __setitem__ = __contains__ = __call__ = __eq__ = __lt__ = __hash__ = _refuse
    __fspath__ = __array__ = __add__ = __mul__ = __str__ = __repr__ = _refuse


def hostile_values():
    cyclic_list = []
    cyclic_list.append(cyclic_list)
    cyclic_dict = {}
    cyclic_dict["self"] = cyclic_dict
    deep = {}
    for _ in range(50_000):
        deep = {"d": deep}
    return [
        ("None", None), ("str", "x"), ("empty str", ""), ("non-UTF-8 str", "bad\udcffname"),
        ("bytes", b"\xff"), ("True", True), ("-1", -1), ("0", 0), ("2**63", 2 ** 63),
        ("-2**63-1", -2 ** 63 - 1), ("10**30", 10 ** 30), ("nan", math.nan), ("inf", math.inf),
        ("0-D array", np.float32(1.5)), ("0-D ndarray", np.array(2.0)), ("1-D array", np.zeros(3)),
        ("cyclic list", cyclic_list), ("cyclic dict", cyclic_dict), ("deep dict", deep),
        ("hostile object", Hostile()), ("object", object()), ("tuple", (1, "a")),
    ]


def cpp_body(entry):
    for _ in range(4):
        if isinstance(entry, types.BuiltinFunctionType):
            return entry if type(entry.__self__).__module__ == "pybind11_builtins" else None
        entry = getattr(entry, "__func__", None) or getattr(entry, "func", None)
    return None


def callables(module):
    """(qualified name, class or None, member name, kind, body)."""
    rows = []
    for cname, cls in sorted(vars(module).items()):
        if isinstance(cls, type) and cls.__module__ == module.__name__:
            for name, entry in sorted(vars(cls).items()):
                if isinstance(entry, property):
                    for role, part in (("get", entry.fget), ("set", entry.fset)):
                        if cpp_body(part) is not None:
                            rows.append((f"{cname}.{name}", cls, name, "property-" + role, cpp_body(part)))
                    continue
                body = cpp_body(entry)
                if body is None:
                    continue
                kind = ("staticmethod" if isinstance(entry, staticmethod)
                        else "classmethod" if isinstance(entry, classmethod) else "method")
                rows.append((f"{cname}.{name}", cls, name, kind, body))
        elif isinstance(cls, types.BuiltinFunctionType) and getattr(cls, "__module__", None) == module.__name__:
            rows.append((cname, None, cname, "function", cls))
    return rows


def initialised_pool():
    """Engine objects in a working state, built through the public API; a step
    that fails leaves its objects out."""
    from helpers.hostile_pool import build_pool
    return build_pool()


def parameters(body):
    try:
        params = list(inspect.signature(body).parameters.values())
    except (TypeError, ValueError):
        return None
    return params


# A survey of a module past its first crash reruns the driver with
# HOSTILE_START set to the number of the call after the one that crashed.
_counter = {"next": 0, "start": int(os.environ.get("HOSTILE_START", "0"))}


_last_call = {}  # report: the open descriptor of its ".last" file


def _note_last_call(report, text):
    """Overwrites the report's ".last" file in place, straight to the kernel, so that a crash leaves it behind.
    Reopened with truncation for every call, it cost milliseconds a call (ext4 flushes a file truncated to
    nothing when it is closed): most of a module's run."""
    fd = _last_call.get(report)
    if fd is None:
        fd = _last_call[report] = os.open(report + ".last", os.O_WRONLY | os.O_CREAT, 0o644)
    data = text.encode()
    os.pwrite(fd, data, 0)
    os.ftruncate(fd, len(data))


def attempt(report, name, where, value_name, fn):
    number = _counter["next"]
    _counter["next"] += 1
    if number < _counter["start"]:
        return
    _note_last_call(report, f"{name} on {where} with {value_name}\n{number}\n")
    try:
        fn()
    except BaseException as exc:  # noqa: BLE001 (every outcome is inspected)
        if isinstance(exc, KeyboardInterrupt):
            raise
        chain, seen = [], set()
        while exc is not None and id(exc) not in seen:
            seen.add(id(exc))
            chain.append(exc)
            exc = exc.__cause__ or exc.__context__
        for link in chain:
            try:
                message = str(link)
            except BaseException:  # noqa: BLE001
                message = "<unprintable>"
            problem = None
            if isinstance(link, SystemError):
                problem = "SystemError"
            elif any(marker in message for marker in INTERNAL_TEXT):
                problem = "pybind11 internal text"
            if problem:
                with open(report, "a") as out:
                    out.write(json.dumps({"call": name, "on": where, "with": value_name, "problem": problem,
                                          "error": f"{type(link).__name__}: {message[:300]}"}) + "\n")
                return


def drive(module_name, report):
    faulthandler.enable(open(report + ".crash", "w"))
    warnings.simplefilter("ignore")
    module = importlib.import_module(module_name)
    pool = initialised_pool()
    values = hostile_values()
    for qualname, cls, name, kind, body in callables(module):
        params = parameters(body)
        if params is None:
            continue
        # The receiver comes from the builder: self/cls are bound below.
        free = params[1:] if kind in ("method", "classmethod", "property-get", "property-set") else params
        free = [p for p in free if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        receivers = [("module", None)]
        if cls is not None:
            receivers = [("class", cls)] if kind in ("classmethod", "staticmethod") else []
            if kind not in ("classmethod", "staticmethod"):
                try:
                    receivers.append(("fresh instance", cls.__new__(cls)))
                except BaseException:  # noqa: BLE001
                    pass
                mine = [obj for obj in pool if isinstance(obj, cls)][:2]
                receivers += [(f"initialised {type(obj).__name__}", obj) for obj in mine]
        for where, receiver in receivers:
            def call(*args, receiver=receiver):
                if kind in ("method", "property-get", "property-set"):
                    return body(receiver, *args)
                if kind == "classmethod":
                    return body(receiver, *args)
                return body(*args)
            if not free:
                attempt(report, qualname, where, "no argument", call)
                if kind in ("method", "property-get", "property-set"):
                    for value_name, value in values:
                        attempt(report, qualname, f"{value_name} as self", "no argument",
                                lambda value=value: body(value))
                continue
            for index in range(len(free)):
                for value_name, value in values:
                    args = [value if i == index or p.default is p.empty else p.default
                            for i, p in enumerate(free)]
                    attempt(report, qualname, where, f"{value_name} as {free[index].name}",
                            lambda args=args: call(*args))
            if kind in ("method", "property-get", "property-set"):
                for value_name, value in values:
                    args = [value if p.default is p.empty else p.default for p in free]
                    attempt(report, qualname, f"{value_name} as self", value_name,
                            lambda value=value, args=args: body(value, *args))


if __name__ == "__main__":
    home = tempfile.mkdtemp(prefix="zorvat-hostile-")
    atexit.register(shutil.rmtree, home, ignore_errors=True)
    os.environ["ZORVAT_HOME"] = home
    os.environ.pop("ZORVAT_CACHE", None)
    os.chdir(home)
    sys.setrecursionlimit(1000)
    drive(sys.argv[1], sys.argv[2])
