#!/usr/bin/env bash
# Builds the relay's fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs it over the seed corpus.
#
#   tests/fuzz/run.sh [--runs N | --seconds S] [--build-dir DIR] [-- LIBFUZZER FLAGS]
#
# By default a bounded run of 100000 inputs, as the test suite does; give
# --seconds for a longer one. Inputs the fuzzer finds go to DIR/corpus, never
# into the committed seeds; a crash leaves its input in DIR. Exits 77
# (skipped) when clang or its libFuzzer runtime is not installed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../../build/fuzz"
runs=100000
seconds=""
extra=()
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: $0 [--runs N | --seconds S] [--build-dir DIR] [-- FLAGS]" >&2; exit 2 ;;
  esac
done

clang="$(command -v clang++ || true)"
if [[ -z $clang ]]; then
  echo "clang++ not found: the fuzz target is skipped"
  exit 77
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' \
  >"$probe/probe.cpp"
if ! "$clang" -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "clang++ has no libFuzzer runtime (libclang-rt): the fuzz target is skipped"
  exit 77
fi

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$clang" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
mkdir -p "$build/corpus"

limit=(-runs="$runs")
[[ -z $seconds ]] || limit=(-max_total_time="$seconds")
cd "$build"
exec ./relay-fuzz "${limit[@]}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "${extra[@]}" corpus "$here/corpus"
