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

skip_or_fail() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $*" >&2; exit 1; fi
  echo "SKIP: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip_or_fail "needs root (network namespaces, wg-quick)"
for tool in ip wg wg-quick wireguard-go /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip_or_fail "$tool is not installed (scripts/install-deps)"
done
[ -x "$test_bin" ] || { echo "FAIL: $test_bin is not built" >&2; exit 1; }
# wireguard-go keeps its control socket in one directory for all namespaces.
if [ -e /var/run/wireguard/wg0.sock ]; then
  echo "FAIL: a userspace wg0 already runs on this machine; the client's interface would clash" >&2
  exit 1
fi

tag=$$
ns_srv="zv-srv-$tag"
ns_cli="zv-cli-$tag"
veth_srv="zvva$tag"
veth_cli="zvvb$tag"
srv_wg="zvs$tag"
srv_ip=10.77.0.1
cli_ip=10.77.0.2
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

# All addresses inside the private namespace, so the admin CLI can reach it on loopback there.
ip netns exec "$ns_srv" "$root/devserver/serve" --host 0.0.0.0 --port 0 --test-controls \
  --wg-interface "$srv_wg" --wg-endpoint "$srv_ip:51820" >"$work/serve.out" 2>"$work/serve.log" &
wait_for 20 grep -q '^READY ' "$work/serve.out" || { echo "FAIL: the stand-in did not start" >&2; exit 1; }
port=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$work/serve.out")

# Reachable only through the tunnel: the client namespace has no other route to 10.66.0.0/24.
mkdir -p "$work/www"
proof=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
echo "$proof" >"$work/www/proof.txt"
ip netns exec "$ns_srv" /usr/bin/python3 -m http.server --bind 10.66.0.1 --directory "$work/www" "$web_port" \
  >"$work/web.log" 2>&1 &
wait_for 10 ip netns exec "$ns_srv" bash -c "exec 3<>/dev/tcp/10.66.0.1/$web_port" ||
  { echo "FAIL: the web server did not start" >&2; exit 1; }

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
