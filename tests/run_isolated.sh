#!/usr/bin/env bash
# Runs one test executable with per-user directories of its own, so no test
# sees another's files or the machine's.
set -u

# A test that names a machine-wide lock binds a fixed port (the discovery
# port). Where the machine allows it, such a test runs in a network of its
# own with loopback alone: no other program's adverts reach it there, none
# holds its port, and it needs no lock. Root needs only the network
# namespace; another user becomes root in a user namespace to bring loopback
# up, then maps back to itself, so the test runs as that user.
in_own_network() {
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- sh -c 'PATH="$PATH:/usr/sbin:/sbin"; ip link set lo up && exec "$@"' sh "$@"
  else
    exec unshare --map-root-user --net -- sh -c 'PATH="$PATH:/usr/sbin:/sbin"; user=$1 group=$2; shift 2
      ip link set lo up && exec unshare --map-user="$user" --map-group="$group" -- "$@"' \
      sh "$(id -u)" "$(id -g)" "$@"
  fi
}
if [ -n "${SV_TEST_MACHINE_LOCK:-}" ] && [ -z "${SV_TEST_OWN_NETWORK:-}" ]; then
  if why=$( (in_own_network true) 2>&1 >/dev/null ); then
    export SV_TEST_OWN_NETWORK=1
    in_own_network "$0" "$@"
  fi
  echo "run_isolated.sh: no network namespace here; the test shares the machine's network" >&2
  # What the trial said, on one line.
  why=$(printf '%s\n' "$why" | awk 'NF { printf "%s%s", sep, $0; sep = "; " }')
  echo "run_isolated.sh: ${why:-the trial gave no reason}" >&2
  if command -v flock >/dev/null 2>&1; then
    if { exec 9>>"/tmp/skelvardyn-test-${SV_TEST_MACHINE_LOCK}.lock"; } 2>/dev/null; then
      flock 9
    fi
  fi
fi
# Without a directory of its own the test would write into /.
root=$(mktemp -d "${TMPDIR:-/tmp}/sv-test.XXXXXX") || exit 1
# The runtime directory holds sockets, whose paths must stay short whatever
# TMPDIR is called, as /run/user/N does on a desktop.
runtime=$(mktemp -d /tmp/sv-run.XXXXXX) || { rm -rf "$root"; exit 1; }
trap 'rm -rf "$root" "$runtime"' EXIT
mkdir -p "$root/home" "$root/tmp" "$root/xdg-data" "$root/xdg-config" "$root/xdg-cache"
export HOME="$root/home"
export TMPDIR="$root/tmp"
export XDG_DATA_HOME="$root/xdg-data"
export XDG_CONFIG_HOME="$root/xdg-config"
export XDG_CACHE_HOME="$root/xdg-cache"
export XDG_RUNTIME_DIR="$runtime"
export QT_QPA_PLATFORM=offscreen
export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-software}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
unset SKELVARDYN_WEBSITE_URL SKELVARDYN_DOWNLOADS_URL SKELVARDYN_UPDATE_MANIFEST_URL \
      SKELVARDYN_SUPPORT_URL SKELVARDYN_AUTOMATIC_UPDATE_CHECKS SKELVARDYN_API_BASE_URL
"$@"
