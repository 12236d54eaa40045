#!/usr/bin/env bash
# The chat-log benchmark: Chromium pages against a real zell-relay, inside a
# network namespace that has only loopback. Builds the relay first (it embeds
# public/), then prints the table of bench/chat/README.md.
#
#   bench/chat/run.sh [--no-build] [--seconds S] [--pages N] [--rate R] [--reference BIN]
#   bench/chat/run.sh --churn [--no-build] [--seconds S] [--pages N] [--swap K] [--every S] [--trace FILE] [--frames]
#   bench/chat/run.sh --steps [--no-build] [--entries N]
#
# --churn      the room of 16 in which 4 places change hands every 30 s, instead
# --steps      what single steps cost a page holding a full log, instead
# --reference  a zell-relay built from an older front end: its cost per
#              incoming message is measured after ours, in the same run
# Not part of the test suites. Takes about four minutes with the defaults.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=1
reference=""
script=bench/chat/run.mjs
args=()
while (($#)); do
  case "$1" in
    --no-build) build=0; shift ;;
    --seconds | --pages | --rate | --swap | --every | --trace | --entries) args+=("$1" "$2"); shift 2 ;;
    --churn) script=bench/chat/churn.mjs; shift ;;
    --frames) args+=("$1"); shift ;;
    --steps) script=bench/chat/steps.mjs; shift ;;
    --reference) reference="$2"; shift 2 ;;
    *) echo "usage: $0 [--churn] [--no-build] [--seconds S] [--pages N] [--rate R] [--swap K] [--every S] [--trace FILE] [--frames] [--steps] [--entries N] [--reference BIN]" >&2; exit 2 ;;
  esac
done

if ((build)); then bench/build-relay.sh; fi
echo "load before: $(uptime)"
unshare -n bash -c 'ip link set lo up && exec node "$@"' bench "$script" "${args[@]}"
if [[ -n $reference ]]; then
  echo
  echo "reference front end ($reference):"
  ZELL_RELAY="$reference" unshare -n bash -c 'ip link set lo up && exec node bench/chat/run.mjs --only cost'
fi
echo "load after: $(uptime)"
