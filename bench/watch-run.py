#!/usr/bin/env python3
"""Runs one command and watches it from outside, for the benchmark scripts.

    watch-run.py --report FILE [--interval-ms N] [--watch PATH]... -- COMMAND [ARG...]

Starts COMMAND (its standard streams are this program's), then every N milliseconds (default
10) reads RssAnon from /proc/PID/status and the size of each watched path (-1 while it does not
exist). When COMMAND ends, writes FILE, one "key value" a line:

  exit            COMMAND's exit status (128 + the signal's number when a signal ended it)
  wall_ms         from just before the start until the end was seen
  peak_anon_kib   the largest RssAnon seen (anonymous memory: heap, stacks, anonymous maps;
                  not the pages of files or libraries mapped into the process)
  polls           how many times /proc was read
  events          how many times the sizes of the watched paths changed
  quiet_ms        the longest time without such a change, counting the start and the end as
                  changes: with the install directory's temporary file watched, the longest
                  time in which no byte arrived
  quiet_from_ms   where that time began (ms after the start), and quiet_sizes the sizes then
  timeline        one line per event: "event MS SIZE..." (at most the first 10,000)

Exits with COMMAND's exit status. A TERM or INT stops COMMAND (TERM, then KILL after 2 s) and
ends this program with 1, so that a script that is stopped leaves nothing running.
"""
import os
import signal
import subprocess
import sys
import time


def rss_anon_kib(pid):
    try:
        with open("/proc/%d/status" % pid, "rb") as f:
            for line in f:
                if line.startswith(b"RssAnon:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def size_of(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return -1


def main(argv):
    report, interval, watched = None, 0.010, []
    i = 0
    while i < len(argv) and argv[i] != "--":
        name = argv[i]
        if i + 1 >= len(argv):
            sys.exit("watch-run.py: %s needs a value" % name)
        value = argv[i + 1]
        if name == "--report":
            report = value
        elif name == "--interval-ms":
            interval = int(value) / 1000.0
        elif name == "--watch":
            watched.append(value)
        else:
            sys.exit("watch-run.py: unknown option %s" % name)
        i += 2
    command = argv[i + 1:]
    if report is None or not command:
        sys.exit(__doc__)

    start = time.monotonic()
    child = subprocess.Popen(command)

    def stop(signum, frame):
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(2)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        sys.exit(1)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    peak = polls = 0
    sizes = [size_of(p) for p in watched]
    last_event, events, timeline = start, 0, []
    quiet, quiet_from, quiet_sizes = 0.0, 0.0, list(sizes)
    while True:
        status = child.poll()
        now = time.monotonic()
        if status is None:
            peak = max(peak, rss_anon_kib(child.pid))
            polls += 1
        current = [size_of(p) for p in watched]
        # The end counts as an event: whatever was waited for has come, or failed.
        if current != sizes or status is not None:
            if now - last_event > quiet:
                quiet, quiet_from, quiet_sizes = now - last_event, last_event - start, list(sizes)
            if current != sizes:
                events += 1
                if len(timeline) < 10000:
                    timeline.append("event %d %s" % ((now - start) * 1000,
                                                     " ".join(str(s) for s in current)))
            sizes, last_event = current, now
        if status is not None:
            break
        time.sleep(interval)
    wall = time.monotonic() - start
    code = status if status >= 0 else 128 - status
    with open(report, "w") as f:
        f.write("exit %d\nwall_ms %d\npeak_anon_kib %d\npolls %d\nevents %d\n"
                "quiet_ms %d\nquiet_from_ms %d\nquiet_sizes %s\n"
                % (code, wall * 1000, peak, polls, events, quiet * 1000, quiet_from * 1000,
                   " ".join(str(s) for s in quiet_sizes)))
        for line in timeline:
            f.write(line + "\n")
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
