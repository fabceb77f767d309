#!/usr/bin/env bash
# The idle main window beside a long history: the real program under Xvfb, its window open
# on the Queue page and left alone, with 0, 1000 and 10,000 finished downloads in its store.
# For each, after the window has settled, the program's CPU (user + system, in per cent of
# one core) over a measured stretch and its RSS at the end, printed beside the empty window's.
# Usage: bench/window_idle.sh [build-dir] [seconds] [job counts...]
#        (default build: build-bench, Release; 20 s; 0 1000 10000)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build-bench}"
seconds="${2:-20}"
shift $(($# > 2 ? 2 : $#))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(0 1000 10000)

"$root/scripts/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDRILL_TESTS=OFF -DWENDRILL_BENCH=ON >/dev/null
fi
cmake --build "$build" --target wendrill api_listing_bench >/dev/null
seeder="$build/bench/api_listing_bench"
program="$build/server/wendrill"

work="$(mktemp -d "${TMPDIR:-/tmp}/wendrill-idle.XXXXXX")"
xvfb_pid=""
app_pid=""
stop_app() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  app_pid=""
}
cleanup() {
  stop_app
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 15 display <&"$displayfd" || { echo "bench: Xvfb did not start"; exit 1; }

ticks_per_s="$(getconf CLK_TCK)"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# One run: prints "jobs cpu% rss_mib".
measure() {
  local jobs="$1" dir="$work/run-$1"
  mkdir -p "$dir/home" "$dir/data" "$dir/dl"
  "$seeder" seed "$dir/data" "$jobs"
  local port
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  # ASAN_OPTIONS passes through for a sanitized build (its figures are far above a Release build's).
  env -i PATH="$PATH" HOME="$dir/home" DISPLAY=":$display" WENDRILL_DATA_DIR="$dir/data" \
    WENDRILL_DOWNLOAD_DIR="$dir/dl" WENDRILL_BIND="127.0.0.1:$port" NO_COLOR=1 ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$program" >"$dir/app.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 400); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/api/health" && break
    sleep 0.05
  done
  curl -sf -o /dev/null "http://127.0.0.1:$port/api/health" || { echo "bench: the program did not start"; cat "$dir/app.log"; exit 1; }
  sleep 5  # the window's first frames and the first look at the jobs
  local t0 c0 t1 c1
  t0="$(date +%s.%N)"
  c0="$(cpu_ticks "$app_pid")"
  sleep "$seconds"
  c1="$(cpu_ticks "$app_pid")"
  t1="$(date +%s.%N)"
  local rss
  rss="$(rss_kib "$app_pid")"
  stop_app
  awk -v j="$jobs" -v c="$((c1 - c0))" -v hz="$ticks_per_s" -v t0="$t0" -v t1="$t1" -v r="$rss" \
    'BEGIN { printf "%d %.2f %.1f\n", j, 100 * c / hz / (t1 - t0), r / 1024 }'
}

results=()
for n in "${counts[@]}"; do results+=("$(measure "$n")"); done

printf '%-8s %8s %9s %10s %14s\n' jobs "cpu_%" rss_mib "+rss_mib" "+rss_kib/job"
base_rss=""
for line in "${results[@]}"; do
  read -r jobs cpu rss <<<"$line"
  [ -n "$base_rss" ] || base_rss="$rss"
  awk -v j="$jobs" -v c="$cpu" -v r="$rss" -v b="$base_rss" 'BEGIN {
    extra = r - b
    per = j > 0 ? sprintf("%.1f", extra * 1024 / j) : "-"
    printf "%-8d %8.2f %9.1f %10.1f %14s\n", j, c, r, extra, per
  }'
done
