#!/usr/bin/env bash
# What a benchmark needs before it runs: the packages, and zell-relay built
# in build/ with the front end it embeds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zell-relay -j4 >/dev/null
