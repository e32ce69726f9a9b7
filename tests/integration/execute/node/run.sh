#!/usr/bin/env bash
# Runs the Connect-client tests of Execute. node resolves packages next to the importing file, so
# the test runs from a temporary directory whose node_modules points at the installed clients.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${SANDBOX_SOURCE_DIR:-$(cd "$here/../../../.." && pwd)}
# Several of these run at once under ctest -j: one installs, the others wait for it.
bash "$root/scripts/install-test-clients.sh"
dir=$(mktemp -d /tmp/exec-node-XXXXXX)
trap 'rm -rf "$dir"' EXIT
ln -s "$root/tests/clients/node/node_modules" "$dir/node_modules"
cp "$here/execute.test.mjs" "$dir/"
cd "$dir"
SANDBOX_CLIENTS_GEN="$root/tests/clients/node/gen" node --test --test-concurrency=1 execute.test.mjs
