#!/usr/bin/python3
"""A stand-in `systemctl` for tests: understands the `--user` calls of start
at login, keeps the unit's enabled state in a file beside its log, and starts
the unit's ExecStart= for `start`. Every call appends its arguments (one JSON
list a line) to $SYSTEMCTL_STANDIN_DIR/calls.log.

$SYSTEMCTL_STANDIN_FAIL lists verbs (comma-separated) that fail with exit 1;
"all" fails everything, as a system without a user manager does."""
import json
import os
import re
import shlex
import subprocess
import sys
import time

state_dir = os.environ["SYSTEMCTL_STANDIN_DIR"]
failing = set(filter(None, os.environ.get("SYSTEMCTL_STANDIN_FAIL", "").split(",")))
args = sys.argv[1:]
with open(os.path.join(state_dir, "calls.log"), "a") as log:
    log.write(json.dumps(args) + "\n")

if args[:1] != ["--user"] or len(args) < 2:
    sys.exit(2)
verb = args[1]
if "all" in failing or verb in failing:
    print("Failed to connect to bus: No medium found", file=sys.stderr)
    sys.exit(1)

config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.environ["HOME"], ".config")
unit_path = os.path.join(config, "systemd", "user", "quillvane.service")
enabled_path = os.path.join(state_dir, "enabled")


def unescape(word):
    # systemd's own escapes on top of the shell-like quoting.
    return word.replace("%%", "%").replace("$$", "$")


def service_running_pid():
    """The started ExecStart= process while it runs (a zombie has ended)."""
    try:
        with open(os.path.join(state_dir, "service.pid")) as f:
            pid = int(f.read())
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                return 0
        return pid
    except (OSError, ValueError):
        return 0


if verb == "show" and "--property=MainPID" in args:
    print(service_running_pid())
elif verb == "show":
    if os.path.exists(unit_path):
        print("enabled" if os.path.exists(enabled_path) else "disabled")
    else:
        print("")
elif verb == "daemon-reload":
    pass
elif verb == "enable":
    if not os.path.exists(unit_path):
        sys.exit(1)
    open(enabled_path, "w").close()
elif verb == "disable":
    if os.path.exists(enabled_path):
        os.remove(enabled_path)
elif verb == "start":
    with open(unit_path) as f:
        text = f.read()
    line = re.search(r"^ExecStart=(.*)$", text, re.M).group(1)
    env = dict(os.environ)
    for assignment in re.findall(r"^Environment=(.*)$", text, re.M):
        for word in shlex.split(assignment.replace("%%", "%")):
            name, _, value = word.partition("=")
            env[name] = value
    command = [unescape(w) for w in shlex.split(line)]
    out = open(os.path.join(state_dir, "service.log"), "ab")
    pid = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                           start_new_session=True).pid
    # Whole or not at all to a `show` or `stop` reading it meanwhile.
    pid_path = os.path.join(state_dir, "service.pid")
    with open(pid_path + ".part", "w") as f:
        f.write(str(pid))
    os.rename(pid_path + ".part", pid_path)
elif verb == "stop":
    try:
        with open(os.path.join(state_dir, "service.pid")) as f:
            pid = int(f.read())
        os.kill(pid, 15)
    except (OSError, ValueError):
        sys.exit(5)
    # Like systemd, return once the service's process is gone (a zombie that
    # nobody reaps counts as gone).
    for _ in range(600):
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    break
        except OSError:
            break
        time.sleep(0.05)
else:
    sys.exit(2)
