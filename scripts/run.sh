#!/usr/bin/env bash
# Installs what is missing, builds and starts the server on 127.0.0.1:50051 with its work directory
# inside the build tree. Extra arguments go to the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
mkdir -p "$root/build/work"
exec "$root/build/sandbox-server" --addr 127.0.0.1:50051 --work-dir "$root/build/work" "$@"
