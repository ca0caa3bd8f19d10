#!/usr/bin/env bash
# Installs what is missing, builds the release program (no tests or
# benchmarks), and runs the daemon in the foreground in local mode; arguments
# go on to `quillvane run --local` (e.g. --local-port 7790).
# The build folder is this command's own (build/run): the options it sets stay
# in that folder's CMake cache and never reach a developer's build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build "$build" --target quillvane
# The install rule puts the program where this runs it from, whatever the
# build tree's layout.
cmake --install "$build" --prefix "$build/stage" >/dev/null
exec "$build/stage/bin/quillvane" run --local "$@"
