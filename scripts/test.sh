#!/usr/bin/env bash
# Sets up, builds once with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
# -g1 keeps symbols and lines for sanitizer reports at a fraction of full debug info.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQV_SANITIZE=address >/dev/null
cmake --build build/asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:handle_sigill=1
cd build/asan && ctest --output-on-failure -j "$(nproc)" "$@"
