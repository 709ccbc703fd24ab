"""Rules on the engine's C++ source that the compiler does not enforce.

A pybind11 accessor (``obj.attr(...)``, ``obj[...]``) keeps a borrowed handle
to the object it was taken from. Returned from a function whose return type is
deduced (``auto``, a lambda without ``->``), it outlives that object when the
object was a temporary or a parameter, and reading it later reads freed memory.
The scanner below finds such returns; it reads C++ text, not C++ semantics, so
it flags any subscript or ``attr`` call returned with a deduced type, also one
that would be safe: write the return type out (``py::object``) there too.
"""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import zorvat

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"

_KEYWORDS_BEFORE_PAREN = {"if", "for", "while", "switch", "catch", "sizeof", "decltype", "alignof",
                          "static_assert", "return", "noexcept", "requires"}
_AFTER_PARAMS = {"mutable", "noexcept", "const", "override", "final", "constexpr", "consteval"}


def _blank(source):
    """``source`` with comments and the contents of string and character literals replaced by spaces,
    so that offsets stay those of the file."""
    out = list(source)
    i, n = 0, len(source)

    def wipe(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = source[i]
        if source.startswith("//", i):
            j = source.find("\n", i)
            j = n if j < 0 else j
            wipe(i, j)
            i = j
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j + 2
            wipe(i, j)
            i = j
        elif c == "R" and source.startswith('R"', i) and (i == 0 or not (source[i - 1].isalnum() or source[i - 1] == "_")):
            m = re.match(r'R"([^()\s]{0,16})\(', source[i:])
            if m:
                end = source.find(")" + m.group(1) + '"', i)
                end = n if end < 0 else end + len(m.group(1)) + 2
                wipe(i + 2, end - 1)
                i = end
            else:
                i += 1
        elif c in "\"'":
            if c == "'" and i > 0 and source[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and source[j] != c:
                j += 2 if source[j] == "\\" else 1
            wipe(i + 1, min(j, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


def _match_back(text, close_at, opening, closing):
    """Offset of the bracket that opens the one closing at ``close_at``."""
    depth = 0
    for k in range(close_at, -1, -1):
        if text[k] == closing:
            depth += 1
        elif text[k] == opening:
            depth -= 1
            if depth == 0:
                return k
    return -1


def _prev_token(text, end):
    """(token, start) of the token that ends before ``end``, skipping white space."""
    k = end - 1
    while k >= 0 and text[k].isspace():
        k -= 1
    if k < 0:
        return "", 0
    if text[k].isalnum() or text[k] == "_":
        start = k
        while start > 0 and (text[start - 1].isalnum() or text[start - 1] == "_"):
            start -= 1
        return text[start:k + 1], start
    if text[k] == ">" and k > 0 and text[k - 1] == "-":
        return "->", k - 1
    return text[k], k


def _body_kind(text, brace):
    """What the brace at ``brace`` opens: "deduced" (a body whose return type is deduced), "typed" (a
    body with a written return type) or "block" (anything else)."""
    token, at = _prev_token(text, brace)
    while token in _AFTER_PARAMS:
        token, at = _prev_token(text, at)
    if token == "]":  # [&] { ... }
        return "deduced" if _prev_token(text, _match_back(text, at, "[", "]"))[0] in "(,={;:&|!?" else "block"
    has_trailing = False
    if token not in (")",):
        # `) -> py::object {`: a written return type after the parameters.
        k = at
        while k > 0 and text[k] not in "{};":
            if text.startswith("->", k) and _prev_token(text, k)[0] in _AFTER_PARAMS | {")"}:
                has_trailing = True
                token, at = _prev_token(text, k)
                while token in _AFTER_PARAMS:
                    token, at = _prev_token(text, at)
                break
            k -= 1
        if not has_trailing:
            return "block"
    if token != ")":
        return "block"
    open_paren = _match_back(text, at, "(", ")")
    name, name_at = _prev_token(text, open_paren)
    if name == "]":  # a lambda with parameters
        return "typed" if has_trailing else "deduced"
    if not (name[:1].isalpha() or name[:1] == "_") or name in _KEYWORDS_BEFORE_PAREN:
        return "block"
    if has_trailing:
        return "typed"
    # A function definition: its return type is what stands before the name.
    start = max(text.rfind(";", 0, name_at), text.rfind("}", 0, name_at), text.rfind("{", 0, name_at))
    head = text[start + 1:name_at]
    return "deduced" if re.search(r"\bauto\b", head) else "typed"


def _returns_accessor(expression):
    expression = expression.strip()
    if expression.endswith("]"):
        opening = _match_back(expression, len(expression) - 1, "[", "]")
        before, _ = _prev_token(expression, opening)
        return opening > 0 and (before[:1].isalnum() or before[:1] == "_" or before in ")]")
    if expression.endswith(")"):
        opening = _match_back(expression, len(expression) - 1, "(", ")")
        before, at = _prev_token(expression, opening)
        return before == "attr" and _prev_token(expression, at)[0] in (".", "->")
    return False


def deduced_accessor_returns(source):
    """(line, statement) of every return of an accessor from a body whose return type is deduced."""
    text = _blank(source)
    found = []
    stack = []
    i = 0
    for m in re.finditer(r"[{}]|\breturn\b", text):
        tok = m.group()
        if tok == "{":
            stack.append(_body_kind(text, m.start()))
        elif tok == "}":
            if stack:
                stack.pop()
        else:
            function = next((kind for kind in reversed(stack) if kind != "block"), None)
            if function != "deduced" or m.start() < i:
                continue
            end = m.end()
            depth = 0
            while end < len(text) and not (text[end] == ";" and depth == 0):
                depth += text[end] in "([{"
                depth -= text[end] in ")]}"
                end += 1
            i = end
            if _returns_accessor(text[m.end():end]):
                found.append((text.count("\n", 0, m.start()) + 1, source[m.start():end + 1].strip()))
    return found


@pytest.mark.parametrize("snippet, flagged", [
    ('[](py::object self) { return self.attr("x"); }', True),
    ('[](py::object self) { return nodes_of(self)[index]; }', True),
    ('auto get(py::handle h) { return h.attr(PYX_ID(state)).attr(PYX_ID(epoch)); }', True),
    ('[&] { return obj["key"]; }', True),
    ('[](py::object self) -> py::object { return self.attr("x"); }', False),
    ('py::object get(py::handle h) { return h.attr("x"); }', False),
    ('[](py::object self) { return self.attr("x")(); }', False),
    ('[](py::object self) { if (x) { return py::str(self[0]); } return py::none(); }', False),
    ('[](py::object self) { auto f = [](py::handle h) -> py::object { return h[0]; }; return f(self); }', False),
    ('[](py::object self) { /* return self.attr("x"); */ return py::none(); }', False),
])
def test_scanner_tells_deduced_accessor_returns(snippet, flagged):
    assert bool(deduced_accessor_returns(snippet)) is flagged


def test_no_accessor_is_returned_with_a_deduced_type():
    offenders = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".cpp", ".hpp", ".h", ".cc"):
            for line, statement in deduced_accessor_returns(path.read_text(encoding="utf-8")):
                offenders.append("{}:{}: {}".format(path.relative_to(SRC.parent), line, statement))
    assert not offenders, "accessors returned with a deduced type (give a py::object return type):\n" + \
        "\n".join(offenders)


# Each reads an accessor taken from an object that only the accessor's own
# temporary held: a view's node list rebound to a fresh list, a loop state or
# decomposer that a subclass makes anew at each read.
DANGLING_READS = """
from zorvat.core.loop.extension import TrainingLossMonitoring
from zorvat.core.loop.loop import TrainingLoop
from zorvat.core.transmutation.cooking import DecompositionBasedGenerator
from zorvat.framework.graph.graph import GraphNode, NodeView

class Fresh:
    def __init__(self):
        self.epochs, self.iterations = [7], [8]
        self.loss_dict = {"loss": [1.5]}
        self.layer_getter = ["getter"]

fresh = property(lambda self: Fresh())
view = NodeView([GraphNode("a", "A")])
view._nodes = [GraphNode("b", "B")]
loop = object.__new__(type("Loop", (TrainingLoop,), {"state": fresh}))
monitor = object.__new__(type("Monitor", (TrainingLossMonitoring,), {"ml_state": fresh}))
generator = object.__new__(type("Generator", (DecompositionBasedGenerator,), {"_decomposer": fresh}))
for _ in range(50):  # freed memory is soon reused: a dangling read shows within a few rounds
    got = (view[0].name, loop.epochs, loop.iterations, monitor._get_variables(), generator.layer_getter)
    assert got == ("b", [7], [8], {"loss": [1.5]}, ["getter"]), got
try:
    view[5]
except IndexError:
    print("clean")
"""


def test_accessors_of_temporaries_are_read_safely():
    # The engine this session imports: the built modules beside the sources, or the installed package.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(zorvat.__file__)))
    proc = subprocess.run([sys.executable, "-c", DANGLING_READS], env=env, capture_output=True, text=True)
    assert proc.returncode == 0 and proc.stdout == "clean\n", proc.stderr


def _module_of(path):
    relative = path.relative_to(SRC).with_suffix("")
    parts = relative.parts[:-1] if relative.name == "__init__" else relative.parts
    return ".".join(parts)


_CPP_IMPORT = re.compile(r'py::module_::import\("([\w.]+)"\)')


def import_arrows():
    """(importer, imported) for every import of one of the project's modules written in src/: Python
    import statements wherever they stand, and the C++ sources' and headers' imports by name."""
    import ast

    ours = ("zorvat", "zorvat_torch", "halvorin")
    arrows = set()
    for path in sorted(SRC.rglob("*")):
        if path.suffix == ".py":
            module = _module_of(path)
            for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
                if isinstance(node, ast.Import):
                    names = [alias.name for alias in node.names]
                elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
                    names = [node.module]
                else:
                    continue
                arrows.update((module, name) for name in names if name.split(".")[0] in ours)
        elif path.suffix in (".cpp", ".hpp"):
            module = _module_of(path)
            arrows.update((module, name) for name in _CPP_IMPORT.findall(path.read_text(encoding="utf-8"))
                          if name.split(".")[0] in ours)
    return arrows


def test_the_packages_import_without_circles_and_the_stand_ins_never_import_the_engine():
    arrows = import_arrows()
    assert not sorted(a for a in arrows if a[0].startswith("halvorin") and a[1].split(".")[0] != "halvorin")
    # The engine reaches a framework through the framework object it is handed, never a binding by name.
    assert not sorted(a for a in arrows if a[0].split(".")[0] == "zorvat" and a[1].split(".")[0] == "zorvat_torch")
    graph = {}
    for importer, imported in arrows:
        # A package's init module stands for the package: its own modules import through it.
        if importer != imported and not importer.startswith(imported + "."):
            graph.setdefault(importer, set()).add(imported)
    state, circles = {}, []

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                circles.append(trail[trail.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for start in sorted(graph):
        if start not in state:
            visit(start, [start])
    assert not circles, "import circles:\n" + "\n".join(" -> ".join(c) for c in circles)
