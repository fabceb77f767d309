#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what .clang-format makes of it, and lists
# the files. Run `clang-format -i <file>` to mend one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
if ! command -v clang-format >/dev/null; then
  echo "check_format: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ ${#files[@]} -eq 0 ]; then
  echo "check_format: no tracked sources found" >&2
  exit 1
fi
report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1) && exit 0
echo "check_format: not formatted with .clang-format (clang-format -i mends them):" >&2
grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
exit 1
