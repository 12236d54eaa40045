#!/usr/bin/env bash
# Configures and builds everything into build/ (extra arguments go to CMake).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELL_WERROR=ON "$@" >/dev/null
cmake --build build -j"$(nproc)"
