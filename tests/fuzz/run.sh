#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs each over its committed seed corpus, up to one per CPU at a time.
#
#   tests/fuzz/run.sh [--seconds S | --runs N] [--build-dir DIR] [TARGET...] [-- LIBFUZZER FLAGS]
#
# By default every target for 20 seconds, as the test script runs them; give
# --seconds for a longer run, and targets by name to run only those. Inputs
# the fuzzer finds go to DIR/corpus/TARGET, never into the committed seeds; a
# crash, a leak or a broken invariant leaves its input as DIR/TARGET-crash-…
# (or -leak-, -timeout-) with the target's log in DIR/TARGET.log, and fails
# the run. Exits 77 (skipped) when no clang 16 or newer with its libFuzzer
# runtime is installed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../../build/fuzz"
limit=(-max_total_time=20)
targets=()
extra=()
while (($#)); do
  case "$1" in
    --runs) limit=(-runs="$2"); shift 2 ;;
    --seconds) limit=(-max_total_time="$2"); shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -*) echo "usage: $0 [--runs N | --seconds S] [--build-dir DIR] [TARGET...] [-- FLAGS]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
all=(relay-frames relay-utf8 relay-http relay-options shell-links shell-names shell-bridge)
((${#targets[@]})) || targets=("${all[@]}")

# The first clang that builds a fuzzer with std::expected (see CMakeLists.txt).
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf '#include <expected>\nstd::expected<int, int> f() { return 1; }\n%s\n' \
  'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return *f() - 1; }' \
  >"$probe/probe.cpp"
clang=""
for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  command -v "$candidate" >/dev/null || continue
  if "$candidate" -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L \
    -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    clang="$(command -v "$candidate")"
    break
  fi
done
if [[ -z $clang ]]; then
  echo "no clang 16 or newer with its libFuzzer runtime (clang-16, libclang-rt-16-dev): the fuzz targets are skipped"
  exit 77
fi

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

# Reports name functions and lines.
for symbolizer in llvm-symbolizer-16 llvm-symbolizer llvm-symbolizer-14; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"
    break
  fi
done

# One target: its log, and 0 when it ended without a finding.
fuzz() {
  local target="$1"
  mkdir -p "$build/corpus/$target"
  # A finding exits 1, never 77, which a caller may read as "skipped".
  "$build/$target" "${limit[@]}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -error_exitcode=1 -print_final_stats=1 -artifact_prefix="$build/$target-" "${extra[@]}" \
    "$build/corpus/$target" "$here/corpus/$target" >"$build/$target.log" 2>&1
}

declare -A pid
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  rm -f "$build/$target-"{crash,leak,timeout,oom}-*
  fuzz "$target" &
  pid[$target]=$!
done

status=0
for target in "${targets[@]}"; do
  result=ok
  wait "${pid[$target]}" || { result="FAILED, see $build/$target.log"; status=1; }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/$target.log" | tail -1)
  seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$build/$target.log" | tail -1)
  echo "$target: ${runs:-?} runs in ${seconds:-?} s (${speed:-?} per second): $result"
  if [[ $result != ok ]]; then
    grep -E 'ERROR|invariant broken|SUMMARY|Test unit written' "$build/$target.log" | head -20 >&2
  fi
done
exit $status
