#!/usr/bin/env python3
"""Turns the raw figures of scripts/bench.sh into its markdown table.

usage: summarize.py RAW_DIR REPS CAPTURE
Each RAW_DIR/repN.txt holds "key value" lines of one repetition; a key that
comes more than once (start_to_21_ms) counts with its median. A ratio is taken
within each repetition, service against the floor measured beside it, and the
table gives the median of those ratios and their range."""
import json
import os
import statistics
import sys


def read_rep(path):
    values = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                try:
                    values.setdefault(parts[0], []).append(float(parts[1]))
                except ValueError:
                    pass
    return {k: statistics.median(v) for k, v in values.items()}


def spread(values, fmt):
    return "%s (%s-%s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


def main():
    raw, reps, capture = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
    runs = [read_rep(os.path.join(raw, "rep%d.txt" % i)) for i in range(1, reps + 1)]

    def col(key):
        return [r[key] for r in runs]

    def ratio(a, b, scale=1.0):
        return [r[a] / (r[b] * scale) for r in runs]

    rows = []

    def row(figure, service, floor, ratios, goal, met):
        verdict = "-" if met is None else "yes" if met(statistics.median(ratios)) else "no"
        rows.append("| %s | %s | %s | %s | %s | %s |" % (figure, service, floor, spread(ratios, "%.2fx"), goal, verdict))

    row("liveness round trip, one client thread (p50; p99)",
        spread(col("alive_rtt_us_p50"), "%.0f µs") + "; " + spread(col("alive_rtt_us_p99"), "%.0f µs"),
        "raw two-process named-pipe round trip, 4 B: " + spread(col("pipe_rtt_us_p50"), "%.0f µs") + "; " +
        spread(col("pipe_rtt_us_p99"), "%.0f µs"),
        ratio("alive_rtt_us_p50", "pipe_rtt_us_p50"), "<= 1.2x", lambda x: x <= 1.2)
    row("set-volume round trip, playback command 10 (p50; p99)",
        spread(col("volume_rtt_us_p50"), "%.0f µs") + "; " + spread(col("volume_rtt_us_p99"), "%.0f µs"),
        "same raw pipe", ratio("volume_rtt_us_p50", "pipe_rtt_us_p50"), "<= 1.3x", lambda x: x <= 1.3)
    row("liveness round trips/s, 16 client threads", spread(col("alive_parallel_per_s"), "%.0f/s"),
        "one raw pipe pair: " + spread(col("pipe_rtt_per_s"), "%.0f/s"),
        ratio("alive_parallel_per_s", "pipe_rtt_per_s"), ">= 3x", lambda x: x >= 3)
    row("engine events reaching a client, per second", spread(col("events_per_s"), "%.0f/s"),
        "raw one-way pipe stream of 12-byte messages: " + spread(col("pipe_stream_per_s"), "%.0f/s"),
        ratio("events_per_s", "pipe_stream_per_s"), ">= 1.0x", lambda x: x >= 1.0)
    row("process start to event 21 at a client linked before the start", spread(col("start_to_21_ms"), "%.0f ms"),
        "an empty program's start to exit: " + spread(col("start_ms"), "%.0f ms"),
        ratio("start_to_21_ms", "start_ms"), "<= 2x", lambda x: x <= 2)
    if all("window_start_ms" in r for r in runs):
        # The service must create its window before it links (its start-up
        # order); under Wine the window system's start in a process costs
        # about as much as an empty program's whole start.
        row("process start to event 21, against a windowed program's start",
            "as above", "a program with one hidden window, start to ready: " + spread(col("window_start_ms"), "%.0f ms"),
            ratio("start_to_21_ms", "window_start_ms"), "<= 2x", lambda x: x <= 2)
    row("idle RssAnon, all stand-ins loaded (threads)",
        spread([v / 1024 for v in col("service_idle_kb")], "%.1f MB") + " (" +
        spread(col("service_idle_threads"), "%.0f") + ")",
        "idle program, hidden window, timer, as many threads: " +
        spread([v / 1024 for v in col("floor_idle_kb")], "%.1f MB") + " (" + spread(col("floor_idle_threads"), "%.0f") + ")",
        ratio("service_idle_kb", "floor_idle_kb"), "<= 1.3x", lambda x: x <= 1.3)
    row("liveness round trip against the floor of any cross-process round trip",
        "as above", "shared memory + two events ping-pong: " + spread(col("shm_rtt_us_p50"), "%.0f µs") + "; " +
        spread(col("shm_rtt_us_p99"), "%.0f µs"),
        ratio("alive_rtt_us_p50", "shm_rtt_us_p50"), "-", None)

    print("Service %s, %d repetitions; medians with their range (min-max) over the repetitions; "
          "ratios taken within each repetition." % ("with [Capture] enabled=true" if capture else "as configured by default", reps))
    print()
    print("| Figure | Service | Floor, same run | Ratio | Goal | Met |")
    print("|---|---|---|---|---|---|")
    print("\n".join(rows))
    failed = sum(r.get("round_trips_failed", 0) for r in runs)
    lost = sum(1 for r in runs if r.get("events_count", 0) < r.get("events_requested", 0))
    print()
    print("Round trips without a reply: %d; repetitions with events missing: %d." % (failed, lost))

    dispatch = os.path.join(raw, "dispatch.json")
    if os.path.exists(dispatch):
        with open(dispatch) as f:
            data = json.load(f)
        print()
        print("Native dispatcher cost (Google Benchmark, median of 5 runs):")
        print()
        print("| Command | ns per command |")
        print("|---|---|")
        for b in data.get("benchmarks", []):
            if b.get("aggregate_name") == "median":
                print("| %s | %.1f |" % (b["run_name"], b["real_time"]))


if __name__ == "__main__":
    main()
