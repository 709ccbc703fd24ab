"""Processes that a test starts, a few at a time, none of which outlives it, nor does anything they start.

Nothing here bounds how long a process may take: on a busy machine everything takes longer, and only pytest's
timeout (raised per test where one needs more) says when a test has waited too long. When it does, or when the
test ends in any other way, its teardown closes its Children, which kills every process they started and every
process those started, whether or not the process that started it still runs: a launcher that returned and
left its workers behind, a bench that crashed beside its busy processes, torchrun's workers (each in a session
of its own).

Two marks and a hold find them. Each process leads a process group of its own, which what it starts joins
unless it asks otherwise; each carries a mark in its environment, which what it starts inherits unless it is
given another; and the test process is their subreaper, so that whatever they start stays below it when its
own parent ends instead of passing to init. A process below the test process with either mark, or whose parent
is the test's, is the test's. (The hold is the whole session's: an orphan of a process started otherwise waits
below the test process too, once ended, until the session ends.)

A group, not a session: the scheduler shares the cores between sessions, and a session of its own would hand a
test's process a share that the machine's other work never leaves it."""
import concurrent.futures
import ctypes
import itertools
import os
import signal
import subprocess
import threading
import time

MARK = "ZORVAT_TEST_CHILDREN"  # the environment variable that names the Children a process belongs to
_PR_SET_CHILD_SUBREAPER = 36
_numbers = itertools.count()


def become_subreaper():
    """What this process's descendants start stays below it when their parent ends (Linux's prctl)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "cannot make the test process a subreaper")


def _processes():
    """{pid: (parent pid, process group, state)} of every process the system shows now."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:  # it ended meanwhile
            continue
        fields = stat[stat.rindex(b")") + 2:].split()  # the command's name may hold spaces and parentheses
        found[int(name)] = (int(fields[1]), int(fields[2]), fields[0].decode())
    return found


def _marked(pid, mark):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return mark in f.read().split(b"\0")
    except OSError:  # ended, or no longer readable
        return False


class Children:
    """Starts processes at once or `workers` at a time; close() kills them and all they started, and starts no
    more."""

    def __init__(self, workers=1):
        become_subreaper()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
        self._lock = threading.Lock()
        self._started = []
        self._closed = False
        self._mark = f"{MARK}={os.getpid()}.{next(_numbers)}.{os.urandom(4).hex()}"

    def start(self, args, env=None, **popen):
        """The process started at once (a subprocess.Popen, leading a process group of its own)."""
        name, value = self._mark.split("=", 1)
        env = dict(os.environ if env is None else env, **{name: value})
        with self._lock:
            if self._closed:
                raise RuntimeError("these processes were stopped: no more start")
            process = subprocess.Popen(args, process_group=0, stdin=subprocess.DEVNULL, env=env, **popen)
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
            started = list(self._started)
        if started:
            self._kill_all(started)
        for process in started:
            process.wait()
        self._pool.shutdown(wait=True, cancel_futures=True)

    def _ours(self, started, processes):
        """The pids, among `processes`, of the processes this object started and of all that they started."""
        me = os.getpid()
        # A group is known by its leader's pid, which the system may give to another process once the leader
        # was waited for and the group is empty: then a process of that pid leads another group.
        groups = {p.pid for p in started if p.returncode is None or p.pid not in processes}
        below = {}
        for pid, (parent, _, _) in processes.items():
            below.setdefault(parent, []).append(pid)
        ours, look = set(), [(pid, False) for pid in below.get(me, [])]
        while look:  # this process's descendants only: its subreaper's hold keeps all of the test's there
            pid, parent_ours = look.pop()
            if parent_ours or processes[pid][1] in groups or _marked(pid, self._mark.encode()):
                ours.add(pid)
            look.extend((child, pid in ours) for child in below.get(pid, []))
        return ours

    def _kill_all(self, started):
        leaders = {p.pid for p in started}  # waited for by their Popen, never here
        me = os.getpid()
        ours = set()
        while True:
            processes = _processes()
            # A killed process shows no environment: it stays known by the pid its exit holds until it is read.
            ours = self._ours(started, processes) | (ours & processes.keys())
            running = [pid for pid in ours if processes[pid][2] != "Z"]
            for pid in running:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            # What they started is this process's child once its parent ended: its exit status is read here.
            ended = [pid for pid in ours if processes[pid][2] == "Z" and processes[pid][0] == me
                     and pid not in leaders]
            for pid in ended:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
            ours -= set(ended)
            if not running and not ended:
                return
            time.sleep(0.01)  # the killed processes' ends, and their children's moves to this process
