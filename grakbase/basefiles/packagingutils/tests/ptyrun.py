#!/usr/bin/env python3
# Runs a program on a pseudo-terminal as a user would: once the program
# shows its prompt, types one line, and prints everything the terminal
# showed (as Python's repr) and the program's exit status, one per line.
# A program that switches the echo off before it prompts never shows the
# line typed; one that does not, shows it.
#
#   ptyrun.py <prompt> <line> <program> <args...>
import os
import pty
import sys

prompt, line, argv = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)

shown = b""
typed = False
while True:
    try:
        data = os.read(fd, 4096)
    except OSError:  # the program closed the terminal
        break
    if not data:
        break
    shown += data
    if not typed and prompt in shown:
        os.write(fd, line + b"\n")
        typed = True
_, status = os.waitpid(pid, 0)
print(repr(shown))
print(os.waitstatus_to_exitcode(status))
