"""Cost of calling engine classes (C++ bodies in real Python classes) from Python,
against the same call on a plain Python class: the engine's pattern must not make
hot paths such as the training loop's event dispatch slow."""
import argparse
import os
import timeit

from zorvat.result_cache import ZorvatCache


class PlainCache:
    """The same class written in Python, doing the same work."""

    def __init__(self, signature_prefix="", obj_name="file"):
        self.signature_prefix = signature_prefix
        self.obj_name = obj_name

    @classmethod
    def enabled(cls):
        return os.environ.get("ZORVAT_CACHE", "0") == "1"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a thousand calls of each")
    args = parser.parse_args()
    engine, plain = ZorvatCache("p"), PlainCache("p")
    n = 1_000 if args.quick else 200_000
    for label, stmt in (("construct", lambda: ZorvatCache("p")), ("construct (python)", lambda: PlainCache("p")),
                        ("method call", engine.enabled), ("method call (python)", plain.enabled)):
        seconds = min(timeit.repeat(stmt, number=n, repeat=3))
        print(f"{label:24s} {seconds / n * 1e9:8.1f} ns")


if __name__ == "__main__":
    main()
