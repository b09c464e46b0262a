#!/usr/bin/env bash
# The Debian package of this build: assembled by cpack from the built binaries, lintian without
# errors or unexplained warnings, the menu entry and the AppStream metadata valid, the files in
# place, and the unpacked app started under Xvfb shows its first frame, its window carrying the
# class the menu entry names. The app keeps its compiled-in API URL (the real host): a network
# namespace whose hosts file points that host at 127.0.0.1 runs the stand-in on the URL's port,
# so the packaged binary is tested unchanged.
set -euo pipefail
build=$(cd "$1/.." && pwd)
src=$(pwd)
work=$(mktemp -d /tmp/zv-package.XXXXXX)
ns="" xvfb="" server="" app=""
cleanup() {
  for pid in $app $xvfb $server; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$ns" ]; then ip netns del "$ns" 2>/dev/null || true; rm -rf "/etc/netns/$ns"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

if grep -q '^ZV_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "sanitizer build: the package is checked in the default pass"
  exit 0
fi

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/zelvory-vpn_*.deb)
echo "package: $(basename "$deb")"

# Errors fail; so do warnings (each accepted one is overridden, with its reason, in the package).
lint=0
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || lint=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ $lint = 0 ] || fail "lintian"

fields=$(dpkg-deb -f "$deb" Depends Recommends)
for want in "wireguard-tools" "openresolv" "nftables | iptables" "libqt6quick6" "qml6-module-qtquick-controls" \
  "qml6-module-qtmultimedia" "qt6-qpa-plugins" "fonts-noto-cjk" "Recommends: wireguard-go"; do
  grep -q -- "$want" <<<"$fields" || fail "control lacks $want: $fields"
done
# Listed to a file first: grep -q closing the pipe early would fail the pipeline under pipefail.
dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$work/control.list"
grep -q '^./postinst$' "$work/control.list" || fail "no postinst"

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/zelvory-vpn usr/lib/zelvory/libzelvory_media.so usr/sbin/zelvory-tunneld lib/systemd/system/zelvory-tunneld.service lib/systemd/system/zelvory-tunneld.socket usr/share/applications/net.zelvory.vpn.desktop \
         usr/share/metainfo/net.zelvory.vpn.metainfo.xml usr/share/icons/hicolor/scalable/apps/zelvory-vpn.svg \
         usr/share/icons/hicolor/16x16/apps/zelvory-vpn.png usr/share/icons/hicolor/512x512/apps/zelvory-vpn.png \
         usr/share/doc/zelvory-vpn/copyright usr/share/doc/zelvory-vpn/changelog.gz; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
# The player's plugin loads with the libraries the package depends on and has its entry point.
python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1]).zelvory_create_media_backend' \
  "$root/usr/lib/zelvory/libzelvory_media.so" || fail "player plugin does not load"
[ "$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/48x48/apps/zelvory-vpn.png")" = 48x48 ] || fail "48x48 icon size"
desktop=$root/usr/share/applications/net.zelvory.vpn.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/net.zelvory.vpn.metainfo.xml" || fail "appstreamcli validate"

if [ "$(id -u)" -ne 0 ]; then
  echo "start of the unpacked app skipped: the network namespace needs root"
  exit 0
fi

api=$(sed -n 's/.*apiBaseUrl = "\(.*\)";/\1/p' "$1/generated/zelvory/settings.h")
host=$(sed -E 's#^[a-z]+://([^:/]+).*#\1#' <<<"$api")
port=$(sed -nE 's#^[a-z]+://[^:/]+:([0-9]+).*#\1#p' <<<"$api")
[ -n "$port" ] || port=80
ns="zvpkg$$"
ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "/etc/netns/$ns"
printf '127.0.0.1 localhost %s\n' "$host" >"/etc/netns/$ns/hosts"
inns() { ip netns exec "$ns" "$@"; }

inns /usr/bin/python3 "$src/devserver/serve" --host 127.0.0.1 --port "$port" --test-controls \
  >"$work/server.out" 2>"$work/server.log" &
server=$!
for _ in $(seq 1 100); do grep -q READY "$work/server.out" && break; sleep 0.1; done
grep -q READY "$work/server.out" || { cat "$work/server.log"; fail "stand-in did not start"; }

exec 5>"$work/display"
inns Xvfb -displayfd 5 -screen 0 1024x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 5>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(tr -d '\n' <"$work/display")"
[ "$display" != ":" ] || fail "Xvfb did not start"

# Its own session bus inside the namespace (the outer one may listen on an abstract socket).
inns env DISPLAY="$display" QT_QPA_PLATFORM=xcb HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
  dbus-run-session -- "$root/usr/bin/zelvory-vpn" >"$work/app.log" 2>&1 &
app=$!
mkdir -p "$work/home" "$work/run" && chmod 700 "$work/run"

# The first frame: the window is mapped and its pixels show the drawn screen, not a blank.
class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
win="" colours=0
for _ in $(seq 1 300); do
  kill -0 "$app" 2>/dev/null || { cat "$work/app.log"; fail "app exited"; }
  win=$(DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -F "(\"zelvory-vpn\" \"$class\")" | awk '{print $1}' | head -1 || true)
  if [ -n "$win" ]; then
    colours=$(DISPLAY=$display import -window "$win" "$work/frame.png" 2>/dev/null && identify -format '%k' "$work/frame.png" || echo 0)
    [ "$colours" -gt 100 ] && break
  fi
  sleep 0.1
done
[ -n "$win" ] || { DISPLAY=$display xwininfo -root -tree; cat "$work/app.log"; fail "no window of class $class"; }
[ "$colours" -gt 100 ] || { cat "$work/app.log"; fail "no drawn frame ($colours colours)"; }
echo "first frame: window $win, $colours colours"

# It talked to the stand-in on its compiled-in URL.
for _ in $(seq 1 100); do
  inns curl -sf "http://127.0.0.1:$port/__test/requests" | grep -q '"/api/' && break
  sleep 0.1
done
inns curl -sf "http://127.0.0.1:$port/__test/requests" | grep -q '"/api/' || { cat "$work/app.log"; fail "no request reached the stand-in"; }
echo "package checks passed"
