#!/usr/bin/env bash
# Builds the service, installs it with its stand-ins into build/deploy, copies
# that into a private folder and runs it under Wine with a short client
# session of vqctl: a listening client (connected before the service starts,
# so it sees the service's first event and answers the watchdog's liveness
# queries), alive, a playback command, then shutdown. Then a second run of
# the service with the example client linked before it starts (it prints
# event 21, submits an item and sets the volume). Prints what happens, then
# the stand-ins' journal and the logs.
#   VQ_RUN_SECONDS   how long the client listens (default 5)
#   VQ_BUILD_DIR     the Windows build folder (default build/win32)
#   VQ_DEPLOY_DIR    where it is installed (default build/deploy)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build_dir=${VQ_BUILD_DIR:-build/win32}
deploy_dir=${VQ_DEPLOY_DIR:-build/deploy}
echo "== building in $build_dir, installing to $deploy_dir"
source scripts/wine-env.sh
source scripts/deployment.sh
build() {
  cmake --preset win32 -B "$build_dir" && cmake --build "$build_dir" -j "$(nproc)" &&
    cmake --install "$build_dir" --prefix "$deploy_dir"
}
vq_quiet run build

vq_wine_prepare
vq_private_deployment vq-run "$deploy_dir" "$deploy_dir/config.ini"
run_dir=$vq_run_dir
echo "== private deployment in $run_dir"

vqctl() {
  echo "\$ vqctl $*"
  local rc=0
  wine "$run_dir/bin/vqctl.exe" "$@" || rc=$?
  echo "  (exit code $rc)"
  return 0
}

seconds=${VQ_RUN_SECONDS:-5}
echo "\$ vqctl listen --seconds $seconds   (in the background, lines marked [listen])"
wine "$run_dir/bin/vqctl.exe" listen --seconds "$seconds" 2>&1 | sed -u 's/^/  [listen] /' &
listener=$!

echo "== starting VqCoreService.exe"
wine "$run_dir/bin/VqCoreService.exe" &
service=$!
up=0
for _ in $(seq 1 50); do
  if wine "$run_dir/bin/vqctl.exe" alive >/dev/null 2>&1; then up=1; break; fi
  sleep 0.2
done
if [ "$up" -ne 1 ]; then
  echo "run: the service did not answer within 10 s" >&2
  kill "$service" "$listener" 2>/dev/null || true
  exit 1
fi

vqctl alive
vqctl play set-volume 0.5
wait "$listener" || true
vqctl shutdown

status=0
wait "$service" || status=$?
echo "== the service ended with exit code $status"

echo "\$ vqexample $seconds   (started before a second run of the service, lines marked [example])"
wine "$run_dir/bin/vqexample.exe" "$seconds" 2>&1 | sed -u 's/^/  [example] /' &
example=$!
echo "== starting VqCoreService.exe again"
wine "$run_dir/bin/VqCoreService.exe" &
service=$!
wait "$example" || true
vqctl shutdown
wait "$service" || status=$?
echo "== the second run ended with exit code $status"

echo "== calls the stand-ins received, in order (ms, library, call)"
cat "$run_dir/standin/sequence.journal" 2>/dev/null || echo "(none)"
for f in "$run_dir"/log/*.log; do
  [ -f "$f" ] || continue
  echo "== $(basename "$f")"
  cat "$f"
done
echo "== files kept in $run_dir"
exit "$status"
