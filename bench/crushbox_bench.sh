#!/bin/sh
# crushbox against gzip -6 and gzip -1 on the same inputs in the same run.
#
#   bench/crushbox_bench.sh [path to crushbox] [size in MB]
#
# Three inputs of the given size (default 128 MB): mixed real files (a tar
# of system files: /usr/bin, /usr/lib, /usr/share, cut to size), random
# bytes and zeros.  For each, packs with "crushbox -c" and with "gzip -6"
# and "gzip -1", unpacks with "crushbox -d" and "gzip -dc"; every packed
# and unpacked file is synced before its clock stops (crushbox syncs its
# own, gzip's are synced with sync FILE), and both results are checked
# with cmp.  The runs go A B B A (crushbox, gzip -6, gzip -1, gzip -1,
# gzip -6, crushbox), each time is the median of its two runs.  Ratios are
# crushbox over gzip: time (below 1: crushbox is faster) and packed size
# (below 1: crushbox packs smaller).  Run by hand; never a test.
set -eu

CRUSHBOX=${1:-$(dirname "$0")/../build/ketterow/crushbox/crushbox}
MB=${2:-128}
[ -x "$CRUSHBOX" ] || { echo "no crushbox at $CRUSHBOX" >&2; exit 1; }
CRUSHBOX=$(cd "$(dirname "$CRUSHBOX")" && pwd)/$(basename "$CRUSHBOX")

WORK=$(mktemp -d /tmp/kt-crushbench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -m 700 "$WORK/home" "$WORK/home/tmp"
export KTHOME="$WORK/home"

BYTES=$((MB * 1048576))
# Real files: whatever of these trees exists, as one tar, cut to size.
tar -cf - --ignore-failed-read /usr/bin /usr/lib /usr/share 2>/dev/null | head -c "$BYTES" >"$WORK/mixed" || true
head -c "$BYTES" /dev/urandom >"$WORK/random"
head -c "$BYTES" /dev/zero >"$WORK/zero"

now() { date +%s.%N; }
# Seconds one command takes: timed CMD...
timed() { t0=$(now); "$@"; t1=$(now); echo "$t1 - $t0" | bc; }
median2() { echo "($1 + $2) / 2" | bc -l; }
ratio() { echo "$1 / $2" | bc -l; }

gzip_pack() { gzip "-$1" -c "$2" >"$3"; sync "$3"; }
gzip_unpack() { gzip -dc "$1" >"$2"; sync "$2"; }
crush_pack() { rm -f "$2"; "$CRUSHBOX" -c "$1" "$2" data >/dev/null; }
crush_unpack() { rm -rf "$2"; "$CRUSHBOX" -d "$1" "$2" >/dev/null; }

printf 'crushbox vs gzip, %d MB inputs; A B B A medians; ratio = crushbox / gzip (time, size)\n' "$MB"
printf '%-7s %-6s %10s %10s %10s %9s %9s\n' input step crushbox "gzip -6" "gzip -1" "ratio -6" "ratio -1"
for input in mixed random zero; do
    in="$WORK/$input"
    cp "$in" "$WORK/data"
    c1=$(timed crush_pack "$WORK/data" "$WORK/c.bin")
    g61=$(timed gzip_pack 6 "$WORK/data" "$WORK/g6.gz")
    g11=$(timed gzip_pack 1 "$WORK/data" "$WORK/g1.gz")
    g12=$(timed gzip_pack 1 "$WORK/data" "$WORK/g1.gz")
    g62=$(timed gzip_pack 6 "$WORK/data" "$WORK/g6.gz")
    c2=$(timed crush_pack "$WORK/data" "$WORK/c.bin")
    c=$(median2 "$c1" "$c2"); g6=$(median2 "$g61" "$g62"); g1=$(median2 "$g11" "$g12")
    printf '%-7s %-6s %9.3fs %9.3fs %9.3fs %9.3f %9.3f\n' "$input" pack "$c" "$g6" "$g1" \
        "$(ratio "$c" "$g6")" "$(ratio "$c" "$g1")"

    d1=$(timed crush_unpack "$WORK/c.bin" "$WORK/out")
    u61=$(timed gzip_unpack "$WORK/g6.gz" "$WORK/u6")
    u11=$(timed gzip_unpack "$WORK/g1.gz" "$WORK/u1")
    u12=$(timed gzip_unpack "$WORK/g1.gz" "$WORK/u1")
    u62=$(timed gzip_unpack "$WORK/g6.gz" "$WORK/u6")
    d2=$(timed crush_unpack "$WORK/c.bin" "$WORK/out")
    cmp "$WORK/data" "$WORK/out/data"
    cmp "$WORK/data" "$WORK/u6"
    cmp "$WORK/data" "$WORK/u1"
    d=$(median2 "$d1" "$d2"); u6=$(median2 "$u61" "$u62"); u1=$(median2 "$u11" "$u12")
    printf '%-7s %-6s %9.3fs %9.3fs %9.3fs %9.3f %9.3f\n' "$input" unpack "$d" "$u6" "$u1" \
        "$(ratio "$d" "$u6")" "$(ratio "$d" "$u1")"

    cs=$(stat -c %s "$WORK/c.bin"); s6=$(stat -c %s "$WORK/g6.gz"); s1=$(stat -c %s "$WORK/g1.gz")
    printf '%-7s %-6s %10d %10d %10d %9.3f %9.3f\n' "$input" size "$cs" "$s6" "$s1" \
        "$(ratio "$cs" "$s6")" "$(ratio "$cs" "$s1")"
    rm -rf "$WORK/data" "$WORK/out" "$WORK/u6" "$WORK/u1" "$in"
done
