#!/usr/bin/env bash
# Updates through the real agent and the test filer against rsync to an
# rsync daemon, in the same namespace and run.
#
#   bench/update_bench.sh [build dir, default build-bench] [tree dir] [scale, default 1] [rounds, default 3]
#
# The tree is T1 of the shared benchmark trees (/work/shared/bench-data/mktrees.sh,
# 20,000 files of 0..64 KiB in 1,000 directories), made once in the tree
# directory (default /tmp/kt-bench-trees) and copied to a work source that the
# rounds change.  The agent runs from a home laid out from the build, in a
# network namespace of its own (port 10566 is fixed), with [Wex] "Access List"
# 127.0.0.1 and "Backup Database" NONE (rsync carries no such file).  Both
# sides first take a baseline (not timed), then:
#
#   no change:  an update with nothing changed (median of three runs each);
#   mutation:   per round a scripted change of the source with a fixed seed
#               (2 % of the files edited in one to three 4 KiB blocks, 1 %
#               renamed or moved, 0.5 % deleted, 0.5 % new, 1 % chmod), all
#               at least a second before the runs, then one update each.
#
#   agent:  wex_testfiler -l REPLICA SOURCE    (the filer's replica is updated
#           in place; bytes = bytes received from the agent and sent to it;
#           filer_s = the part of the time the filer itself spent)
#   peer:   rsync -a --stats SOURCE/ rsync://127.0.0.1:P/bench/
#           (bytes = "Total bytes sent" + "Total bytes received")
#
# Two last lines repeat the mutation round with compression on both sides
# (the filer's option 0x20000000, rsync -z) and with the default "Backup
# Database" level.  Run by hand as root; never a test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
trees=${2:-/tmp/kt-bench-trees}
scale=${3:-1}
rounds=${4:-3}

