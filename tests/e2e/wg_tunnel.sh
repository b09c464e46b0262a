#!/usr/bin/env bash
# A real WireGuard tunnel between two network namespaces joined by a veth pair.
#   server namespace: the backend stand-in with --wg-interface, next to a wireguard-go interface
#                     that the stand-in configures with its key and follows with peers, and a web
#                     server bound to the tunnel address 10.66.0.1;
#   client namespace: tst_wg_tunnel, i.e. the VPN state with WgQuickTunnel (wg-quick falls back to
#                     wireguard-go when the kernel has no WireGuard module).
# Needs root; without root it skips, except in CI where it fails. Everything it creates is removed
# on exit, also on failure.
# Usage: wg_tunnel.sh APP_BIN_DIR TESTS_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/common/netns_pair.sh
. "$root/tests/common/netns_pair.sh"
test_bin="${2:?usage: wg_tunnel.sh APP_BIN_DIR TESTS_BUILD_DIR}/e2e_tst_wg_tunnel"

require_root_and_tools "network namespaces, wg-quick" ip wg wg-quick wireguard-go /usr/bin/python3
[ -x "$test_bin" ] || { echo "FAIL: $test_bin is not built" >&2; exit 1; }
refuse_userspace_wg0

netns_pair_names zv 77
web_port=8080
work=$(mktemp -d /tmp/zv-e2e.XXXXXX)
created_wg0=0

cleanup() {
  local status=$?
  set +e
  netns_pair_down
  [ "$created_wg0" = 1 ] && rm -f /var/run/wireguard/wg0.sock
  if [ "$status" -ne 0 ]; then
    echo "--- stand-in log (tail)"; tail -n 30 "$work/serve.log" 2>/dev/null
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

netns_pair_up

start_standin --wg-interface "$srv_wg" --wg-endpoint "$srv_ip:51820"
start_tunnel_web

created_wg0=1
echo "server namespace $ns_srv (stand-in on $srv_ip:$port), client namespace $ns_cli"
ip netns exec "$ns_cli" env \
  ZV_E2E_API_URL="http://$srv_ip:$port" \
  ZV_E2E_PEER_URL="http://10.66.0.1:$web_port/proof.txt" \
  ZV_E2E_PEER_TEXT="$proof" \
  ZV_E2E_ADMIN="ip netns exec $ns_srv $root/devserver/admin --port $port" \
  "$root/scripts/with-session" "$test_bin" &
# In the background so that a signal reaches the trap at once (cleanup ends the test's processes).
wait $!
