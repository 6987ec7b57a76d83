#!/usr/bin/env bash
# Target 7: what one manifest entry costs in memory during a whole update. Two updates into
# empty installations, headless, against nginx: one with 100,000 tiny files to download and
# one with 1,000 of the same shape (names as long as real ones, a few hundred directories).
# The figure is the difference of their peak resident memory (GNU time) divided by the
# difference of their entries: what is fixed (libraries, threads, buffers of the running
# transfers) cancels out. Each run is checked afterwards: every file arrived, a sample of
# them with the right content, and the version recorded.
. "$(dirname "$0")/../lib.sh"

session=$BENCH_BUILD/bench/velquin-bench-session
[ -x "$session" ] || bench_fail "$session is missing (bench/run builds it)"
[ -x /usr/bin/time ] || bench_fail "/usr/bin/time is missing (scripts/setup-deps installs time)"

if [ "$BENCH_SMOKE" = 1 ]; then
  large=2000 small=200
else
  large=100000 small=1000
fi
directories=300
version=2.0
sites=$BENCH_TMP/sites
mkdir -p "$sites"
for count in "$large" "$small"; do
  mkdir -p "$BENCH_TMP/set-$count"
  python3 "$BENCH_ROOT/bench/make-entries.py" "$BENCH_TMP/set-$count" "$count" "$directories" "$version"
  mv "$BENCH_TMP/set-$count/site" "$sites/$count"
done
bench_start_nginx "$sites"
# The diagnostic log goes to our temp area, not into the home of whoever runs the benchmark.
export XDG_STATE_HOME=$BENCH_TMP/state

# Updates an empty installation at version 1.0 to the set of COUNT entries; prints the peak
# resident memory in KiB. Fails the script when the update or the installed files are wrong.
peak_of_update() {  # peak_of_update COUNT
  local count=$1 install="$BENCH_TMP/install-$1" out="$BENCH_TMP/session-$1.out" found
  rm -rf "$install"
  mkdir -p "$install"
  printf '[Version]\nversion=1.0\n' >"$install/version.ini"
  printf '#!/bin/sh\nexit 0\n' >"$install/run.sh"
  chmod 755 "$install/run.sh"
  bench_first_check
  if ! /usr/bin/time -f '%M' -o "$BENCH_TMP/time-$count.out" \
      "$session" "--url=$NGINX_URL/$count/" "--path=$install" --exe=run.sh --limit=600 \
      >"$out" 2>"$BENCH_TMP/session-$count.err"; then
    cat "$out" "$BENCH_TMP/session-$count.err" >&2
    bench_fail "the update of $count entries did not complete"
  fi
  # Every file arrived and nothing else is left (a temporary file, say): the listed files
  # plus version.ini and run.sh; the updater's own folder (the previous version it keeps)
  # apart.
  found=$(find "$install" -path "$install/.velquin-update" -prune -o -type f -print | wc -l)
  [ "$found" -eq $((count + 2)) ] ||
    bench_fail "$count entries: $found files in the installation, expected $((count + 2))"
  # A sample of the contents: the first and last entries and every 997th between them.
  awk -v n="$count" 'NR == 1 || NR == n || NR % 997 == 0' "$BENCH_TMP/set-$count/files.md5" \
    >"$BENCH_TMP/sample-$count.md5"
  (cd "$install" && md5sum --quiet -c "$BENCH_TMP/sample-$count.md5") >&2 ||
    bench_fail "$count entries: installed files differ from the manifest"
  grep -q "^version=$version\$" "$install/version.ini" ||
    bench_fail "$count entries: version.ini not updated"
  echo "update of $count entries: $(awk '$1 == "update_ms" { printf "%d ms", $2 }' "$out")," \
    "peak $(cat "$BENCH_TMP/time-$count.out") KiB" >&2
  rm -rf "$install"
  tail -n 1 "$BENCH_TMP/time-$count.out"
}

peak_large=$(peak_of_update "$large")
peak_small=$(peak_of_update "$small")
per_entry=$(((peak_large - peak_small) * 1024 / (large - small)))
echo "peak resident memory: $peak_large KiB with $large entries, $peak_small KiB with $small;" \
  "$per_entry bytes per entry"
bench_target 7 "peak memory per manifest entry, update of $large vs $small tiny files" \
  "$per_entry" 0 "<" 1024 B
