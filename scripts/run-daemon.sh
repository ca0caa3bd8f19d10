#!/usr/bin/env bash
# Sets up, builds the release program, runs the daemon in the foreground in local mode.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target quillvane
exec build/release/quillvane run --local "$@"
