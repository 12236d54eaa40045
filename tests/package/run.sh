#!/usr/bin/env bash
# The Debian packages and the relay service as an operator meets them: unpack
# build-package/*.deb (scripts/package.sh makes them) into a scratch root,
# check files, computed dependencies, maintainer scripts and the unit, then run
# the relay the way the unit starts it. Also what `cmake --install` puts in
# place from build/. The relay takes the default port, so run this where
# nothing else listens: scripts/test.sh gives it a namespace with only loopback.
set -euo pipefail
cd "$(dirname "$0")/../.."

failures=0
ok() { echo "ok - $*"; }
not_ok() {
  echo "not ok - $*"
  failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok "$what"; else not_ok "$what"; fi
}

scratch=$(mktemp -d)
relay_pid=
cleanup() {
  [[ -z $relay_pid ]] || kill "$relay_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

debs=(build-package/zell-chat_*.deb build-package/zell-relay_*.deb)
for deb in "${debs[@]}"; do
  [[ -f $deb ]] || {
    echo "no $deb: run scripts/package.sh first" >&2
    exit 1
  }
done
chat_deb=${debs[0]}
relay_deb=${debs[1]}
root=$scratch/root
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done

# --- files -------------------------------------------------------------------
is_program() { [[ -x $1 ]] && file -b "$1" | grep -q '^ELF .* executable'; }
libs_found() {
  local libs
  libs=$(ldd "$1") && [[ $libs != *"not found"* ]]
}
for program in usr/bin/zell-chat usr/bin/zell-relay; do
  check "$program is a program" is_program "$root/$program"
  check "$program finds every library it links" libs_found "$root/$program"
done
for f in usr/share/applications/zell-chat.desktop usr/share/icons/hicolor/32x32/apps/zell-chat.png \
  usr/share/icons/hicolor/128x128/apps/zell-chat.png usr/lib/systemd/system/zell-relay.service \
  etc/default/zell-relay; do
  check "$f is in place" test -f "$root/$f"
done
chat_files=$(dpkg-deb -c "$chat_deb" | awk '$1 !~ /^d/ {print $NF}')
relay_files=$(dpkg-deb -c "$relay_deb" | awk '$1 !~ /^d/ {print $NF}')
check "zell-chat holds the shell, zell-relay the relay" \
  eval '[[ $chat_files == *./usr/bin/zell-chat* && $chat_files != *zell-relay* &&
          $relay_files == *./usr/bin/zell-relay* && $relay_files != *bin/zell-chat* ]]'
if command -v desktop-file-validate >/dev/null; then
  check "the desktop entry is valid" desktop-file-validate "$root/usr/share/applications/zell-chat.desktop"
fi
control_file() { dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2"; }
check "the environment file is a conffile" \
  eval '[[ $(control_file "$relay_deb" conffiles) == /etc/default/zell-relay ]]'

# --- computed dependencies ---------------------------------------------------
# One entry a line; the checks read these, not a pipe.
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//'; }
chat_depends=$(depends "$chat_deb")
relay_depends=$(depends "$relay_deb")
# Each entry is versioned (dpkg-shlibdeps wrote it) and names a package that
# exists on this system.
all_computed() {
  local entry
  while read -r entry; do
    [[ $entry =~ ^[a-z0-9.+-]+\ \(\>=\ [^\)]+\)$ ]] || return 1
    dpkg-query -W "${entry%% *}" >/dev/null 2>&1 || return 1
  done <<<"$1"
}
has_dep() { [[ $'\n'$1 == *$'\n'"$2 ("* ]]; }
for package in chat relay; do
  list_var=${package}_depends
  list=${!list_var}
  echo "# zell-$package depends on: ${list//$'\n'/, }"
  check "zell-$package: dependencies are computed" all_computed "$list"
  for name in libc6 libstdc++6 libbrotli1 libboost-json1.81.0; do
    check "zell-$package needs $name" has_dep "$list" "$name"
  done
done
for name in libqt6webenginewidgets6 libqt6webenginecore6 libqt6widgets6; do
  check "zell-chat needs $name" has_dep "$chat_depends" "$name"
done
check "zell-relay needs no Qt" eval '[[ $relay_depends != *libqt* ]]'

# --- maintainer scripts: desktop database and icon cache ---------------------
# dpkg runs them with DPKG_ROOT set when it installs into another root.
control_file "$chat_deb" postinst >"$scratch/postinst"
control_file "$chat_deb" postrm >"$scratch/postrm"
mimecache=$root/usr/share/applications/mimeinfo.cache
iconcache=$root/usr/share/icons/hicolor/icon-theme.cache
# The theme index hicolor-icon-theme puts there on a desktop.
[[ ! -f /usr/share/icons/hicolor/index.theme ]] || cp /usr/share/icons/hicolor/index.theme "$root/usr/share/icons/hicolor/"
DPKG_ROOT=$root sh "$scratch/postinst" configure
if command -v update-desktop-database >/dev/null; then
  check "after install, zell-chat: links go to the app" \
    grep -qx 'x-scheme-handler/zell-chat=zell-chat.desktop;' "$mimecache"
