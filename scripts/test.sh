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

jobs=$(nproc)
status=0
failed=()

run_suite() { # name builddir cmake-options...
  local name=$1 dir=$2; shift 2
  echo "=== $name build ==="
  if ! "$top/scripts/build.sh" "$dir" "$@"; then
    failed+=("$name build"); status=1; return
  fi
  echo "=== $name tests ==="
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600; then
    failed+=("$name tests"); status=1
  fi
}

run_suite normal "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitizer "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DORVALT_SANITIZE=ON -DORVALT_BENCH=OFF

echo "=== clang build and fuzz targets ==="
if "$top/scripts/build.sh" "$top/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVALT_FUZZ=ON -DORVALT_TESTS=OFF -DORVALT_BENCH=OFF; then
  if ! "$top/scripts/fuzz.sh" "$top/build-fuzz" "${FUZZ_SECONDS:-15}"; then
    failed+=("fuzz"); status=1
  fi
else
  failed+=("clang build"); status=1
fi

echo
if [ $status -eq 0 ]; then
  echo "ALL PASSED"
else
  echo "FAILED: ${failed[*]}"
fi
exit $status
