#!/usr/bin/env bash
# Installs what is missing, builds, serves the app on 127.0.0.1 and opens the
# desktop window where a display exists.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Ninja compiles every target's objects at once, where make waits for each
# library a target links; build folders made before keep their own generator.
if [[ -z ${CMAKE_GENERATOR:-} ]] && command -v ninja >/dev/null; then export CMAKE_GENERATOR=Ninja; fi
scripts/build.sh

listen="${ZELL_LISTEN:-127.0.0.1:8080}"
build/relay/zell-relay --listen "$listen" &
relay=$!
trap 'kill $relay 2>/dev/null || true' EXIT INT TERM

if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  # QtWebEngine will not start as root with its sandbox on.
  [[ $(id -u) -ne 0 ]] || export QTWEBENGINE_DISABLE_SANDBOX=1
  build/src/zell-chat &
fi
wait $relay
