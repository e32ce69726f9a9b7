#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent: when every package is
# already present it prints nothing and touches no package list.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # libraries the server links
  libboost-dev libnghttp2-dev zlib1g-dev libzstd-dev rapidjson-dev libfmt-dev libmimalloc-dev
  libseccomp-dev libcurl4-openssl-dev libssl-dev ca-certificates
  # tests, benchmarks and fuzzing
  googletest libgtest-dev libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler
  clang libclang-rt-14-dev llvm
  bubblewrap curl nghttp2-client util-linux iproute2 procps psmisc
  python3 python3-pytest python3-grpcio python3-protobuf protobuf-compiler-grpc libgrpc++-dev
  nodejs npm
  zstd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# node/npm may come from outside Debian on some machines; a working pair on PATH is enough.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
