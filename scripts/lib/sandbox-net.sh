# Shell helpers for scripts/demo and scripts/screenshots: the sandbox network, Xvfb and GUI driving.
# Sourced by bash scripts that set $ns (their namespace) and $work (a scratch directory), and
# that call sandbox_cleanup when they end, through sandbox_clean_up_at_exit or a trap of
# their own. Nothing here touches another namespace.

sandbox_pids=""
sandbox_xvfb_pid=""
sandbox_holding=""    # set while a background process starts and its pid is not yet kept
sandbox_held_signal=""

sandbox_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

in_ns() { ip netns exec "$ns" "$@"; }

# Runs a command every 0.1 s until it succeeds, at most $1 times; fails if it never does.
sandbox_retry() {
  local times=$1 i
  shift
  for ((i = 0; i < times; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

sandbox_ns_exists() { ip netns list | awk -v ns="$ns" '$1 == ns { found = 1 } END { exit !found }'; }

# Holds an exclusive lock for the life of the script; a second run is refused with a message.
sandbox_take_lock() {
  local lock=$1
  exec 9>>"$lock"
  if ! flock -n 9; then
    sandbox_die "another run is still going (pid $(cat "$lock" 2>/dev/null || echo '?')," \
      "lock $lock): close its pontil window or press Ctrl-C there, then try again"
  fi
  echo $$ >"$lock"
}

sandbox_need_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  sandbox_die "needs root for its network namespace; run it with sudo"
}

# Has sandbox_cleanup run however the script ends: at its end, on an error, on Ctrl-C or on
# SIGTERM. Bash runs a trap once the foreground command has ended, whatever that command did
# with the signal, so an interrupt always ends the script here.
sandbox_clean_up_at_exit() {
  trap 'sandbox_on_signal INT' INT
  trap 'sandbox_on_signal TERM' TERM
  trap sandbox_finish EXIT
}

sandbox_on_signal() {
  if [ -n "$sandbox_holding" ]; then sandbox_held_signal=$1; else sandbox_finish "$1"; fi
}

# Cleans up, then ends the script: by the signal $1 if one came, so that a calling shell stops
# too, as it does when Ctrl-C ends an ordinary command; else with the script's own status.
# Ctrl-C and SIGTERM are ignored from here on, by the shell and by the commands that clean
# up, so that a second one cannot cut the cleanup short.
sandbox_finish() {
  local status=$? signal=${1:-}
  trap '' INT TERM
  trap - EXIT
  sandbox_cleanup || true
  if [ -n "$signal" ]; then
    trap - "$signal"
    kill -s "$signal" $$
  fi
  exit "$status"
}

# Between starting a background process and keeping its pid a signal must wait: the trap
# would run sandbox_cleanup, which cannot end a process whose pid it does not know.
sandbox_hold_signals() { sandbox_holding=yes; }
sandbox_release_signals() {
  sandbox_holding=""
  [ -z "$sandbox_held_signal" ] || sandbox_finish "$sandbox_held_signal"
}

# Makes the scratch directory $work from a mktemp template. mktemp runs deaf to Ctrl-C:
# ended after making the directory but before printing its name, it would leave a directory
# that sandbox_cleanup cannot know of.
sandbox_make_work() {
  work=$(trap '' INT TERM; mktemp -d "$1")
}

# Starts a process in the background and remembers its pid for sandbox_cleanup.
sandbox_spawn() {
  sandbox_hold_signals
  "$@" &
  sandbox_pids="$sandbox_pids $!"
  spawned_pid=$!
  sandbox_release_signals
}

# Forgets a pid that sandbox_spawn remembered, once the caller has reaped it: the number may
# then belong to another process, which sandbox_cleanup must not signal.
sandbox_forget() {
  local pid kept=""
  for pid in $sandbox_pids; do
    [ "$pid" = "$1" ] || kept="$kept $pid"
  done
  sandbox_pids=$kept
}

# Ends a process that sandbox_spawn started, reaps it and forgets its pid.
sandbox_reap() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  sandbox_forget "$1"
}

# One bridge with three veth ports and static forwarding entries, and two STP bridges joined
# by two veth pairs: a loop, so that the kernel's spanning tree blocks one port.
sandbox_build_network() {
  if sandbox_ns_exists; then
    echo "Removing the namespace $ns left by an earlier run that did not finish"
    ip netns del "$ns"
  fi
  ip netns add "$ns"
  in_ns ip link set lo up
  in_ns ip link add br0 type bridge
  local i
  for i in 1 2 3; do
    in_ns ip link add "lan$i" type veth peer name "host$i"
    in_ns ip link set "lan$i" master br0
    in_ns ip link set "lan$i" up
    in_ns ip link set "host$i" up
    in_ns bridge fdb add "02:00:5e:00:0$i:01" dev "lan$i" master static
    in_ns bridge fdb add "02:00:5e:00:0$i:02" dev "lan$i" master static
  done
  in_ns ip link set br0 up
  # Forward delay and hello time in 1/100 s: the spanning tree settles within seconds.
  in_ns ip link add stp1 type bridge stp_state 1 forward_delay 200 hello_time 100 priority 4096
  in_ns ip link add stp2 type bridge stp_state 1 forward_delay 200 hello_time 100 priority 32768
  for i in 1 2; do
    in_ns ip link add "up$i" type veth peer name "down$i"
    in_ns ip link set "up$i" master stp1
    in_ns ip link set "down$i" master stp2
  done
  in_ns ip link add spare type bridge
  for i in stp1 stp2 up1 up2 down1 down2; do in_ns ip link set "$i" up; done
}

# Kernel STP states of the four looped ports, one word per port, e.g. "forwarding".
sandbox_stp_states() {
  local port
  for port in up1 up2 down1 down2; do
    in_ns bridge link show dev "$port" |
      awk '{ for (i = 1; i < NF; i++) if ($i == "state") s = $(i + 1) } END { print s ? s : "?" }'
  done | paste -sd ' '
}

sandbox_tree_settled() {
  [ "$(sandbox_stp_states | tr ' ' '\n' | sort | paste -sd ' ')" = "blocking forwarding forwarding forwarding" ]
}

# Waits until one looped port blocks and the other three forward.
sandbox_wait_spanning_tree() {
  sandbox_retry 200 sandbox_tree_settled ||
    sandbox_die "the spanning tree did not settle: $(sandbox_stp_states)"
}

# A private X server: sets DISPLAY and XAUTHORITY to it.
sandbox_start_xvfb() {
  local auth=$work/Xauthority display_file=$work/display
  : >"$auth"
  xauth -q -f "$auth" add :0 . "$(mcookie)"
  # -displayfd picks a free display number; -br gives a black root that -trim crops away.
  # -noreset: by default the server resets when its last client leaves and drops every client
  # still in its connection setup, so a pontil started right after the previous one ended
  # could find no display.
  sandbox_hold_signals
  Xvfb -displayfd 8 -screen 0 1280x900x24 -br -nolisten tcp -noreset -auth "$auth" \
    8>"$display_file" 2>"$work/xvfb.log" &
  sandbox_xvfb_pid=$!
  sandbox_release_signals
  sandbox_retry 100 test -s "$display_file" ||
    sandbox_die "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(cat "$display_file")"
  # The cookie was written for :0; give it the display that was picked.
  xauth -q -f "$auth" add "$DISPLAY" . "$(xauth -f "$auth" list :0 | awk '{print $3}')"
  export XAUTHORITY=$auth
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  sandbox_retry 100 xdpyinfo >/dev/null 2>&1 || sandbox_die "cannot connect to Xvfb on $DISPLAY"
}

# The session bus setting for every pontil these scripts start: none at all. Where dbus-x11
# is installed, an X client without a bus would have libdbus autolaunch one, and that
# dbus-launch would outlive the script.
sandbox_no_bus="DBUS_SESSION_BUS_ADDRESS=disabled:"

# Runs pontil in the namespace, on $DISPLAY; sets pontil_pid.
sandbox_start_pontil() {
  local binary=$1
  # ip netns exec mounts a sysfs of the namespace on /sys for the program it starts; env and
  # ip each exec the next, so the pid is pontil's.
  sandbox_spawn env "$sandbox_no_bus" ip netns exec "$ns" "$binary"
  pontil_pid=$spawned_pid
}

# Prints the first visible window whose title matches the pattern $1, except the window $2.
sandbox_find_window() {
  local found
  found=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | grep -vx "$2" | head -1)
  [ -n "$found" ] && echo "$found"
}

