#!/usr/bin/env bash
# Configures (once) and builds into build/. Usage: scripts/build.sh [extra cmake args]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja "$@"
fi
jobs=$(nproc)
cmake --build build -j "$jobs"
