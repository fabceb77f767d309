#!/usr/bin/env bash
# Sets up, builds and starts Wendrill.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDRILL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target wendrill
exec ./build/server/wendrill "$@"
