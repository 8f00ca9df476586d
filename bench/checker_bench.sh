#!/usr/bin/env bash
# A fixer transfer with no mismatches against a checker transfer without
# the fixer option, through the real agent and the test filer, same run.
#
#   bench/checker_bench.sh [build dir, default build-bench] [tree dir] [scale, default 1] [rounds, default 3]
#
# The tree is T2 of the shared benchmark trees (/work/shared/bench-data/mktrees.sh,
# 4 x 256 MiB), made once in the tree directory (default /tmp/kt-bench-trees).
# The agent runs from a home laid out from the build, in a network namespace
# of its own (port 10566 is fixed), with [Wex] "Access List" 127.0.0.1,
# "Backup Database" NONE and "GenerateVerifyChecksums" TRUE.  The test filer
# first takes a baseline into a replica (not timed); then each round runs
#
#   A  wex_testfiler -l -F REPLICA T2   (checker with option 0x40: the filer
#                                        checks every block, the agent polls
#                                        for notices and waits for the end one)
#   B  wex_testfiler -l -c REPLICA T2   (checker without the fixer option)
#
# in the order A B B A, and the medians of A and B are compared (goal A / B
# <= 1.1).  Both sides check the same 262,144 blocks.  Run by hand as root;
# never a test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
trees=${2:-/tmp/kt-bench-trees}
scale=${3:-1}
rounds=${4:-3}

if [ -z "${KT_BENCH_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "checker_bench needs root (a network namespace)" >&2; exit 1; }
  if [ ! -d "$trees/T2" ]; then
    mkdir -p "$trees"
    /work/shared/bench-data/mktrees.sh "$trees" "$scale" T2 >/dev/null
  fi
  exec env KT_BENCH_IN_NAMESPACE=1 unshare -n "$0" "$build" "$trees" "$scale" "$rounds"
fi
ip link set lo up

filer=$build/ketterow/testfiler/wex_testfiler
[ -x "$filer" ] || { echo "no $filer: build the bench tree first" >&2; exit 1; }
work=$(mktemp -d "${KT_BENCH_WORK:-/tmp}/kt-checkerbench.XXXXXX")
home=$work/home
trap 'KTHOME=$home "$home/bin/ktpmgr" shutdown >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$top/scripts/layout-home.sh" "$build" "$home" >/dev/null
export KTHOME=$home
sed -i '/^\[Wex\]/a Access List=127.0.0.1\nBackup Database=NONE\nGenerateVerifyChecksums=TRUE' "$home/config/ketterow.cfg"
"$home/bin/ktpmgr" startup >/dev/null
for _ in $(seq 300); do [ -n "$(ss -ltnH 'sport = :10566')" ] && break; sleep 0.1; done

src=$trees/T2 replica=$work/replica
mkdir -p "$replica"
"$filer" -l "$replica" "$src" >/dev/null 2>"$work/filer.err" || { cat "$work/filer.err" >&2; echo "baseline failed" >&2; exit 1; }

now() { date +%s.%N; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# One check: "seconds checksums mismatched".
check_once() { # -F | -c
  local t0 t1 out
  t0=$(now)
  out=$("$filer" -l "$1" "$replica" "$src" 2>"$work/filer.err") || { cat "$work/filer.err" >&2; echo "wex_testfiler $1 failed" >&2; exit 1; }
  t1=$(now)
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$out" | awk '/^checksums/ { print $2, $4 }')"
}

check_once -c >/dev/null # warm the cache
: >"$work/A"
: >"$work/B"
for _ in $(seq "$rounds"); do
  for side in A B B A; do
    if [ "$side" = A ]; then r=$(check_once -F); else r=$(check_once -c); fi
    read -r secs sums bad <<<"$r"
    [ "$bad" = 0 ] || { echo "mismatches found on an intact replica: $r" >&2; exit 1; }
    echo "$secs" >>"$work/$side"
  done
done
a=$(median <"$work/A")
b=$(median <"$work/B")
printf '%-28s %10s %10s\n' "" fixer_s checker_s
printf '%-28s %10.3f %10.3f\n' "4 x 256 MiB ($sums checksums)" "$a" "$b"
printf 'ratio fixer / checker: %.3f (goal <= 1.1), %s samples each\n' "$(echo "$a / $b" | bc -l)" "$(wc -l <"$work/A")"
