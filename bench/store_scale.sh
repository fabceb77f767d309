#!/usr/bin/env bash
# What the size of the store costs, in one run at 200, 20,000 and 50,000 stored jobs (or the
# counts given): the real program under Xvfb, its window open. For each count: the time from
# the start to the first full GET /api/downloads, the median time of a full list afterwards,
# one add, and the quit (SIGTERM to the end of the process) after a few changes.
# Usage: bench/store_scale.sh [build-dir] [counts...]   (default build: build-bench, Release)
# BENCH_CORES=0,1 runs the program alone on those cores (the clients run beside it).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build-bench}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(200 20000 50000)

if [ ! -f "$build/build.ninja" ]; then
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDRILL_TESTS=OFF -DWENDRILL_BENCH=ON >/dev/null
fi
cmake --build "$build" --target wendrill api_listing_bench >/dev/null
bench_bin="$build/bench/api_listing_bench"
program="$build/server/wendrill"

work="$(mktemp -d "${TMPDIR:-/tmp}/wendrill-scale.XXXXXX")"
xvfb_pid=""
app_pid=""
cleanup() {
  for pid in "$app_pid" "$xvfb_pid"; do
    if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 15 display <&"$displayfd" || { echo "bench: Xvfb did not start"; exit 1; }

now() { date +%s.%N; }
since() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$(now)"; }
# The jobs in one full list, counted without parsing it (each record has one "chunk_count").
listed() { curl -sf "http://127.0.0.1:$port/api/downloads" | grep -o '"chunk_count":' | wc -l; }
pin=()
[ -n "${BENCH_CORES:-}" ] && pin=(taskset -c "$BENCH_CORES")

printf '%-8s %-16s %-14s %-10s %-10s\n' jobs first_list_s list_median_s add_s quit_s
for count in "${counts[@]}"; do
  rm -rf "$work/run" && mkdir -p "$work/run/home" "$work/run/data" "$work/run/dl"
  "$bench_bin" seed "$work/run/data" "$count"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  started="$(now)"
  env -i PATH="$PATH" HOME="$work/run/home" DISPLAY=":$display" WENDRILL_DATA_DIR="$work/run/data" \
    WENDRILL_DOWNLOAD_DIR="$work/run/dl" WENDRILL_BIND="127.0.0.1:$port" NO_COLOR=1 \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "${pin[@]}" "$program" >"$work/run/app.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 1200); do
    [ "$(listed)" = "$count" ] && break
    sleep 0.05
  done
  [ "$(listed)" = "$count" ] || { echo "bench: no full list at $count"; tail -5 "$work/run/app.log"; exit 1; }
  first="$(since "$started")"
  times=()
  for _ in 1 2 3 4 5; do
    times+=("$(curl -sf -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/api/downloads")")
  done
  median="$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)"
  add="$(curl -sf -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' \
    -d '{"url":"http://127.0.0.1:9/added.bin"}' "http://127.0.0.1:$port/api/downloads")"
  sleep 1  # the added job's changes saved
  quit_started="$(now)"
  kill -TERM "$app_pid"
  wait "$app_pid" || true
  app_pid=""
  quit="$(since "$quit_started")"
  printf '%-8s %-16s %-14s %-10s %-10s\n' "$count" "$first" "$median" "$add" "$quit"
done
