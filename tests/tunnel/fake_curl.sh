#!/bin/sh
# A stand-in for curl: records its arguments (one per line) in
# $FAKE_CURL_ARGV_FILE, copies $FAKE_CURL_SOURCE to the --output path, and
# exits with $FAKE_CURL_EXIT (0 by default).
: > "$FAKE_CURL_ARGV_FILE"
out=""
previous=""
for arg in "$@"; do
  printf '%s\n' "$arg" >> "$FAKE_CURL_ARGV_FILE"
  if [ "$previous" = "--output" ]; then out="$arg"; fi
  previous="$arg"
done
if [ -n "$FAKE_CURL_SOURCE" ] && [ -n "$out" ]; then cp "$FAKE_CURL_SOURCE" "$out"; fi
exit "${FAKE_CURL_EXIT:-0}"
