#!/usr/bin/env bash
# The Debian packages and the relay service as an operator meets them: unpack
# build-package/*.deb (scripts/package.sh makes them) into a scratch root,
# check files, manual pages, metadata, computed dependencies, maintainer
# scripts, lintian's verdict and the unit, then run the relay the way the unit
# starts it. Also what `cmake --install` puts in place from build/. The relay
# takes the default port, so run this where nothing else listens:
# scripts/test.sh gives it a namespace with only loopback.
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
for f in usr/share/applications/zell-chat.desktop usr/share/metainfo/vave.zell.desktop.metainfo.xml \
  usr/share/man/man1/zell-chat.1.gz usr/share/man/man8/zell-relay.8.gz \
  usr/lib/systemd/system/zell-relay.service etc/default/zell-relay; do
  check "$f is in place" test -f "$root/$f"
done
for size in 32 128 256 512; do
  icon=usr/share/icons/hicolor/${size}x$size/apps/zell-chat.png
  check "the ${size}x$size icon is in place" \
    eval '[[ $(file -b "$root/$icon") == "PNG image data, $size x $size,"* ]]'
done
for package in zell-chat zell-relay; do
  for f in copyright changelog.Debian.gz; do
    check "$package has its $f" test -f "$root/usr/share/doc/$package/$f"
  done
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
check "zell-relay needs libcrypto for its TURN passwords" has_dep "$relay_depends" libssl3
check "zell-chat recommends what it loads or runs" \
  eval '[[ $(dpkg-deb -f "$chat_deb" Recommends) == "libasound2, libpulse0, xdg-utils" ]]'
