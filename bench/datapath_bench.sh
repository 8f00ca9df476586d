#!/usr/bin/env bash
# The data path against the tools a user would otherwise take, all in one
# run, on the shared benchmark trees:
#
#   bench/datapath_bench.sh [build dir, default build-bench] [tree dir] [scale, default 1] [rows]
#
# rows (default all): a comma list of baseline, compressed, update, restore, db.
#
#   baseline    T1, T2 sent and thrown away at the receiving end:
#               agent  vorn_reader -N of a new relationship
#               peer   tar -cf - DIR | socat over loopback into /dev/null
#   compressed  T1 written compressed:
#               agent  vorn_reader -c -o FILE@0 (size = the dump files)
#               peer   tar -cf - DIR | gzip -1 >FILE
#   update      T1 and T2 after mktrees' mutate.sh rounds, and with nothing
#               changed:
#               agent  the test filer's update (wex_testfiler -l REPLICA SOURCE)
#               peer   rsync -a to an rsync daemon on loopback
#               (bytes: both directions at the wire as each side counts them)
#   restore     T1, T2, T3 from a second network namespace over a veth pair:
#               agent  ketterow restore fed by vorn_writer -p ketterow_restore
#                      replaying a recorded baseline
#               peer   socat from the other namespace into tar -xf -
#   db          bench/db_bench (the index database against SQLite in WAL mode)
#
# Every comparison runs A B B A (agent, peer, peer, agent) twice after one
# warm-up of each, with a warm page cache; the median of each side counts.
# The mutated rounds cannot repeat, so an update round runs each side once,
# in A B then B A order, and the median over four rounds counts.  Each row
# prints the load average beside it and, from one more untimed run with a
# sampler, the peak resident memory of the agent's processes (the sum over
# every process started from the home's bin/ at the sampled moment) and of
# the peer's processes.  The agent runs from a home laid out from the build
# (a Release build: scripts/build.sh bench), in a network namespace of its
# own (port 10566 is fixed), with [Wex] "Access List" 127.0.0.1 and "Backup
# Database" NONE.  Run by hand as root; never a test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
trees=${2:-/tmp/kt-bench-trees}
scale=${3:-1}
rows=${4:-baseline,compressed,update,restore,db}

