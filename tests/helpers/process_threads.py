"""The threads of the running process, by the names the kernel shows."""
import glob
import time

# A process group's own threads: alive at interpreter exit, they release Python
# objects after the interpreter is gone and abort the process.
GLOO_THREADS = ("gloo_tcp_loop", "pt_gloo_runloop")


def thread_names():
    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return sorted(names)


def gloo_threads(settle=1.0):
    """The group's threads still alive after `settle` seconds: a thread that ends as the group's
    teardown finishes is no hazard at exit, one still there after a second is."""
    deadline = time.monotonic() + settle
    while True:
        names = [name for name in thread_names() if name in GLOO_THREADS]
        if not names or time.monotonic() >= deadline:
            return names
        time.sleep(0.05)
