# Sourced by the e2e scripts (tests/e2e/*.sh) and bench/wg_netns.sh: two network namespaces joined
# by a veth pair, with a wireguard-go interface in the server namespace for the stand-in to
# configure. The caller sets root and work, and ns_srv ns_cli veth_srv veth_cli srv_wg srv_ip cli_ip
# (netns_pair_names sets those) before calling netns_pair_up.

wait_for() { # seconds, command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# A missing prerequisite skips the test, except in CI where it fails.
skip_or_fail() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $*" >&2; exit 1; fi
  echo "SKIP: $*"
  exit 0
}

require_root_and_tools() { # why root is needed, tools...
  local why=$1; shift
  [ "$(id -u)" -eq 0 ] || skip_or_fail "needs root ($why)"
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip_or_fail "$tool is not installed (scripts/install-deps)"
  done
}

# wireguard-go keeps its control socket in one directory for all namespaces: a userspace wg0 of the
# host would clash with the client's.
refuse_userspace_wg0() {
  if [ -e /var/run/wireguard/wg0.sock ]; then
    echo "FAIL: a userspace wg0 already runs on this machine; the client's interface would clash" >&2
    exit 1
  fi
}

netns_pair_names() { # prefix (two letters), second octet of the veth subnet 10.N.0.0/24
  tag=$$
  ns_srv="$1-srv-$tag"
  ns_cli="$1-cli-$tag"
  veth_srv="${1}va$tag"
  veth_cli="${1}vb$tag"
  srv_wg="${1}s$tag"
  srv_ip="10.$2.0.1"
  cli_ip="10.$2.0.2"
}

# The stand-in in the server namespace on all its addresses (so the admin CLI reaches it on
# loopback there), with the given options; sets port.
start_standin() {
  ip netns exec "$ns_srv" "$root/devserver/serve" --host 0.0.0.0 --port 0 --test-controls "$@" \
    >"$work/serve.out" 2>"$work/serve.log" &
  wait_for 20 grep -q '^READY ' "$work/serve.out" || { echo "FAIL: the stand-in did not start" >&2; exit 1; }
  port=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$work/serve.out")
}

# A web server bound to the peer's tunnel address 10.66.0.1 on web_port, serving proof.txt with a
# random text (sets proof). The client namespace has no other route to 10.66.0.0/24, so reading it
# proves the tunnel carries traffic.
start_tunnel_web() {
  mkdir -p "$work/www"
  proof=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  echo "$proof" >"$work/www/proof.txt"
  ip netns exec "$ns_srv" /usr/bin/python3 -m http.server --bind 10.66.0.1 --directory "$work/www" "$web_port" \
    >"$work/web.log" 2>&1 &
  wait_for 10 ip netns exec "$ns_srv" bash -c "exec 3<>/dev/tcp/10.66.0.1/$web_port" ||
    { echo "FAIL: the web server did not start" >&2; exit 1; }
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
