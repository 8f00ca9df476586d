#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer trees and
# runs every test in both.  Exit status is non-zero when anything fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Many tests spend their time waiting (on a time-out, a child, the agent's
# start), not computing: on a machine of few cores more of them run at once
# than there are cores (KT_TEST_JOBS sets it).
test_jobs=${KT_TEST_JOBS:-$(( jobs < 4 ? 4 : jobs ))}
started=$(date +%s)
phase() { echo "== $1 (at $(( $(date +%s) - started )) s)"; }

"$top/scripts/install-deps.sh"

# Layer rules of the include lines and module cycles: a break fails at once.
echo "== include rules and module cycles"
python3 "$top/scripts/check-includes.py" "$top"

"$top/scripts/build.sh" normal

# The tests wait on their children much of the time and leave the machine
# half idle: the next tree builds meanwhile at the lowest CPU and I/O
# priority (the sanitizer tree behind the normal tests, the fuzz targets
# behind the sanitizer tests), its output kept and shown when it fails.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
low=(nice -n 19)
if ionice -c 3 true 2>/dev/null; then
  low+=(ionice -c 3)
fi
behind() {
  local name=$1
  shift
  "${low[@]}" "$@" >"$logs/$name.log" 2>&1 &
}
finish() {
  local name=$1 pid=$2
  if ! wait "$pid"; then
    echo "== build of $name failed"
    tail -n 60 "$logs/$name.log"
    return 1
  fi
}

status=0
behind asan "$top/scripts/build.sh" asan
asan_build=$!
phase "tests (normal build)"
ctest --test-dir "$top/build" -j "$test_jobs" --output-on-failure --repeat until-pass:2 || status=1
finish asan "$asan_build" || exit 1

fuzz_build=""
if [ -x "$top/scripts/fuzz-all.sh" ]; then
  behind fuzz "$top/scripts/fuzz-all.sh" build
  fuzz_build=$!
fi
phase "tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-asan" -j "$test_jobs" --output-on-failure --repeat until-pass:2 || status=1

if [ -n "$fuzz_build" ]; then
  finish fuzz "$fuzz_build" || exit 1
  phase "fuzz targets"
  "$top/scripts/fuzz-all.sh" run || status=1
fi
phase "done"
exit $status
