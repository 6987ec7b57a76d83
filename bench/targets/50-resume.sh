#!/usr/bin/env bash
# A large file through a server that resets every connection part-way: the update completes,
# each retry continuing where the last try stopped, so the bytes sent stay close to the file's
# size. Target 9: a 100 MiB file, a reset after every 10 MiB, at most 1.05 x its size sent.
. "$(dirname "$0")/../lib.sh"

session=$BENCH_BUILD/bench/velquin-bench-session
[ -x "$session" ] || bench_fail "$session is missing (bench/run builds it)"
command -v curl >/dev/null || bench_fail "curl is missing"

if [ "$BENCH_SMOKE" = 1 ]; then
  size=$((8 << 20)) cut=$((1 << 20))
else
  size=$((100 << 20)) cut=$((10 << 20))
fi
version=2.0
sites=$BENCH_TMP/sites
mkdir -p "$sites" "$BENCH_TMP/set"
python3 "$BENCH_ROOT/bench/make-set.py" "$BENCH_TMP/set" 1 "$size" "$version"
mv "$BENCH_TMP/set/site" "$sites/big"

# The fault server prints its port on its first line; it serves the sites behind the fault.
python3 "$BENCH_ROOT/tests/support/fault_server.py" "$sites" >"$BENCH_TMP/faults.out" 2>&1 &
faults_pid=$!
bench_track "$faults_pid"
bench_wait_until 60 test -s "$BENCH_TMP/faults.out" || bench_fail "the fault server did not start"
port=$(head -n 1 "$BENCH_TMP/faults.out")
base="http://127.0.0.1:$port/all/resetevery-$cut/big/"

install=$BENCH_TMP/install
mkdir -p "$install"
printf '[Version]\nversion=1.0\n' >"$install/version.ini"
printf '#!/bin/sh\nexit 0\n' >"$install/run.sh"
chmod 755 "$install/run.sh"
# The waits between tries are a second each in the program; the first wait after a try that
# brought bytes is one unit, so ten resets cost ten units: 10 ms each here, as in the tests.
bench_first_check
if ! VELQUIN_RETRY_UNIT_MS=10 "$session" "--url=$base" "--path=$install" --exe=run.sh --limit=600 \
    >"$BENCH_TMP/session.out" 2>"$BENCH_TMP/session.err"; then
  cat "$BENCH_TMP/session.out" "$BENCH_TMP/session.err" >&2
  bench_fail "the update through resets did not complete"
fi
(cd "$install" && md5sum --quiet -c "$BENCH_TMP/set/files.md5") >&2 ||
  bench_fail "the installed file differs from the manifest"

# Every response the server sent for the file, with its body bytes (the last field).
curl -s --noproxy '*' "http://127.0.0.1:$port/log" >"$BENCH_TMP/served.log" ||
  bench_fail "the fault server's log could not be read"
sent=$(awk '$2 ~ /\.bin$/ { s += $5; n++ } END { printf "%d", s }' "$BENCH_TMP/served.log")
tries=$(awk '$2 ~ /\.bin$/ { n++ } END { printf "%d", n }' "$BENCH_TMP/served.log")
echo "$tries responses for the file, $sent body bytes sent for $size" >&2
bench_target 9 "a $((size >> 20)) MiB file, reset every $((cut >> 20)) MiB (bytes sent vs size)" \
  "$sent" "$size" "<=" 1.05 B
