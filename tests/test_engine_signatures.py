"""Every engine class is read from Python as a newcomer would: inspect.signature
gives each C++-bodied method its declared parameters, and help() shows a
docstring for every public one. New modules are covered without more work."""
import importlib
import inspect
import pkgutil
import re
import types

import zorvat

UNNAMED = re.compile(r"^arg\d+$")


def engine_modules():
    found = []
    for info in pkgutil.walk_packages(zorvat.__path__, prefix="zorvat."):
        module = importlib.import_module(info.name)
        # The packages' init modules are Python; every other module is C++.
        if not info.ispkg:
            found.append(module)
    return found


def cpp_body(entry):
    """The builtin function behind a class-namespace entry (unwrapping the method,
    classmethod, staticmethod and abstract-marker wrappers), or None when the entry
    is not a C++ body."""
    for _ in range(4):
        if isinstance(entry, types.BuiltinFunctionType):
            # The engine's functions are pybind11's; the interpreter's own (an enum's
            # inherited helpers) are not ours to describe.
            return entry if type(entry.__self__).__module__ == "pybind11_builtins" else None
        entry = getattr(entry, "__func__", None) or getattr(entry, "func", None)
    return None


def members():
    """(qualified name, kind, builtin, attribute as read from the class, public)."""
    rows = []
    for module in engine_modules():
        for cname, cls in vars(module).items():
            if isinstance(cls, type) and cls.__module__ == module.__name__:
                for name, entry in vars(cls).items():
                    public = not name.startswith("_")
                    if isinstance(entry, property):
                        for part in (entry.fget, entry.fset):
                            body = cpp_body(part)
                            if body is not None:
                                rows.append((f"{module.__name__}.{cname}.{name}", "property", body, entry, public))
                        continue
                    body = cpp_body(entry)
                    if body is None:
                        continue
                    kind = (
                        "staticmethod" if isinstance(entry, staticmethod)
                        else "classmethod" if isinstance(entry, classmethod)
                        else "method"
                    )
                    rows.append((f"{module.__name__}.{cname}.{name}", kind, body, getattr(cls, name), public))
            elif isinstance(cls, types.BuiltinFunctionType) and getattr(cls, "__module__", None) == module.__name__:
                rows.append((f"{module.__name__}.{cname}", "function", cls, cls, not cname.startswith("_")))
    return rows


ROWS = members()


def test_the_walk_finds_the_engine():
    kinds = {kind for _, kind, *_ in ROWS}
    assert {"method", "classmethod", "staticmethod", "property", "function"} <= kinds
    assert len(ROWS) > 300


def test_every_cpp_body_has_a_signature_of_named_parameters():
    broken = []
    for qualname, kind, body, _, _ in ROWS:
        try:
            params = list(inspect.signature(body).parameters)
        except (ValueError, TypeError) as exc:
            broken.append(f"{qualname}: {exc}")
            continue
        unnamed = [p for p in params if UNNAMED.match(p)]
        if unnamed:
            broken.append(f"{qualname}: unnamed parameters {unnamed}")
        expected_first = {"method": "self", "property": "self", "classmethod": "cls"}.get(kind)
        if expected_first and (not params or params[0] != expected_first):
            broken.append(f"{qualname}: first parameter {params[:1]}, expected {expected_first!r}")
    assert not broken, "\n".join(broken)


def test_bound_methods_drop_self_and_cls():
    from zorvat.core.forge.forge import Forge
    from zorvat.framework.model import Model

    assert list(inspect.signature(Forge(None).execute).parameters) == ["operation", "model"]
    assert inspect.signature(Forge.execute).parameters["model"].default is None
    assert list(inspect.signature(Forge.register_operator).parameters) == ["name", "op_cls"]
    assert list(inspect.signature(Forge.make_operator).parameters) == ["name", "layer", "params"]
    # Abstract members keep their signature through the marker that makes them abstract.
    assert list(inspect.signature(Model.load_native_info).parameters) == ["self", "native_state"]


def test_every_public_member_has_a_docstring():
    missing = sorted(
        qualname for qualname, _, _, attr, public in ROWS
        if public and not (inspect.getdoc(attr) or "").strip()
    )
    assert not missing, "no docstring: " + ", ".join(missing)


def test_help_shows_signature_and_docstring():
    import pydoc

    from zorvat.core.forge.forge import Forge

    page = " ".join(pydoc.render_doc(Forge, renderer=pydoc.plaintext).split())
    assert "execute(self, operation, model=None)" in page
    assert " ".join(inspect.getdoc(Forge.execute).split()) in page


def test_every_engine_class_has_a_docstring():
    missing = sorted(
        f"{module.__name__}.{name}"
        for module in engine_modules()
        for name, cls in vars(module).items()
        if isinstance(cls, type) and cls.__module__ == module.__name__ and not (cls.__dict__.get("__doc__") or "").strip()
    )
    assert not missing, "no class docstring: " + ", ".join(missing)


def test_the_job_classes_show_their_call_signature():
    from zorvat import Zorvat

    assert list(inspect.signature(Zorvat).parameters)[:4] == ["framework", "data", "model", "config"]
    assert inspect.signature(Zorvat).parameters["ntype"].default == "optimize"

    class OwnJob(Zorvat):
        def __init__(self, framework, model):
            super().__init__(framework, {}, model, {})

    assert list(inspect.signature(OwnJob).parameters) == ["framework", "model"]
