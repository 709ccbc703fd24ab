"""What a test starts through helpers.children ends with it: the process it started, and what that process
started, whether it still runs or has returned, in its group, in a session of its own or with an environment
of its own."""
import os
import subprocess
import sys

import pytest

from helpers.children import Children

# Starts `sleep` holding the write end of the test's pipe (the pipe reads its end once every holder has ended),
# then returns or waits.
LEADER = """
import os, subprocess, sys, time
fd, where, leader = int(sys.argv[1]), sys.argv[2], sys.argv[3]
subprocess.Popen(["sleep", "600"], pass_fds=[fd], start_new_session=where == "session",
                 env={"PATH": os.environ["PATH"]} if where == "own environment" else None)
os.close(fd)
print("started", flush=True)
if leader == "runs":
    time.sleep(600)
"""


@pytest.mark.parametrize("where", ["group", "session", "own environment"])
@pytest.mark.parametrize("leader", ["returned", "runs"])
def test_close_ends_what_the_started_process_started(where, leader):
    read, write = os.pipe()
    children = Children()
    try:
        started = children.start([sys.executable, "-c", LEADER, str(write), where, leader], pass_fds=[write],
                                 stdout=subprocess.PIPE, text=True)
        os.close(write)
        assert started.stdout.readline() == "started\n"
        if leader == "returned":
            assert started.wait() == 0
    finally:
        children.close()
    try:
        assert every_holder_ended(read), "what the started process started still runs"
    finally:
        os.close(read)
        started.stdout.close()


def every_holder_ended(read):
    os.set_blocking(read, False)
    try:
        return os.read(read, 1) == b""
    except BlockingIOError:
        return False