# The id of a visible window titled exactly $1, other than the window $2 if one is given,
# waiting up to 10 s.
sandbox_window() {
  local title=$1 skip=${2:-none} pattern
  pattern="^$(printf '%s' "$title" | sed 's/[][\.*^$]/\\&/g')\$"
  sandbox_retry 100 sandbox_find_window "$pattern" "$skip" ||
    sandbox_die "no window titled '$title' appeared"
}

# Sets WIDTH and HEIGHT (the caller's, if it declared them local) to a window's size.
sandbox_size() {
  eval "$(xdotool getwindowgeometry --shell "$1" | grep -E '^(WIDTH|HEIGHT)=')"
}

# Widens a stack window, as a user would, so that the legend's longest line shows whole.
sandbox_show_stack_whole() {
  local stack=$1 WIDTH HEIGHT
  sandbox_size "$stack"
  [ "$WIDTH" -ge 300 ] || timeout 5 xdotool windowsize --sync "$stack" 300 "$HEIGHT" ||
    xdotool windowsize "$stack" 300 "$HEIGHT"
}

# Gives a window the keyboard focus (there is no window manager on Xvfb) and sends keys.
# xdotool's --sync waits for ever on a window that never takes the focus; 5 s is plenty.
sandbox_focus() {
  [ -n "$1" ] || return 1
  timeout 5 xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
}

