#!/usr/bin/env bash
# Builds every fuzz target and runs each for a few seconds from its committed
# seeds (fuzz/seeds/<target>), so that a crash a change brings in fails the
# run. QV_FUZZ_SECONDS: time per target (default 5); QV_FUZZ_BUILD_DIR: the
# build folder (default build/fuzz). A crashing input is kept in
# <build folder>/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${QV_FUZZ_SECONDS:-5}"
build="${QV_FUZZ_BUILD_DIR:-build/fuzz}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQV_FUZZ=ON \
  -DQV_SANITIZE=address -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_ONLY="core;json;protocol;records;async;net" >/dev/null
cmake --build "$build"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
crashes="$build/crashes"
mkdir -p "$crashes"

# One run of a target; new inputs go to a scratch folder, the seeds stay as committed.
run_target() {
  local target="$1"
  mkdir -p "$work/$target"
  if ! "$build/fuzz/$target" "$work/$target" "fuzz/seeds/$target" -max_total_time="$seconds" \
      -artifact_prefix="$crashes/$target-" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log" >&2
    echo "fuzz: $target failed; its input is in $crashes" >&2
    return 1
  fi
}

# As many targets at once as there are processors, each with one to itself.
jobs="$(nproc)"
running=0
failed=0
for source in fuzz/*_fuzz.cc; do
  target="$(basename "$source" .cc)"
  [ -d "fuzz/seeds/$target" ] || { echo "fuzz: $target has no seeds in fuzz/seeds/$target" >&2; exit 1; }
  echo "fuzz: $target for ${seconds}s"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
