#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (unit and integration) through ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
if [ -x "$root/scripts/install-test-clients.sh" ]; then "$root/scripts/install-test-clients.sh"; fi
"$root/scripts/build.sh"
cd "$root/build"
# Tests talk to servers on loopback only; a proxy from the environment must not get in the way.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy
ctest --output-on-failure -j "$(nproc)" "$@"
