#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and UBSan on) and runs
# each for the given time, a few at once at the lowest priority.
#
#   scripts/fuzz.sh [seconds per target, default 180] [target name...]
#
# Everything lands in the git-ignored fuzz-out/: per target the new corpus entries
# (fuzz-out/<target>/corpus), any input that crashed, hung (over a second, timed again
# alone) or took too much memory (fuzz-out/<target>/crash-*, timeout-*, oom-*) and the log. A finding worth keeping goes into the target's seed folder once it is fixed.
# FUZZ_JOBS sets how many targets run at once (default 3). Exits 1 when any target found
# something.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-180}"
shift || true
jobs="${FUZZ_JOBS:-3}"
build="$root/build-fuzz"
out="$root/fuzz-out"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWENDRILL_SANITIZE=ON -DWENDRILL_WERROR=OFF -DWENDRILL_FUZZ=ON -DWENDRILL_TESTS=OFF \
  $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) \
  >/dev/null
nice cmake --build "$build" --target wendrill_fuzz_targets -j "${FUZZ_BUILD_JOBS:-4}"

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do targets+=("$build/fuzz/$name.target"); done
else
  targets=("$build"/fuzz/*.target)
fi

run_one() {
  local spec="$1" seconds="$2" out="$3"
  local program seeds name dir
  program="$(sed -n 1p "$spec")"
  seeds="$(sed -n 2p "$spec")"
  name="$(basename "$spec" .target)"
  dir="$out/$name"
  mkdir -p "$dir/corpus"
  # New entries go to the first folder; the seeds are read only. The fuzzing runs in a
  # child (-fork=1) so that an input over the time limit is kept and the run goes on: on a
  # busy machine a stall of the whole process can pass for a hang, and each one is timed
  # again alone below.
  (cd "$dir" && nice -n 19 "$program" -fork=1 -ignore_timeouts=1 -ignore_ooms=0 -max_total_time="$seconds" \
    -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=1024 -artifact_prefix="$dir/" corpus "$seeds" \
    >"$dir/log" 2>&1) || true
  local f start took
  for f in "$dir"/timeout-*; do
    [ -e "$f" ] || continue
    start=$(date +%s%N)
    timeout 20 "$program" "$f" >/dev/null 2>&1 || true
    took=$((($(date +%s%N) - start) / 1000000))
    if [ "$took" -lt 1000 ]; then
      mkdir -p "$dir/stalls"
      mv "$f" "$dir/stalls/"
      echo "$(basename "$f"): ${took} ms alone, a stall of the machine" >>"$dir/stalls/times"
    fi
  done
  local last findings
  last="$(grep -aE '^#[0-9]+: cov: ' "$dir/log" | tail -1 | sed -E 's/ exec\/s.*//' || true)"
  findings="$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
    -o -name 'leak-*' \) | wc -l)"
  grep -aq 'INFO: exiting: 0' "$dir/log" || findings="$findings (the run did not end cleanly: see $dir/log)"
  printf '%-24s runs %s stalls %s findings: %s\n' "$name" "${last:-?}" \
    "$(find "$dir/stalls" -name 'timeout-*' 2>/dev/null | wc -l)" "$findings"
}
export -f run_one

mkdir -p "$out"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$out" |
  tee "$out/summary.txt"
if grep -qv 'findings: 0$' "$out/summary.txt"; then
  echo "fuzz: findings or failed runs above (inputs in $out)"
  exit 1
fi
echo "fuzz: every target ran ${seconds}s with no finding"
