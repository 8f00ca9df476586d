#!/usr/bin/env bash
# A baseline through the real agent against tar over socat, in the same run.
#
#   bench/baseline_bench.sh [build dir, default build-bench] [tree dir] [scale, default 1]
#
# The trees are the shared benchmark trees (/work/shared/bench-data/mktrees.sh:
# T1, 20,000 files of about 650 MB, and T2, 4 x 256 MiB), made once in the
# tree directory (default /tmp/kt-bench-trees).  The agent runs from a home
# laid out from the build, in a network namespace of its own (port 10566 is
# fixed), with [Wex] "Access List" 127.0.0.1 and "Backup Database" NONE.
# Each tree is sent five times each way, warm cache, and the medians compared:
#
#   agent:  vorn_reader -N (nothing written) of a new relationship each run
#   peer:   tar -cf - DIR | socat -b1048576 - TCP:127.0.0.1:P
#           into socat -b1048576 TCP-LISTEN:P /dev/null
#
# for [Configuration] "Checksums" NONE and HIGH.  Run by hand as root; never a test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
trees=${2:-/tmp/kt-bench-trees}
scale=${3:-1}

if [ -z "${KT_BENCH_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "baseline_bench needs root (a network namespace and foreign files)" >&2; exit 1; }
  if [ ! -f "$trees/MANIFEST" ]; then
    mkdir -p "$trees"
    /work/shared/bench-data/mktrees.sh "$trees" "$scale" T1,T2 >/dev/null
  fi
  exec env KT_BENCH_IN_NAMESPACE=1 unshare -n "$0" "$build" "$trees" "$scale"
fi
ip link set lo up

work=$(mktemp -d /tmp/kt-baselinebench.XXXXXX)
home=$work/home
trap 'KTHOME=$home "$home/bin/ktpmgr" shutdown >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$top/scripts/layout-home.sh" "$build" "$home" >/dev/null
export KTHOME=$home
sed -i '/^\[Wex\]/a Access List=127.0.0.1\nBackup Database=NONE' "$home/config/ketterow.cfg"
"$home/bin/ktpmgr" startup >/dev/null
for _ in $(seq 300); do [ -n "$(ss -ltnH 'sport = :10566')" ] && break; sleep 0.1; done

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }

agent_once() { # tree
  local t0 t1 run
  run=$(date +%s%N)
  t0=$(now)
  "$home/bin/vorn_reader" -N -q "/vol/bench/run$run" "127.0.0.1:$1" >"$work/reader.out" 2>&1 ||
    { cat "$work/reader.out" >&2; echo "vorn_reader failed" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

peer_once() { # tree
  local port=$((20000 + RANDOM % 20000)) t0 t1 sink
  socat -b1048576 "TCP-LISTEN:$port,reuseaddr" /dev/null &
  sink=$!
  for _ in $(seq 100); do [ -n "$(ss -ltnH "sport = :$port")" ] && break; sleep 0.02; done
  t0=$(now)
  tar -cf - -C "$(dirname "$1")" "$(basename "$1")" | socat -b1048576 - "TCP:127.0.0.1:$port"
  wait "$sink"
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

printf '%-8s %-9s %12s %12s %8s\n' tree checksums agent_s tar_socat_s ratio
for checksums in NONE HIGH; do
  sed -i '/^\[Configuration\]$/d; /^Checksums=/d' "$home/config/ketterow.cfg"
  printf '[Configuration]\nChecksums=%s\n' "$checksums" >>"$home/config/ketterow.cfg"
  for tree in T1 T2; do
    dir=$trees/$tree
    # Warm the cache once each way.
    agent_once "$dir" >/dev/null
    peer_once "$dir" >/dev/null
    a=$(for _ in 1 2 3 4 5; do agent_once "$dir"; done | median)
    p=$(for _ in 1 2 3 4 5; do peer_once "$dir"; done | median)
    printf '%-8s %-9s %12.3f %12.3f %8.3f\n' "$tree" "$checksums" "$a" "$p" "$(echo "$a / $p" | bc -l)"
  done
done
