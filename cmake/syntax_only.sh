#!/bin/sh
# Compiler launcher for sources that are checked, not built: compiles with
# -fsyntax-only (errors and dependencies, no code) and leaves an empty object
# so that the build sees the step done.
set -e
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
"$@" -fsyntax-only
[ -z "$out" ] || : >"$out"
