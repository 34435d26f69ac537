#!/usr/bin/env bash
# Formats the C++ sources (engine, binding, tests, benchmarks) with the
# pinned clang-format, which `bash scripts/setup.sh --tests` installs.
#
#   bash scripts/format.sh          rewrite every file in place
#   bash scripts/format.sh --check  change nothing; list the files that
#                                   differ from the style and fail if any do
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
tool=.venv/bin/clang-format
want=14.0.6  # keep in step with scripts/setup.sh
if ! "$tool" --version 2>/dev/null | grep -q "version $want"; then
  echo "clang-format $want is missing: run bash scripts/setup.sh --tests first." >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    "$tool" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "These files differ from the style in .clang-format:" >&2
    printf '  %s\n' "${bad[@]}" >&2
    echo "Run bash scripts/format.sh to format them." >&2
    exit 1
  fi
else
  "$tool" -i "${files[@]}"
fi
