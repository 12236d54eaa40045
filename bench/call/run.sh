#!/usr/bin/env bash
# The call benchmark: the app's call and the bench's bare WebRTC mesh page,
# interleaved (app, bare, app, bare…) for each profile, each run in a network
# namespace that has only loopback. Builds the relay first (it embeds public/),
# then prints the table of bench/call/README.md.
#
#   bench/call/run.sh [--no-build] [--rounds R] [--warmup S] [--window S]
#                     [--profiles "cam2 cam3 cam6 screen2"] [--lock FILE]
#
# --lock  a file to hold with flock(1) for each measured run, so that runs of
#         benchmarks sharing a machine never overlap ($BENCH_LOCK also works)
# Not part of the test suites. About 15 minutes with the defaults.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=1
rounds=2
profiles="cam2 cam3 cam6 screen2"
lock="${BENCH_LOCK:-}"
args=()
while (($#)); do
  case "$1" in
    --no-build) build=0; shift ;;
    --rounds) rounds="$2"; shift 2 ;;
    --profiles) profiles="$2"; shift 2 ;;
    --lock) lock="$2"; shift 2 ;;
    --warmup | --window) args+=("$1" "$2"); shift 2 ;;
    *) echo "usage: $0 [--no-build] [--rounds R] [--warmup S] [--window S] [--profiles LIST] [--lock FILE]" >&2; exit 2 ;;
  esac
done

if ((build)); then bench/build-relay.sh; fi
[[ -d node_modules/playwright-core ]] || npm ci

out="build/bench-call-$(date +%Y%m%d-%H%M%S).jsonl"
mkdir -p build
: >"$out"
measure() {
  echo "$(date +%T) $*  load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  unshare -n bash -c 'ip link set lo up && exec "$@"' _ node bench/call/run.mjs "$@" >>"$out"
}
for ((r = 1; r <= rounds; r++)); do
  for p in $profiles; do
    for kind in app bare; do
      if [[ -n $lock ]]; then
        flock "$lock" bash -c "$(declare -f measure); out='$out'; measure \"\$@\"" _ --kind "$kind" --profile "$p" "${args[@]}"
      else
        measure --kind "$kind" --profile "$p" "${args[@]}"
      fi
    done
  done
done
echo "results: $out" >&2
node bench/call/summary.mjs "$out"
