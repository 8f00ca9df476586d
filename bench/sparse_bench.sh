#!/usr/bin/env bash
# A baseline of one sparse file through the real agent against tar --sparse,
# in the same run.
#
#   bench/sparse_bench.sh [build dir, default build-bench] [size, default 8G]
#
# The tree is one directory holding one file of the given size with no data
# at all (truncate -s), made in a scratch directory under /tmp.  The agent
# runs from a home laid out from the build, in a network namespace of its
# own (port 10566 is fixed), with [Wex] "Access List" 127.0.0.1 and
# "Backup Database" NONE.  Each side runs five times, warm cache, and the
# medians are compared:
#
#   agent:  vorn_reader -N (nothing written) of a new relationship each run
#   peer:   tar --sparse -cf - DIR | cat >/dev/null
#
# for [Configuration] "Checksums" NONE and HIGH.  An empty directory sent
# the same way shows what a transfer costs without the file (start of the
# transfer server, negotiation, scan, relationship, history).  Run by hand
# as root; never a test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
size=${2:-8G}

if [ -z "${KT_BENCH_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "sparse_bench needs root (a network namespace)" >&2; exit 1; }
  exec env KT_BENCH_IN_NAMESPACE=1 unshare -n "$0" "$build" "$size"
fi
ip link set lo up

work=$(mktemp -d /tmp/kt-sparsebench.XXXXXX)
home=$work/home
trap 'KTHOME=$home "$home/bin/ktpmgr" shutdown >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$top/scripts/layout-home.sh" "$build" "$home" >/dev/null
export KTHOME=$home
sed -i '/^\[Wex\]/a Access List=127.0.0.1\nBackup Database=NONE' "$home/config/ketterow.cfg"
"$home/bin/ktpmgr" startup >/dev/null
for _ in $(seq 300); do [ -n "$(ss -ltnH 'sport = :10566')" ] && break; sleep 0.1; done

mkdir -p "$work/sparse" "$work/empty"
truncate -s "$size" "$work/sparse/file"
# Files changed in the second a transfer reads them are left out as in flux.
sleep 2

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }

agent_once() { # dir
  local t0 t1 run
  run=$(date +%s%N)
  t0=$(now)
  "$home/bin/vorn_reader" -N -q "/vol/bench/run$run" "127.0.0.1:$1" >"$work/reader.out" 2>&1 ||
    { cat "$work/reader.out" >&2; echo "vorn_reader failed" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

peer_once() { # dir
  local t0 t1
  t0=$(now)
  tar --sparse -cf - -C "$(dirname "$1")" "$(basename "$1")" | cat >/dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

printf 'one sparse file of %s, no data\n' "$size"
printf '%-9s %12s %12s %12s %8s\n' checksums agent_s empty_s tar_sparse_s ratio
for checksums in NONE HIGH; do
  sed -i '/^\[Configuration\]$/d; /^Checksums=/d' "$home/config/ketterow.cfg"
  printf '[Configuration]\nChecksums=%s\n' "$checksums" >>"$home/config/ketterow.cfg"
  agent_once "$work/sparse" >/dev/null
  peer_once "$work/sparse" >/dev/null
  a=$(for _ in 1 2 3 4 5; do agent_once "$work/sparse"; done | median)
  e=$(for _ in 1 2 3 4 5; do agent_once "$work/empty"; done | median)
  p=$(for _ in 1 2 3 4 5; do peer_once "$work/sparse"; done | median)
  printf '%-9s %12.3f %12.3f %12.3f %8.3f\n' "$checksums" "$a" "$e" "$p" "$(echo "$a / $p" | bc -l)"
done
