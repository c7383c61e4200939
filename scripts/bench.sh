#!/usr/bin/env bash
# Measures the link under Wine side by side with this machine's floors, in one
# run, pinned to 2 cores, to 4 cores and on the whole machine. Each repetition
# takes every pinning in turn: the Wine server is restarted under the same
# cores (the bench's own prefix, so the tests' server is left alone), then
# every floor and every service figure runs pinned the same way. The table
# gives medians of the per-repetition ratios with their spread. Every service
# figure gets a service of its own, started fresh. Writes
# bench/results/latest.md (latest-capture.md with capture on) and the plots
# bench/results/latency-rtt.svg and latency-events.svg (-capture.svg); the raw
# figures, samples and logs stay in the run's folder under /tmp. Installs gnuplot
# and python3 from Debian when they are missing.
#   VQ_BENCH_REPS      repetitions (default 5)
#   VQ_BENCH_QUICK     1: small counts, for trying the script (a trial run)
#   VQ_BENCH_PINS      pinnings to run (default "2 4 all": cores 0-1, 0-3, all)
#   VQ_BENCH_COUNT     round trips per figure and repetition (default 2000)
#   VQ_BENCH_EVENTS    engine events of the burst (default 20000)
#   VQ_BENCH_PACED     paced events, one every VQ_BENCH_INTERVAL_US (1000, 2000)
#   VQ_BENCH_THREADS   client threads for the parallel figure (default 16)
#   VQ_BENCH_CLIENTS   clients linked for the multi-client burst (default 4)
#   VQ_BENCH_BURSTS    rounds of the burst figures per repetition, of which
#                      the repetition takes the median (default 3)
#   VQ_BENCH_SIZES     request sizes of the size sweep, bytes
#                      (default "4 1024 65536 1048576 8388608")
#   VQ_BENCH_CAPTURE   1: the deployment's config.ini gets [Capture]
#                      enabled=true, and every service figure must leave a
#                      capture file
#   VQ_BENCH_PREFIX    the bench's Wine prefix (default build/wine-bench)
#   VQ_BUILD_DIR       the Windows build folder (default build/win32)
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

quick=${VQ_BENCH_QUICK:-0}
if [ "$quick" = 1 ]; then
  d_count=300 d_events=2000 d_paced=200 d_reps=1
else
  d_count=2000 d_events=20000 d_paced=1000 d_reps=5
fi
reps=${VQ_BENCH_REPS:-$d_reps}
count=${VQ_BENCH_COUNT:-$d_count}
events=${VQ_BENCH_EVENTS:-$d_events}
paced=${VQ_BENCH_PACED:-$d_paced}
interval_us=${VQ_BENCH_INTERVAL_US:-2000}
threads=${VQ_BENCH_THREADS:-16}
clients=${VQ_BENCH_CLIENTS:-4}
bursts=${VQ_BENCH_BURSTS:-3}
sizes=${VQ_BENCH_SIZES:-4 1024 65536 1048576 8388608}
pins=${VQ_BENCH_PINS:-2 4 all}
capture=${VQ_BENCH_CAPTURE:-0}
build_dir=${VQ_BUILD_DIR:-build/win32}
native_dir=build/bench-native
cores=$(nproc --all)

echo "== building $build_dir and $native_dir"
export VQ_WINEPREFIX=${VQ_BENCH_PREFIX:-$PWD/build/wine-bench}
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
# However the run ends, the bench prefix's server ends with it, and the copy
# of the programs (a few hundred MB) goes; the figures and logs stay.
trap 'vq_wine_stop; rm -rf "$run_dir/bin"' EXIT
raw="$run_dir/raw"
mkdir -p "$raw"
config="$run_dir/config/config.ini"
if [ "$capture" = 1 ]; then
  # As a person would: the key of the [Capture] section that is there.
  awk '/^\[/ {section = $0} section == "[Capture]" && /^enabled=/ {$0 = "enabled=true"} {print}' \
    "$config" >"$config.new" && mv "$config.new" "$config"
  awk '/^\[/ {section = $0} section == "[Capture]" && $0 == "enabled=true" {found = 1} END {exit !found}' "$config" ||
    { echo "bench: could not switch capture on in $config" >&2; exit 1; }
