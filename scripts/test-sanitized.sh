#!/usr/bin/env bash
# Builds the native and relay suites with AddressSanitizer and UBSan into
# build-asan/ (extra arguments go to CMake) and runs them. Any report of
# either, from a test or from a program it starts, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-asan
suites=(native_tests relay_unit_tests relay_loopback_tests relay_program_tests)

# -O1 with line tables: reports still name functions and lines, and the
# sanitized build takes far less time than an optimised one with full debug
# information.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DZELL_SANITIZE=ON -DZELL_WERROR=ON "$@" >/dev/null
reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
# Only the suites and what they link: the Qt window is not among them.
cmake --build "$build" -j"$(nproc)" --target "${suites[@]}" zell-relay

status=0
# Half as many at a time as the plain run: the sanitized relay is several
# times slower, and its loopback tests read against deadlines.
jobs=$(($(nproc) / 2))
((jobs > 0)) || jobs=1
(cd "$build" && ctest --output-on-failure -j"$jobs") || status=1
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/* >&2
  echo "sanitizer reports: $(ls "$reports" | wc -l)" >&2
  status=1
fi
exit $status
