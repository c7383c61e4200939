#!/usr/bin/env bash
# Builds the native and the Windows configuration and runs every test:
# the protocol unit tests natively under ASan/UBSan, everything else under Wine.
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

source scripts/wine-env.sh
vq_wine_prepare
trap vq_wine_stop EXIT

status=0
echo "== native tests"
ctest --test-dir "$native_dir" --output-on-failure --timeout 120 -j "$jobs" || status=1
# Most Windows tests wait on timers and other processes, not on the CPU.
echo "== Windows tests under Wine"
ctest --test-dir "$win32_dir" --output-on-failure --timeout 120 -j $((jobs * 2)) || status=1
exit $status
