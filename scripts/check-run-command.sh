#!/usr/bin/env bash
# Runs the README's run command as a new user would, on a free loopback port
# and with a fresh data directory (a temporary HOME): it must build without a
# compiler warning, leave a developer's build/release as it was, print the
# listening line, refuse GET /sessions without a credential (401), and stop
# cleanly (exit 0) on Ctrl+C. Leaves nothing running, pass or fail.
#   QV_RUN_CHECK_BOUND  seconds to wait for the listening line (default 3600:
#                       the command builds first)
#   QV_RUN_CHECK_PORT   the port to use (default: a free one)
set -euo pipefail
cd "$(dirname "$0")/.."
bound="${QV_RUN_CHECK_BOUND:-3600}"

fail() {
  echo "check-run-command: $*" >&2
  if [ -s "${log:-}" ]; then
    echo "---- last lines of the run command's output ----" >&2
    tail -n 40 "$log" >&2
  fi
  exit 1
}

# A port nothing on the loopback interface answers on, below the kernel's
# range of ephemeral ports: the build runs for minutes before the daemon binds
# it, and a port in that range may meanwhile be handed to any process's
# outgoing connection or free-port listener.
free_port() {
  local port low
  low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
  [ "$low" -gt 11024 ] || low=60000
  for _ in $(seq 50); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# The developer's own build tree: its cache, or its absence, stays as it is.
release_cache() {
  if [ -f build/release/CMakeCache.txt ]; then sha256sum build/release/CMakeCache.txt; else echo "none"; fi
}
release_before="$(release_cache)"

port="${QV_RUN_CHECK_PORT:-$(free_port)}" || fail "no free port found"
work="$(mktemp -d)"
log="$work/output"
pid=""
cleanup() {
  # The command runs in a process group of its own: the build or the daemon,
  # whichever is running, goes with it.
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Job control gives the background command its own process group (and keeps
# Ctrl+C deliverable to it).
set -m
mkdir "$work/home"
(
  for name in $(compgen -e); do
    case "$name" in QUILLVANE_*) unset "$name" ;; esac
  done
  export HOME="$work/home"
  exec scripts/run-daemon.sh --local-port "$port"
) </dev/null >"$log" 2>&1 &
pid=$!
set +m

listening="quillvane local daemon listening on http://0.0.0.0:$port/"
deadline=$((SECONDS + bound))
until grep -qF "$listening" "$log"; do
  kill -0 "$pid" 2>/dev/null || fail "the run command ended before the listening line"
  [ "$SECONDS" -lt "$deadline" ] || fail "no listening line within ${bound}s"
  sleep 1
done
echo "check-run-command: listening on port $port"

# The build's output is in the log too (ccache repeats a cached compile's
# warnings, so a warm cache hides none).
if grep -qE '(^|: )warning: |CMake Warning' "$log"; then
  grep -E '(^|: )warning: |CMake Warning' "$log" | head -n 20 >&2
  fail "the run command's build printed warnings"
fi
[ "$(release_cache)" = "$release_before" ] || fail "the run command changed build/release"

code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "http://127.0.0.1:$port/sessions")" || true
[ "$code" = "401" ] || fail "GET /sessions without a credential answered ${code:-nothing}, not 401"
[ -f "$work/home/.quillvane/daemon_identity.json" ] || fail "no routing identity in the temporary HOME"

kill -INT "$pid"
deadline=$((SECONDS + 60))
# Until it has exited (a zombie, not yet waited for, counts as exited).
while [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)" != "Z" ] && kill -0 "$pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "still running 60s after Ctrl+C"
  sleep 0.2
done
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after Ctrl+C, not 0"
echo "check-run-command: 401 without a credential, exit 0 after Ctrl+C"
