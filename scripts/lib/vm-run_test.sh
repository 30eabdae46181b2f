#!/bin/bash
# scripts/vm-run in one boot: CMD's arguments reach it as given, in the caller's directory and
# environment, as root of a kernel that is not the host's; its standard output, standard error
# and exit status come back apart; the guest's writes stay in the guest; the run's directory
# is gone afterwards.
#
# Exits 77 (skipped) with the reason where QEMU is missing.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)

command -v qemu-system-x86_64 >/dev/null || {
  echo "skipped: no qemu-system-x86_64 (scripts/deps installs it)"
  exit 77
}

work=$(mktemp -d /tmp/vm-run-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The guest names the run's directory (on the kernel's command line) on standard error, to be
# looked for afterwards.
status=0
VM_RUN_TEST_WORD='x y' "$top/scripts/vm-run" sh -c '
  printf "%s|" "$@" "$VM_RUN_TEST_WORD" "$(id -u)" "$(uname -r)" "$PWD"
  touch written-in-the-guest
  echo "run $(sed -n "s/.*pontil[.]run=\([^ ]*\).*/\1/p" /proc/cmdline)" >&2
  echo "to stderr" >&2
  exit 7' vm-run-test "a b" "c'd" '$HOME' '' >"$work/out" 2>"$work/err" || status=$?

failures=0
expect() {
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1: expected [$3], got [$2]"
    failures=$((failures + 1))
  fi
}
guest_release=$(cut -d'|' -f7 "$work/out")
expect "status" "$status" 7
expect "arguments, environment, user, directory" \
  "$(cut -d'|' -f1-6,8 "$work/out")" "a b|c'd|\$HOME||x y|0|$work"
[ -n "$guest_release" ] && [ "$guest_release" != "$(uname -r)" ] ||
  expect "the guest's kernel" "$guest_release" "a release other than $(uname -r)"
expect "standard error" "$(grep -v '^vm-run: guest kernel\|^run ' "$work/err")" "to stderr"
grep -q "^vm-run: guest kernel $guest_release (" "$work/err" ||
  expect "the guest's line" "$(head -n 1 "$work/err")" "vm-run: guest kernel $guest_release (...)"
[ ! -e "$work/written-in-the-guest" ] ||
  expect "the guest's write" "reached the host" "stayed in the guest"
run=$(sed -n 's/^run //p' "$work/err")
[ -n "$run" ] && [ ! -e "$run" ] || expect "the run's directory [$run]" "left" "removed"
cat "$work/err"
exit $((failures > 0))
