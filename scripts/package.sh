#!/usr/bin/env bash
# Builds the Debian packages zell-chat and zell-relay (Release, prefix /usr)
# into build-package/; extra arguments go to CMake. Warnings stay warnings
# unless -DZELL_WERROR=ON is passed (the tests do). The compiler and linker
# flags are Debian's, with every hardening feature (dpkg-buildflags), less -g:
# the programs are stripped and no debug-symbol package is made.
set -euo pipefail
cd "$(dirname "$0")/.."
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
CXXFLAGS=" $CXXFLAGS "
CXXFLAGS=${CXXFLAGS// -g / }
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZELL_BUILD_SHELL=ON -DZELL_BUILD_TESTS=OFF -DZELL_WERROR=OFF \
  "-DCMAKE_CXX_FLAGS=$CPPFLAGS $CXXFLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" "$@" >/dev/null
rm -f build-package/*.deb
# Everything the configuration holds: with -DZELL_BUILD_SHELL=OFF the relay alone.
cmake --build build-package -j"$(nproc)"
if ! (cd build-package && cpack -G DEB >cpack.log 2>&1); then
  cat build-package/cpack.log >&2
  exit 1
fi
ls build-package/*.deb
