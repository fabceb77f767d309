#!/bin/sh
# Runs clang-tidy with the checks of .clang-tidy, against a build's compile commands, over
# the folders that change most and the sources whose headers carry NOLINT marks (so each
# mark names a check that runs). Fails on any finding. Usage: check_tidy.sh SOURCE BUILD
set -eu
src=$1
build=$2
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
cd "$src"
if ! {
  ls core/src/base/*.cpp core/src/json/*.cpp core/src/records/*.cpp server/src/app_records/*.cpp
  ls server/src/api/*.cpp
  ls core/src/engine/job_status.cpp server/src/ui/job_list.cpp
} | xargs -P 2 -n 4 "$tidy" -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option > "$out" 2>&1; then
  grep -v 'warnings\{0,1\} generated\.$' "$out"
  exit 1
fi
