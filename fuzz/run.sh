#!/usr/bin/env bash
# Builds the codec with clang, AddressSanitizer, UBSan and libFuzzer, then runs every fuzz
# target for a bounded time on a copy of its seed corpus. Fails on a crash, a sanitizer report,
# a leak, an out-of-memory or a broken invariant (the targets abort on those).
# Usage: fuzz/run.sh [build-dir]   (FUZZ_SECONDS per target, default 15 or 10; FUZZ_JOBS in parallel)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz-build}
mkdir -p "$build"
build=$(cd "$build" && pwd)  # the targets run from their own work directories
jobs=${FUZZ_JOBS:-$(nproc)}
# Twelve targets share the cores: on a small machine each gets less time so the whole run stays
# well under four minutes.
if [ "$jobs" -ge 4 ]; then default_secs=15; else default_secs=10; fi
secs=${FUZZ_SECONDS:-$default_secs}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# pointer-overflow stays recoverable so the one known RapidJSON report can be suppressed;
# halt_on_error still stops at any other.
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fsanitize-recover=pointer-overflow -fno-omit-frame-pointer"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSANDBOX_CODEC_ONLY=ON -DSANDBOX_FUZZ=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
fi
cmake --build "$build" -j "$jobs" >/dev/null

work=$(mktemp -d /tmp/sandbox-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

targets=()
for t in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$t")"); done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 1; }

run_one() {
  local t=$1
  local seeds="$root/fuzz/corpus/${t#fuzz_}"
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  [ -d "$seeds" ] && cp "$seeds"/* "$work/$t/corpus/" 2>/dev/null || true
  if (cd "$work/$t" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions="$root/fuzz/ubsan.supp" \
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      "$build/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -artifact_prefix="$work/$t/artifacts/" -print_final_stats=0 corpus >"$work/$t/log" 2>&1); then
    echo "ok $t"
  else
    echo "FAILED $t"
    tail -n 40 "$work/$t/log"
    ls "$work/$t/artifacts" 2>/dev/null | sed 's/^/artifact: /'
    return 1
  fi
}
export -f run_one
export root build secs work

set +e
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' >"$work/summary" 2>&1
set -e
cat "$work/summary"
failed=$(grep -c '^FAILED ' "$work/summary" || true)
passed=$(grep -c '^ok ' "$work/summary" || true)
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -eq ${#targets[@]} ]
