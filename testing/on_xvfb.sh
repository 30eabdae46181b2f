#!/bin/bash
# Runs a test program on a private Xvfb display, as the scripts start one, with Qt's X11
# platform: what it paints reaches a real X server, whose pixels the test can read back.
#
# Usage: on_xvfb.sh PROGRAM [ARGS...]
# Exits with the program's status; 77 (skipped) with the reason where the X tools are missing.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

for tool in Xvfb xauth mcookie xdpyinfo; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

ns=pontil-on-xvfb-never-made-$$
work=$(mktemp -d /tmp/pontil-on-xvfb.XXXXXX)
. "$top/scripts/lib/sandbox-net.sh"
trap sandbox_cleanup EXIT

sandbox_start_xvfb
status=0
env QT_QPA_PLATFORM=xcb "$sandbox_no_bus" "$@" || status=$?
exit $status
