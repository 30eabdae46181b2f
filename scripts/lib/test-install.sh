# Shell helpers for the install test suites (scripts/test-install-*): checks and their
# summary, preconditions, the build's install facts, the Debian package, and a cleanup at exit
# that undoes what the suite made, also when a check fails or Ctrl-C ends it.
# Sourced by bash scripts that set $suite (their name) and pass on their arguments: the build
# directory, build/plain by default.

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/plain}" 2>/dev/null && pwd) || build=${1:-$top/build/plain}
ns=pontil-$suite-$$
. "$top/scripts/lib/sandbox-net.sh"

failures=0
tmp=""
undo=()

pass() { echo "PASS: $* [${SECONDS}s]"; }
fail() { echo "FAIL: $* [${SECONDS}s]"; failures=$((failures + 1)); }
check() {
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# scripts/test-install reads a suite's outcome from the file it names: the number of failures,
# or "skipped".
suite_result() { [ -z "${PONTIL_TEST_INSTALL_RESULT:-}" ] || echo "$1" >"$PONTIL_TEST_INSTALL_RESULT"; }

skip() {
  echo "$suite: SKIPPED: $*"
  suite_result skipped
  exit 0
}

# --- Preconditions: each says why it skips -------------------------------------------------

need_root() { [ "$(id -u)" -eq 0 ] || skip "needs root ($*)"; }

need_netns() {
  ip netns add "pontil-probe-$$" 2>/dev/null || skip "cannot make a network namespace"
  ip netns del "pontil-probe-$$"
}

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps installs it)"
  done
}

# The programs built in $build, and the facts of its install (install-facts.sh, which CMake
# writes from cmake/install_facts.cmake), sourced here.
need_build() {
  [ -x "$build/gui/pontil" ] && [ -x "$build/castwatch/castwatch" ] &&
    [ -x "$build/castfeed/castfeed" ] && [ -x "$build/helper/pontil-bridge-helper" ] ||
    skip "no built pontil, pontil-bridge-helper, castwatch and castfeed in $build"
  [ -f "$build/install-facts.sh" ] || skip "no install-facts.sh in $build; configure it again"
  . "$build/install-facts.sh"
}

# The machine's own pontil, installed or not, is not ours to replace or remove.
need_no_pontil() {
  if dpkg-query -W -f='${Status}' pontil 2>/dev/null | grep -q installed; then
    skip "a pontil package is already installed on this machine; not touching it"
  fi
  [ -e "$pontil_package_bindir/pontil" ] &&
    skip "$pontil_package_bindir/pontil exists and belongs to no package of ours"
  return 0
}

# --- What a suite makes, undone at its exit ------------------------------------------------

# Runs the command at exit, the last one given first.
undo_at_exit() { undo+=("$(printf '%q ' "$@")"); }

cleanup() {
  sandbox_cleanup
  local i
  for ((i = ${#undo[@]} - 1; i >= 0; i--)); do eval "${undo[i]}" >/dev/null 2>&1; done
  [ -n "$tmp" ] && rm -rf "$tmp"
}

# Makes the scratch directory $tmp and has cleanup run however the suite ends.
suite_start() {
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  tmp=$(mktemp -d "/tmp/pontil-$suite.XXXXXX")
}

# The suite's last line, which scripts/test and CI read, and its exit status.
suite_end() {
  echo "$suite: $failures failed"
  suite_result "$failures"
  [ "$failures" -eq 0 ]
}

# --- The Debian package --------------------------------------------------------------------

# Makes the package from $build in $tmp/package; sets deb to its file.
build_package() {
  (cd "$build" && cpack -G DEB -B "$tmp/package" >"$tmp/cpack.log" 2>&1) || {
    cat "$tmp/cpack.log"; return 1
  }
  deb=$(ls "$tmp"/package/pontil_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ]
}

# Installs it; at exit it is purged again, and the group removed if its install made it.
install_package() {
  getent group "$pontil_group" >/dev/null || undo_at_exit groupdel "$pontil_group"
  undo_at_exit dpkg --purge pontil
  dpkg -i "$deb"
}
