#!/usr/bin/env python3
"""Turns the raw figures of scripts/bench.sh into its markdown report.

usage: summarize.py RAW_DIR
RAW_DIR/meta.txt describes the run ("key value" lines: machine, pinnings,
counts); each RAW_DIR/<pinning>-rep<N>.txt holds "key value" lines of one
repetition on one pinning, where a key that comes more than once
(start_to_21_ms, the burst figures' rounds) counts with its median, and "capture_file FIGURE FILE" lines
name the capture file each service figure left. A ratio is taken within each
repetition and pinning, service against the floor measured beside it, and the
report gives the median of those ratios and their range. A figure whose
evidence is missing (a key absent in any repetition) is an error: the report
is not written and the exit status is 1."""
import json
import os
import re
import statistics
import sys

PIN_NAMES = {"2": "2 cores", "4": "4 cores", "all": "whole machine"}
GOAL_PINS = ("2", "4")


class MissingEvidence(Exception):
    pass


def read_meta(path):
    meta = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            meta[key] = value
    return meta


def read_rep(path):
    values, captures = {}, {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "capture_file":
                captures.setdefault(parts[1], parts[2])
            elif len(parts) == 2:
                try:
                    values.setdefault(parts[0], []).append(float(parts[1]))
                except ValueError:
                    pass
    return {k: statistics.median(v) for k, v in values.items()}, captures


def ratio_fmt(values):
    """Enough decimals for a ratio far below one."""
    low = min(abs(v) for v in values) if values else 1
    return "%.2fx" if low >= 0.1 else "%.3fx" if low >= 0.01 else "%.4fx"


def spread(values, fmt):
    if fmt == "ratio":
        fmt = ratio_fmt(values)
    return "%s (%s-%s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


class Run:
    """The repetitions of one pinning."""

    def __init__(self, pin, reps):
        self.pin = pin
        self.reps = reps  # [(values, captures)]

    def get(self, rep, key):
        values = rep[0]
        if key not in values:
            raise MissingEvidence("%s: no %s in a repetition" % (PIN_NAMES.get(self.pin, self.pin), key))
        return values[key]

    def col(self, key, scale=1.0):
        return [self.get(r, key) * scale for r in self.reps]

    def each(self, fn):
        return [fn(lambda key, r=r: self.get(r, key)) for r in self.reps]


def size_keys(get_any, prefix):
    """The sizes of a sweep present in a repetition's keys."""
    return sorted(int(m.group(1)) for k in get_any if (m := re.match(prefix + r"(\d+)_us_p50$", k)))


def per_byte(v, prefix, sizes):
    """ns per byte above 64 KiB: from 64 KiB to the largest size, at p50."""
    top = max(sizes)
    return (v("%s%d_us_p50" % (prefix, top)) - v("%s65536_us_p50" % prefix)) * 1000.0 / (top - 65536)


def figures(sizes, threads):
    """Each figure: name, floor, service text, floor text, ratio, goal, test."""
    us = "%.0f µs"
    rows = []

    def add(figure, name, floor, service_text, floor_text, ratio, goal, met):
        rows.append(dict(figure=figure, name=name, floor=floor, service=service_text, floor_text=floor_text,
                         ratio=ratio, goal=goal, met=met))

    def lat(prefix):
        return lambda run: spread(run.col(prefix + "_us_p50"), us) + "; p99 " + spread(run.col(prefix + "_us_p99"), us)

    add("round-trips", "liveness round trip, one client thread (p50)",
        "raw two-process named-pipe round trip, 4 B request, 4 B reply, taking turns with the service's "
        "round trips in blocks of 50",
        lat("alive_rtt"), lat("pipe_rtt_beside"),
        lambda v: v("alive_rtt_us_p50") / v("pipe_rtt_beside_us_p50"), "<= 1.2x", lambda x: x <= 1.2)
    add("round-trips", "set-volume round trip, playback command 10 (p50)", "the same raw pipe round trip",
        lat("volume_rtt"), lat("pipe_rtt_beside"),
        lambda v: v("volume_rtt_us_p50") / v("pipe_rtt_beside_us_p50"), "<= 1.3x", lambda x: x <= 1.3)
    add("round-trips", "liveness round trip, against a raw round trip measured on its own before it (p50)",
        "the same raw pipe round trip, all in a row in a program of their own",
        lat("alive_rtt"), lat("pipe_rtt"),
        lambda v: v("alive_rtt_us_p50") / v("pipe_rtt_us_p50"), "-", None)
    add("round-trips", "liveness round trips/s, %s client threads" % threads, "one raw pipe pair's round trips/s",
        lambda run: spread(run.col("alive_parallel_per_s"), "%.0f/s"),
        lambda run: spread(run.col("pipe_rtt_per_s"), "%.0f/s"),
        lambda v: v("alive_parallel_per_s") / v("pipe_rtt_per_s"), ">= 3x", lambda x: x >= 3)
    add("paced", "paced event, engine callback to client delivery (p50)",
        "raw pipe, one 12-byte message a write at the same pace, stamp to read",
        lat("paced"), lat("pipe_paced"),
        lambda v: v("paced_us_p50") / v("pipe_paced_us_p50"), "<= 1.3x", lambda x: x <= 1.3)
    add("paced", "paced event latency (p99)", "the same raw paced stream (p99)",
        lambda run: spread(run.col("paced_us_p99"), us), lambda run: spread(run.col("pipe_paced_us_p99"), us),
        lambda v: v("paced_us_p99") / v("pipe_paced_us_p99"), "-", None)
    add("burst", "burst of events to one client, per second (first callback to last delivery)",
        "raw pipe stream of 12-byte messages made one at a time; each write takes all that are ready",
        lambda run: spread(run.col("burst_per_s"), "%.0f/s"),
        lambda run: spread(run.col("pipe_batched_per_s"), "%.0f/s") + " (%s messages a write)" %
        spread(run.col("pipe_batched_per_write"), "%.0f"),
        lambda v: v("burst_per_s") / v("pipe_batched_per_s"), ">= 0.25x", lambda x: x >= 0.25)
    add("burst-clients", "the same burst, all clients together, several linked",
        "one client's rate (the burst above, same repetition)",
        lambda run: spread(run.col("clients_burst_total_per_s"), "%.0f/s") + " (%s clients)" %
        spread(run.col("clients_burst_clients"), "%.0f"),
        lambda run: spread(run.col("burst_per_s"), "%.0f/s"),
        lambda v: v("clients_burst_total_per_s") / v("burst_per_s"), ">= 2x", lambda x: x >= 2)
    # A floor beside the service's figures, with no service of its own (and
    # so no capture file).
    add(None, "raw fan-out: the raw stream to as many pipes at once, all together",
        "the same raw fan-out to one pipe (same repetition)",
        lambda run: spread(run.col("pipe_fanout_per_s"), "%.0f/s") + " (%s pipes)" %
        spread(run.col("pipe_fanout_streams"), "%.0f"),
        lambda run: spread(run.col("pipe_fanout_one_per_s"), "%.0f/s"),
        lambda v: v("pipe_fanout_per_s") / v("pipe_fanout_one_per_s"), "-", None)
    add("burst-clients", "the same burst, all clients together, against the raw fan-out",
        "the raw fan-out above (same repetition)",
        lambda run: spread(run.col("clients_burst_total_per_s"), "%.0f/s"),
        lambda run: spread(run.col("pipe_fanout_per_s"), "%.0f/s"),
        lambda v: v("clients_burst_total_per_s") / v("pipe_fanout_per_s"), "-", None)
    if sizes:
        add("sizes", "request cost per byte above 64 KiB (liveness request with a payload, 64 KiB to %d KiB, p50)"
            % (max(sizes) // 1024),
            "raw pipe round trip of the same request sizes",
            lambda run: spread(run.each(lambda v: per_byte(v, "size_", sizes)), "%.2f ns/B"),
            lambda run: spread(run.each(lambda v: per_byte(v, "pipe_size_", sizes)), "%.2f ns/B"),
            lambda v: per_byte(v, "size_", sizes) / per_byte(v, "pipe_size_", sizes), "<= 1.2x", lambda x: x <= 1.2)
    add("start", "process start to event 21 at a client linked before the start", "an empty program's start to exit",
        lambda run: spread(run.col("start_to_21_ms"), "%.0f ms"), lambda run: spread(run.col("start_ms"), "%.0f ms"),
        lambda v: v("start_to_21_ms") / v("start_ms"), "<= 2x", lambda x: x <= 2)
    add("start", "process start to event 21, against a windowed program's start",
        "a program with one hidden window, start to ready",
        lambda run: spread(run.col("start_to_21_ms"), "%.0f ms"),
        lambda run: spread(run.col("window_start_ms"), "%.0f ms"),
        lambda v: v("start_to_21_ms") / v("window_start_ms"), "<= 2x", lambda x: x <= 2)
    add("idle", "idle RssAnon of the service, all stand-ins loaded",
        "idle program, hidden window, timer, as many threads",
        lambda run: spread(run.col("service_idle_kb", 1 / 1024), "%.1f MB") + " (%s threads)" %
        spread(run.col("service_idle_threads"), "%.0f"),
        lambda run: spread(run.col("floor_idle_kb", 1 / 1024), "%.1f MB") + " (%s threads)" %
        spread(run.col("floor_idle_threads"), "%.0f"),
        lambda v: v("service_idle_kb") / v("floor_idle_kb"), "<= 1.3x", lambda x: x <= 1.3)
    add("round-trips", "liveness round trip against the floor of any cross-process round trip",
        "shared memory + two events ping-pong", lat("alive_rtt"), lat("shm_rtt"),
        lambda v: v("alive_rtt_us_p50") / v("shm_rtt_us_p50"), "-", None)
    return rows


def main():
    raw = sys.argv[1]
    meta = read_meta(os.path.join(raw, "meta.txt"))
    reps = int(meta["reps"])
    runs = []
    for pin in meta["pins"].split():
        paths = [os.path.join(raw, "%s-rep%d.txt" % (pin, i)) for i in range(1, reps + 1)]
        present = [p for p in paths if os.path.exists(p)]
        if not present:
            continue  # a pinning the machine has not the cores for
        if len(present) != len(paths):
            raise MissingEvidence("%s: %d of %d repetitions" % (PIN_NAMES.get(pin, pin), len(present), reps))
        runs.append(Run(pin, [read_rep(p) for p in paths]))
    if not runs:
        raise MissingEvidence("no repetition at all")
    first = runs[0].reps[0][0]
    sizes = size_keys(first, "size_")
    if sizes != size_keys(first, "pipe_size_"):
        raise MissingEvidence("the size sweep of the service and of the raw pipe differ")
    if 65536 not in sizes or max(sizes) <= 65536:
        raise MissingEvidence("the size sweep needs 64 KiB and a larger size for the cost per byte")
    rows = figures(sizes, meta.get("threads", "?"))
    capture = meta.get("capture") == "1"

    # Every ratio of every pinning first: a missing key stops the report here.
    table = []
    for row in rows:
        ratios = {run.pin: run.each(row["ratio"]) for run in runs}
        texts = {run.pin: (row["service"](run), row["floor_text"](run)) for run in runs}
        table.append((row, ratios, texts))
    client_threads = {run.pin: run.each(lambda v: v("client_idle_threads") - v("client_unlinked_threads"))
                      for run in runs}
    failed = {run.pin: sum(run.col("round_trips_failed")) + sum(run.col("size_failed")) for run in runs}
    captures = {}
    if capture:
        for run in runs:
            for _, files in run.reps:
                for figure, name in files.items():
                    captures.setdefault(figure, []).append(name)
        expected = {row["figure"] for row in rows if row["figure"]}
        absent = sorted(expected - set(captures))
        if absent:
            raise MissingEvidence("capture is on, but no capture file is named for: " + ", ".join(absent))

    out = []
    if meta.get("quick") == "1" or reps < 3:
        why = "quick mode, small counts" if meta.get("quick") == "1" else "few repetitions"
        out.append("**Trial run** (%s, %d repetition%s): a try of the script, not a figure to publish." %
                   (why, reps, "" if reps == 1 else "s"))
        out.append("")
    out.append("- Machine: %s cores, %s; %s" % (meta.get("cores"), meta.get("cpu"), meta.get("wine")))
    out.append("- Cores used: " + "; ".join("%s = cores %s" % (PIN_NAMES.get(r.pin, r.pin), meta.get("cores_" + r.pin))
                                            for r in runs) +
               " (each with its own Wine server started under the same pinning)")
    out.append("- Date: %s; commit %s (%s)" % (meta.get("date"), meta.get("commit"),
                                              "clean tree" if meta.get("clean") == "yes" else "tree with changes"))
    out.append("- Load average (1, 5, 15 minutes) when the run began: %s (%s cores)" % (meta.get("load", "?"),
                                                                                    meta.get("cores")))
    out.append("- Repetitions: %d per pinning; counts: %s" % (reps, meta.get("counts")))
    out.append("- Service: %s; a fresh service for every service figure (the three round-trip figures share "
               "one: each request waits for its reply, so nothing queued carries over)" %
               ("with [Capture] enabled=true, each figure's capture file named below" if capture
                else "as configured by default (capture off)"))
    repeats_path = os.path.join(raw, "repeats.txt")
    repeats = sum(1 for line in open(repeats_path) if line.strip()) if os.path.exists(repeats_path) else 0
    out.append("- Programs measured again because Wine itself died of SIGSEGV as they exited (their first "
               "figures dropped): %d" % repeats)
    out.append("- Medians with their range (min-max) over the repetitions; ratios taken within each repetition "
               "and pinning, service against the floor measured beside it. A figure measured several times in a "
               "repetition (the bursts and their floors, in rounds taken in turns) counts there with its median.")
    out.append("")

    names = [PIN_NAMES.get(r.pin, r.pin) for r in runs]
    goal_pins = [r.pin for r in runs if r.pin in GOAL_PINS]
    out.append("| Figure | Floor, same run and pinning | " + " | ".join(names) + " | Goal | Met (%s) |" %
               ", ".join(PIN_NAMES[p] for p in goal_pins))
    out.append("|---" * (len(names) + 4) + "|")
    for row, ratios, _ in table:
        cells = [spread(ratios[r.pin], "ratio") for r in runs]
        if row["met"] is None or not goal_pins:
            verdict = "-"
        else:
            verdict = " / ".join("yes" if row["met"](statistics.median(ratios[p])) else "no" for p in goal_pins)
        name = row["name"]
        if capture and row["figure"]:
            name += " (capture file: `%s`%s)" % (captures[row["figure"]][0], ", one per repetition and pinning"
                                                 if len(captures[row["figure"]]) > 1 else "")
        out.append("| %s | %s | %s | %s | %s |" % (name, row["floor"], " | ".join(cells), row["goal"], verdict))
    cells = [spread(client_threads[r.pin], "%.0f") for r in runs]
    verdict = " / ".join("yes" if statistics.median(client_threads[p]) <= 1 else "no" for p in goal_pins) or "-"
    name = "threads a linked idle client keeps for the link at rest (a count, not a ratio)"
    if capture:
        name += " (capture file: `%s`)" % captures["idle"][0]
    out.append("| %s | the client's threads before it linked | %s | <= 1 | %s |" % (name, " | ".join(cells), verdict))
    out.append("")

    for run in runs:
        out.append("### %s (cores %s)" % (PIN_NAMES.get(run.pin, run.pin), meta.get("cores_" + run.pin)))
        out.append("")
        out.append("| Figure | Service | Floor | Ratio |")
        out.append("|---|---|---|---|")
        for row, ratios, texts in table:
            service_text, floor_text = texts[run.pin]
            out.append("| %s | %s | %s | %s |" % (row["name"], service_text, floor_text,
                                                  spread(ratios[run.pin], "ratio")))
        out.append("| linked idle client's threads, before linking -> at rest (most seen) | %s -> %s (%s) | - | - |" % (
            spread(run.col("client_unlinked_threads"), "%.0f"), spread(run.col("client_idle_threads"), "%.0f"),
            spread(run.col("client_idle_threads_most"), "%.0f")))
        out.append("")
        if sizes:
            out.append("Request size sweep, p50 round trip (service; raw pipe; ratio):")
            out.append("")
            out.append("| Request | Service | Raw pipe | Ratio |")
            out.append("|---|---|---|---|")
            for size in sizes:
                key, floor = "size_%d_us_p50" % size, "pipe_size_%d_us_p50" % size
                label = "%d B" % size if size < 1024 else "%d KiB" % (size // 1024) if size < 1 << 20 else \
                    "%d MiB" % (size >> 20)
                out.append("| %s | %s | %s | %s |" % (label, spread(run.col(key), "%.0f µs"),
                                                      spread(run.col(floor), "%.0f µs"),
                                                      spread(run.each(lambda v: v(key) / v(floor)), "ratio")))
            out.append("")
        out.append("Round trips without a reply: %d." % failed[run.pin])
        out.append("")

    if capture:
        out.append("Capture files checked, each written by the service of its figure: %d (in the run's log "
                   "folder)." % sum(map(len, captures.values())))
        out.append("")

    dispatch = os.path.join(raw, "dispatch.json")
    if os.path.exists(dispatch):
        with open(dispatch) as f:
            data = json.load(f)
        out.append("Native dispatcher cost (Google Benchmark, median of 5 runs, not pinned):")
        out.append("")
        out.append("| Command | ns per command |")
        out.append("|---|---|")
        for b in data.get("benchmarks", []):
            if b.get("aggregate_name") == "median":
                out.append("| %s | %.1f |" % (b["run_name"], b["real_time"]))
    print("\n".join(out))


if __name__ == "__main__":
    try:
        main()
    except (MissingEvidence, KeyError, OSError) as e:
        print("summarize: missing evidence: %s" % e, file=sys.stderr)
        sys.exit(1)
