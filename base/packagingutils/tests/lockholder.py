#!/usr/bin/env python3
# Holds the lock file of a stanza file while a tool runs: takes the lock
# (shared, as an appending writer does, or exclusive), starts the tool,
# waits until the kernel shows the tool blocked on a lock, then writes the
# new content into the file, lets the lock go and prints the tool's exit
# status.  A tool that never blocks is let run to its end ("never blocked").
#
#   lockholder.py <shared|exclusive> <file> <new content> <tool> <args...>
import fcntl
import os
import subprocess
import sys
import time


def blocked_on_lock(pid):
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 5 and fields[1] == "->" and fields[5] == str(pid):
                return True
    return False


kind, path, content = sys.argv[1], sys.argv[2], sys.argv[3]
lock = os.open(path + ".lck", os.O_RDWR | os.O_CREAT, 0o600)
fcntl.lockf(lock, fcntl.LOCK_SH if kind == "shared" else fcntl.LOCK_EX)
tool = subprocess.Popen(sys.argv[4:])
blocked = False
while tool.poll() is None:
    if blocked_on_lock(tool.pid):
        blocked = True
        break
    time.sleep(0.01)
if blocked:
    with open(path, "w") as f:
        f.write(content)
fcntl.lockf(lock, fcntl.LOCK_UN)
status = tool.wait()
print(status if blocked else "never blocked")
