#!/usr/bin/env bash
# fuzz.sh BUILDDIR SECONDS: runs every libFuzzer target of BUILDDIR for SECONDS
# on a scratch copy of its seed corpus (tests/fuzz/corpus/<target>/).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1 secs=${2:-15}
status=0
# Every sanitizer report ends the target with a failure, never a note in its log.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
shopt -s nullglob
for bin in "$dir"/tests/fuzz/*_fuzz; do
  name=$(basename "$bin")
  work=$(mktemp -d)
  [ -d "$top/tests/fuzz/corpus/$name" ] && cp -r "$top/tests/fuzz/corpus/$name/." "$work/"
  echo "--- $name (${secs}s)"
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$dir/$name-" "$work" >"$dir/$name.log" 2>&1; then
    echo "FUZZ FAILURE in $name:"; tail -n 40 "$dir/$name.log"; status=1
  else
    grep -E '^Done|#[0-9]+.*DONE' "$dir/$name.log" | tail -n 1
  fi
  rm -rf "$work"
done
exit $status
