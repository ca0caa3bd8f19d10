#!/bin/sh
# A stand-in for curl: records its arguments (one per line) in
# $FAKE_CURL_ARGV_FILE, writes $FAKE_CURL_SOURCE to its standard output as
# the download's body, and exits with $FAKE_CURL_EXIT (0 by default).
: > "$FAKE_CURL_ARGV_FILE"
for arg in "$@"; do
  printf '%s\n' "$arg" >> "$FAKE_CURL_ARGV_FILE"
done
if [ -n "$FAKE_CURL_SOURCE" ]; then cat "$FAKE_CURL_SOURCE"; fi
exit "${FAKE_CURL_EXIT:-0}"
