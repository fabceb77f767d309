#!/usr/bin/env bash
# The idle main window beside a long history: the real program under Xvfb, its window open
# on the Queue page and left alone, with 0, 1000, 3000 and 10,000 finished downloads in its
# store. For each, after the window has settled, the program's CPU (user + system, in per
# cent of one core) over a measured stretch and its RSS at the end, printed beside the empty
# window's.
# Then the same window beside N small downloads done in the same run (IN_RUN, default 1000
# and 3000: 4 KiB files from a local server, added through the API), printed beside the
# store-loaded case of as many jobs, and again once all of them were removed, beside the
# empty window's.
# Usage: bench/window_idle.sh [build-dir] [seconds] [job counts...]
#        (default build: build-bench, Release; 20 s; 0 1000 3000 10000)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build-bench}"
seconds="${2:-20}"
shift $(($# > 2 ? 2 : $#))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(0 1000 3000 10000)
read -r -a in_run <<<"${IN_RUN-1000 3000}"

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
  if [ -n "${files_pid:-}" ]; then kill "$files_pid" 2>/dev/null || true; wait "$files_pid" 2>/dev/null || true; fi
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

start_app() {
  local dir="$1"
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
  api="http://127.0.0.1:$port"
}

# The idle window's CPU over the measured stretch and its RSS then: "cpu% rss_mib".
idle_figures() {
  sleep 5  # the window's first frames and the first look at the jobs
  local t0 c0 t1 c1
  t0="$(date +%s.%N)"
  c0="$(cpu_ticks "$app_pid")"
  sleep "$seconds"
  c1="$(cpu_ticks "$app_pid")"
  t1="$(date +%s.%N)"
  local rss
  rss="$(rss_kib "$app_pid")"
  awk -v c="$((c1 - c0))" -v hz="$ticks_per_s" -v t0="$t0" -v t1="$t1" -v r="$rss" \
    'BEGIN { printf "%.2f %.1f\n", 100 * c / hz / (t1 - t0), r / 1024 }'
}

# One run with `jobs` finished downloads loaded from the store: prints "jobs cpu% rss_mib".
measure() {
  local jobs="$1" dir="$work/run-$1"
  mkdir -p "$dir/home" "$dir/data" "$dir/dl"
  "$seeder" seed "$dir/data" "$jobs"
  start_app "$dir"
  echo "$jobs $(idle_figures)"
  stop_app
}

# A local server of small files for the in-run case.
files_pid=""
serve_files() {
  local count="$1" root="$work/files"
  mkdir -p "$root"
  head -c 4096 /dev/urandom >"$root/f-0.bin"
  for i in $(seq 1 $((count - 1))); do [ -e "$root/f-$i.bin" ] || ln "$root/f-0.bin" "$root/f-$i.bin"; done
  files_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  python3 -m http.server --bind 127.0.0.1 --directory "$root" "$files_port" >/dev/null 2>&1 &
  files_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$files_port/f-0.bin" && return; sleep 0.05; done
  echo "bench: the file server did not start"
  exit 1
}

# One run that downloads `jobs` small files and then removes them: prints
# "jobs cpu% rss_mib after_removal_rss_mib".
measure_in_run() {
  local jobs="$1" dir="$work/in-run-$1"
  mkdir -p "$dir/home" "$dir/data" "$dir/dl"
  start_app "$dir"
  python3 - "$api" "$files_port" "$jobs" <<'PY'
import json, sys, time, urllib.request
api, port, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(api + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")
for i in range(jobs):
    call("POST", "/api/downloads", {"url": f"http://127.0.0.1:{port}/f-{i}.bin", "chunks": 1})
deadline = time.time() + 600
while call("GET", "/api/stats")["completed"] < jobs:
    if time.time() > deadline:
        sys.exit("bench: the downloads did not complete")
    time.sleep(0.5)
PY
  local done_figures
  done_figures="$(idle_figures)"
  python3 - "$api" <<'PY'
import json, sys, urllib.request
api = sys.argv[1]
with urllib.request.urlopen(api + "/api/downloads", timeout=60) as r:
    ids = [j["id"] for j in json.loads(r.read())]
for i in ids:
    urllib.request.urlopen(urllib.request.Request(api + "/api/downloads/" + i, method="DELETE"), timeout=30).read()
PY
  local removed
  removed="$(idle_figures)"
  stop_app
  echo "$jobs $done_figures ${removed#* }"
}

results=()
for n in "${counts[@]}"; do results+=("$(measure "$n")"); done
in_run_results=()
if [ ${#in_run[@]} -gt 0 ]; then
  most=0
  for n in "${in_run[@]}"; do [ "$n" -le "$most" ] || most="$n"; done
  serve_files "$most"
  for n in "${in_run[@]}"; do in_run_results+=("$(measure_in_run "$n")"); done
  kill "$files_pid" 2>/dev/null || true
  wait "$files_pid" 2>/dev/null || true
fi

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

[ ${#in_run_results[@]} -gt 0 ] || exit 0
echo
echo "downloads done in this run, beside as many loaded from the store; then all removed, beside the empty window"
printf '%-8s %8s %9s %11s %14s %12s %13s\n' jobs "cpu_%" rss_mib loaded_mib "+rss_kib/job" removed_mib "+vs_empty_mib"
for line in "${in_run_results[@]}"; do
  read -r jobs cpu rss removed <<<"$line"
  loaded=""
  for l in "${results[@]}"; do
    read -r lj _ lr <<<"$l"
    [ "$lj" = "$jobs" ] && loaded="$lr"
  done
  awk -v j="$jobs" -v c="$cpu" -v r="$rss" -v l="${loaded:--1}" -v x="$removed" -v b="${base_rss:-0}" 'BEGIN {
    per = l >= 0 ? sprintf("%.1f", (r - l) * 1024 / j) : "-"
    lt = l >= 0 ? sprintf("%.1f", l) : "-"
    printf "%-8d %8.2f %9.1f %11s %14s %12.1f %13.1f\n", j, c, r, lt, per, x, x - b
  }'
done
