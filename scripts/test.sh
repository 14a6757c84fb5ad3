#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite twice (a
# normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build),
# then builds the project (library, programs and libFuzzer targets; the test
# programs have run twice already) with clang and runs each libFuzzer target
# briefly on its seed corpus. Exits non-zero when anything fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh" || exit 1
echo "=== dependencies: $SECONDS s ==="

jobs=$(nproc)
# Tests spend part of their time waiting for their peers (the simulator,
# gpg-agent, a terminal), so twice as many run side by side as there are
# processors.
test_jobs=$((jobs * 2))
status=0
failed=()

# Each stage's time, printed as it ends and again in the summary.
times=()
stage_start() { echo "=== $1 ==="; stage_name=$1; stage_began=$SECONDS; }
stage_end() {
  local took=$((SECONDS - stage_began))
  times+=("$(printf '%-22s %5d s' "$stage_name" "$took")")
  echo "=== $stage_name: $took s ==="
}

run_suite() { # name builddir cmake-options...
  local name=$1 dir=$2; shift 2
  stage_start "$name build"
  if ! "$top/scripts/build.sh" "$dir" "$@"; then
    stage_end; failed+=("$name build"); status=1; return
  fi
  stage_end
  stage_start "$name tests"
  if ! ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure --timeout 600; then
    failed+=("$name tests"); status=1
  fi
  stage_end
}

run_suite normal "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitizer "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DORVALT_SANITIZE=ON -DORVALT_BENCH=OFF

# Line tables are all that a fuzzer's report needs of the debug information.
stage_start "clang build"
fuzz_flags="-O2 -gline-tables-only -DNDEBUG"
if "$top/scripts/build.sh" "$top/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_C_FLAGS_RELWITHDEBINFO="$fuzz_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$fuzz_flags" \
     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVALT_FUZZ=ON -DORVALT_TESTS=OFF -DORVALT_BENCH=OFF; then
  stage_end
  stage_start "fuzz targets"
  if ! "$top/scripts/fuzz.sh" "$top/build-fuzz" "${FUZZ_SECONDS:-15}"; then
    failed+=("fuzz"); status=1
  fi
  stage_end
else
  stage_end
  failed+=("clang build"); status=1
fi

echo
echo "stage times on $jobs processors:"
printf '  %s\n' "${times[@]}"
printf '  %-22s %5d s\n' total "$SECONDS"
if [ $status -eq 0 ]; then
  echo "ALL PASSED"
else
  echo "FAILED: ${failed[*]}"
fi
exit $status
