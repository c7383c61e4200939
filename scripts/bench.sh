#!/usr/bin/env bash
# Measures the link under Wine side by side with this machine's floors, in one
# run: each repetition runs every floor and every service figure, and the
# table gives medians of the per-repetition ratios with their spread. Writes
# bench/results/latest.md (or latest-capture.md) and bench/results/latency.svg
# (the round trips of the service against the raw pipe); the raw figures and
# latency samples stay in the run's folder under /tmp. Installs gnuplot and python3 from Debian when they are missing.
#   VQ_BENCH_REPS     repetitions (default 5)
#   VQ_BENCH_COUNT    round trips per figure and repetition (default 2000)
#   VQ_BENCH_EVENTS   engine events per repetition (default 20000)
#   VQ_BENCH_THREADS  client threads for the parallel figure (default 16)
#   VQ_BENCH_CAPTURE  1: the service runs with [Capture] enabled=true
#   VQ_BUILD_DIR      the Windows build folder (default build/win32)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
need=()
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
command -v python3 >/dev/null || need+=(python3)
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q 'install ok installed' || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "bench: installing ${need[*]}"
  $SUDO apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi

reps=${VQ_BENCH_REPS:-5}
count=${VQ_BENCH_COUNT:-2000}
events=${VQ_BENCH_EVENTS:-20000}
threads=${VQ_BENCH_THREADS:-16}
capture=${VQ_BENCH_CAPTURE:-0}
build_dir=${VQ_BUILD_DIR:-build/win32}
native_dir=build/bench-native

echo "== building $build_dir and $native_dir"
source scripts/wine-env.sh
source scripts/deployment.sh
build() {
  cmake --preset win32 -B "$build_dir" && cmake --build "$build_dir" -j 6 &&
    cmake -S . -B "$native_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVQ_BENCH_NATIVE=ON &&
    cmake --build "$native_dir" -j 6 --target dispatch_bench
}
vq_quiet bench build

vq_wine_prepare
vq_private_deployment vq-bench "$build_dir/bin" config/config.ini
run_dir=$vq_run_dir
mkdir -p "$run_dir/raw"
if [ "$capture" = 1 ]; then
  printf '\n[Capture]\nenabled=true\n' >>"$run_dir/config/config.ini"
fi
winpath() { winepath -w "$1" 2>/dev/null; }
bin="$run_dir/bin"
service=$(winpath "$bin/VqCoreService.exe")
raw="$run_dir/raw"

