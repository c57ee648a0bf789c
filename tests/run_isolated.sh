#!/usr/bin/env bash
# Runs one test executable with per-user directories of its own, so no test
# sees another's files or the machine's.
set -u
if [ -n "${SV_TEST_MACHINE_LOCK:-}" ] && command -v flock >/dev/null 2>&1; then
  if { exec 9>>"/tmp/skelvardyn-test-${SV_TEST_MACHINE_LOCK}.lock"; } 2>/dev/null; then
    flock 9
  fi
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/sv-test.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/tmp" "$root/xdg-data" "$root/xdg-config" "$root/xdg-cache" "$root/xdg-runtime"
chmod 700 "$root/xdg-runtime"
export HOME="$root/home"
export TMPDIR="$root/tmp"
export XDG_DATA_HOME="$root/xdg-data"
export XDG_CONFIG_HOME="$root/xdg-config"
export XDG_CACHE_HOME="$root/xdg-cache"
export XDG_RUNTIME_DIR="$root/xdg-runtime"
export QT_QPA_PLATFORM=offscreen
export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-software}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
unset SKELVARDYN_WEBSITE_URL SKELVARDYN_DOWNLOADS_URL SKELVARDYN_UPDATE_MANIFEST_URL \
      SKELVARDYN_SUPPORT_URL SKELVARDYN_AUTOMATIC_UPDATE_CHECKS SKELVARDYN_API_BASE_URL
"$@"
