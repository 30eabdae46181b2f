#!/bin/sh
# Runs the real systemd-networkd on the files of DIR in the current network namespace, until
# every link named is configured (or 30 s have passed), then stops it. Name the ports: a port
# is configured once its bridge was made with its .netdev settings and it joined it, while a
# bridge without carrier stays "configuring" for its addresses. Its files and state
# live in a private mount namespace: a tmpfs over /etc/systemd/network and /run/systemd, and
# a read-only sysfs of this network namespace, which tells networkd not to wait for udev.
#
# Usage: run_networkd.sh DIR PORT...   (as root, in the network namespace to configure)
# Exits 0 once every link is configured, 1 otherwise; networkd's own lines go to DIR/networkd.log.
set -eu
dir=$1
shift
exec unshare --mount --propagation private sh -eu -c '
  dir=$1
  shift
  mount -t tmpfs tmpfs /etc/systemd/network
  mount -t tmpfs tmpfs /run/systemd
  mkdir /run/systemd/netif
  chown systemd-network:systemd-network /run/systemd/netif
  mount -t sysfs -o ro sysfs /sys
  for file in "$dir"/*.netdev "$dir"/*.network; do
    [ -e "$file" ] && install -m 0644 "$file" /etc/systemd/network/
  done
  /lib/systemd/systemd-networkd >"$dir/networkd.log" 2>&1 &
  networkd=$!
  configured() {
    for link in "$@"; do
      index=$(cat "/sys/class/net/$link/ifindex" 2>/dev/null) || return 1
      grep -qx "ADMIN_STATE=configured" "/run/systemd/netif/links/$index" 2>/dev/null || return 1
    done
  }
  status=1
  for i in $(seq 300); do
    if configured "$@"; then status=0; break; fi
    sleep 0.1
  done
  kill "$networkd"
  wait "$networkd" || true
  exit $status
' run_networkd "$dir" "$@"
