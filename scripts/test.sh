#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh

status=0
echo "== native and relay suites (ctest)"
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1

node_flags=()
# Node 20 has WebSocket behind a flag; newer ones have it built in.
if node --experimental-websocket -e 0 2>/dev/null; then node_flags+=(--experimental-websocket); fi

shopt -s nullglob
js_suites=(tests/js/*.test.js)
e2e_suites=(tests/e2e/*.test.js)

if ((${#js_suites[@]})); then
  echo "== front-end modules and the relay channel (node --test)"
  node "${node_flags[@]}" --test --test-concurrency=4 "${js_suites[@]}" || status=1
fi

if ((${#e2e_suites[@]})); then
  echo "== end to end: Chromium, relay and the desktop shell (node --test)"
  # Calls must never reach a real network: these suites get a namespace with
  # nothing but loopback.
  netns=(unshare -n)
  [[ $(id -u) -eq 0 ]] || netns=(unshare -rn)
  "${netns[@]}" bash -c 'ip link set lo up && exec "$@"' _ \
    node "${node_flags[@]}" --test --test-concurrency=2 "${e2e_suites[@]}" || status=1
fi

exit $status
