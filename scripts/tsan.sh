#!/usr/bin/env bash
# Builds the async runtime, child-process, record store and session tests with
# ThreadSanitizer and runs them. Run by hand; not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_BENCH=OFF >/dev/null
cmake --build build/tsan -j "${JOBS:-4}" --target async_test proc_test records_test qv_session_test qv_session_harness
# second_deadlock_stack helps when a lock-order report shows up.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
cd build/tsan && ctest --output-on-failure -j "${JOBS:-4}" -R '^(Async|Proc|RecordStore|HistoryDelivery|TurnDetail|Ending|PromptGate|HistoryFlow|Fixture)' "$@"
