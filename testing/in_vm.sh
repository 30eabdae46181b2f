#!/bin/sh
# Runs a test program inside Debian's own kernel (scripts/vm-run); skipped where no virtual
# machine can run here. A guest that fails to boot or to return the status is a failure.
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "skipped: no qemu-system-x86_64 (scripts/deps installs it)"
  exit 77
fi
exec "$(dirname "$0")/../scripts/vm-run" "$@"
