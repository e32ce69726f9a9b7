#!/usr/bin/env bash
# Unary-call benchmark over h2c: our RPC layer (the test server's Health, or the server given as
# $1) side by side with a gRPC C++ server built from the same schema. Both run on 127.0.0.1 with
# their own temporary work directory; h2load sends a bounded number of gRPC Health calls over
# 64 concurrent streams. Report only: nothing here passes or fails.
#
#   bench/rpc/run.sh [SERVER_BINARY]   (default build/rpc_test_server; build the tree first)
# Environment: REQUESTS (default 200000), CONNECTIONS (4), STREAMS per connection (16).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
server=${1:-$root/build/rpc_test_server}
requests=${REQUESTS:-200000}
connections=${CONNECTIONS:-4}
streams=${STREAMS:-16}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy

tmp=$(mktemp -d /tmp/rpc-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

schema="$root/proto/sandbox/v2/sandbox.proto"
proto_root="$root/proto"

# The reference server, built from the schema with gRPC C++.
ref_build="$root/build/bench-rpc"
mkdir -p "$ref_build/gen"
if [ ! -x "$ref_build/rpc_reference_server" ] || [ "$schema" -nt "$ref_build/rpc_reference_server" ] ||
   [ "$root/bench/rpc/reference_server.cc" -nt "$ref_build/rpc_reference_server" ]; then
  echo "building the gRPC C++ reference server..." >&2
  protoc -I "$proto_root" --cpp_out="$ref_build/gen" --grpc_out="$ref_build/gen" \
    --plugin=protoc-gen-grpc="$(command -v grpc_cpp_plugin)" "$schema"
  g++ -std=c++17 -O2 -I "$ref_build/gen" "$root/bench/rpc/reference_server.cc" \
    "$ref_build/gen/sandbox/v2/sandbox.pb.cc" "$ref_build/gen/sandbox/v2/sandbox.grpc.pb.cc" \
    -o "$ref_build/rpc_reference_server" $(pkg-config --cflags --libs grpc++ protobuf)
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

ours_port=$(free_port)
mkdir -p "$tmp/work"
"$server" --addr "127.0.0.1:$ours_port" --work-dir "$tmp/work" >"$tmp/ours.log" 2>&1 &
pids+=($!)
ref_port=$(free_port)
"$ref_build/rpc_reference_server" "127.0.0.1:$ref_port" >"$tmp/ref.log" 2>&1 &
pids+=($!)
wait_port "$ours_port"
wait_port "$ref_port"

# An empty HealthRequest in a gRPC envelope.
printf '\0\0\0\0\0' >"$tmp/health.bin"

run() {
  local name=$1 port=$2
  h2load -n "$requests" -c "$connections" -m "$streams" -t 2 -d "$tmp/health.bin" \
    -H 'content-type: application/grpc' -H 'te: trailers' --log-file="$tmp/$name.tsv" \
    "http://127.0.0.1:$port/sandbox.v2.Sandbox/Health" >"$tmp/$name.out"
  grep -E '^finished in|^requests:' "$tmp/$name.out" >&2
}

# Warm-up, then the measured runs.
REQ=$requests; requests=2000; run warm-ours "$ours_port"; run warm-ref "$ref_port"; requests=$REQ
run ours "$ours_port"
run ref "$ref_port"

python3 - "$tmp" "$connections" "$streams" "$requests" <<'PY'
import re, sys
tmp, conns, streams, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def stats(name):
    out = open(f"{tmp}/{name}.out").read()
    rps = float(re.search(r"finished in [^,]+, ([\d.]+) req/s", out).group(1))
    ok = int(re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out).group(1))
    lat = sorted(int(line.split("\t")[2]) for line in open(f"{tmp}/{name}.tsv") if line.strip())
    pct = lambda p: lat[min(len(lat) - 1, int(len(lat) * p))] / 1000.0
    return rps, pct(0.50), pct(0.99), ok
o, r = stats("ours"), stats("ref")
print(f"unary Health over h2c, {n} calls, {conns} connections x {streams} streams = {conns * streams} concurrent")
print(f"{'server':<22}{'req/s':>12}{'p50 ms':>10}{'p99 ms':>10}{'succeeded':>12}")
print(f"{'sandbox rpc layer':<22}{o[0]:>12.0f}{o[1]:>10.3f}{o[2]:>10.3f}{o[3]:>12}")
print(f"{'gRPC C++ reference':<22}{r[0]:>12.0f}{r[1]:>10.3f}{r[2]:>10.3f}{r[3]:>12}")
print(f"ratio ours/reference: req/s {o[0] / r[0]:.2f}, p50 {o[1] / r[1]:.2f}, p99 {o[2] / r[2]:.2f}")
PY
