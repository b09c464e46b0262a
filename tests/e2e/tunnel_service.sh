#!/usr/bin/env bash
# The app's VPN flow through the privileged tunnel service, as a normal user, over a real tunnel:
#   server namespace: the backend stand-in handing out full-tunnel configurations with DNS, its
#                     wireguard-go peer, and a web server on the tunnel address 10.66.0.1;
#   client namespace: zelvory-tunneld as root on its own socket and state directory (short grace
#                     period), and tst_tunnel_service as a throw-away unprivileged user in a
#                     private D-Bus session with its own keyring (scripts/with-session).
# Phases: a full connect/traffic/disconnect flow; then the app killed with the tunnel up, a new
# app process within the grace period resuming it, and the service taking it down after the grace.
# Between phases this script checks what only root may see (the service's configuration files).
# Needs root; without root it skips, except in CI where it fails. Everything it creates is removed
# on exit, also on failure.
# Usage: tunnel_service.sh APP_BIN_DIR TESTS_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/common/netns_pair.sh
. "$root/tests/common/netns_pair.sh"
tests_dir="${2:?usage: tunnel_service.sh APP_BIN_DIR TESTS_BUILD_DIR}"
test_bin="$tests_dir/e2e_tst_tunnel_service"
tunneld="$tests_dir/../src/tunneld/zelvory-tunneld"

require_root_and_tools "network namespaces, the service" \
  ip wg wg-quick wireguard-go resolvconf nft setpriv unshare useradd /usr/bin/python3
for bin in "$test_bin" "$tunneld"; do
  [ -x "$bin" ] || { echo "FAIL: $bin is not built" >&2; exit 1; }
done
refuse_userspace_wg0

netns_pair_names zv 77
web_port=8080
grace_ms=6000
user="zvtest$tag"
work=$(mktemp -d /tmp/zv-e2e-svc.XXXXXX)
chmod 755 "$work"
state="$work/state"
sock_dir="$work/run"
created_wg0=0
created_user=0