version=$(dpkg-deb -f "$relay_deb" Version)
changelog_version=$(gzip -dc "$root/usr/share/doc/zell-relay/changelog.Debian.gz" | sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p')
check "the changelog's newest entry is the packages' version ($version)" \
  eval '[[ $changelog_version == "$version" && $(dpkg-deb -f "$chat_deb" Version) == "$version" ]]'

# --- manual pages and metadata -----------------------------------------------
# lintian's own way of reading a page: every complaint of groff counts.
page_clean() {
  local out
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null) &&
    [[ -z $out ]] || { echo "$out" && return 1; }
}
if command -v man >/dev/null; then
  for page in usr/share/man/man1/zell-chat.1.gz usr/share/man/man8/zell-relay.8.gz; do
    check "$page reads without a warning" page_clean "$root/$page"
    text=$(MANWIDTH=80 man -l "$root/$page" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" SIGNALS EXAMPLES; do
      check "$page has $section" grep -qx -- "$section" <<<"$text"
    done
  done
  relay_page=$(MANWIDTH=200 man -l "$root/usr/share/man/man8/zell-relay.8.gz" 2>/dev/null)
  relay_help=$("$root/usr/bin/zell-relay" --help)
  for option in $(grep -o -- '--[a-z-]*' <<<"$relay_help" | sort -u); do
    check "the relay's page names $option" eval '[[ $relay_page == *"$option"* ]]'
  done
fi
if command -v appstreamcli >/dev/null; then
  metainfo_valid() {
    local out
    out=$(appstreamcli validate --no-net "$1" 2>&1) || { echo "$out" && return 1; }
  }
  check "appstreamcli validates the metainfo" \
    metainfo_valid "$root/usr/share/metainfo/vave.zell.desktop.metainfo.xml"
fi

# --- lintian -----------------------------------------------------------------
# No error and no warning; of the infos only the one that stays: the relay's
# confinement is systemd's own, so it has no init.d script.
if command -v lintian >/dev/null; then
  lintian_tags=$(lintian -I "${debs[@]}" 2>&1 | grep -v '^running with root' || true)
  echo "${lintian_tags:-# lintian: no tags}" | sed 's/^/# /'
  check "lintian finds nothing but the init.d info" eval \
    '[[ -z $(grep -v "^I: zell-relay: package-supports-alternative-init-but-no-init.d-script " <<<"$lintian_tags") ]]'
fi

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

# --- the relay's maintainer scripts -----------------------------------------
# deb-systemd-helper keeps its state under DPKG_ROOT: a first install enables
# nothing, an operator's enable survives an upgrade, purge removes it.
if command -v deb-systemd-helper >/dev/null && command -v systemctl >/dev/null; then
  for script in postinst prerm postrm; do control_file "$relay_deb" "$script" >"$scratch/relay-$script"; done
  # what dpkg sets for a maintainer script, which deb-systemd-helper wants
  as_dpkg() { DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=zell-relay DPKG_MAINTSCRIPT_NAME=$1 sh "$scratch/relay-$@"; }
  wants=$root/etc/systemd/system/multi-user.target.wants/zell-relay.service
  state=$root/var/lib/systemd/deb-systemd-helper-enabled/zell-relay.service.dsh-also
  as_dpkg postinst configure ""
  check "a first install does not enable the relay, and remembers that" eval '[[ ! -e $wants && -f $state ]]'
  systemctl --root="$root" --quiet enable zell-relay.service 2>/dev/null
  as_dpkg postinst configure 0.5.0
  check "an upgrade keeps the operator's enable" test -L "$wants"
  as_dpkg prerm remove
  as_dpkg postrm remove
  check "removal keeps it, for a reinstall" test -L "$wants"
  as_dpkg postrm purge
  check "purge removes the enable and what was remembered" eval '[[ ! -e $wants && ! -e $state ]]'

fi

# --- the unit ----------------------------------------------------------------
unit=$root/usr/lib/systemd/system/zell-relay.service
unit_value() { sed -n "s/^$1=//p" "$unit"; }
exec_start=$(unit_value ExecStart)
env_file=$(unit_value EnvironmentFile)
env_file=${env_file#-}
check "the unit reads /etc/default/zell-relay, if there, and starts /usr/bin/zell-relay alone" \
  eval '[[ $(unit_value EnvironmentFile) == -/etc/default/zell-relay && $exec_start == /usr/bin/zell-relay ]]'
check "the unit names its manual page" eval '[[ $(unit_value Documentation) == "man:zell-relay(8)" ]]'
check "the unit restarts a relay that failed or died of a signal, not after a bad setting" \
  eval '[[ $(unit_value Restart) == on-failure && $(unit_value RestartPreventExitStatus) == 2 ]]'
check "the unit hands the TURN secret over as a credential" \
  eval '[[ $(unit_value LoadCredential) == turn-secret:/etc/zell-relay/turn-secret &&
          $(unit_value Environment) == "ZELL_RELAY_TURN_SECRET=@%d/turn-secret" ]]'
if command -v systemd-analyze >/dev/null; then
  # verify wants the program at its path: point the unit at the scratch root.
  mkdir "$scratch/units"
  sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" >"$scratch/units/zell-relay.service"
  verify_clean() {
    local out
    # the manual page that Documentation= names is in the scratch root
    out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/units/zell-relay.service" 2>&1) &&
      [[ -z $out ]] ||
      { echo "$out" && return 1; }
  }
  check "systemd-analyze verify accepts the unit" verify_clean
  check "the unit is hardened (exposure at most 2 of 10)" eval \
    'systemd-analyze security --offline=yes --threshold=20 "$scratch/units/zell-relay.service" >/dev/null'
else
  echo "# no systemd-analyze here: unit not verified"
fi