fi
if command -v gtk-update-icon-cache >/dev/null && [[ -f /usr/share/icons/hicolor/index.theme ]]; then
  check "after install, the icon cache knows zell-chat" grep -qa zell-chat "$iconcache"
fi
# What dpkg removes, then the postrm.
(cd "$root" && xargs rm -f <<<"$chat_files")
DPKG_ROOT=$root sh "$scratch/postrm" remove
if command -v update-desktop-database >/dev/null; then
  check "after removal, zell-chat: links go nowhere" eval '! grep -q zell-chat "$mimecache"'
fi
if command -v gtk-update-icon-cache >/dev/null && [[ -f /usr/share/icons/hicolor/index.theme ]]; then
  check "after removal, the icon cache forgets zell-chat" eval '! grep -qas zell-chat "$iconcache"'
fi

# --- the unit ----------------------------------------------------------------
unit=$root/usr/lib/systemd/system/zell-relay.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=//p' "$unit")
check "the unit reads /etc/default/zell-relay and starts /usr/bin/zell-relay" \
  eval '[[ $env_file == /etc/default/zell-relay && $exec_start == "/usr/bin/zell-relay "* ]]'
if command -v systemd-analyze >/dev/null; then
  # verify wants the program at its path: point the unit at the scratch root.
  mkdir "$scratch/units"
  sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" >"$scratch/units/zell-relay.service"
  verify_clean() {
    local out
    out=$(systemd-analyze verify "$scratch/units/zell-relay.service" 2>&1) && [[ -z $out ]] ||
      { echo "$out" && return 1; }
  }
  check "systemd-analyze verify accepts the unit" verify_clean
  check "the unit is hardened (exposure at most 2 of 10)" eval \
    'systemd-analyze security --offline=yes --threshold=20 "$scratch/units/zell-relay.service" >/dev/null'
else
  echo "# no systemd-analyze here: unit not verified"
fi

# --- the relay, started as the unit starts it --------------------------------
# The environment file's defaults, expanded into ExecStart the way systemd
# does for ${NAME}: each one word.
declare -A env=()
while IFS= read -r line; do
  [[ $line =~ ^([A-Z_]+)=(.*)$ ]] || continue
  name=${BASH_REMATCH[1]}
  value=${BASH_REMATCH[2]}
  [[ $value =~ ^\'(.*)\'$ ]] && value=${BASH_REMATCH[1]}
  env[$name]=$value
done <"$root$env_file"
read -ra words <<<"$exec_start"
args=()
for w in "${words[@]}"; do
  if [[ $w =~ ^\$\{([A-Z_]+)\}$ ]]; then args+=("${env[${BASH_REMATCH[1]}]}"); else args+=("$w"); fi
done
echo "# ExecStart: ${args[*]}"
args[0]=$root${args[0]}
coproc relay { exec "${args[@]}" 2>&1; }
relay_pid=$relay_PID
listening=
read -r -t 10 listening <&"${relay[0]}" || true
listen=${env[ZELL_RELAY_LISTEN]}
check "by default it listens on loopback only" eval '[[ $listen == 127.0.0.1:* ]]'
check "the relay says where it listens" eval '[[ $listening == "zell-relay listening on http://$listen" ]]'

http_get() { # http_get PATH: the whole response
  exec 3<>"/dev/tcp/${listen%:*}/${listen##*:}" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$1" "$listen" >&3
  timeout 10 cat <&3
  exec 3<&-
}
response=$(http_get /config.json || true)
check "it serves /config.json with the configured ICE servers" \
  eval '[[ $response == "HTTP/1.1 200 "* && $response == *"{\"iceServers\":${env[ZELL_RELAY_ICE_SERVERS]}}" ]]'

kill -TERM "$relay_pid" 2>/dev/null || true
status=0
for _ in $(seq 50); do kill -0 "$relay_pid" 2>/dev/null || break; sleep 0.1; done
wait "$relay_pid" || status=$?
relay_pid=
check "SIGTERM stops it cleanly" eval '((status == 0))'

# --- cmake --install from build/ ---------------------------------------------
if [[ -f build/CMakeCache.txt ]]; then
  staged=$scratch/staged
  DESTDIR=$staged cmake --install build >/dev/null
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/CMakeCache.txt)
  for f in bin/zell-chat bin/zell-relay lib/systemd/system/zell-relay.service \
    share/applications/zell-chat.desktop etc/default/zell-relay; do
    check "cmake --install puts $prefix/$f in place" test -f "$staged$prefix/$f"
  done
  check "the installed unit points into $prefix" \
    grep -q "^ExecStart=$prefix/bin/zell-relay " "$staged$prefix/lib/systemd/system/zell-relay.service"
fi

((failures == 0)) || {
  echo "$failures failed"
  exit 1
}
