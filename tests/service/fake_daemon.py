#!/usr/bin/python3
"""Stands in for the daemon started in the background: reports how it was
started to $FAKE_DAEMON_REPORT (JSON), prints a line, then waits to be
killed."""
import json
import os
import sys
import time

def signal_mask(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    return -1


report = {
    "sig_ignored": signal_mask("SigIgn"),
    "sig_blocked": signal_mask("SigBlk"),
    "argv": sys.argv[1:],
    "pid": os.getpid(),
    "sid": os.getsid(0),
    "stdin": os.readlink("/proc/self/fd/0"),
    "path": os.environ.get("PATH", ""),
}
tmp = os.environ["FAKE_DAEMON_REPORT"] + ".tmp"
with open(tmp, "w") as f:
    json.dump(report, f)
os.rename(tmp, os.environ["FAKE_DAEMON_REPORT"])
print("fake daemon up", flush=True)
print("fake daemon stderr", file=sys.stderr, flush=True)
while True:
    time.sleep(60)
