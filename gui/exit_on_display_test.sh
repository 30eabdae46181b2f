#!/bin/bash
# File > Exit, the toolbar's Exit and closing the main window end pontil at once on a real X
# display, whatever else is open: a stack window, a bridge dialog and its port dialog.
#
# Usage: exit_on_display_test.sh PONTIL WINDOW_CLOSE_REQUEST
# Runs as root, in a network namespace and on an Xvfb display of its own; exits 77 (skipped)
# with the reason where it cannot.
set -euo pipefail

binary=$1
close_request=$2
top=$(cd "$(dirname "$0")/.." && pwd)

skip() {
  echo "skipped: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root for its network namespace"
for tool in ip Xvfb xauth mcookie xdpyinfo xdotool import convert; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

ns=pontil-exit-test-$$
work=$(mktemp -d /tmp/pontil-exit-test.XXXXXX)
. "$top/scripts/lib/sandbox-net.sh"
trap sandbox_cleanup EXIT

# The port dialog of the first port, from the bridge dialog's Interfaces page: a click in the
# list gives it the keyboard, End and Home select the first row, and "More Info About
# Selected Interface" is the third widget after the list.
open_port_dialog() {
  local dialog=$1 WIDTH HEIGHT
  sandbox_size "$dialog"
  sandbox_click "$dialog" 45 $((HEIGHT / 2))
  sandbox_keys "$dialog" End Home Tab Tab Tab space
  sandbox_window "Bridge [br0] - Port [lan1] - Configuration" >/dev/null
}

# Starts pontil and opens the dialog of br0, its port dialog and a stack window; sets main.
start_with_every_window() {
  sandbox_start_pontil "$binary"
  main=$(sandbox_window pontil)
  open_port_dialog "$(sandbox_open_bridge_dialog "$main" br0)"
  sandbox_open_stack "$main" >/dev/null
}

ended() {
  local state
  state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# The toolbar's last button, Exit: the right end of what the right half of the window shows
# below the menu bar's titles, all of which sit in its left half.
click_toolbar_exit() {
  local main=$1 WIDTH HEIGHT box x y w h
  sandbox_size "$main"
  xdotool windowraise "$main"
  sleep 0.4
  import -window "$main" "$work/main.png"
  box=$(convert "$work/main.png" -crop "$((WIDTH / 2))x70+$((WIDTH / 2))+0" +repage -trim \
    -format '%w %h %X %Y' info:)
  read -r w h x y <<<"$box"
  sandbox_click "$main" $((WIDTH / 2 + ${x#+} + w - 10)) $((${y#+} + h / 2))
}

# Waits up to 10 s for pontil to end; it must, and with status 0.
expect_exit() {
  local what=$1 i status=0
  for ((i = 0; i < 100; i++)); do
    ended "$pontil_pid" && break
    sleep 0.1
  done
  if ! ended "$pontil_pid"; then
    echo "FAIL: $what left pontil running, with the windows:"
    xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | sed 's/^/  /'
    kill "$pontil_pid"
  fi
  wait "$pontil_pid" || status=$?
  sandbox_forget "$pontil_pid"
  [ "$i" -lt 100 ] || return 1
  if [ "$status" -ne 0 ]; then
    echo "FAIL: $what: pontil ended with status $status"
    return 1
  fi
  echo "ok: $what ends pontil"
}

sandbox_build_network
sandbox_start_xvfb
failures=0

start_with_every_window
sandbox_keys "$main" alt+f x
expect_exit "File > Exit" || failures=$((failures + 1))

start_with_every_window
click_toolbar_exit "$main"
expect_exit "the toolbar's Exit" || failures=$((failures + 1))

start_with_every_window
"$close_request" "$main"
expect_exit "closing the main window" || failures=$((failures + 1))

exit $((failures > 0))
