#!/usr/bin/env python3
"""Two terminals of a README block, as readme_examples.py runs them.

    readme_two_shells.py PORT SHELL1_SCRIPT SHELL2_SCRIPT SECONDS

Runs shell 1's script in the background until PORT is served on 127.0.0.1
(at most 30 s), then shell 2's script; then sends SIGINT to shell 1 as Ctrl-C
would, and shell 1 goes on with its last lines once its command has ended, as
a terminal's shell does. Each shell is bounded by SECONDS and killed with
what it started past it. Prints shell 2's output, then shell 1's (kept in
shell1.log in the working directory). Exits with shell 2's status, else 71
when shell 1 failed, 70 when the port was never served.
"""

import os
import signal
import socket
import subprocess
import sys
import time

port, first, second, wait = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
log = open("shell1.log", "wb")
s1 = subprocess.Popen(["bash", "-c", first], stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def shell1_output():
    print("--- shell 1 ---")
    sys.stdout.write(open("shell1.log", errors="replace").read())
    sys.stdout.flush()


deadline = time.monotonic() + min(wait, 30)
up = False
while time.monotonic() < deadline and s1.poll() is None:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        up = True
        break
    except OSError:
        time.sleep(0.05)
if not up:
    print("shell 1: port %d never served" % port)
    if s1.poll() is None:
        os.killpg(s1.pid, signal.SIGKILL)
    s1.wait()
    shell1_output()
    sys.exit(70)
sys.stdout.flush()
s2 = subprocess.Popen(["bash", "-c", second], stderr=subprocess.STDOUT, start_new_session=True)
try:
    s2.wait(timeout=wait)
except subprocess.TimeoutExpired:
    os.killpg(s2.pid, signal.SIGKILL)
    s2.wait()
    print("shell 2: did not end within %g s" % wait)
r2 = s2
sys.stdout.flush()
os.killpg(s1.pid, signal.SIGINT)
try:
    r1 = s1.wait(timeout=wait)
except subprocess.TimeoutExpired:
    os.killpg(s1.pid, signal.SIGKILL)
    r1 = s1.wait()
    print("shell 1: still running after Ctrl-C")
shell1_output()
print("shell 1 ended with status %d, shell 2 with %d" % (r1, r2.returncode))
sys.exit(r2.returncode or (71 if r1 else 0))
