"""A machine whose readings a test scripts, in place of halvorin.profiler.side_by_side.machine: no /proc is
read and no pause is slept."""


class ScriptedMachine:
    """``runnable``: the threads the run queue holds at each reading (a number, or a list read in turn whose
    last value stays), None for a system without a run queue; ``own`` of them this process's; ``load`` the
    load average (None: none either)."""

    def __init__(self, runnable, own=1, load=None, cores=8):
        self.script = list(runnable) if isinstance(runnable, (list, tuple)) else [runnable]
        self.own, self.load, self.count = own, load, cores
        self.readings = 0

    def cores(self):
        return self.count

    def running(self):
        now = self.script[min(self.readings, len(self.script) - 1)]
        self.readings += 1
        return None if now is None else (now, self.own)

    def load_average(self):
        return self.load

    def pause(self, seconds):
        pass
