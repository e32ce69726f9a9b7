#!/usr/bin/env bash
# Builds the project, then the isolation spawn benchmark against its libraries, and runs it.
# Usage: bench/isolation/run.sh [iterations]   (default 200). Report only; it never fails on the numbers.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/build.sh" >/dev/null
out="$root/build/bench-isolation"
mkdir -p "$out"
if [ -x "$root/build/isolation_spawn_bench" ]; then
  bin="$root/build/isolation_spawn_bench"   # built by the bench tree
else
  bin="$out/isolation_spawn_bench"
  g++ -std=c++20 -O2 -I"$root/src" "$root/bench/isolation/spawn_bench.cc" -o "$bin" \
    "$root/build/src/core/libsandbox_core.a" "$root/build/src/log/libsandbox_log.a" \
    "$root/build/src/util/libsandbox_util.a" -lfmt -lseccomp -pthread
fi
NO_COLOR=1 "$bin" "$@"
