#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer trees and
# runs every test in both.  Exit status is non-zero when anything fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/install-deps.sh"

"$top/scripts/build.sh" normal
"$top/scripts/build.sh" asan

status=0
echo "== tests (normal build)"
ctest --test-dir "$top/build" -j "$jobs" --output-on-failure --repeat until-pass:2 || status=1
echo "== tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-asan" -j "$jobs" --output-on-failure --repeat until-pass:2 || status=1

if [ -x "$top/scripts/fuzz-all.sh" ]; then
  echo "== fuzz targets"
  "$top/scripts/fuzz-all.sh" || status=1
fi
exit $status
