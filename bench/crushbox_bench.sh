#!/bin/sh
# crushbox against gzip on the same 256 MB file in the same run.
#
#   bench/crushbox_bench.sh [path to crushbox] [size in MB]
#
# Packs the file with "crushbox -c" and with "gzip -6", unpacks with
# "crushbox -d" and "gzip -dc", checks both results with cmp and prints the
# times and sizes with their ratios (crushbox / gzip).  Run by hand; never a test.
set -eu

CRUSHBOX=${1:-$(dirname "$0")/../build/ketterow/crushbox}
MB=${2:-256}
[ -x "$CRUSHBOX" ] || { echo "no crushbox at $CRUSHBOX" >&2; exit 1; }
CRUSHBOX=$(cd "$(dirname "$CRUSHBOX")" && pwd)/$(basename "$CRUSHBOX")

WORK=$(mktemp -d /tmp/kt-crushbench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -m 700 "$WORK/home" "$WORK/home/tmp"
export KTHOME="$WORK/home"

# Trace-like text with varying numbers, and one part in eight random bytes.
python3 - "$WORK/data" "$MB" <<'PY'
import os, sys
path, mb = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as f:
    for block in range(mb):
        if block % 8 == 7:
            f.write(os.urandom(1 << 20))
            continue
        lines = []
        size = 0
        n = block * 20000
        while size < (1 << 20):
            line = b"1 WEXSERV :%04d %4d %3d %06d transfer of /export/home/user%03d/file%07d.dat at %d bytes\n" % (
                n % 9973, n % 500, n % 7, (n * 37) % 235959, n % 211, n, n * 4096)
            lines.append(line)
            size += len(line)
            n += 1
        f.write(b"".join(lines)[: 1 << 20])
PY

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }

t0=$(now); "$CRUSHBOX" -c "$WORK/data" "$WORK/data.bin" data >/dev/null; t1=$(now)
gzip -6 -c "$WORK/data" >"$WORK/data.gz"; t2=$(now)
"$CRUSHBOX" -d "$WORK/data.bin" "$WORK/out" >/dev/null; t3=$(now)
gzip -dc "$WORK/data.gz" >"$WORK/data.gunzip"; t4=$(now)

cmp "$WORK/data" "$WORK/out/data"
cmp "$WORK/data" "$WORK/data.gunzip"

c_time=$(elapsed "$t0" "$t1"); g_time=$(elapsed "$t1" "$t2")
d_time=$(elapsed "$t2" "$t3"); u_time=$(elapsed "$t3" "$t4")
c_size=$(stat -c %s "$WORK/data.bin"); g_size=$(stat -c %s "$WORK/data.gz")
in_size=$(stat -c %s "$WORK/data")

printf 'input                  %d bytes\n' "$in_size"
printf 'pack    crushbox -c   %8.3f s   gzip -6   %8.3f s   ratio %.3f\n' "$c_time" "$g_time" "$(echo "$c_time / $g_time" | bc -l)"
printf 'unpack  crushbox -d   %8.3f s   gzip -dc  %8.3f s   ratio %.3f\n' "$d_time" "$u_time" "$(echo "$d_time / $u_time" | bc -l)"
printf 'size    crushbox %12d   gzip %12d   ratio %.3f\n' "$c_size" "$g_size" "$(echo "$c_size / $g_size" | bc -l)"
