#!/usr/bin/env bash
# Installs what is missing (Debian 12; packages as root or through sudo);
# safe to run again.
#   scripts/setup.sh         what building and running quillvane needs
#   scripts/setup.sh --test  that and the test stack: GoogleTest, Benchmark,
#                            the fuzzing runtime, zbar-tools, Node.js and the
#                            Node test fixtures
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=false
case "${1:-}" in
  "") ;;
  --test) with_tests=true ;;
  *) echo "usage: scripts/setup.sh [--test]" >&2; exit 2 ;;
esac

# Building, and the outside programs the daemon runs: git (change tracking),
# curl (downloads), bsdtar from libarchive-tools (agent archives).
packages=(
  build-essential cmake ninja-build pkg-config git curl
  libboost1.81-all-dev nlohmann-json3-dev libssl-dev zlib1g-dev libre2-dev
  libcli11-dev libspdlog-dev libfmt-dev libqrencode-dev libc-ares-dev
  libarchive-tools libarchive-dev
)
if $with_tests; then
  packages+=(
    libgtest-dev libgmock-dev googletest libbenchmark-dev libclang-rt-14-dev
    zbar-tools
    nodejs npm python3
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from outside Debian's packages; accept any working node and npm.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/#nodejs/}"); missing=("${missing[@]/#npm/}")
fi
want=()
for p in "${missing[@]}"; do [ -n "$p" ] && want+=("$p"); done
if [ "${#want[@]}" -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    # A Debian installed with a root password has no sudo: say what root runs.
    if ! command -v sudo >/dev/null; then
      echo "setup: packages are missing and sudo is not installed; as root, run: apt-get update && apt-get install -y ${want[*]}" >&2
      exit 1
    fi
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${want[@]}"
fi

$with_tests || exit 0

# Test agents speak the protocol through the official SDK, and the test phone
# connects with `ws`; each pinned by its lock file.
for node_dir in tests/agents tests/phone; do
  if [ -f "$node_dir/package-lock.json" ]; then
    stamp="$node_dir/node_modules/.lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$node_dir/package-lock.json" "$stamp"; then
      (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$node_dir/package-lock.json" "$stamp"
    fi
  fi
done