# --- the relay, started as the unit starts it --------------------------------
# The NAME=VALUE lines of an environment file as systemd reads them (comments
# and blank lines skipped, one pair of quotes taken off), one a line.
unit_env() {
  local line name value
  while IFS= read -r line; do
    [[ $line =~ ^([A-Z_]+)=(.*)$ ]] || continue
    name=${BASH_REMATCH[1]}
    value=${BASH_REMATCH[2]}
    [[ $value =~ ^\'(.*)\'$ ]] && value=${BASH_REMATCH[1]}
    printf '%s=%s\n' "$name" "$value"
  done <"$1"
}
# start_relay ENVFILE: runs the relay as the unit does, with that file's
# settings and the unit's own environment, and reads its first line.
start_relay() {
  local -a settings
  mapfile -t settings < <(unit_env "$1")
  coproc relay { exec env -i "${settings[@]}" "$(unit_value Environment)" "$root$exec_start" 2>&1; }
  relay_pid=$relay_PID
  started_line=
  read -r -t 10 started_line <&"${relay[0]}" || true
}
# stop_relay SIGNAL: the exit status and the last line.
stop_relay() {
  kill -"$1" "$relay_pid" 2>/dev/null || true
  stopped_line=
  read -r -t 10 stopped_line <&"${relay[0]}" || true
  status=0
  wait "$relay_pid" || status=$?
  relay_pid=
}
http_get() { # http_get HOST:PORT PATH: the whole response
  exec 3<>"/dev/tcp/${1%:*}/${1##*:}" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$2" "$1" >&3
  timeout 10 cat <&3
  exec 3<&-
}

defaults=$(unit_env "$root$env_file")
listen=$(sed -n 's/^ZELL_RELAY_LISTEN=//p' <<<"$defaults")
ice=$(sed -n 's/^ZELL_RELAY_ICE_SERVERS=//p' <<<"$defaults")
upstream=${version%-*}
echo "# ExecStart: $exec_start, with: ${defaults//$'\n'/ }"
start_relay "$root$env_file"
check "by default it listens on loopback only" eval '[[ $listen == 127.0.0.1:* ]]'
check "the relay names its version and where it listens" \
  eval '[[ $started_line == "zell-relay $upstream listening on http://$listen" ]]'
response=$(http_get "$listen" /config.json || true)
check "it serves /config.json with the configured ICE servers" \
  eval '[[ $response == "HTTP/1.1 200 "* && $response == *"{\"iceServers\":$ice,\"pong\":true}" ]]'
kill -HUP "$relay_pid" 2>/dev/null || true
response=$(http_get "$listen" /config.json || true)
check "SIGHUP changes nothing" eval '[[ $response == "HTTP/1.1 200 "* ]]'
stop_relay TERM
check "SIGTERM stops it cleanly, with a line that says so" \
  eval '((status == 0)) && [[ $stopped_line == "zell-relay stopped on SIGTERM" ]]'

# Settings commented out or left empty mean the defaults, not an error.
default_stun='[{"urls":["stun:stun.l.google.com:19302","stun:stun.cloudflare.com:3478"]}]'
sed 's/^ZELL_RELAY_/#&/' "$root$env_file" >"$scratch/commented"
sed 's/^\(ZELL_RELAY_[A-Z_]*=\).*/\1/' "$root$env_file" >"$scratch/emptied"
for variant in commented emptied; do
  start_relay "$scratch/$variant"
  response=$(http_get 127.0.0.1:8080 /config.json || true)
  check "with every setting $variant it serves the defaults" \
    eval '[[ $started_line == *"listening on http://127.0.0.1:8080" &&
            $response == *"{\"iceServers\":$default_stun,\"pong\":true}" ]]'
  stop_relay TERM
done

# --- cmake --install from build/ ---------------------------------------------
if [[ -f build/CMakeCache.txt ]]; then
  staged=$scratch/staged
  DESTDIR=$staged cmake --install build >/dev/null
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/CMakeCache.txt)
  for f in bin/zell-chat bin/zell-relay lib/systemd/system/zell-relay.service \
    share/applications/zell-chat.desktop etc/default/zell-relay share/man/man8/zell-relay.8.gz \
    share/metainfo/vave.zell.desktop.metainfo.xml; do
    check "cmake --install puts $prefix/$f in place" test -f "$staged$prefix/$f"
  done
  check "the installed unit points into $prefix" \
    grep -qx "ExecStart=$prefix/bin/zell-relay" "$staged$prefix/lib/systemd/system/zell-relay.service"
fi

((failures == 0)) || {
  echo "$failures failed"
  exit 1
}
