#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite three times
# (a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and
# a build against Mbed TLS 3.6 as Debian 13 ships it), then builds the
# project (library, programs and libFuzzer targets; the test programs have
# run already) with clang and runs each libFuzzer target briefly on its seed
# corpus. Exits non-zero when anything fails.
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

# Mbed TLS 3.6: the system's where it is 3.6 (Debian 13), else built and
# installed under a prefix by the team's script beside the repository. The
# suite alone: no sanitizers, fuzzing or benchmarks.
stage_start "mbedtls36 install"
mbedtls36_ready=0
mbedtls36_prefix=
if grep -Eqs '^#define[[:space:]]+MBEDTLS_VERSION_STRING[[:space:]]+"3\.6\.' /usr/include/mbedtls/build_info.h; then
  echo "the system's Mbed TLS 3.6"
  mbedtls36_ready=1
else
  mbedtls36_script="$top/../shared/tools/mbedtls36.sh"
  mbedtls36_prefix=${MBEDTLS36_PREFIX:-/opt/mbedtls36}
  if [ ! -f "$mbedtls36_script" ]; then
    echo "no Mbed TLS 3.6 on this system, and no $mbedtls36_script to build it" >&2
  elif ! bash "$mbedtls36_script" "$mbedtls36_prefix"; then
    echo "$mbedtls36_script could not install Mbed TLS 3.6 under $mbedtls36_prefix" >&2
  else
    mbedtls36_ready=1
  fi
fi
stage_end
if [ $mbedtls36_ready -eq 1 ]; then
  run_suite mbedtls36 "$top/build-mbedtls36" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALT_BENCH=OFF \
    ${mbedtls36_prefix:+"-DCMAKE_PREFIX_PATH=$mbedtls36_prefix"}
  # Every object that includes Mbed TLS must have read the prefix's headers:
  # the system's 2.28 headers beside 3.6 libraries would not even be noticed.
  # (grep reads the whole list: with -q, ninja's broken pipe would fail the test.)
  if [ -n "$mbedtls36_prefix" ] && ninja -C "$top/build-mbedtls36" -t deps 2>/dev/null |
       grep -E '^[[:space:]]+/usr/include/(mbedtls|psa)/' >/dev/null; then
    echo "objects of the Mbed TLS 3.6 build include the system's Mbed TLS headers" >&2
    failed+=("mbedtls36 headers"); status=1
  fi
else
  failed+=("mbedtls36 install"); status=1
fi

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
