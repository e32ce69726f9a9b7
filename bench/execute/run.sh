#!/usr/bin/env bash
# Latency of one Execute of `true` per backend through the real server, next to the same sandboxed
# command started directly through the backend, and the server's peak RSS. Report only.
# Usage: bench/execute/run.sh [COUNT] [CONCURRENCY]   (defaults 200 and 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
count=${1:-200}
conc=${2:-8}
bash "$root/scripts/build.sh" >/dev/null
out="$root/build/bench-execute"
mkdir -p "$out"
bin="$out/execute_spawn_bench"
g++ -std=c++20 -O2 -I"$root/src" "$root/bench/execute/spawn_bench.cc" -o "$bin" \
  "$root/build/src/core/libsandbox_core.a" "$root/build/src/log/libsandbox_log.a" \
  "$root/build/src/util/libsandbox_util.a" -lfmt -lseccomp -pthread
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy
work=$(mktemp -d /tmp/exec-bench-direct-XXXXXX)
trap 'rm -rf "$work"' EXIT
for backend in bubblewrap userns-lite none; do
  "$bin" "$backend" "$count" "$work"
  /usr/bin/python3 "$root/bench/execute/execute_bench.py" "$root/build/sandbox-server" "$backend" "$count" "$conc"
done
