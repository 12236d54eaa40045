#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage says when it starts, so a slow one shows in the log.
stage() { echo "== $* (at ${SECONDS} s)"; }

scripts/install-deps.sh
# Ninja compiles every target's objects at once, where make waits for each
# library a target links; build folders made before keep their own generator.
if [[ -z ${CMAKE_GENERATOR:-} ]] && command -v ninja >/dev/null; then export CMAKE_GENERATOR=Ninja; fi
stage "debug build"
scripts/build.sh

status=0
# Suites that serve or call get a namespace with nothing but loopback.
netns=(unshare -n)
[[ $(id -u) -eq 0 ]] || netns=(unshare -rn)
loopback_only() { "${netns[@]}" bash -c 'ip link set lo up && exec "$@"' _ "$@"; }

stage "C++ format (clang-format)"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror || status=1

stage "front-end types (tsc)"
node_modules/.bin/tsc -p . || status=1

stage "native and relay suites (ctest)"
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1

stage "native and relay suites with AddressSanitizer and UBSan (build-asan, ctest)"
scripts/test-sanitized.sh || status=1

stage "fuzz targets over every parser of outside input (libFuzzer, 20 s each)"
# The packages are installed above, so a skip (77) is a failure here too.
tests/fuzz/run.sh || status=1

stage "Release build and Debian packages"
if scripts/package.sh -DZELL_WERROR=ON >/dev/null; then
  stage "packages, the relay service and cmake --install"
  loopback_only tests/package/run.sh || status=1
else
  status=1
fi

node_flags=()
# Node 20 has WebSocket behind a flag; newer ones have it built in.
if node --experimental-websocket -e 0 2>/dev/null; then node_flags+=(--experimental-websocket); fi

shopt -s nullglob
js_suites=(tests/js/*.test.js)
e2e_suites=(tests/e2e/*.test.js)

if ((${#js_suites[@]})); then
  stage "front-end modules and the relay channel (node --test)"
  node "${node_flags[@]}" --test --test-concurrency=4 "${js_suites[@]}" || status=1
fi

if ((${#e2e_suites[@]})); then
  stage "end to end: Chromium, relay and the desktop shell (node --test)"
  # Calls must never reach a real network. Each suite drives a few browsers:
  # one suite per two CPUs, never fewer than two at a time.
  e2e_jobs=$(($(nproc) / 2))
  ((e2e_jobs >= 2)) || e2e_jobs=2
  loopback_only node "${node_flags[@]}" --test --test-concurrency="$e2e_jobs" "${e2e_suites[@]}" || status=1
fi

stage "done"
exit $status
