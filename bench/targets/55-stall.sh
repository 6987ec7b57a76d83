#!/usr/bin/env bash
# A server that goes silent in the middle of a file: the update completes, and never more than
# the stall timeout + 10 s passes without progress. Target 10: the real updater in its terminal
# mode (--apply --no-launch), default timeouts (a stall timeout of 30 s, waits of 1, 3 and 9 s
# between tries), one 32 MiB file whose first response sends half the body and then nothing for
# 60 s (the fault server's stallmid fault; a request with Range is served at once, so a resumed
# try gets the rest). Progress is what can be seen from outside: the size of the file in the
# install directory (its temporary name while it arrives, then its own name), polled every
# 100 ms; the start and the end of the process count as progress too. The figure is the longest
# time in which that size did not change.
. "$(dirname "$0")/../lib.sh"

updater=$BENCH_BUILD/velquin-update
[ -x "$updater" ] || bench_fail "$updater is missing (bench/run builds it)"
command -v curl >/dev/null || bench_fail "curl is missing"

if [ "$BENCH_SMOKE" = 1 ]; then
  # Seconds instead of a minute: a 1 s stall timeout against a 4 s silence, short waits.
  size=$((1 << 20)) silence=4 stall_timeout=1
  export VELQUIN_STALL_SECONDS=$stall_timeout VELQUIN_RETRY_UNIT_MS=10
else
  size=$((32 << 20)) silence=60 stall_timeout=30
  # The program's own defaults, whatever the caller's environment holds.
  unset VELQUIN_STALL_SECONDS VELQUIN_RETRY_UNIT_MS
fi
version=2.0
sites=$BENCH_TMP/sites
mkdir -p "$sites" "$BENCH_TMP/set"
# The fault server's /bad/ scope holds only files whose name starts with "bad": the manifest
# comes at once and the silence falls in the file.
name=d00/bad-big.bin
PYTHONPATH=$BENCH_ROOT/bench python3 -c '
import os, sys
from fileset import write_set
write_set(sys.argv[1], sys.argv[2], [(sys.argv[3], os.urandom(int(sys.argv[4])))])
' "$BENCH_TMP/set" "$version" "$name" "$size"
mv "$BENCH_TMP/set/site" "$sites/big"

# The fault server prints its port on its first line; it serves the sites behind the fault.
python3 "$BENCH_ROOT/tests/support/fault_server.py" "$sites" >"$BENCH_TMP/faults.out" 2>&1 &
faults_pid=$!
bench_track "$faults_pid"
bench_wait_until 60 test -s "$BENCH_TMP/faults.out" || bench_fail "the fault server did not start"
port=$(head -n 1 "$BENCH_TMP/faults.out")
base="http://127.0.0.1:$port/bad/stallmid-$silence/big/"

install=$BENCH_TMP/install
mkdir -p "$install" "$BENCH_TMP/run"
printf '[Version]\nversion=1.0\n' >"$install/version.ini"
printf '#!/bin/sh\nexit 0\n' >"$install/run.sh"
chmod 755 "$install/run.sh"
# A lock and a diagnostic log of our own, not those of whoever runs the benchmark.
export XDG_RUNTIME_DIR=$BENCH_TMP/run XDG_STATE_HOME=$BENCH_TMP/run

if ! python3 "$BENCH_ROOT/bench/watch-run.py" --report "$BENCH_TMP/watch.out" --interval-ms 100 \
    --watch "$install/$name.bak" --watch "$install/$name" -- \
    "$updater" --apply --no-launch "--url=$base" "--path=$install" --exe=run.sh \
    >"$BENCH_TMP/updater.out" 2>"$BENCH_TMP/updater.err"; then
  cat "$BENCH_TMP/updater.err" "$BENCH_TMP/watch.out" >&2
  bench_fail "the update through a ${silence} s silence did not complete"
fi
(cd "$install" && md5sum --quiet -c "$BENCH_TMP/set/files.md5") >&2 ||
  bench_fail "the installed file differs from the manifest"
grep -q "^version=$version\$" "$install/version.ini" || bench_fail "version.ini not updated"

# The try after the silence must have continued where the first stopped (a 206 for a Range),
# not started again: otherwise the fault would not have been met as intended.
curl -s --noproxy '*' "http://127.0.0.1:$port/log" >"$BENCH_TMP/served.log" ||
  bench_fail "the fault server's log could not be read"
grep -q "bad-big\.bin bytes=[0-9]*- 206 " "$BENCH_TMP/served.log" ||
  { cat "$BENCH_TMP/served.log" >&2; bench_fail "no try continued the file with a Range request"; }

wall=$(awk '$1 == "wall_ms" { print $2 }' "$BENCH_TMP/watch.out")
quiet=$(awk '$1 == "quiet_ms" { print $2 }' "$BENCH_TMP/watch.out")
from=$(awk '$1 == "quiet_from_ms" { print $2 }' "$BENCH_TMP/watch.out")
peak=$(awk '$1 == "peak_anon_kib" { print $2 }' "$BENCH_TMP/watch.out")
echo "update of $((size >> 20)) MiB through a ${silence} s silence: $wall ms in all;" \
  "longest time without a byte: $quiet ms, from $from ms; peak anonymous memory $peak KiB" >&2
echo "responses served (seconds, path, Range, status, body bytes):" >&2
sed 's/^/  /' "$BENCH_TMP/served.log" >&2
bench_target 10 "longest time without progress, ${silence} s silence mid-file (ms), vs the stall timeout ${stall_timeout} s + 10 s" \
  "$quiet" $(((stall_timeout + 10) * 1000)) "<=" 1.00 ms
