#!/usr/bin/env bash
# Builds the project, then the proxy tunnel benchmark against its libraries, and runs it.
# Usage: bench/proxy/run.sh [MiB]   (default 1024). Report only; it never fails on the numbers.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/build.sh" >/dev/null
out="$root/build/bench-proxy"
mkdir -p "$out"
if [ -x "$root/build/proxy_tunnel_bench" ]; then
  bin="$root/build/proxy_tunnel_bench"   # built by the bench tree
else
  bin="$out/proxy_tunnel_bench"
  g++ -std=c++20 -O2 -I"$root/src" "$root/bench/proxy/tunnel_bench.cc" -o "$bin" \
    "$root/build/src/core/libsandbox_core.a" "$root/build/src/log/libsandbox_log.a" \
    "$root/build/src/util/libsandbox_util.a" -lfmt -lseccomp -pthread
fi
env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy "$bin" "$@"
