"""Result-cache round trip: how long saving and loading a model-sized state takes
(the cache writes through a checksummed temporary file and a rename)."""
import argparse
import os
import tempfile
import time

import numpy as np

from zorvat.result_cache import ZorvatCache


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the 1 MiB state only")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    for megabytes in (1,) if args.quick else (1, 16, 64):
        count = megabytes * (1 << 20) // 4
        state = {f"layer{i}.weight": rng.standard_normal(count // 8, dtype=np.float32) for i in range(8)}
        path = os.path.join(tempfile.mkdtemp(), "state.pkl")
        cache = ZorvatCache()
        save = best_of(3, lambda: cache.save(state, path=path))
        load = best_of(3, lambda: cache.load(path=path))
        print(f"{megabytes:3d} MiB  save {save * 1e3:8.1f} ms ({megabytes / save:7.1f} MiB/s)"
              f"  load {load * 1e3:8.1f} ms ({megabytes / load:7.1f} MiB/s)")


if __name__ == "__main__":
    main()
