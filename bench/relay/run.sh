#!/usr/bin/env bash
# The relay benchmark: zell-relay against a reference relay of the same
# protocol on Node and `ws` (and, with --uws, a native one on uWebSockets),
# all in one run, interleaved A B C A B C, the relay and the load generator
# pinned to separate cores, on loopback only. Prints the medians as ratios
# zell-relay / reference next to their targets.
#
#   bench/relay/run.sh [--reps N] [--seconds S] [--no-build] [--uws DIR]
#
# --reps       repetitions of every scenario (default 3, at least 3 for the table)
# --seconds    measured seconds of each saturated or paced run (default 5)
# --no-build   use build/relay/zell-relay (or $ZELL_RELAY) as it is
# --uws DIR    also build bench/relay/uws/reference.cpp on the uWebSockets and
#              uSockets clones in DIR and measure it as a second reference
# Not part of the test suites. Takes about four minutes with the defaults.
set -euo pipefail
cd "$(dirname "$0")/../.."

reps=3
seconds=5
build=1
uws_dir=""
while (($#)); do
  case "$1" in
    --reps) reps="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --uws) uws_dir="$(realpath "$2")"; shift 2 ;;
    *) echo "usage: $0 [--reps N] [--seconds S] [--no-build] [--uws DIR]" >&2; exit 2 ;;
  esac
done

if ((build)); then
  scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target zell-relay -j"$(nproc)" >/dev/null
fi
cmake -S bench/relay -B build/bench -DUWS_DIR="$uws_dir" >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null
relay_bin="${ZELL_RELAY:-build/relay/zell-relay}"
load_bin=build/bench/relay-load
[[ -x $relay_bin ]] || { echo "no zell-relay at $relay_bin" >&2; exit 1; }
relays=(zell reference)
[[ -n $uws_dir ]] && relays+=(uws)

# Every run keeps thousands of sockets open.
if (($(ulimit -n) < 16384)); then ulimit -n "$(ulimit -Hn)" 2>/dev/null || true; fi

# The CPUs this shell may use, from its affinity list ("0-3,6,8-9").
cpus=()
IFS=, read -ra ranges <<<"$(taskset -pc $$ | sed 's/.*: //')"
for r in "${ranges[@]}"; do
  if [[ $r == *-* ]]; then
    for ((c = ${r%-*}; c <= ${r#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$r")
  fi
done
ncpu=${#cpus[@]}
join_cpus() { local IFS=,; echo "$*"; }

# The comparison: each relay alone on the first CPU, the load on the others.
relay_cores="${cpus[0]}"
if ((ncpu > 1)); then
  load_cores="$(join_cpus "${cpus[@]:1}")"
  load_threads=$((ncpu - 1))
else
  load_cores="${cpus[0]}"
  load_threads=1
  echo "note: one CPU only, so the relay and the load share it" >&2
fi
((load_threads <= 8)) || load_threads=8
# Half the machine for the relay (4 of 8 CPUs), the load on the rest: for the
# paced runs, where each relay may use what it can of those CPUs, and for
# zell-relay on all of them against itself on one.
scale_n=$((ncpu / 2))
((scale_n <= 4)) || scale_n=4
if ((scale_n >= 1 && ncpu > 1)); then
  half_cores="$(join_cpus "${cpus[@]:0:scale_n}")"
  half_load="$(join_cpus "${cpus[@]:scale_n}")"
else
  half_cores="$relay_cores"
  half_load="$load_cores"
fi

results="build/bench/results-$(date +%Y%m%d-%H%M%S).jsonl"
: >"$results"
relay_out="$(mktemp)"
trap 'rm -f "$relay_out"' EXIT

# run LABEL RELAY RELAY_CORES LOAD_CORES LOAD_THREADS LOAD_ARGS...
run() {
  local label="$1" which="$2" rcores="$3" lcores="$4" lthreads="$5"
  shift 5
  local cmd
  case "$which" in
    # the load goes as fast as it can: no limit on a socket's rate
    zell) cmd=("$relay_bin" --message-rate 0) ;;
    uws) cmd=(build/bench/relay-uws) ;;
    *) cmd=(node bench/relay/reference.mjs) ;;
  esac
  # Emptied here, not in the child: the wait below must never read the last
  # run's address.
  : >"$relay_out"
  taskset -c "$rcores" "${cmd[@]}" --listen 127.0.0.1:0 >>"$relay_out" 2>&1 &
  local pid=$! port="" i
  for ((i = 0; i < 100; i++)); do
    port="$(grep -oE 'listening on http://127\.0\.0\.1:[0-9]+' "$relay_out" | grep -oE '[0-9]+$' || true)"
    [[ -n $port ]] && break
    sleep 0.05
  done
  if [[ -z $port ]]; then
    kill "$pid" 2>/dev/null || true
    echo "the $which relay did not start: $(cat "$relay_out")" >&2
    exit 1
  fi
  local line
  if ! line="$(timeout 120 taskset -c "$lcores" "$load_bin" --port "$port" --server-pid "$pid" \
    --threads "$lthreads" --seconds "$seconds" --label "$label" "$@")"; then
    echo "run $label failed: $line" >&2
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [[ -n $line ]] && echo "{\"relay\":\"$which\",${line#\{}" >>"$results"
  printf '.' >&2
}

scenarios=(
  "fanout-300|--rooms 64 --members 16 --size 300 --mode saturated"
  "fanout-4k|--rooms 64 --members 16 --size 4096 --mode saturated"
  "pairs|--rooms 512 --members 2 --size 300 --mode saturated"
  "paced|--rooms 64 --members 16 --size 300 --mode paced --rate 3"
  "idle|--rooms 256 --members 16 --size 300 --mode idle"
)

echo "relay on CPU $relay_cores, load on CPUs $load_cores (paced: $half_cores and $half_load);" \
  "$reps repetitions" >&2
for ((rep = 1; rep <= reps; rep++)); do
  for s in "${scenarios[@]}"; do
    name="${s%%|*}"
    read -ra args <<<"${s#*|}"
    rc="$relay_cores" lc="$load_cores" threads=$load_threads
    if [[ $name == paced ]]; then
      # Two threads carry the paced rate; spare CPUs keep other work off the
      # ones that stamp the arrivals.
      rc="$half_cores" lc="$half_load" threads=2
    fi
    for which in "${relays[@]}"; do
      run "$name" "$which" "$rc" "$lc" "$threads" "${args[@]}"
    done
  done
  if ((scale_n >= 2)); then
    read -ra args <<<"--rooms 64 --members 16 --size 300 --mode saturated"
    run "threads-1" zell "${cpus[0]}" "$half_load" "$((ncpu - scale_n))" "${args[@]}"
    run "threads-$scale_n" zell "$half_cores" "$half_load" "$((ncpu - scale_n))" "${args[@]}"
  fi
done
echo >&2
node bench/relay/summary.mjs "$results"
echo "(each run: $results)"
