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

require_root_and_tools "network namespaces" ip curl wireguard-go /usr/bin/python3
[ -x "$test_bin" ] || { echo "FAIL: $test_bin is not built" >&2; exit 1; }

netns_pair_names zw 78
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

start_standin

echo "server namespace $ns_srv (stand-in on $srv_ip:$port), client namespace $ns_cli"
ip netns exec "$ns_cli" env \
  ZV_E2E_API_URL="http://$srv_ip:$port" \
  ZV_E2E_SERVER="ip netns exec $ns_srv" \
  ZV_E2E_PORT="$port" \
  ZV_E2E_LINK="$veth_cli" \
  "$root/scripts/with-session" "$test_bin" &
# In the background so that a signal reaches the trap at once (cleanup ends the test's processes).
wait $!
