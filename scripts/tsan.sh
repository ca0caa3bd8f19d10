#!/usr/bin/env bash
# Builds the async runtime, child-process, agent connection, session callback,
# outbound sink, record store and session tests with ThreadSanitizer and runs
# them. Run by hand; not part of CI. TSAN_BUILD_DIR picks the build folder
# (default build/tsan); QV_ONLY, when set, limits the build to those areas.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${TSAN_BUILD_DIR:-build/tsan}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_BENCH=OFF \
  ${QV_ONLY:+-DQV_ONLY="$QV_ONLY"} >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target async_test proc_test qv_acp_test qv_bridge_test qv_outbound_test \
  records_test qv_session_test qv_session_flow_test qv_session_harness
# second_deadlock_stack helps when a lock-order report shows up.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
cd "$build" && ctest --output-on-failure -j "${JOBS:-4}" \
  -R '^(Async|Proc|Record|HistoryDelivery|TurnDetail|Ending|PromptGate|HistoryFlow|SessionOrder|AttachStep|Fixture|Restore|Misbehaving|OpenQuestion|Connection|AgentStderr|AgentPermission|SessionUpdate|PermissionRegistry|RelayOutbound|ChunkCoalescer|IdleReaper|Drain)' "$@"