fi
winpath() { winepath -w "$1" 2>/dev/null; }
bin="$run_dir/bin"
service=$(winpath "$bin/VqCoreService.exe")

# The cores of a pinning: 2 -> 0,1; 4 -> 0-3; all -> every core.
cores_of() {
  case "$1" in
    all) echo "0-$((cores - 1))" ;;
    *) echo "0-$(($1 - 1))" ;;
  esac
}

# Pins this shell (and so everything it starts) to the cores and restarts
# the bench prefix's Wine server on them.
pin() {
  taskset -pc "$1" $$ >/dev/null
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  vq_wine_prepare
}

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
fail() {
  echo "bench: $*" >&2
  exit 1
}

# The service started again by the client library after a crash
# (bench/relaunch_bench_win.cpp), one round per repetition, each beside a cold
# start of the same round: its rows go to the end of the report.
relaunch_rows() {
  local report=$1 out="$raw/relaunch.txt"
  wine "$bin/vq_relaunch_bench.exe" "$service" "$reps" >"$out" || fail "vq_relaunch_bench failed (exit $?); figures so far in $out"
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

# One program of the bench whose "key value" lines go to $out; a program that
# fails ends the run: its figure has no evidence. Under load Wine itself now
# and then dies of SIGSEGV (exit 139) as a program exits, after the program
# has finished: that program is run once more, its first lines are dropped,
# and the report counts the repeat ($raw/repeats.txt).
measure() {
  local lines status
  lines=$(mktemp "$raw/measure.XXXXXX")
  wine "$bin/$1" "${@:2}" >"$lines"
  status=$?
  if [ "$status" -eq 139 ]; then
    echo "bench: Wine died of SIGSEGV at the exit of $1 ${*:2}; measuring it again" >&2
    echo "$tag $1 ${*:2}" >>"$raw/repeats.txt"
    wine "$bin/$1" "${@:2}" >"$lines"
    status=$?
  fi
  [ "$status" -eq 0 ] || { rm -f "$lines"; fail "$1 ${*:2} failed (exit $status); figures so far in $out"; }
  cat "$lines" >>"$out"
  rm -f "$lines"
}

# The capture files of the log folder, one a line.
captures_now() {
  ls "$run_dir/log"/*.vqcap 2>/dev/null | sort || true
}
# With capture on, the service of a figure must have left a capture file of
# its own (one that was not there before), which the figure's rows name
# ("capture_file <figure> <file>").
check_capture() {
  [ "$capture" = 1 ] || return 0
  local fresh new=""
  fresh=$(comm -13 <(echo "$2") <(captures_now))
  # The newest: a program measured again left one file per run.
  [ -z "$fresh" ] || new=$(ls -t $fresh | head -1)
  [ -n "$new" ] && [ -s "$new" ] || fail "capture is on, but the service left no capture file for $1"
  echo "capture_file $1 $(basename "$new")" >>"$out"
}

# One service figure: vq_service_bench with a fresh service.
service_figure() {
  local figure=$1 before
  shift
  before=$(captures_now)
  measure vq_service_bench.exe "$service" "$@"
  check_capture "$figure" "$before"
}

# ---- figure functions: each appends "key value" lines of one repetition and
# pinning to $out; $tag names the repetition and pinning for sample files.

figure_round_trips() {
  measure vq_floor_bench.exe pipe-rtt "$count"
  measure vq_floor_bench.exe shm-rtt "$count"
  # The one-thread round trips take turns with their raw floor in one program.
  service_figure round-trips rtt "$count" "$threads" \
    "$(winpath "$raw/alive-rtt-$tag.txt")" "$(winpath "$raw/volume-rtt-$tag.txt")" \
    "$(winpath "$raw/pipe-rtt-beside-$tag.txt")"
}

figure_events() {
  measure vq_floor_bench.exe pipe-paced "$paced" "$interval_us" "$(winpath "$raw/pipe-paced-$tag.txt")"
  service_figure paced paced "$paced" "$interval_us" "$(winpath "$raw/paced-$tag.txt")"
  local one=$out round
  # A burst lasts a few milliseconds, about a scheduler's time slice: one
  # burst is one draw of where the threads ran. So a repetition takes the
  # median of several rounds of the burst figures and their floors (each
  # service figure on a fresh service), taken in turns.
  for round in $(seq 1 "$bursts"); do
    measure vq_floor_bench.exe pipe-batched "$events"
    service_figure burst burst "$events" 1
    # What the platform gives a fan-out: the raw stream to as many pipes at
    # once, against the same program with one pipe (keys of their own).
    measure vq_floor_bench.exe pipe-fanout "$events" "$clients"
    out="$raw/fanout-one-$tag.txt"
    : >"$out"
    measure vq_floor_bench.exe pipe-fanout "$events" 1
    sed 's/^pipe_fanout_/pipe_fanout_one_/' "$out" >>"$one"
    # The same burst to several clients: keys of their own.
    out="$raw/clients-$tag.txt"
    : >"$out"
    service_figure burst-clients burst "$events" "$clients"
    sed 's/^burst_/clients_burst_/' "$out" >>"$one"
    out=$one
  done
}

figure_sizes() {
  # shellcheck disable=SC2086
  measure vq_floor_bench.exe pipe-sizes "$count" $sizes
  # shellcheck disable=SC2086
  service_figure sizes sizes "$count" $sizes
}

figure_start() {
  measure vq_floor_bench.exe start 5 "$(winpath "$bin/vq_empty.exe")"
  measure vq_floor_bench.exe start-window 5
  for _ in 1 2; do service_figure start start; done
}

# At rest: the service linked to an idle client, all stand-ins loaded, after
# two watchdog ticks; then the floor, first alone to learn the threads Wine
# adds, then with as many threads in all as the service has.
figure_idle() {
  local idle_out="$raw/idle-$tag.txt" floor_out="$raw/floor-idle-$tag.txt" job pid
  local service_kb service_threads floor_kb floor_threads floor_threads0 extra before
  before=$(captures_now)
  wine "$bin/vq_service_bench.exe" "$service" idle 10 >"$idle_out" &
  job=$!
  wait_for_line "$idle_out" ready || fail "the idle service did not start"
  sleep 7
  pid=$(unix_pid VqCoreService.exe) || fail "no service process at rest"
  read -r service_kb service_threads < <(memory_of "$pid")
  wait "$job" || fail "the idle client failed"
  check_capture idle "$before"
  grep -E '^(start_to_21_ms|client_)' "$idle_out" >>"$out"
  echo "service_idle_kb $service_kb" >>"$out"
  echo "service_idle_threads $service_threads" >>"$out"

  wine "$bin/vq_floor_bench.exe" idle 0 3 >"$floor_out" &
  job=$!
  wait_for_line "$floor_out" ready || fail "the idle floor did not start"
  sleep 1
  read -r _ floor_threads0 < <(memory_of "$(unix_pid vq_floor_bench.exe)")
  wait "$job"
  extra=$((service_threads - floor_threads0))
  [ "$extra" -ge 0 ] || extra=0
  wine "$bin/vq_floor_bench.exe" idle "$extra" 10 >"$floor_out" &
  job=$!
  wait_for_line "$floor_out" ready || fail "the idle floor did not start"
  sleep 7
  read -r floor_kb floor_threads < <(memory_of "$(unix_pid vq_floor_bench.exe)")
  wait "$job"
  echo "floor_idle_kb $floor_kb" >>"$out"
  echo "floor_idle_threads $floor_threads" >>"$out"
}

# The figures of one repetition and pinning, in this order. Another figure:
# a function like those above, added to this list (and its rows to
# bench/summarize.py).
figures=(figure_round_trips figure_events figure_sizes figure_start figure_idle)
# Figures that run once, after the repetitions, on the whole machine, and
# append rows of their own to the report: functions given the report's path.
report_rows=(relaunch_rows)

{
  echo "cores $cores"
  echo "cpu $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "wine $(wine --version)"
  echo "date $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "commit $(git rev-parse --short HEAD)"
  echo "clean $([ -z "$(git status --porcelain --untracked-files=no)" ] && echo yes || echo no)"
  echo "reps $reps"
  echo "pins $pins"
  for p in $pins; do echo "cores_$p $(cores_of "$p")"; done
  echo "counts round trips $count per figure, paced events $paced (one every $interval_us us), burst $events events ($bursts rounds a repetition), $threads client threads, $clients clients, sizes: $sizes"
  echo "threads $threads"
  echo "quick $quick"
  echo "capture $capture"
} >"$raw/meta.txt"

echo "== $reps repetitions x pinnings ($pins) in $run_dir (capture $capture)"
started=$(date +%s)
for rep in $(seq 1 "$reps"); do
  for p in $pins; do
    [ "$p" = all ] || [ "$p" -le "$cores" ] || { echo "-- skipping $p cores: the machine has $cores"; continue; }
    echo "-- repetition $rep, cores $(cores_of "$p")"
    pin "$(cores_of "$p")"
    out="$raw/$p-rep$rep.txt"
    tag="$p-$rep"
    : >"$out"
    for figure in "${figures[@]}"; do "$figure"; done
  done
done
taskset -pc "0-$((cores - 1))" $$ >/dev/null
pin "0-$((cores - 1))"
echo "== figures took $(($(date +%s) - started)) s"

echo "== native dispatcher cost (Google Benchmark)"
"$native_dir/bench/dispatch_bench" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >"$raw/dispatch.json" 2>/dev/null

mkdir -p bench/results
suffix=""; [ "$capture" = 1 ] && suffix="-capture"
python3 bench/summarize.py "$raw" >"$raw/latest.md" || fail "the summary failed; raw figures in $raw"
for rows in ${report_rows[@]+"${report_rows[@]}"}; do
  out="$raw/$rows.txt"
  "$rows" "$raw/latest.md"
done
cp "$raw/latest.md" "bench/results/latest$suffix.md"
if [ "$capture" != 1 ]; then
  # The README's table: the report up to the details per pinning.
  python3 - "$raw/latest.md" README.md <<'PY'
import sys
report, readme = open(sys.argv[1]).read(), open(sys.argv[2]).read()
begin, end = "<!-- latest run: written by scripts/bench.sh -->\n", "<!-- end of latest run -->"
head = report.split("\n### ")[0].rstrip("\n") + "\n"
a, b = readme.index(begin) + len(begin), readme.index(end)
open(sys.argv[2], "w").write(readme[:a] + "\n" + head + "\n" + readme[b:])
PY
fi
# "<value> <fraction of the samples at or above it>" of sample files, for a
# plot of the tail on a logarithmic axis.
tail_of() {
  sort -g "$@" | awk '{v[NR] = $1} END {for (i = 1; i <= NR; i++) print v[i], (NR - i + 1) / NR}'
}
plot_pins=""
for p in $pins; do [ "$p" = all ] || plot_pins="$plot_pins $p"; done
for kind in rtt events; do
  case $kind in
    rtt) service_files=alive-rtt floor_files=pipe-rtt-beside
      title="Round trips under Wine: service liveness query against the raw named pipe (4 B)" ;;
    events) service_files=paced floor_files=pipe-paced
      title="Paced events under Wine: engine callback to client delivery against a raw one-message write" ;;
  esac
  plots=""
  for p in $plot_pins; do
    tail_of "$raw/$service_files-$p-"*.txt >"$raw/plot-$kind-service-$p.txt"
    tail_of "$raw/$floor_files-$p-"*.txt >"$raw/plot-$kind-floor-$p.txt"
    plots="$plots $p"
  done
  gnuplot -e "raw='$raw'; kind='$kind'; pins='${plots# }'; plottitle='$title'; output='bench/results/latency-$kind$suffix.svg'" \
    bench/latency.gp
done
cat "bench/results/latest$suffix.md"
echo "== written: bench/results/latest$suffix.md, bench/results/latency-{rtt,events}$suffix.svg$([ "$capture" = 1 ] || echo ", the README's table"); raw figures in $raw"
