# Sourced by tests/e2e/wg_tunnel.sh and bench/wg_netns.sh: two network namespaces joined by a veth
# pair, with a wireguard-go interface in the server namespace for the stand-in to configure.
# The caller sets ns_srv ns_cli veth_srv veth_cli srv_wg srv_ip cli_ip work before calling.

wait_for() { # seconds, command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# Creates the namespaces, the veth pair and the server's WireGuard interface (10.66.0.1/24, up).
netns_pair_up() {
  ip netns add "$ns_srv"
  ip netns add "$ns_cli"
  ip link add "$veth_srv" type veth peer name "$veth_cli"
  ip link set "$veth_srv" netns "$ns_srv"
  ip link set "$veth_cli" netns "$ns_cli"
  ip -n "$ns_srv" addr add "$srv_ip/24" dev "$veth_srv"
  ip -n "$ns_cli" addr add "$cli_ip/24" dev "$veth_cli"
  for ns in "$ns_srv" "$ns_cli"; do ip -n "$ns" link set lo up; done
  ip -n "$ns_srv" link set "$veth_srv" up
  ip -n "$ns_cli" link set "$veth_cli" up

  # The stand-in's WireGuard peer; its key and port come from the stand-in.
  WG_PROCESS_FOREGROUND=1 ip netns exec "$ns_srv" wireguard-go -f "$srv_wg" >"$work/wg-server.log" 2>&1 &
  wait_for 10 ip -n "$ns_srv" link show "$srv_wg" || { echo "FAIL: wireguard-go did not create $srv_wg" >&2; exit 1; }
  ip -n "$ns_srv" addr add 10.66.0.1/24 dev "$srv_wg"
  ip -n "$ns_srv" link set "$srv_wg" up
}

# Ends every process in the two namespaces (they are all ours), then removes the namespaces, the
# veth pair and the server interface's socket. For cleanup traps: never fails.
netns_pair_down() {
  local pids
  ns_pids() { for ns in "$ns_cli" "$ns_srv"; do ip netns pids "$ns" 2>/dev/null; done; }
  pids=$(ns_pids)
  if [ -n "$pids" ]; then
    kill -s TERM $pids 2>/dev/null
    for _ in $(seq 100); do [ -z "$(ns_pids)" ] && break; sleep 0.1; done
    pids=$(ns_pids)
    [ -n "$pids" ] && kill -s KILL $pids 2>/dev/null && sleep 0.2
  fi
  for ns in "$ns_cli" "$ns_srv"; do ip netns del "$ns" 2>/dev/null; done
  ip link del "$veth_srv" 2>/dev/null
  rm -f "/var/run/wireguard/$srv_wg.sock"
  return 0
}
