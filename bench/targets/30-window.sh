#!/usr/bin/env bash
# The real updater under Xvfb, against nginx serving a version.xml.
# Target 6: the window is on screen (mapped) within 150 ms of the process start, median of 20
#   starts, measured by bench/MapWait.cpp.
# Target 5b: while the window waits for the user (the offer has loaded and "更新" is enabled,
#   nobody has pressed it), no thread of the updater wakes up: the voluntary and involuntary
#   context switches summed over /proc/PID/task/*/status do not move in 5 s.
. "$(dirname "$0")/../lib.sh"

updater=$BENCH_BUILD/velquin-update
mapwait=$BENCH_BUILD/bench/velquin-bench-mapwait
[ -x "$updater" ] || bench_fail "$updater is missing"
[ -x "$mapwait" ] || bench_fail "$mapwait is missing"

if [ "$BENCH_SMOKE" = 1 ]; then
  starts=3 idle=1
else
  starts=20 idle=5
fi

www=$BENCH_TMP/www
mkdir -p "$www/site" "$BENCH_TMP/app" "$BENCH_TMP/run"
cat >"$www/site/version.xml" <<'XML'
<Update><Setting><MainVersion>1.0.3.0</MainVersion></Setting>
<Log><![CDATA[Faster start.]]></Log>
<Files><File name="app.dat" hash="0123456789abcdef0123456789abcdef" size="9"/></Files></Update>
XML
bench_start_nginx "$www"
bench_start_xvfb
# A lock directory of our own, so that an updater running elsewhere cannot turn ours away.
export XDG_RUNTIME_DIR=$BENCH_TMP/run
# The diagnostic log too, not into the home of whoever runs the benchmark.
export XDG_STATE_HOME=$BENCH_TMP/run
args=(--url="$NGINX_URL/site/" --path="$BENCH_TMP/app/" --exe=app.sh --tip=Bench)

# --- target 6
out=$("$mapwait" "$starts" 5000 "$updater" "${args[@]}") || { echo "$out"; bench_fail "a start showed no window"; }
echo "$out"
read -r median least most < <(awk '/^result / {print $3, $5, $7}' <<<"$out")
[ -n "${most:-}" ] || bench_fail "no result line from $mapwait"
echo "window mapped after: median $median ms, min $least ms, max $most ms"
bench_target 6 "window on screen after start, median of $starts (ms), vs the 150 ms limit" \
  "$median" 150 "<=" 1.00 ms

# --- target 5b
"$updater" "${args[@]}" >"$BENCH_TMP/updater.out" 2>&1 &
pid=$!
bench_track "$pid"
bench_wait_until 15 grep -qx "/site/version.xml" "$NGINX_LOG" || bench_fail "the updater did not ask for version.xml"

# TID, name and context switches (voluntary + involuntary) of each thread, one line each.
snapshot() {
  local task
  for task in /proc/"$pid"/task/*; do
    awk -v tid="${task##*/}" -v name="$(tr ' ' '_' <"$task/comm" 2>/dev/null)" \
      '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print tid, name, n}' \
      "$task/status" 2>/dev/null || true
  done | sort
}
total() { awk '{n += $3} END {print n + 0}' <<<"$1"; }
# The answer has arrived; wait until the window has shown it and settled: 300 ms in a row
# without a switch (at most 10 s). A thread that wakes periodically is still caught below,
# in a window 15 times as long.
settled=0
for ((i = 0; i < 50; i++)); do
  kill -0 "$pid" 2>/dev/null || bench_fail "the updater ended: $(cat "$BENCH_TMP/updater.out")"
  a=$(snapshot); sleep 0.3; b=$(snapshot)
  if [ "$(total "$a")" = "$(total "$b")" ]; then settled=1; break; fi
done
[ "$settled" = 1 ] || echo "the updater never settled for 300 ms; measuring anyway"

before=$(snapshot)
sleep "$idle"
after=$(snapshot)
kill -0 "$pid" 2>/dev/null || bench_fail "the updater ended while measured"
echo "context switches per thread in $idle s of waiting for the user:"
join -a1 -a2 -e gone -o 0,1.2,2.2,1.3,2.3 <(echo "$before") <(echo "$after") |
  awk '{name = ($2 == "gone") ? $3 : $2
        if ($4 == "gone") { printf "  %s %s: started, %d\n", $1, name, $5 }
        else if ($5 == "gone") { printf "  %s %s: ended\n", $1, name }
        else printf "  %s %s: %d\n", $1, name, $5 - $4 }'
wakes=$(($(total "$after") - $(total "$before")))
bench_target 5b "wake-ups of all updater threads in $idle s waiting for the user" \
  "$wakes" 0 "<=" 0
