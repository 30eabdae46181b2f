# The guest's first process after switch_root, in the host's own shell: what the kernel has,
# found beside the run's command, and the command with its output and status written to the
# run's share. Started by scripts/lib/vm-init with the run's directory.
run=$1

# The probes in a namespace of their own, so the command finds the first one as booted; ip's
# batch names each line that failed, and its last line that the batch ran at all.
probe() {
  failed=$(printf 'link add probe0 type bridge vlan_filtering 1\nlink add probe1 type bond\n' |
    unshare -n sh -c 'ip -force -batch - 2>&1; echo batch-ended')
  vlan_filtering=yes bonding=yes mst=no
  case $failed in *batch-ended*) ;; *) vlan_filtering=unknown bonding=unknown ;; esac
  case $failed in *"failed -:1"*) vlan_filtering=no ;; esac
  case $failed in *"failed -:2"*) bonding=no ;; esac
  # MST has no switch of its own in the kernel's build: it comes with the bridge's code.
  grep -q ' br_mst_set_state' /proc/kallsyms && mst=yes
  echo "vm-run: guest kernel $(uname -r) ($(cat "$run/machine")):" \
    "VLAN filtering $vlan_filtering, bonding $bonding, MST $mst" >"$run/facts"
}
probe &
probe_pid=$!
bash "$run/command" >"$run/stdout" 2>"$run/stderr" </dev/null
echo $? >"$run/status"
wait $probe_pid
sync
# isa-debug-exit at port 0xf4 ends QEMU; the status is already in the share.
printf '\001' | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
echo o >/proc/sysrq-trigger
