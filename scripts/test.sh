#!/usr/bin/env bash
# Builds the native and the Windows configuration and runs every test:
# the protocol unit tests natively under ASan/UBSan, everything else under Wine,
# after the lock rules and the layout of the code.
# Exits non-zero when a build or any test fails.
#   VQ_NATIVE_BUILD_DIR  native build folder (default build/native)
#   VQ_WIN32_BUILD_DIR   Windows build folder (default build/win32)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

native_dir=${VQ_NATIVE_BUILD_DIR:-build/native}
win32_dir=${VQ_WIN32_BUILD_DIR:-build/win32}
jobs=$(nproc)
cmake --preset native -B "$native_dir" >/dev/null
cmake --build "$native_dir" -j "$jobs"
cmake --preset win32 -B "$win32_dir" >/dev/null
cmake --build "$win32_dir" -j "$jobs"

echo "== lock rules (clang thread-safety analysis)"
scripts/thread-safety.sh
echo "== layout (clang-format)"
scripts/format-check.sh
source scripts/wine-env.sh
vq_wine_prepare
trap vq_wine_stop EXIT

status=0
echo "== native tests"
ctest --test-dir "$native_dir" --output-on-failure --timeout 120 -j "$jobs" || status=1
# Most Windows tests wait on timers and other processes, not on the CPU.
echo "== Windows tests under Wine"
# scripts/wine-test repeats a run in which Wine itself died; each repeat is
# counted here, so that a rise shows although the repeat hides it from ctest.
export VQ_WINE_REPEAT_LOG="$(cd "$win32_dir" && pwd)/wine-repeats.log"
: >"$VQ_WINE_REPEAT_LOG"
win32_log="$win32_dir/ctest-last.log"
ctest --test-dir "$win32_dir" --output-on-failure --timeout 120 -j $((jobs * 2)) 2>&1 |
  tee "$win32_log" || status=1
# The slowest tests, to see one creep towards the time-out.
echo "== slowest Windows tests"
grep -E '^ *[0-9]+/[0-9]+ Test +#' "$win32_log" | sed -E 's/.* Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' |
  sort -rn | head -n 5 | sed "s/^/   /" || true
repeats=$(wc -l <"$VQ_WINE_REPEAT_LOG")
echo "== Wine died at a program's exit and the run was repeated: $repeats time(s)"
if [ "$repeats" -gt 0 ]; then sed 's/^/   /' "$VQ_WINE_REPEAT_LOG"; fi
exit $status