if [ -z "${KT_BENCH_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "update_bench needs root (a network namespace and foreign files)" >&2; exit 1; }
  command -v rsync >/dev/null || { echo "update_bench needs rsync (scripts/install-deps.sh)" >&2; exit 1; }
  if [ ! -d "$trees/T1" ]; then
    mkdir -p "$trees"
    /work/shared/bench-data/mktrees.sh "$trees" "$scale" T1 >/dev/null
  fi
  exec env KT_BENCH_IN_NAMESPACE=1 unshare -n "$0" "$build" "$trees" "$scale" "$rounds"
fi
ip link set lo up

filer=$build/ketterow/testfiler/wex_testfiler
[ -x "$filer" ] || { echo "no $filer: build the bench tree first" >&2; exit 1; }
work=$(mktemp -d "${KT_BENCH_WORK:-/tmp}/kt-updatebench.XXXXXX")
home=$work/home
rsyncd=
cleanup() {
  [ -n "$rsyncd" ] && kill "$rsyncd" 2>/dev/null || true
  KTHOME=$home "$home/bin/ktpmgr" shutdown >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$top/scripts/layout-home.sh" "$build" "$home" >/dev/null
export KTHOME=$home
set_db_level() { # NONE | default
  sed -i '/^Backup Database=/d' "$home/config/ketterow.cfg"
  if [ "$1" = NONE ]; then sed -i '/^\[Wex\]/a Backup Database=NONE' "$home/config/ketterow.cfg"; fi
}
sed -i '/^\[Wex\]/a Access List=127.0.0.1' "$home/config/ketterow.cfg"
set_db_level NONE
"$home/bin/ktpmgr" startup >/dev/null
for _ in $(seq 300); do [ -n "$(ss -ltnH 'sport = :10566')" ] && break; sleep 0.1; done

src=$work/src replica=$work/replica dst=$work/rsyncdst
cp -a "$trees/T1" "$src"
mkdir -p "$replica" "$dst"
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

now() { date +%s.%N; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# One update through the test filer: "seconds bytes".
# "NA NA" when the agent refuses the update (a build without the update path).
agent_once() { # [wex_testfiler options]
  local t0 t1 out rc=0
  t0=$(now)
  out=$("$filer" -l "$@" "$replica" "$src" 2>"$work/filer.err") || rc=$?
  t1=$(now)
  if [ "$rc" = 2 ]; then echo "NA NA NA"; return; fi
  [ "$rc" = 0 ] || { cat "$work/filer.err" >&2; echo "wex_testfiler failed" >&2; exit 1; }
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$out" | awk '{ print $2 + $4, $NF / 1000 }')"
}
# One rsync run to the daemon: "seconds bytes".
peer_once() { # [rsync options]
  local t0 t1 out
  t0=$(now)
  out=$(rsync -a "$@" --stats "$src/" "rsync://127.0.0.1:$port/bench/")
  t1=$(now)
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$out" | tr -d , |
    awk '/^Total bytes sent:/ { s = $4 } /^Total bytes received:/ { r = $4 } END { print s + r }')"
}

# The scripted change of the source, seed $1; every time set a few seconds back.
mutate() {
  /usr/bin/python3 - "$src" "$1" <<'EOF'
import os, random, sys, time
root, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed)
files = []
for d, dirs, names in os.walk(root):
    dirs.sort()
    for n in sorted(names):
        files.append(os.path.join(d, n))
dirs = sorted({os.path.dirname(f) for f in files})
rnd.shuffle(files)
n = len(files)
k = lambda p: max(1, int(n * p))
edit, move, gone, chm = files[:k(.02)], files[k(.02):k(.03)], files[k(.03):k(.035)], files[k(.035):k(.045)]
for f in edit:
    size = os.path.getsize(f)
    blocks = max(1, (size + 4095) // 4096)
    with open(f, "r+b") as h:
        for b in rnd.sample(range(blocks), min(blocks, rnd.randint(1, 3))):
            h.seek(b * 4096)
            h.write(rnd.randbytes(min(4096, max(1, size - b * 4096))))
for i, f in enumerate(move):
    to = os.path.join(rnd.choice(dirs) if i % 2 else os.path.dirname(f), "moved-%d-%d" % (seed, i))
    os.rename(f, to)
for f in gone:
    os.unlink(f)
for i in range(k(.005)):
    with open(os.path.join(rnd.choice(dirs), "new-%d-%d" % (seed, i)), "wb") as h:
        h.write(rnd.randbytes(rnd.randint(0, 65536)))
for f in chm:
    os.chmod(f, 0o600 if os.stat(f).st_mode & 0o077 else 0o644)
then = time.time() - 5
for d, dirs_, names in os.walk(root):
    for x in dirs_ + names:
        p = os.path.join(d, x)
        if os.stat(p).st_mtime > then:
            os.utime(p, (then, then))
    os.utime(d, (then, then))
EOF
  sleep 1
}

"$filer" -l -b "$replica" "$src" >/dev/null
rsync -a "$src/" "rsync://127.0.0.1:$port/bench/"

printf '%-24s %9s %9s %9s %7s %12s %12s %7s\n' case agent_s filer_s rsync_s ratio agent_bytes rsync_bytes ratio
report() { # name "a_s a_b filer_s" "p_s p_b"
  set -- "$1" $2 $3
  if [ "$2" = NA ]; then
    printf '%-24s %9s %9s %9.3f %7s %12s %12d %7s   (the agent refuses updates)\n' "$1" NA NA "$5" NA NA "$6" NA
    return
  fi
  printf '%-24s %9.3f %9.3f %9.3f %7.3f %12d %12d %7.3f\n' "$1" "$2" "$4" "$5" "$(echo "$2 / $5" | bc -l)" "$3" "$6" \
    "$(echo "$3 / $6" | bc -l)"
}

a=$(for _ in 1 2 3; do agent_once; done | sort -n | sed -n 2p)
p=$(for _ in 1 2 3; do peer_once; done | sort -n | sed -n 2p)
report "no change" "$a" "$p"
for r in $(seq "$rounds"); do
  mutate "$r"
  report "mutation $r" "$(agent_once)" "$(peer_once)"
done
mutate $((rounds + 1))
report "mutation, compressed" "$(agent_once -z)" "$(peer_once -z)"
set_db_level default
mutate $((rounds + 2))
report "mutation, default level" "$(agent_once)" "$(peer_once)"
if ! diff -rq --no-dereference -x '.GRAK_DATABASE_BACKUP*' "$src" "$replica" >"$work/diff" 2>&1; then
  echo "warning: the replica differs from the source:" >&2
  head -n 20 "$work/diff" >&2
fi
