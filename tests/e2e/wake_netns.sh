#!/usr/bin/env bash
# Back after a network outage, between two network namespaces joined by a veth pair:
#   server namespace: the backend stand-in;
#   client namespace: tst_wake_netns, i.e. the real shell (offscreen) with the simulated tunnel,
#                     logged in, connected, its notification channel open.
# The test takes its own end of the link down and up again (as switching Wi-Fi off and on does) and
# measures how soon the channel is open and a heartbeat answered. Needs root; without root it
# skips, except in CI where it fails. Everything it creates is removed on exit, also on failure.
# Usage: wake_netns.sh APP_BIN_DIR TESTS_BUILD_DIR
# ZV_E2E_DOWN_SECONDS (20): the first outage; ZV_E2E_MEDIAN_RUNS (10) further outages of
# ZV_E2E_MEDIAN_DOWN_MS (1500) each for the median.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/common/netns_pair.sh
. "$root/tests/common/netns_pair.sh"
test_bin="${2:?usage: wake_netns.sh APP_BIN_DIR TESTS_BUILD_DIR}/e2e_tst_wake_netns"

skip_or_fail() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $*" >&2; exit 1; fi
  echo "SKIP: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip_or_fail "needs root (network namespaces)"
for tool in ip curl wireguard-go /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip_or_fail "$tool is not installed (scripts/install-deps)"
done
[ -x "$test_bin" ] || { echo "FAIL: $test_bin is not built" >&2; exit 1; }

tag=$$
ns_srv="zw-srv-$tag"
ns_cli="zw-cli-$tag"
veth_srv="zwva$tag"
veth_cli="zwvb$tag"
srv_wg="zws$tag"
srv_ip=10.78.0.1
cli_ip=10.78.0.2
work=$(mktemp -d /tmp/zv-wake.XXXXXX)

cleanup() {
  local status=$?
  set +e
  netns_pair_down
  if [ "$status" -ne 0 ]; then
    echo "--- stand-in log (tail)"; tail -n 30 "$work/serve.log" 2>/dev/null
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

netns_pair_up

ip netns exec "$ns_srv" "$root/devserver/serve" --host 0.0.0.0 --port 0 --test-controls \
  >"$work/serve.out" 2>"$work/serve.log" &
wait_for 20 grep -q '^READY ' "$work/serve.out" || { echo "FAIL: the stand-in did not start" >&2; exit 1; }
port=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$work/serve.out")

echo "server namespace $ns_srv (stand-in on $srv_ip:$port), client namespace $ns_cli"
ip netns exec "$ns_cli" env \
  ZV_E2E_API_URL="http://$srv_ip:$port" \
  ZV_E2E_SERVER="ip netns exec $ns_srv" \
  ZV_E2E_PORT="$port" \
  ZV_E2E_LINK="$veth_cli" \
  "$root/scripts/with-session" "$test_bin" &
# In the background so that a signal reaches the trap at once (cleanup ends the test's processes).
wait $!
