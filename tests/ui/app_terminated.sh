#!/usr/bin/env bash
# The real app, told to terminate (as a session logout does), quits through the normal path:
# the VPN disconnection runs and is logged before the process exits with status 0.
set -euo pipefail
bin="$1/zelvory-vpn"
out=$(mktemp)
trap 'rm -f "$out"; [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null || true' EXIT

QT_QPA_PLATFORM=offscreen "$bin" >"$out" 2>&1 &
pid=$!
# Wait for the start-up sequence to reach the window (bounded by the client's time-outs).
for _ in $(seq 1 300); do
  grep -q "Token is null" "$out" && break
  kill -0 "$pid" 2>/dev/null || { cat "$out"; echo "app exited early"; exit 1; }
  sleep 0.1
done
sleep 1
kill -TERM "$pid"
status=0
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then cat "$out"; echo "app still running 10 s after SIGTERM"; exit 1; fi
wait "$pid" || status=$?
pid=""
if [ "$status" -ne 0 ]; then cat "$out"; echo "exit status $status"; exit 1; fi
if ! grep -q "App 退出" "$out"; then cat "$out"; echo "no disconnection on quit"; exit 1; fi
echo "terminated cleanly"
