#!/bin/sh
# Runs clang-tidy with the checks of .clang-tidy, against a build's compile commands, over
# the folders that change most and the sources whose headers carry NOLINT marks (so each
# mark names a check that runs). Fails on any finding.
#
# Usage: check_tidy.sh SOURCE BUILD [--all [--stamp]]
#
# A whole pass costs about seven minutes of a core, the most of any test on a small
# machine, so the test suite checks only what changed since the last clean whole pass
# (the commit in scripts/tidy_clean_at): the sources of the set that changed, those that
# include a changed header, and the whole set when the checks, this script or that commit
# is missing. `--all` checks the whole set; `--stamp` then records HEAD as clean.
set -eu
src=$1
build=$2
all=no
stamp=no
[ "${3-}" = "--all" ] && all=yes
[ "${4-}" = "--stamp" ] && stamp=yes
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
out=$(mktemp)
list=$(mktemp)
trap 'rm -f "$out" "$list" "$list.changed"' EXIT
cd "$src"
{
  ls core/src/base/*.cpp core/src/json/*.cpp core/src/records/*.cpp server/src/app_records/*.cpp
  ls server/src/api/*.cpp
  ls core/src/engine/job_status.cpp server/src/ui/job_list.cpp
} > "$list"

base=$(cat scripts/tidy_clean_at 2>/dev/null || true)
if [ "$all" = no ] && [ -n "$base" ] && git cat-file -e "$base^{commit}" 2>/dev/null; then
  # Committed and uncommitted changes alike.
  { git diff --name-only "$base" -- ; git ls-files --others --exclude-standard; } | sort -u > "$list.changed"
  if grep -qxE '\.clang-tidy|scripts/check_tidy\.sh' "$list.changed"; then
    :
  else
    picked=$(mktemp)
    grep -xF -f "$list.changed" "$list" > "$picked" || true
    # A changed header counts for every source of the set that includes it, directly or
    # through other headers (the build's dependency log), or directly where no log exists.
    headers=$(grep -E '^(core|server)/src/.*\.h$' "$list.changed" | tr '\n' ' ' || true)
    if [ -n "$headers" ]; then
      # An object's entry lists its sources (several in a unity batch) among the headers;
      # every source of an entry that names a changed header counts.
      ninja -C "$build" -t deps 2>/dev/null | awk -v hs="$headers" '
        BEGIN { n = split(hs, h, " ") }
        function flush() { if (hit) for (s in sources) print s; delete sources; hit = 0 }
        /^[^ ]/ { flush(); next }
        {
          p = $1
          if (p ~ /\.cpp$/) {
            if (match(p, /(core|server)\/src\/.*$/)) sources[substr(p, RSTART)] = 1
            next
          }
          for (i = 1; i <= n; i++) {
            k = length(p) - length(h[i])
            if (k >= 0 && substr(p, k + 1) == h[i] && (k == 0 || substr(p, k, 1) == "/")) hit = 1
          }
        }
        END { flush() }' | grep -xF -f - "$list" >> "$picked" || true
      for header in $headers; do
        short=${header#core/src/}
        short=${short#server/src/}
        xargs grep -lF "#include \"$short\"" < "$list" >> "$picked" || true
      done
    fi
    sort -u "$picked" > "$list"
    rm -f "$picked"
    echo "tidy: $(wc -l < "$list") sources changed since the last whole pass ($base)"
  fi
fi
[ -s "$list" ] || exit 0

# A unity build's compile commands name its batches, not the sources. Every source of a
# batch is compiled with the batch's command, so tidy reads that command for each of them.
commands=$build
if grep -qx 'WENDRILL_UNITY:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  commands=$build/tidy-commands
  mkdir -p "$commands"
  python3 - "$build/compile_commands.json" "$commands/compile_commands.json" <<'EOF'
import json, re, sys
entries = []
for e in json.load(open(sys.argv[1])):
    if "/Unity/unity_" not in e["file"]:
        entries.append(e)
        continue
    for source in re.findall(r'^#include "([^"]+)"', open(e["file"]).read(), re.M):
        entries.append(dict(e, file=source, command=e["command"].replace(e["file"], source)))
json.dump(entries, open(sys.argv[2], "w"), indent=0)
EOF
fi

if ! xargs -P 2 -n 4 "$tidy" -p "$commands" --quiet --extra-arg=-Wno-unknown-warning-option < "$list" > "$out" 2>&1; then
  grep -v 'warnings\{0,1\} generated\.$' "$out"
  exit 1
fi
if [ "$stamp" = yes ]; then
  git rev-parse HEAD > scripts/tidy_clean_at
  echo "tidy: whole pass clean; scripts/tidy_clean_at now names $(cat scripts/tidy_clean_at)"
fi
