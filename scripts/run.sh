#!/usr/bin/env bash
# A first look at the service: builds what a deployment holds (no tests),
# installs it into build/deploy, copies that into a private run folder under
# $TMPDIR and runs it under Wine with a short client session of vqctl: a
# listening client (linked before the service starts, so it sees the
# service's first event and answers the watchdog's liveness queries),
# alive, a playback command, then shutdown. Then a second run of the
# service with the example client linked before it starts (it prints event
# 21, submits an item and sets the volume). It ends with a summary: what
# was sent, what the engine received, what came back, the exit codes, and
# whether all is well.
#   scripts/run.sh [--keep]
#   --keep, VQ_KEEP_RUN=1  keep the run folder (journals, logs, captures);
#                          without it the folder is removed at the end
#   VQ_RUN_SECONDS         how long the client listens (default 5)
#   VQ_BUILD_DIR           the Windows build folder (default build/win32)
#   VQ_DEPLOY_DIR          where it is installed (default build/deploy)
#   TMPDIR                 where the run folder goes (default /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."

keep=${VQ_KEEP_RUN:-0}
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $arg (--keep, --help)" >&2; exit 2 ;;
  esac
done

scripts/setup.sh

build_dir=${VQ_BUILD_DIR:-build/win32}
deploy_dir=${VQ_DEPLOY_DIR:-build/deploy}
# The run folder goes to TMPDIR; Wine keeps its own: its server's socket
# folder depends on TMPDIR, and a second server on the same prefix must not
# start.
run_tmp=${TMPDIR:-/tmp}
unset TMPDIR
source scripts/wine-env.sh
source scripts/deployment.sh

# What a deployment holds: every target that a CMakeLists.txt outside the
# tests installs (install(TARGETS ...)).
deployed_targets() {
  find . -path ./build -prune -o -path ./tests -prune -o -name CMakeLists.txt -print |
    xargs sed -n 's/.*install(TARGETS \([^)]*\)).*/\1/p' |
    tr ' ' '\n' | grep -Ev '^(RUNTIME|LIBRARY|ARCHIVE|DESTINATION|COMPONENT|EXPORT|INCLUDES|PUBLIC_HEADER|\.|)$' |
    sort -u
}
targets=$(deployed_targets | tr '\n' ' ')
echo "== building in $build_dir: $targets"
TMPDIR=$run_tmp vq_quiet configure cmake --preset win32 -B "$build_dir"
cmake --build "$build_dir" -j "$(nproc)" --target $targets
echo "== installing to $deploy_dir"
TMPDIR=$run_tmp vq_quiet install cmake --install "$build_dir" --prefix "$deploy_dir"

vq_wine_prepare
VQ_RUN_BASE=$run_tmp vq_private_deployment vq-run "$deploy_dir" "$deploy_dir/config.ini"
run_dir=$vq_run_dir
finish() {
  if [ "$keep" = 1 ]; then
    echo "== the run folder is kept: $run_dir (journals in standin/, logs in log/)"
  else
    rm -rf "$run_dir"
    echo "== the run folder is removed (--keep or VQ_KEEP_RUN=1 keeps it)"
  fi
}
trap finish EXIT
echo "== run folder $run_dir"

