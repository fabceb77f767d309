#!/usr/bin/env bash
# What the main window's frames cost under software OpenGL: window_frame_bench on a
# private Xvfb (Mesa's llvmpipe), at 1280x800 and 3840x2160, drawing changed parts
# and, for comparison, every changed frame whole (WENDRILL_WHOLE_FRAMES). Then, where
# valgrind is installed, the instructions of one whole frame (with the plain fills, and with
# every triangle drawn by ImGui's program) and of one frame that renews a download's row:
# callgrind counting inside end_frame with llvmpipe drawing on the calling thread
# (LP_NUM_THREADS=0), the difference between 12 frames and 4, so start-up and shader
# compiling drop out. A figure the load of the machine does not move. WINDOW_CALLGRIND=0
# skips that part.
# Usage: bench/window.sh [build-dir] [seconds per case]   (default: build-bench, 10)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build-bench}"
seconds="${2:-10}"

command -v Xvfb >/dev/null 2>&1 || { echo "bench: Xvfb is missing (scripts/setup.sh installs it)"; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDRILL_TESTS=OFF -DWENDRILL_BENCH=ON >/dev/null
fi
cmake --build "$build" --target window_frame_bench >/dev/null

display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 3840x2160x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

for size in "1280 800" "3840 2160"; do
  # shellcheck disable=SC2086
  "$build/bench/window_frame_bench" $size "$seconds"
  # shellcheck disable=SC2086
  WENDRILL_WHOLE_FRAMES=1 "$build/bench/window_frame_bench" $size "$seconds"
done

[ "${WINDOW_CALLGRIND:-1}" != 0 ] && command -v valgrind >/dev/null 2>&1 || exit 0
out="$(mktemp -d "${TMPDIR:-/tmp}/wendrill-callgrind.XXXXXX")"
trap 'rm -rf "$out"; kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true' EXIT
instructions() {  # frames width height kind: the instructions run inside end_frame
  LP_NUM_THREADS=0 valgrind --tool=callgrind --callgrind-out-file="$out/cg" \
    --toggle-collect='wendrill::ui::WindowSession::end_frame*' "$build/bench/window_frame_bench" --frames "$@" \
    >/dev/null 2>&1 || { echo "bench: callgrind run failed: $*" >&2; exit 1; }
  awk '/^totals:/ {print $2}' "$out/cg"
}
echo "instructions per drawn frame (callgrind, inside end_frame, llvmpipe on the same thread):"
for size in "1280 800" "3840 2160"; do
  for kind in whole imgui part; do
    # shellcheck disable=SC2086
    few=$(instructions 4 $size "$kind")
    # shellcheck disable=SC2086
    many=$(instructions 12 $size "$kind")
    awk -v s="${size/ /x}" -v k="$kind" -v a="$few" -v b="$many" \
      'BEGIN { printf "%-9s %-5s %8.2f M\n", s, k, (b - a) / 8 / 1e6 }'
  done
done