if [ -z "${KT_BENCH_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "datapath_bench needs root (network namespaces and foreign files)" >&2; exit 1; }
  for tool in socat rsync gzip tar; do
    command -v "$tool" >/dev/null || { echo "datapath_bench needs $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
  if [ ! -f "$trees/MANIFEST" ]; then
    mkdir -p "$trees"
    /work/shared/bench-data/mktrees.sh "$trees" "$scale" T1,T2,T3 >/dev/null
  fi
  exec env KT_BENCH_IN_NAMESPACE=1 unshare -n "$0" "$build" "$trees" "$scale" "$rows"
fi
ip link set lo up

find_program() { # name
  local p
  p=$(find "$build" -name "$1" -type f -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)
  [ -n "$p" ] || { echo "no $1 in $build: build the bench tree first (scripts/build.sh bench)" >&2; exit 1; }
  echo "$p"
}
want() { case ",$rows," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

work=$(mktemp -d "${KT_BENCH_WORK:-/tmp}/kt-datapath.XXXXXX")
home=$work/home
filerns=ktdatapath$$
rsyncd=
cleanup() {
  [ -n "$rsyncd" ] && kill "$rsyncd" 2>/dev/null || true
  ip netns delete "$filerns" 2>/dev/null || true
  KTHOME=$home "$home/bin/ktpmgr" shutdown >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$top/scripts/layout-home.sh" "$build" "$home" >/dev/null
export KTHOME=$home
sed -i '/^\[Wex\]/a Access List=127.0.0.1\nBackup Database=NONE' "$home/config/ketterow.cfg"
"$home/bin/ktpmgr" startup >/dev/null
for _ in $(seq 300); do [ -n "$(ss -ltnH 'sport = :10566')" ] && break; sleep 0.1; done

now() { date +%s.%N; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ratio() { echo "$1 / $2" | bc -l; }
load() { cut -d' ' -f1 /proc/loadavg; }

# A B B A twice after one warm-up each; prints "agent_median peer_median".
# The two functions print seconds on their last output line.
abba() { # agent_fn peer_fn args...
  local a=$1 p=$2 i
  shift 2
  "$a" "$@" >/dev/null
  "$p" "$@" >/dev/null
  : >"$work/a.times"
  : >"$work/p.times"
  for i in 1 2; do
    "$a" "$@" >>"$work/a.times"
    "$p" "$@" >>"$work/p.times"
    "$p" "$@" >>"$work/p.times"
    "$a" "$@" >>"$work/a.times"
  done
  echo "$(median <"$work/a.times") $(median <"$work/p.times")"
}

# Peak resident memory (MiB) of the processes whose executable matches the
# pattern, summed at each sample, while the command runs.
peak_rss() { # exe-pattern command...
  local pattern=$1
  shift
  /usr/bin/python3 - "$pattern" "$work/rss.peak" <<'EOF' &
import os, re, sys, time
pattern, out = re.compile(sys.argv[1]), sys.argv[2]
peak, me = 0, os.getpid()
while not os.path.exists(out + ".stop"):
    total = 0
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) == me:
            continue
        try:
            if not pattern.search(os.readlink("/proc/%s/exe" % p)):
                continue
            with open("/proc/%s/statm" % p) as f:
                total += int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except OSError:
            pass
    peak = max(peak, total)
    time.sleep(0.02)
with open(out, "w") as f:
    f.write("%.1f\n" % (peak / 1048576))
EOF
  local sampler=$!
  sleep 0.2
  "$@" >/dev/null
  touch "$work/rss.peak.stop"
  wait "$sampler"
  rm -f "$work/rss.peak.stop"
  cat "$work/rss.peak"
}
agent_exe="^$home/bin/"

row() { # name agent_s peer_s agent_mib peer_mib [agent_bytes peer_bytes]
  if [ $# -gt 5 ]; then
    printf '%-26s %9.3f %9.3f %7.3f %9s %9s %12s %12s %7.3f %5s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4" "$5" \
      "$6" "$7" "$(ratio "$6" "$7")" "$(load)"
  else
    printf '%-26s %9.3f %9.3f %7.3f %9s %9s %12s %12s %7s %5s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4" "$5" - - - \
      "$(load)"
  fi
}
printf '%-26s %9s %9s %7s %9s %9s %12s %12s %7s %5s\n' row agent_s peer_s ratio agent_MiB peer_MiB agent_bytes \
  peer_bytes ratio load

# --- baselines thrown away at the receiving end -------------------------
base_agent() { # dir
  local t0 run
  run=$(date +%s%N)
  t0=$(now)
  "$home/bin/vorn_reader" -N -q "/vol/bench/run$run" "127.0.0.1:$1" >"$work/reader.out" 2>&1 ||
    { cat "$work/reader.out" >&2; echo "vorn_reader failed" >&2; exit 1; }
  echo "$(now) - $t0" | bc -l
}
base_peer() { # dir
  local port=$((20000 + RANDOM % 20000)) t0 sink
  socat -b1048576 "TCP-LISTEN:$port,reuseaddr" /dev/null &
  sink=$!
  for _ in $(seq 100); do [ -n "$(ss -ltnH "sport = :$port")" ] && break; sleep 0.02; done
  t0=$(now)
  tar -cf - -C "$(dirname "$1")" "$(basename "$1")" | socat -b1048576 - "TCP:127.0.0.1:$port"
  wait "$sink"
  echo "$(now) - $t0" | bc -l
}
if want baseline; then
  for tree in T1 T2; do
    read -r a p < <(abba base_agent base_peer "$trees/$tree")
    ma=$(peak_rss "$agent_exe" base_agent "$trees/$tree")
    mp=$(peak_rss '/(tar|socat)$' base_peer "$trees/$tree")
    row "baseline $tree" "$a" "$p" "$ma" "$mp"
  done
fi

# --- compressed baseline written to files --------------------------------
comp_agent() { # dir
  local t0 run
  run=$(date +%s%N)
  rm -rf "$work/comp" && mkdir -p "$work/comp"
  t0=$(now)
  (cd "$work/comp" && "$home/bin/vorn_reader" -c -o "dump@0" -q "/vol/bench/run$run" "127.0.0.1:$1" \
    >"$work/reader.out" 2>&1) || { cat "$work/reader.out" >&2; echo "vorn_reader -c failed" >&2; exit 1; }
  echo "$(now) - $t0" | bc -l
}
comp_peer() { # dir
  local t0
  rm -rf "$work/comp" && mkdir -p "$work/comp"
  t0=$(now)
  tar -cf - -C "$(dirname "$1")" "$(basename "$1")" | gzip -1 >"$work/comp/tree.tar.gz"
  echo "$(now) - $t0" | bc -l
}
if want compressed; then
  read -r a p < <(abba comp_agent comp_peer "$trees/T1")
  ma=$(peak_rss "$agent_exe" comp_agent "$trees/T1")
  ab=$(du -sb --exclude='*.log' "$work/comp" | cut -f1)
  mp=$(peak_rss '/(tar|gzip)$' comp_peer "$trees/T1")
  pb=$(stat -c %s "$work/comp/tree.tar.gz")
  row "baseline T1 compressed" "$a" "$p" "$ma" "$mp" "$ab" "$pb"
fi

# --- updates -------------------------------------------------------------
if want update; then
  filer=$(find_program wex_testfiler)
  src=$work/src replica=$work/replica dst=$work/rsyncdst
  mkdir -p "$src" "$replica" "$dst"
  cp -a "$trees/T1" "$trees/T2" "$src/"
  port=$((20000 + RANDOM % 20000))
  cat >"$work/rsyncd.conf" <<EOF
pid file = $work/rsyncd.pid
use chroot = no
[bench]
path = $dst
read only = no
uid = root
gid = root
EOF
  rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 --port="$port" &
  rsyncd=$!
  for _ in $(seq 100); do [ -n "$(ss -ltnH "sport = :$port")" ] && break; sleep 0.05; done
  mkdir -p "$replica/T1" "$replica/T2" "$dst/T1" "$dst/T2"
  # "seconds bytes"
  upd_agent() { # tree [filer options]
    local tree=$1 t0 out
    shift
    t0=$(now)
    out=$("$filer" -l "$@" "$replica/$tree" "$src/$tree" 2>"$work/filer.err") ||
      { cat "$work/filer.err" >&2; echo "wex_testfiler failed" >&2; exit 1; }
    echo "$(echo "$(now) - $t0" | bc -l) $(echo "$out" | awk '{ print $2 + $4 }')"
  }
  upd_peer() { # tree [rsync options]
    local tree=$1 t0 out
    shift
    t0=$(now)
    out=$(rsync -a "$@" --stats "$src/$tree/" "rsync://127.0.0.1:$port/bench/$tree/")
    echo "$(echo "$(now) - $t0" | bc -l) $(echo "$out" | tr -d , |
      awk '/^Total bytes sent:/ { s = $4 } /^Total bytes received:/ { r = $4 } END { print s + r }')"
  }
  upd_agent_s() { upd_agent "$@" | cut -d' ' -f1; }
  upd_peer_s() { upd_peer "$@" | cut -d' ' -f1; }
  for tree in T1 T2; do
    "$filer" -l -b "$replica/$tree" "$src/$tree" >/dev/null
    rsync -a "$src/$tree/" "rsync://127.0.0.1:$port/bench/$tree/"
  done
  sleep 1
  for tree in T1 T2; do
    read -r a p < <(abba upd_agent_s upd_peer_s "$tree")
    ma=$(peak_rss "$agent_exe|/wex_testfiler$" upd_agent "$tree")
    mp=$(peak_rss '/rsync$' upd_peer "$tree")
    row "update $tree, no change" "$a" "$p" "$ma" "$mp" "$(upd_agent "$tree" | cut -d' ' -f2)" \
      "$(upd_peer "$tree" | cut -d' ' -f2)"
  done
  : >"$work/ua" && : >"$work/up"
  for round in 1 2 3 4; do
    /work/shared/bench-data/mutate.sh "$src" "$round" >/dev/null
    sleep 1 # a file changed in the second it is read is left out as in flux
    if [ $((round % 2)) = 1 ]; then
      for tree in T1 T2; do echo "$tree $(upd_agent "$tree")" >>"$work/ua"; echo "$tree $(upd_peer "$tree")" >>"$work/up"; done
    else
      for tree in T1 T2; do echo "$tree $(upd_peer "$tree")" >>"$work/up"; echo "$tree $(upd_agent "$tree")" >>"$work/ua"; done
    fi
  done
  for tree in T1 T2; do
    a=$(awk -v t="$tree" '$1 == t { print $2 }' "$work/ua" | median)
    p=$(awk -v t="$tree" '$1 == t { print $2 }' "$work/up" | median)
    ab=$(awk -v t="$tree" '$1 == t { print $3 }' "$work/ua" | median)
    pb=$(awk -v t="$tree" '$1 == t { print $3 }' "$work/up" | median)
    row "update $tree, mutated" "$a" "$p" - - "$ab" "$pb"
  done
  for tree in T1 T2; do
    if ! diff -rq --no-dereference -x '.GRAK_DATABASE_BACKUP*' "$src/$tree" "$replica/$tree" >"$work/diff" 2>&1; then
      echo "warning: the replica of $tree differs from the source:" >&2
      head -n 20 "$work/diff" >&2
    fi
  done
  kill "$rsyncd" 2>/dev/null || true
  wait "$rsyncd" 2>/dev/null || true
  rsyncd=
  rm -rf "$src" "$replica" "$dst"
fi

# --- restores from a filer in a second namespace -------------------------
if want restore; then
  ip netns add "$filerns"
  ip link add kdp0 type veth peer name kdp1 netns "$filerns"
  ip addr add 10.232.0.1/24 dev kdp0 && ip link set kdp0 up
  ip netns exec "$filerns" sh -c 'ip link set lo up; ip addr add 10.232.0.2/24 dev kdp1; ip link set kdp1 up'
  rec=$work/rec
  mkdir -p "$rec"
  rest_agent() { # tree
    # A restore records its target with the filer's path: every run restores into a new one.
    local t0 out=$work/restored-$(date +%s%N) rc=0
    (cd "$rec/$1" && exec ip netns exec "$filerns" "$home/bin/vorn_writer" -p ketterow_restore -q /vol/bench baseline \
      >"$work/writer.log" 2>&1) &
    local writer=$!
    for _ in $(seq 300); do
      [ -n "$(ip netns exec "$filerns" ss -ltnH 'sport = :10566')" ] && break
      sleep 0.02
    done
    t0=$(now)
    "$home/bin/ketterow" restore -S 10.232.0.2:/vol/bench "$out" >"$work/restore.out" 2>&1 || rc=$?
    local t=$(echo "$(now) - $t0" | bc -l)
    wait "$writer" || true
    [ "$rc" = 0 ] || { cat "$work/restore.out" "$work/writer.log" >&2; echo "ketterow restore failed" >&2; exit 1; }
    rm -rf "$out"
    echo "$t"
  }
  rest_peer() { # tree
    local t0 out=$work/restored port=$((20000 + RANDOM % 20000))
    rm -rf "$out" && mkdir -p "$out"
    (cd "$out" && socat -b1048576 -u "TCP-LISTEN:$port,reuseaddr" - | tar -xf -) &
    local sink=$!
    for _ in $(seq 100); do [ -n "$(ss -ltnH "sport = :$port")" ] && break; sleep 0.02; done
    t0=$(now)
    ip netns exec "$filerns" socat -b1048576 -u "OPEN:$rec/$1.tar" "TCP:10.232.0.1:$port"
    wait "$sink"
    local t=$(echo "$(now) - $t0" | bc -l)
    rm -rf "$out"
    echo "$t"
  }
  for tree in T1 T2 T3; do
    mkdir -p "$rec/$tree"
    (cd "$rec/$tree" && "$home/bin/vorn_reader" -o baseline@0 -q "/vol/bench/rec$tree" "127.0.0.1:$trees/$tree" \
      >"$work/reader.out" 2>&1) || { cat "$work/reader.out" >&2; echo "recording $tree failed" >&2; exit 1; }
    tar --sparse -cf "$rec/$tree.tar" -C "$trees" "$tree"
    read -r a p < <(abba rest_agent rest_peer "$tree")
    ma=$(peak_rss "$agent_exe" rest_agent "$tree")
    mp=$(peak_rss '/(tar|socat)$' rest_peer "$tree")
    row "restore $tree" "$a" "$p" "$ma" "$mp"
    rm -rf "$rec/$tree" "$rec/$tree.tar"
  done
fi

# --- the index database ---------------------------------------------------
if want db; then
  db=$(find_program db_bench)
  echo "index database ($db, load $(load)):"
  "$db" | sed 's/^/  /'
fi
