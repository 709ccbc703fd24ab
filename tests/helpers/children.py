"""Processes that a test file starts, a few at a time, none of which outlives it.

Nothing here bounds how long a process may take: on a busy machine everything takes longer, and only pytest's
timeout (raised per test where one needs more) says when a test has waited too long. When it does, the test's
teardown closes its Children: each process leads a process group of its own, so that ending the group also ends
the processes it started itself (a bench's busy processes, a launcher's workers). A group, not a session: the
scheduler shares the cores between sessions, and a session of its own would hand a test's process a share that
the machine's other work never leaves it."""
import concurrent.futures
import os
import signal
import subprocess
import threading


class Children:
    """Starts processes at once or `workers` at a time; close() kills those still running and starts no more."""

    def __init__(self, workers=1):
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
        self._lock = threading.Lock()
        self._started = []
        self._closed = False

    def start(self, args, **popen):
        """The process started at once (a subprocess.Popen, leading a process group of its own)."""
        with self._lock:
            if self._closed:
                raise RuntimeError("these processes were stopped: no more start")
            process = subprocess.Popen(args, process_group=0, stdin=subprocess.DEVNULL, **popen)
            self._started.append(process)
            return process

    def run(self, args, **popen):
        """The process started at once and waited for: a subprocess.CompletedProcess of its text output."""
        process = self.start(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
        out, err = process.communicate()
        return subprocess.CompletedProcess(process.args, process.returncode, out, err)

    def submit(self, args, **popen):
        """A future of run(args): the process starts when one of the workers is free."""
        return self._pool.submit(self.run, args, **popen)

    def close(self):
        with self._lock:
            self._closed = True
            running = [process for process in self._started if process.poll() is None]
            for process in running:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass  # it ended since poll() looked
        for process in running:
            process.wait()
        self._pool.shutdown(wait=True, cancel_futures=True)
