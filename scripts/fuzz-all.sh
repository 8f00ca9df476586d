#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a while
# (KT_FUZZ_SECONDS, default 60), all at once, from its seed corpus.
# Fails when any target finds a crash, a leak or undefined behaviour.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${KT_FUZZ_SECONDS:-60}

if ! ls "$top"/base/*/*/fuzz/*_fuzz.cpp "$top"/*/fuzz/*_fuzz.cpp >/dev/null 2>&1 &&
   ! find "$top" -path "$top/build*" -prune -o -name '*_fuzz.cpp' -print | grep -q .; then
  echo "no fuzz targets"
  exit 0
fi
"$top/scripts/build.sh" fuzz >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for bin in "$top"/build-fuzz/*/*/*/fuzz_* "$top"/build-fuzz/*/fuzz_* "$top"/build-fuzz/*/*/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  src=$(find "$top" -path "$top/build*" -prune -o -name "${name#fuzz_}.cpp" -print | head -n 1)
  seeds="$(dirname "$src")/corpus/${name#fuzz_}"
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  ( cd "$work" && "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
      >"$work/$name.log" 2>&1 ) &
  pids+=($!)
  names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: clean for ${seconds}s"
  else
    echo "fuzz ${names[$i]}: FAILED"
    tail -n 40 "$work/${names[$i]}.log"
    status=1
  fi
done
exit $status
