#!/usr/bin/env bash
# The shell benchmark: start-up time and idle memory of zell-chat against a
# bare window of the same engine, interleaved in one run, without network.
#
#   bench/shell/run.sh [--reps N] [--idle S] [--no-build]
#
# --reps       runs of each program (default 5)
# --idle       seconds each window stays idle before its memory is read (default 5)
# --no-build   use build/src/zell-chat (or $ZELL_CHAT) and build/relay/zell-relay
#              (or $ZELL_RELAY) as they are
# Not part of the test suites. Takes about three minutes with the defaults.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Everything but --no-build goes to measure.mjs.
build=1
pass=()
for arg in "$@"; do
  if [[ $arg == --no-build ]]; then build=0; else pass+=("$arg"); fi
done

if ((build)); then
  scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target zell-chat zell-relay -j4 >/dev/null
fi
cmake -S bench/shell -B build/bench-shell >/dev/null
cmake --build build/bench-shell -j4 >/dev/null
shell_bin="${ZELL_CHAT:-build/src/zell-chat}"
[[ -x $shell_bin ]] || { echo "no zell-chat at $shell_bin" >&2; exit 1; }
# The relay serves the landing page to the bare window, as a third program.
relay=()
relay_bin="${ZELL_RELAY:-build/relay/zell-relay}"
if [[ -x $relay_bin ]]; then relay=(--relay "$relay_bin"); else echo "no zell-relay at $relay_bin: two programs only" >&2; fi

# Neither program may reach the network: a namespace with loopback only.
netns=(unshare -n)
[[ $(id -u) -eq 0 ]] || netns=(unshare -rn)
exec "${netns[@]}" bash -c 'ip link set lo up && exec "$@"' _ \
  node bench/shell/measure.mjs --shell "$shell_bin" --bare build/bench-shell/bare-window "${relay[@]}" "${pass[@]}"
