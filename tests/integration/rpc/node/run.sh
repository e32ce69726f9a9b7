#!/usr/bin/env bash
# Makes sure the npm clients and their generated code are in place, then runs the node tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
"$root/scripts/install-test-clients.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy
exec node --test "$here"/*.test.mjs
