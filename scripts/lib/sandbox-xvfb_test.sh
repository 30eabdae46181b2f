#!/bin/bash
# The scripts' private X server keeps a client that arrives while its last client leaves: the
# GUI tests start pontil again right after the previous one ended. Xvfb is held stopped while
# one client leaves and the next connects, so that both reach it at once.
#
# Exits 77 (skipped) with the reason where the X tools are missing.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)

skip() {
  echo "skipped: $*"
  exit 77
}

for tool in Xvfb xauth mcookie xdpyinfo xprop; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

ns=pontil-xvfb-test-never-made-$$
work=$(mktemp -d /tmp/pontil-xvfb-test.XXXXXX)
. "$top/scripts/lib/sandbox-net.sh"
# A stopped process takes SIGTERM only once it runs again.
trap '[ -z "$sandbox_xvfb_pid" ] || kill -CONT "$sandbox_xvfb_pid" 2>/dev/null; sandbox_cleanup' EXIT

sandbox_start_xvfb

# The last client: xprop prints the root window's properties once it is connected.
sandbox_spawn xprop -spy -root >"$work/xprop.out" 2>&1
leaving=$spawned_pid
sandbox_retry 100 test -s "$work/xprop.out" || sandbox_die "xprop did not connect"

kill -STOP "$sandbox_xvfb_pid"
kill "$leaving"
wait "$leaving" 2>/dev/null || true
sandbox_forget "$leaving"
xdpyinfo >"$work/xdpyinfo.out" 2>&1 &
arriving=$!
sleep 0.5  # connected and waiting for the server's answer
kill -CONT "$sandbox_xvfb_pid"

if ! wait "$arriving"; then
  echo "FAIL: a client that arrived while the last one left was dropped:"
  sed 's/^/  /' "$work/xdpyinfo.out"
  exit 1
fi
echo "ok: the client that arrived while the last one left has the display"
