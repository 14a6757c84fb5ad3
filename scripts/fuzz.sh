#!/usr/bin/env bash
# fuzz.sh BUILDDIR SECONDS: runs every libFuzzer target of BUILDDIR for SECONDS
# on a scratch copy of its seed corpus (tests/fuzz/corpus/<target>/). Targets
# run side by side, one per processor (each is a single thread); their
# results are printed in order once all have ended.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1 secs=${2:-15}
status=0
# Every sanitizer report ends the target with a failure, never a note in its log.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
shopt -s nullglob
side_by_side=$(nproc)
[ "$side_by_side" -ge 1 ] || side_by_side=1

run_target() { # binary: leaves its log and exit status beside it
  local bin=$1 name work rc
  name=$(basename "$bin")
  work=$(mktemp -d)
  [ -d "$top/tests/fuzz/corpus/$name" ] && cp -r "$top/tests/fuzz/corpus/$name/." "$work/"
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$dir/$name-" "$work" >"$dir/$name.log" 2>&1
  rc=$?
  rm -rf "$work"
  echo "$rc" >"$dir/$name.status"
}

targets=("$dir"/tests/fuzz/*_fuzz)
for bin in "${targets[@]}"; do
  rm -f "$dir/$(basename "$bin").status"
  while [ "$(jobs -rp | wc -l)" -ge "$side_by_side" ]; do wait -n; done
  run_target "$bin" &
done
wait

for bin in "${targets[@]}"; do
  name=$(basename "$bin")
  echo "--- $name (${secs}s)"
  if [ "$(cat "$dir/$name.status" 2>/dev/null)" != 0 ]; then
    echo "FUZZ FAILURE in $name:"; tail -n 40 "$dir/$name.log"; status=1
  else
    grep -E '^Done|#[0-9]+.*DONE' "$dir/$name.log" | tail -n 1
  fi
done
exit $status
