#!/usr/bin/env bash
# Runs a benchmark next to a real WireGuard peer, as tests/e2e/wg_tunnel.sh does for the e2e test:
#   server namespace: the backend stand-in with --wg-interface and a wireguard-go interface that it
#                     configures and follows with peers;
#   client namespace: BENCH_BIN --api URL --email E --password P ARGS..., inside scripts/with-session,
#                     for a member created here.
# Needs root; without it, or without the tools, it says so and exits 0. Everything it creates
# (namespaces, links, wireguard-go processes and sockets, files) is removed on exit, also on
# failure or a signal.
# With ZV_BENCH_TUNNELD=PATH the tunnel service PATH runs as root in the client namespace on a
# socket of its own, and BENCH_BIN gets --socket SOCKET too.
# Usage: bench/wg_netns.sh BENCH_BIN [ARGS...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tests/common/netns_pair.sh
. "$root/tests/common/netns_pair.sh"
bin=${1:?usage: wg_netns.sh BENCH_BIN [ARGS...]}
shift

skip() { echo "SKIP real tunnel: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, wg-quick)"
for tool in ip wg wg-quick wireguard-go /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps)"
done
# wireguard-go keeps its control socket in one directory for all namespaces.
[ -e /var/run/wireguard/wg0.sock ] && skip "a userspace wg0 already runs on this machine"

tag=$$
ns_srv="zvb-srv-$tag"
ns_cli="zvb-cli-$tag"
veth_srv="zvba$tag"
veth_cli="zvbb$tag"
srv_wg="zvbs$tag"
srv_ip=10.78.0.1
cli_ip=10.78.0.2
email=bench@wg.test
password=secret123
work=$(mktemp -d /tmp/zv-bench-wg.XXXXXX)

cleanup() {
  local status=$?
  set +e
  netns_pair_down
  # A wg0 socket nobody answers on is ours, left by a killed wireguard-go; a live one is another's.
  if [ -S /var/run/wireguard/wg0.sock ] && ! /usr/bin/python3 -c 'import socket, sys
socket.socket(socket.AF_UNIX).connect(sys.argv[1])' /var/run/wireguard/wg0.sock 2>/dev/null; then
    rm -f /var/run/wireguard/wg0.sock
  fi
  if [ "$status" -ne 0 ]; then
    echo "--- stand-in log (tail)"; tail -n 20 "$work/serve.log" 2>/dev/null
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

netns_pair_up

ip netns exec "$ns_srv" "$root/devserver/serve" --host 0.0.0.0 --port 0 \
  --wg-interface "$srv_wg" --wg-endpoint "$srv_ip:51820" >"$work/serve.out" 2>"$work/serve.log" &
wait_for 20 grep -q '^READY ' "$work/serve.out" || { echo "FAIL: the stand-in did not start" >&2; exit 1; }
port=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$work/serve.out")
ip netns exec "$ns_srv" "$root/devserver/admin" --port "$port" create-user "$email" "$password" --paid-days 30 >/dev/null

extra=()
if [ -n "${ZV_BENCH_TUNNELD:-}" ]; then
  [ -x "$ZV_BENCH_TUNNELD" ] || { echo "FAIL: $ZV_BENCH_TUNNELD is not built" >&2; exit 1; }
  ip netns exec "$ns_cli" "$ZV_BENCH_TUNNELD" --socket "$work/tunnel.sock" --state-dir "$work/state" \
    >"$work/tunneld.log" 2>&1 &
  wait_for 10 test -S "$work/tunnel.sock" || { echo "FAIL: zelvory-tunneld did not start" >&2; exit 1; }
  extra=(--socket "$work/tunnel.sock")
fi

echo "server namespace $ns_srv (stand-in on $srv_ip:$port), client namespace $ns_cli"
# In the background so that a signal reaches the trap at once.
ip netns exec "$ns_cli" "$root/scripts/with-session" "$bin" --api "http://$srv_ip:$port" \
  --email "$email" --password "$password" "${extra[@]}" "$@" &
wait $!
