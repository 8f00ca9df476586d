#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a while
# (KT_FUZZ_SECONDS, default 60), all at once, from its seed corpus.
# Fails when any target finds a crash, a leak or undefined behaviour.
#   scripts/fuzz-all.sh [all|build|run]   (default: all)
# Only the fuzz targets are built, not the tests of the fuzz tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${KT_FUZZ_SECONDS:-60}
step=${1:-all}
case "$step" in
  all|build|run) ;;
  *) echo "usage: $0 [all|build|run]" >&2; exit 2 ;;
esac

sources=$(find "$top" -path "$top/build*" -prune -o -path '*/fuzz/*_fuzz.cpp' -print)
if [ -z "$sources" ]; then
  echo "no fuzz targets"
  exit 0
fi
if [ "$step" != run ]; then
  targets=()
  for src in $sources; do
    targets+=("fuzz_$(basename "$src" .cpp)")
  done
  "$top/scripts/build.sh" fuzz "${targets[@]}" >/dev/null
fi
[ "$step" != build ] || exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for src in $sources; do
  name=fuzz_$(basename "$src" .cpp)
  bin=$(find "$top/build-fuzz" -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$bin" ] || { echo "fuzz $name: not built"; exit 1; }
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