problems=()
sent=()
replies=()
codes=()
# vqctl ARGS...: runs it, shows its output, and notes what was sent, what
# came back and the exit code.
vqctl() {
  local rc=0 out
  out=$(wine "$run_dir/bin/vqctl.exe" "$@" 2>&1) || rc=$?
  echo "\$ vqctl $*"
  [ -n "$out" ] && echo "$out" | sed 's/^/  /'
  sent+=("vqctl $*")
  replies+=("$(echo "$out" | head -1)")
  codes+=("vqctl $1 $rc")
  [ "$rc" -eq 0 ] || problems+=("vqctl $* exited with $rc")
}
# Waits up to 20 s for a line in a file.
wait_for_line() {
  local file=$1 pattern=$2 _
  for _ in $(seq 1 100); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

seconds=${VQ_RUN_SECONDS:-5}
listen_out="$run_dir/listen.out"
echo "\$ vqctl listen --seconds $seconds   (in the background, lines marked [listen])"
wine "$run_dir/bin/vqctl.exe" listen --seconds "$seconds" >"$listen_out" 2>&1 &
listener=$!
tail -f "$listen_out" --pid "$listener" 2>/dev/null | sed -u 's/^/  [listen] /' &

echo "== starting VqCoreService.exe"
wine "$run_dir/bin/VqCoreService.exe" &
service=$!
# The listener is the only client until it has linked, so the service's
# first event goes to it.
if ! wait_for_line "$listen_out" '^linked to the service'; then
  echo "run: the service did not link within 20 s" >&2
  kill "$service" "$listener" 2>/dev/null || true
  exit 1
fi
vqctl alive
vqctl play set-volume 0.5
listen_rc=0
wait "$listener" || listen_rc=$?
codes+=("listen $listen_rc")
[ "$listen_rc" -eq 0 ] || problems+=("vqctl listen exited with $listen_rc")
vqctl shutdown
service_rc=0
wait "$service" || service_rc=$?
echo "== the service ended with exit code $service_rc"
codes+=("service $service_rc")
[ "$service_rc" -eq 0 ] || problems+=("the service ended with $service_rc")

example_out="$run_dir/example.out"
echo "\$ vqexample $seconds   (started before a second run of the service, lines marked [example])"
wine "$run_dir/bin/vqexample.exe" "$seconds" >"$example_out" 2>&1 &
example=$!
tail -f "$example_out" --pid "$example" 2>/dev/null | sed -u 's/^/  [example] /' &
echo "== starting VqCoreService.exe again"
wine "$run_dir/bin/VqCoreService.exe" &
service=$!
example_rc=0
wait "$example" || example_rc=$?
codes+=("example $example_rc")
[ "$example_rc" -eq 0 ] || problems+=("vqexample exited with $example_rc")
vqctl shutdown
service2_rc=0
wait "$service" || service2_rc=$?
codes+=("service $service2_rc")
[ "$service2_rc" -eq 0 ] || problems+=("the second run of the service ended with $service2_rc")
sleep 0.2  # the background tails print their last lines

# The engines' calls: the sequence journal without the call-center
# library's connection lines and without the engines' own start and stop,
# the time stamp left out. The full journals stay in the run folder (--keep).
engine_calls=$(grep -E ' (AudioEngine|netfetch|VqMV) ' "$run_dir/standin/sequence.journal" 2>/dev/null |
  grep -v -E 'DLL_PROCESS_|GetAudioEngine|Initialize|Uninitialize|StartVQMV|StartP2P|StopP2P|netfetch shutdown' |
  cut -d' ' -f2- || true)
events=$(grep -c '^event ' "$listen_out" || true)
queries=$(grep -c '^query alive' "$listen_out" || true)
[ "$events" -gt 0 ] || problems+=("vqctl listen printed no event")
[ -n "$engine_calls" ] || problems+=("the engine received no call")

echo
echo "== summary"
echo "sent:"
for s in "${sent[@]}"; do echo "  $s"; done
echo "  vqexample $seconds (its own session, lines marked [example])"
echo "the engines received:"
if [ -n "$engine_calls" ]; then echo "$engine_calls" | sed 's/^/  /'; else echo "  (nothing)"; fi
echo "came back:"
for i in "${!sent[@]}"; do echo "  ${sent[$i]}: ${replies[$i]}"; done
echo "  vqctl listen: $events events, $queries liveness queries answered"
grep -E 'answered|took' "$example_out" | sed 's/^/  vqexample: /' || true
echo "exit codes: ${codes[*]}"
if [ ${#problems[@]} -eq 0 ]; then
  echo "all is well"
else
  printf 'NOT WELL: %s\n' "${problems[@]}"
fi
[ ${#problems[@]} -eq 0 ]