sandbox_keys() {
  local window=$1; shift
  sandbox_focus "$window" || return 1
  xdotool key --delay 60 "$@"
}

sandbox_type() {
  local window=$1; shift
  sandbox_focus "$window" || return 1
  xdotool type --delay 60 "$@"
}

# The main window's commands, through its menus as a user at the keyboard reaches them: a
# menu opened by its mnemonic has its first entry highlighted.
sandbox_add_bridge() {
  local main=$1 name=$2 request
  sandbox_keys "$main" alt+e Return
  request=$(sandbox_window pontil "$main") || return 1
  sandbox_type "$request" "$name"
  sandbox_keys "$request" Return
}
# Delete asks first, with Cancel focused: Tab moves to Delete.
sandbox_delete_selected() {
  local main=$1 question
  sandbox_keys "$main" alt+e Down Return
  question=$(sandbox_window pontil "$main") || return 1
  sandbox_keys "$question" Tab space
}
sandbox_edit_selected() { sandbox_keys "$1" alt+e Down Down Return; }
sandbox_refresh() { sandbox_keys "$1" alt+v Return; }
sandbox_open_stack() {
  sandbox_keys "$1" alt+v Down Return
  sandbox_window "Stack window"
}

# Selects a bridge in the main list by typing its name, as the list's type-ahead allows. A
# click low in the list gives it the keyboard, which a closed menu does not hand back on Xvfb.
sandbox_select_bridge() {
  local main=$1 name=$2 WIDTH HEIGHT
  sandbox_size "$main"
  sandbox_click "$main" $((WIDTH / 2)) $((HEIGHT - 40))
  sandbox_keys "$main" Home
  sleep 0.5  # lets the type-ahead forget earlier keys
  sandbox_type "$main" "$name"
}

sandbox_open_bridge_dialog() {
  local main=$1 bridge=$2
  sandbox_select_bridge "$main" "$bridge"
  sandbox_edit_selected "$main"
  sandbox_window "Bridge [$bridge] - Configuration"
}

# Clicks with button 1 at a point given relative to a window's top-left corner, on top.
sandbox_click() {
  local window=$1 x=$2 y=$3
  xdotool windowraise "$window"  # all windows open at (0, 0) on Xvfb
  xdotool mousemove --window "$window" "$x" "$y" click 1
}

# Small pictures for the repository: an interface drawing needs no more than 128 colours.
sandbox_png_options="-strip -colors 128 -define png:compression-level=9"

# Saves the whole screen, cropped to what is drawn on the black root, as a PNG.
sandbox_shot_screen() {
  local out=$1
  sleep 0.4
  import -window root "$work/screen.png"
  convert "$work/screen.png" -trim +repage $sandbox_png_options "PNG8:$out"
}

# Saves one top-level window as a PNG; raised first, as nothing else stacks windows on Xvfb.
sandbox_shot_window() {
  local window=$1 out=$2
  xdotool windowraise "$window"
  sleep 0.4
  import -window "$window" "$work/window.png"
  convert "$work/window.png" $sandbox_png_options "PNG8:$out"
}

# Number of distinct colours of a picture; a blank or failed capture has one or two.
sandbox_colours() { identify -format '%k' "$1"; }

# Ends what this script started, by pid, and removes its namespace; safe to call twice.
sandbox_cleanup() {
  local pid
  for pid in $sandbox_pids $sandbox_xvfb_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $sandbox_pids $sandbox_xvfb_pid; do
    wait "$pid" 2>/dev/null || true
  done
  sandbox_pids=""
  sandbox_xvfb_pid=""
  if sandbox_ns_exists; then ip netns del "$ns" || true; fi
  [ -n "${work:-}" ] && rm -rf "$work"
}