cleanup() {
  local status=$?
  set +e
  netns_pair_down
  [ "$created_wg0" = 1 ] && rm -f /var/run/wireguard/wg0.sock
  if [ "$created_user" = 1 ]; then
    pkill -KILL -u "$user" 2>/dev/null
    userdel "$user" 2>/dev/null
  fi
  rm -rf "/etc/netns/$ns_cli"
  if [ "$status" -ne 0 ]; then
    echo "--- service log (tail)"; tail -n 30 "$work/tunneld.log" 2>/dev/null
    echo "--- stand-in log (tail)"; tail -n 20 "$work/serve.log" 2>/dev/null
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$user"
created_user=1

netns_pair_up

# The client namespace's resolv.conf, which `ip netns exec` binds over /etc/resolv.conf. The
# service gets a private resolvconf state (the host's is left alone), where the namespace's own
# resolver is registered first, as a network manager would.
mkdir -p "/etc/netns/$ns_cli"
: >"/etc/netns/$ns_cli/resolv.conf"

start_standin --full-tunnel --wg-interface "$srv_wg" --wg-endpoint "$srv_ip:51820"
email="svc@e2e.test"
wait_for 30 bash -c "ip netns exec $ns_srv $root/devserver/admin --port $port create-user $email secret123 --paid-days 30 \
  | grep -q '\"ok\": *true'" || { echo "FAIL: create-user" >&2; exit 1; }

start_tunnel_web

mkdir -p "$sock_dir"
ip netns exec "$ns_cli" unshare --mount --propagation private bash -c '
  mkdir -p /run/resolvconf && mount -t tmpfs zv-resolvconf /run/resolvconf
  echo "nameserver 192.0.2.53" | resolvconf -a "$1"
  shift
  exec "$@"
' bash "$veth_cli" "$tunneld" --socket "$sock_dir/tunnel.sock" --state-dir "$state" --grace-ms "$grace_ms" \
  >"$work/tunneld.log" 2>&1 &
wait_for 10 test -S "$sock_dir/tunnel.sock" || { echo "FAIL: zelvory-tunneld did not start" >&2; exit 1; }
grep -q '^nameserver 192.0.2.53' "/etc/netns/$ns_cli/resolv.conf" ||
  { echo "FAIL: resolvconf did not write the namespace's resolv.conf" >&2; exit 1; }
resolv_before=$(cat "/etc/netns/$ns_cli/resolv.conf")
created_wg0=1

# The app's side: the unprivileged user in the client namespace, in a session of its own.
as_user() { # phase command...
  ip netns exec "$ns_cli" setpriv --reuid "$user" --regid "$user" --init-groups --reset-env -- \
    env PATH=/usr/bin:/bin LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen \
    ZV_E2E_API_URL="http://$srv_ip:$port" ZV_E2E_SOCKET="$sock_dir/tunnel.sock" \
    ZV_E2E_PEER_URL="http://10.66.0.1:$web_port/proof.txt" ZV_E2E_PEER_TEXT="$proof" \
    ZV_E2E_EMAIL="$email" ZV_E2E_PASSWORD=secret123 ZV_E2E_MARKER="$work/held" \
    "$@"
}
configs() { find "$state" -name '*.conf' 2>/dev/null | wc -l; }
wg0_up() { ip -n "$ns_cli" link show wg0 >/dev/null 2>&1; }
chmod 777 "$work" # the marker file of the held phase

echo "== connect, full tunnel with DNS, disconnect (server $ns_srv, client $ns_cli, user $user)"
as_user "$root/scripts/with-session" env ZV_E2E_PHASE=flow "$test_bin" &
wait $!
[ "$(configs)" = 0 ] || { echo "FAIL: the service kept a configuration after down" >&2; exit 1; }
! wg0_up || { echo "FAIL: wg0 is still up after the disconnection" >&2; exit 1; }
[ "$(cat "/etc/netns/$ns_cli/resolv.conf")" = "$resolv_before" ] ||
  { echo "FAIL: resolv.conf was not restored" >&2; exit 1; }

echo "== the app killed with the tunnel up; a new one within the grace period resumes it"
# While the first app holds the tunnel: the service's own copy of the configuration exists.
( wait_for 60 test -e "$work/held" && configs >"$work/configs-while-up" ) &
as_user "$root/scripts/with-session" bash -c '
  ZV_E2E_PHASE=hold "$1" & pid=$!
  for _ in $(seq 300); do [ -e "$ZV_E2E_MARKER" ] && break; sleep 0.1; done
  [ -e "$ZV_E2E_MARKER" ] || { echo "FAIL: the tunnel did not come up" >&2; exit 1; }
  kill -KILL "$pid"; wait "$pid" 2>/dev/null || true
  ZV_E2E_PHASE=resume "$1"
  # The resuming app has ended too: the tunnel is still up within the grace period.
  [ -e /sys/class/net/wg0 ] || { echo "FAIL: the tunnel went down before the grace period ended" >&2; exit 1; }
' bash "$test_bin" &
wait $!
[ "$(cat "$work/configs-while-up" 2>/dev/null)" = 1 ] ||
  { echo "FAIL: the service's configuration was missing while up" >&2; exit 1; }
wait_for $((grace_ms / 1000 + 10)) bash -c "! ip -n $ns_cli link show wg0" ||
  { echo "FAIL: the tunnel outlived the grace period" >&2; exit 1; }
# wg-quick down removes the link first and then undoes DNS and firewall state; the copy goes after that.
no_configs() { [ "$(configs)" = 0 ]; }
wait_for 10 no_configs || { echo "FAIL: the configuration outlived the tunnel" >&2; exit 1; }
[ "$(cat "/etc/netns/$ns_cli/resolv.conf")" = "$resolv_before" ] ||
  { echo "FAIL: resolv.conf was not restored after the grace period" >&2; exit 1; }
echo "PASS"
