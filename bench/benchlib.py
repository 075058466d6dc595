"""What every part of the benchmark shares: running a command under
bench-run, rounds of several commands, and the report's formatting."""

import os
import random
import statistics
import subprocess
import sys

MIB = 1024 * 1024


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def measure(runner, command, exit_codes=(0,), quiet=False, cpu=None, env=None):
    """(wall ms, peak RSS KiB) of one run; quiet: its standard error goes to
    /dev/null; cpu: the CPU the command and all it starts are pinned to."""
    pin = ["--cpu=%d" % cpu] if cpu is not None else []
    out = subprocess.run([runner] + pin + command, stdout=subprocess.PIPE, check=True, text=True,
                         stderr=subprocess.DEVNULL if quiet else None, env=env).stdout
    ns, rss, code = out.split()
    if int(code) not in exit_codes:
        raise RuntimeError("%s exited with %s" % (" ".join(command), code))
    return int(ns) / 1e6, int(rss)


def bench_cpu():
    """The CPU the pinned rounds use: the last one this process may run on
    (BENCH_CPU chooses another)."""
    if os.environ.get("BENCH_CPU"):
        return int(os.environ["BENCH_CPU"])
    return max(os.sched_getaffinity(0))


class Spread:
    """The samples of one command: median, quartiles, min and max."""

    def __init__(self, samples):
        self.samples = sorted(samples)
        self.median = statistics.median(self.samples)
        if len(self.samples) >= 4:
            q = statistics.quantiles(self.samples, n=4)
            self.q1, self.q3 = q[0], q[2]
        else:
            self.q1, self.q3 = self.samples[0], self.samples[-1]

    def text(self, unit=None):
        """"4.60 ms (4.51-4.77)": the median and, in brackets, min-max (in
        the median's unit where they share it)."""
        f = unit or fmt_ms
        median, low, high = f(self.median), f(self.samples[0]), f(self.samples[-1])
        suffix = " " + median.split(" ")[-1] if " " in median else None
        if suffix and low.endswith(suffix) and high.endswith(suffix):
            low, high = low[:-len(suffix)], high[:-len(suffix)]
        return "%s (%s-%s)" % (median, low, high)


def pinned_rounds(runner, ways, runs, seed, exit_codes=(0, 1), cpu=None):
    """ways: (name, command[, env]) tuples. Each command runs once to warm
    the page cache and the binaries, then `runs` rounds, the commands of a
    round in a fresh random order (from seed, so a run can be repeated), each
    pinned to the same CPU. Returns ({name: Spread of wall ms}, {name: peak
    RSS KiB}, the CPU, (load average before, after))."""
    cpu = bench_cpu() if cpu is None else cpu
    load_before = os.getloadavg()[0]
    rng = random.Random(seed)

    def run(way):
        env = way[2] if len(way) > 2 else None
        return measure(runner, way[1], exit_codes, quiet=True, cpu=cpu, env=env)

    for way in ways:
        run(way)
    samples = {way[0]: [] for way in ways}
    peak = {way[0]: 0 for way in ways}
    for _ in range(runs):
        order = list(ways)
        rng.shuffle(order)
        for way in order:
            ms, kib = run(way)
            samples[way[0]].append(ms)
            peak[way[0]] = max(peak[way[0]], kib)
    return ({n: Spread(s) for n, s in samples.items()}, peak, cpu, (load_before, os.getloadavg()[0]))


# What the "before" rows are (bench.py's --before-name), said under each table.
BEFORE_NAME = None


def rounds_note(runs, cpu, load):
    """The sentence that says how a table's figures were taken."""
    before = ' "before" rows: %s.' % BEFORE_NAME if BEFORE_NAME else ""
    return ("Medians of %d rounds with min-max in brackets; in each round the commands of a table ran in a "
            "random order, each pinned to CPU %d (as `taskset -c %d` would; bench-run sets it before exec), "
            "whole process, output to /dev/null, the page cache warmed by one run of each first. Load "
            "average %.2f at the start, %.2f at the end.%s" % (runs, cpu, cpu, load[0], load[1], before))


def tool_exists(name):
    return subprocess.run(["sh", "-c", "command -v " + name], stdout=subprocess.DEVNULL,
                          check=False).returncode == 0


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def fmt_ms(ms):
    if ms >= 1000:
        return "%.2f s" % (ms / 1000)
    if ms >= 100:
        return "%.0f ms" % ms
    if ms >= 10:
        return "%.1f ms" % ms
    return "%.2f ms" % ms


def fmt_size(n):
    return "%.1f MiB" % (n / MIB) if n >= MIB else "%.0f KiB" % (n / 1024)


def mark(ok):
    return "met" if ok else "**not met**"


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return out
