#!/usr/bin/env bash
# Installs every Debian and npm package the project needs; only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBS=(
  g++ cmake make pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libbrotli-dev libssl-dev gperf
  libgtest-dev libgmock-dev
  clang-16 libclang-rt-16-dev clang-format
  qt6-base-dev qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6webenginecore6-bin libqt6opengl6-dev libgl-dev
  xvfb xauth xdotool x11-utils
  chromium fonts-dejavu-core
  iproute2 util-linux
  dpkg-dev file desktop-file-utils gtk-update-icon-cache hicolor-icon-theme systemd nginx-light openssl
  nodejs npm
)

missing=()
for p in "${DEBS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# An existing node (newer than Debian's) stands in for the Debian packages.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

SUDO=()
[[ $(id -u) -eq 0 ]] || SUDO=(sudo)
# nginx serves only the TLS proxy test, which runs one of its own: installing
# it must not leave the system's nginx running on port 80, now or after a boot.
new_nginx=0
for p in "${missing[@]}"; do [[ $p == nginx-light ]] && new_nginx=1; done
no_start=/usr/sbin/policy-rc.d
if ((new_nginx)) && [[ ! -e $no_start ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$no_start" >/dev/null
  "${SUDO[@]}" chmod 755 "$no_start"
  trap '"${SUDO[@]}" rm -f "$no_start"' EXIT
else
  no_start=""
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [[ -n $no_start ]]; then
  "${SUDO[@]}" rm -f "$no_start"
  trap - EXIT
fi
if ((new_nginx)) && [[ -d /run/systemd/system ]]; then
  "${SUDO[@]}" systemctl disable --now nginx.service >/dev/null 2>&1 || true
fi

# Node packages from the committed lock file; skipped when already in step.
if [[ ! -f node_modules/.package-lock.json ]] || ! cmp -s package-lock.json node_modules/.lock-copy 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.lock-copy
fi
