#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer tree and runs every test
# in it, builds the optimised programs and runs there the tests that need
# them, then the fuzz targets.  Exit status is non-zero when anything fails.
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

# Every test runs once, in the sanitizer tree: the address and undefined-
# behaviour checks see everything the tests do, and one run of the suite
# instead of two halves the time on a machine of few cores.  The optimised
# tree builds the installed programs and tools (its warnings count) and the
# few tests whose full form only it can run: peaks of memory that the
# sanitizer's quarantine hides, and runs too long under the sanitizers.
normal_tests=(wexserver_wexrestore_test db_btree_test crushbox_crushbox_test cli_ktcliargs_test)
normal_only='RestoreTreeTest\.NamesAndDirectoriesWaitInFilesNotInMemory|ModelTest\.|CrushboxTest\.HundredMegabytesRoundTrip|CliArgsTest\.AStartThatNeverComesUpIsWaitedForWithoutSpinning'
mapfile -t installed < <("$top/scripts/layout-home.sh" --targets)

"$top/scripts/build.sh" asan

# The tests wait on their children much of the time and leave the machine
# half idle: the other trees build meanwhile at the lowest CPU and I/O
# priority (the optimised programs, then the fuzz targets), their output
# kept and shown when they fail.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
low=(nice -n 19)
if ionice -c 3 true 2>/dev/null; then
  low+=(ionice -c 3)
fi
finish() {
  local name=$1 pid=$2
  if ! wait "$pid"; then
    echo "== build of $name failed"
    tail -n 60 "$logs/behind.log"
    return 1
  fi
}

status=0
"${low[@]}" bash -c '"$1/scripts/build.sh" normal "${@:2}" &&
  { [ ! -x "$1/scripts/fuzz-all.sh" ] || "$1/scripts/fuzz-all.sh" build; }' _ \
  "$top" "${installed[@]}" "${normal_tests[@]}" >"$logs/behind.log" 2>&1 &
behind_pid=$!

phase "tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-asan" -j "$test_jobs" --output-on-failure --repeat until-pass:2 || status=1

finish "the optimised programs and the fuzz targets" "$behind_pid" || exit 1
phase "tests that need the optimised build"
ctest --test-dir "$top/build" -R "$normal_only" -j "$test_jobs" --output-on-failure --repeat until-pass:2 || status=1

if [ -x "$top/scripts/fuzz-all.sh" ]; then
  phase "fuzz targets"
  "$top/scripts/fuzz-all.sh" run || status=1
fi
phase "done"
exit $status
