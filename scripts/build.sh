#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [normal|asan|fuzz|bench] [target...]   (default: normal, every target)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-normal}
shift || true
jobs=${KT_JOBS:-$(nproc)}

case "$kind" in
  normal) dir=build;      opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)   dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=Debug -DKT_SANITIZE=ON) ;;
  fuzz)   dir=build-fuzz; opts=(-DCMAKE_BUILD_TYPE=Debug -DKT_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  bench)  dir=build-bench; opts=(-DCMAKE_BUILD_TYPE=Release -DKT_BENCH=ON) ;;
  *) echo "usage: $0 [normal|asan|fuzz|bench]" >&2; exit 2 ;;
esac

# A compiler cache, when present, makes rebuilds of the same sources cheap
# (install-deps.sh installs it).  Paths under the tree are hashed relative to
# it, so a fresh clone elsewhere on the machine (a CI run of a change built
# here before) finds the objects of this one.
if command -v ccache >/dev/null 2>&1; then
  opts+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
fi

cmake -S "$top" -B "$top/$dir" -G Ninja "${opts[@]}" >/dev/null
ninja -C "$top/$dir" -j "$jobs" "$@"
