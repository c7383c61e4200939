#!/usr/bin/env bash
# Checks that every C++ file of the repository is laid out as .clang-format
# says (clang-format --dry-run), so that a change's diff holds its change and
# no layout. Exits non-zero and names the files that differ; the mend is
# clang-format -i on them.
#   VQ_CLANG_FORMAT  the formatter (default clang-format)
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=${VQ_CLANG_FORMAT:-clang-format}
command -v "$formatter" >/dev/null || { echo "format-check: no $formatter" >&2; exit 1; }
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
# One run for all files; each place that differs is a warning naming its file.
if findings=$("$formatter" --dry-run --Werror "${sources[@]}" 2>&1); then
  exit 0
fi
grep -oE '^[^:]+:[0-9]+:[0-9]+: (warning|error)' <<<"$findings" | cut -d: -f1 | sort -u | sed 's/^/format: /'
echo "format-check: the files above are not laid out as .clang-format says (clang-format -i them)" >&2
exit 1
