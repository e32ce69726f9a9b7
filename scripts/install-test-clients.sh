#!/usr/bin/env bash
# Installs the npm test clients (pinned by tests/clients/node/package-lock.json) and generates their
# code from the sandbox.v2 schema. Quiet and idempotent: nothing is redone while the lock file and
# the schema are unchanged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
node_dir="$root/tests/clients/node"

schema="$root/proto/sandbox/v2/sandbox.proto"
proto_root="$root/proto"

cd "$node_dir"
# Test runs may call this from several tests at once; one install at a time, the others then find
# it done.
exec 9>"$node_dir/.install-lock"
flock 9
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f node_modules/.lock-sum ] || [ "$(cat node_modules/.lock-sum)" != "$lock_sum" ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  echo "$lock_sum" > node_modules/.lock-sum
fi

gen_sum=$(cat "$schema" node_modules/.lock-sum | sha256sum | cut -d' ' -f1)
if [ ! -f gen/.gen-sum ] || [ "$(cat gen/.gen-sum)" != "$gen_sum" ]; then
  rm -rf gen && mkdir -p gen
  protoc --plugin=protoc-gen-es="$node_dir/node_modules/.bin/protoc-gen-es" --es_out=gen --es_opt=target=js \
    -I "$proto_root" "$schema"
  echo "$gen_sum" > gen/.gen-sum
fi
