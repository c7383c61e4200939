#!/usr/bin/env bash
# Builds the native and the Windows configuration and runs every test:
# the protocol unit tests natively under ASan/UBSan, everything else under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"

source scripts/wine-env.sh
vq_wine_prepare
trap vq_wine_stop EXIT

status=0
ctest --preset native -j "$jobs" || status=1
# Most Windows tests wait on timers and other processes, not on the CPU.
ctest --preset win32 -j $((jobs * 2)) || status=1
exit $status
