#!/usr/bin/env bash
# Installs every Debian and npm package the project needs; only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBS=(
  g++ cmake make ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libbrotli-dev libssl-dev gperf
  libgtest-dev libgmock-dev
  clang-16 libclang-rt-16-dev clang-format
  qt6-base-dev qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6webenginecore6-bin libqt6opengl6-dev libgl-dev
  xvfb xauth xdotool x11-utils
  chromium fonts-dejavu-core
  firefox-esr pulseaudio webkit2gtk-driver
  iproute2 util-linux
  dpkg-dev file desktop-file-utils gtk-update-icon-cache hicolor-icon-theme systemd nginx-light openssl
  lintian appstream man-db coturn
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
# nginx and coturn serve only tests that run their own (the TLS proxy, calls
# through TURN): installing them must not leave the system's nginx on port 80
# or a turnserver on 3478 running, now or after a boot.
services=()
for p in "${missing[@]}"; do
  case $p in
    nginx-light) services+=(nginx.service) ;;
    coturn) services+=(coturn.service) ;;
  esac
done
no_start=/usr/sbin/policy-rc.d
if ((${#services[@]})) && [[ ! -e $no_start ]]; then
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
if ((${#services[@]})) && [[ -d /run/systemd/system ]]; then
  "${SUDO[@]}" systemctl disable --now "${services[@]}" >/dev/null 2>&1 || true
fi

# Node packages from the committed lock file; skipped when already in step.
if [[ ! -f node_modules/.package-lock.json ]] || ! cmp -s package-lock.json node_modules/.lock-copy 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.lock-copy
fi