# The Linux process of a Windows program of this deployment: Wine keeps the
# Windows path on its command line.
unix_pid() {
  local p first
  for p in $(pgrep -f "$1" || true); do
    first=$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | head -1)
    case "$first" in
      *"$(basename "$run_dir")"*"$1") echo "$p"; return 0 ;;
    esac
  done
  return 1
}
# "<RssAnon kB> <threads>" of a Linux process.
memory_of() {
  awk '/^RssAnon:/ {kb=$2} /^Threads:/ {t=$2} END {print kb, t}' "/proc/$1/status"
}
# Waits until the file has a line starting with the word; 30 s at most.
wait_for_line() {
  for _ in $(seq 1 300); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The service started again by the client library after a crash
# (bench/relaunch_bench_win.cpp), one round per repetition, each beside a cold
# start of the same round: its rows go to the end of the report.
relaunch_rows() {
  local report=$1 out="$raw/relaunch.txt"
  wine "$bin/vq_relaunch_bench.exe" "$service" "$reps" >"$out"
  python3 - "$out" >>"$report" <<'PY'
import statistics, sys
rounds, current = [], {}
for line in open(sys.argv[1]):
    key, value = line.split()
    if key == "cold_start_to_21_ms" and current:
        rounds.append(current)
        current = {}
    current[key] = float(value)
rounds.append(current)
def spread(values, fmt):
    return "%s (%s-%s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))
def ratio(key):
    return spread([r[key] / r["cold_start_to_21_ms"] for r in rounds], "%.2fx")
cold = spread([r["cold_start_to_21_ms"] for r in rounds], "%.0f ms")
crash = [r["crash_to_21_ms"] / r["cold_start_to_21_ms"] for r in rounds]
failed = sum(r["relaunch_failed"] for r in rounds)
print("\nRelaunch by the client library after a crash, %d rounds; the cold start of each round beside it.\n" % len(rounds))
print("| Figure | Relaunch | Floor, same round | Ratio | Goal | Met |")
print("|---|---|---|---|---|---|")
print("| crash to event 21 of the relaunched service | %s | cold start to event 21: %s | %s | <= 1.5x | %s |"
      % (spread([r["crash_to_21_ms"] for r in rounds], "%.0f ms"), cold, ratio("crash_to_21_ms"),
         "yes" if statistics.median(crash) <= 1.5 else "no"))
print("| of it: the crash to the end of the process (dump, uploader) | %s | as above | %s | - | - |"
      % (spread([r["crash_to_lost_ms"] for r in rounds], "%.0f ms"), ratio("crash_to_lost_ms")))
print("| of it: the end of the process to event 21 (back-off, start) | %s | as above | %s | - | - |"
      % (spread([r["lost_to_21_ms"] for r in rounds], "%.0f ms"), ratio("lost_to_21_ms")))
print("| calls failed during the relaunch (calls made in a loop) | %d of %d | - | - | 0 | %s |"
      % (failed, sum(r["relaunch_calls"] for r in rounds), "yes" if failed == 0 else "no"))
print("\nCalls that failed under way at the crash (or begun while its handler ran): %d."
      % sum(r["crash_failed"] for r in rounds))
PY
}

echo "== $reps repetitions in $run_dir (capture $capture)"
for rep in $(seq 1 "$reps"); do
  out="$raw/rep$rep.txt"
  : >"$out"
  echo "-- repetition $rep"
  wine "$bin/vq_floor_bench.exe" pipe-rtt "$count" "$(winpath "$raw/pipe-rtt-$rep.txt")" >>"$out"
  wine "$bin/vq_floor_bench.exe" shm-rtt "$count" >>"$out"
  wine "$bin/vq_floor_bench.exe" pipe-stream "$events" >>"$out"
  wine "$bin/vq_floor_bench.exe" start 5 "$(winpath "$bin/vq_empty.exe")" >>"$out"
  wine "$bin/vq_floor_bench.exe" start-window 5 >>"$out"
  wine "$bin/vq_service_bench.exe" "$service" figures "$count" "$threads" "$events" \
    "$(winpath "$raw/alive-rtt-$rep.txt")" >>"$out"
  for _ in 1 2; do wine "$bin/vq_service_bench.exe" "$service" start >>"$out"; done

  # At rest: the service linked to an idle client, all stand-ins loaded,
  # after two watchdog ticks.
  idle_out="$raw/idle-$rep.txt"
  wine "$bin/vq_service_bench.exe" "$service" idle 12 >"$idle_out" &
  idle_job=$!
  wait_for_line "$idle_out" ready
  sleep 7
  pid=$(unix_pid VqCoreService.exe)
  read -r service_kb service_threads < <(memory_of "$pid")
  wait "$idle_job"
  grep '^start_to_21_ms' "$idle_out" >>"$out"
  echo "service_idle_kb $service_kb" >>"$out"
  echo "service_idle_threads $service_threads" >>"$out"

  # The floor at rest: first alone, to learn the threads Wine adds, then with
  # as many threads in all as the service has.
  floor_out="$raw/floor-idle-$rep.txt"
  wine "$bin/vq_floor_bench.exe" idle 0 3 >"$floor_out" &
  floor_job=$!
  wait_for_line "$floor_out" ready
  sleep 1
  read -r _ floor_threads0 < <(memory_of "$(unix_pid vq_floor_bench.exe)")
  wait "$floor_job"
  extra=$((service_threads - floor_threads0))
  [ "$extra" -ge 0 ] || extra=0
  wine "$bin/vq_floor_bench.exe" idle "$extra" 12 >"$floor_out" &
  floor_job=$!
  wait_for_line "$floor_out" ready
  sleep 7
  read -r floor_kb floor_threads < <(memory_of "$(unix_pid vq_floor_bench.exe)")
  wait "$floor_job"
  echo "floor_idle_kb $floor_kb" >>"$out"
  echo "floor_idle_threads $floor_threads" >>"$out"
done

echo "== native dispatcher cost (Google Benchmark)"
"$native_dir/bench/dispatch_bench" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >"$raw/dispatch.json" 2>/dev/null

mkdir -p bench/results
suffix=""; [ "$capture" = 1 ] && suffix="-capture"
python3 bench/summarize.py "$raw" "$reps" "$capture" >"bench/results/latest$suffix.md"
relaunch_rows "bench/results/latest$suffix.md"
cat "$raw"/pipe-rtt-*.txt >"$raw/pipe-rtt.txt"
cat "$raw"/alive-rtt-*.txt >"$raw/alive-rtt.txt"
gnuplot -e "pipe='$raw/pipe-rtt.txt'; service='$raw/alive-rtt.txt'; output='bench/results/latency$suffix.svg'" \
  bench/latency.gp
cat "bench/results/latest$suffix.md"
echo "== written: bench/results/latest$suffix.md, bench/results/latency$suffix.svg; raw figures in $raw"
