#!/usr/bin/env bash
# The local API's job list under load: the real program (under Xvfb, its window open) with
# 1000 stored jobs, 20 clients asking GET /api/downloads back to back for 10 s and one
# asking GET /api/health every 10 ms; reports latencies and the program's RSS.
# Usage: bench/listing.sh [build-dir] [jobs] [clients] [seconds]   (default build: build-bench, Release)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build-bench}"
jobs="${2:-1000}"
clients="${3:-20}"
seconds="${4:-10}"

"$root/scripts/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDRILL_TESTS=OFF -DWENDRILL_BENCH=ON >/dev/null
fi
cmake --build "$build" --target wendrill api_listing_bench >/dev/null
bench_bin="$build/bench/api_listing_bench"
program="$build/server/wendrill"

work="$(mktemp -d "${TMPDIR:-/tmp}/wendrill-listing.XXXXXX")"
xvfb_pid=""
app_pid=""
cleanup() {
  for pid in "$app_pid" "$xvfb_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data" "$work/dl"
"$bench_bin" seed "$work/data" "$jobs"

exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 15 display <&"$displayfd" || { echo "bench: Xvfb did not start"; exit 1; }

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
env -i PATH="$PATH" HOME="$work/home" DISPLAY=":$display" WENDRILL_DATA_DIR="$work/data" \
  WENDRILL_DOWNLOAD_DIR="$work/dl" WENDRILL_BIND="127.0.0.1:$port" NO_COLOR=1 \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$program" >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 200); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/api/health" && break
  sleep 0.05
done
curl -sf -o /dev/null "http://127.0.0.1:$port/api/health" || { echo "bench: the program did not start"; cat "$work/app.log"; exit 1; }
sleep 2  # the window's first frames
"$bench_bin" load "$port" "$app_pid" "$clients" "$seconds"
