#!/usr/bin/env bash
# Targets 22 and 22b: publishing a large file that nothing compresses. A release of one file of
# random bytes (200 MB; 8 MB in the smoke run) is published by the real velquin-publish as
# 1.0 (--no-compress), then 2.0 with other random bytes of the same size and the defaults (a
# compressed copy at level 19, patches from the last 3 releases). Neither a copy nor a patch
# can save anything: the tool's quick probe must find that out without level-19 attempts.
#   22   the time of publishing 2.0 / the time of `zstd -q -1` over the same file, both run here
#        one after the other: <= 8 (publishing also copies the file, hashes it, syncs it, and
#        probes the copy and the patch);
#   22b  the peak resident memory of publishing 2.0 (GNU time's maximum RSS, which counts the
#        pages of the two files it maps) / (256 MiB + both files, what the window of a patch
#        between them holds): < 1.
# Also printed: the peak anonymous memory (bench/watch-run.py), which leaves mapped files out.
. "$(dirname "$0")/../lib.sh"

publish=$BENCH_BUILD/velquin-publish
[ -x "$publish" ] || bench_fail "$publish is missing (bench/run builds it)"
command -v zstd >/dev/null || bench_fail "zstd is missing (scripts/setup-deps installs it)"
[ -x /usr/bin/time ] || bench_fail "GNU time (/usr/bin/time) is missing (scripts/setup-deps installs it)"

if [ "$BENCH_SMOKE" = 1 ]; then mb=8; else mb=200; fi
bytes=$((mb * 1000 * 1000))
w=$BENCH_TMP/random
mkdir -p "$w/r1" "$w/r2"
head -c "$bytes" /dev/urandom >"$w/r1/big.bin"
head -c "$bytes" /dev/urandom >"$w/r2/big.bin"
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

"$publish" build --release "$w/r1" --version 1.0 --out "$w/site" --no-compress >"$w/p1.log" 2>&1 ||
  { cat "$w/p1.log" >&2; bench_fail "publishing 1.0 failed"; }
# What is on the disk is written now, not during the timed step.
sync -f "$w"
/usr/bin/time -o "$w/time.txt" -f "%M" python3 "$BENCH_ROOT/bench/watch-run.py" --report "$w/p2.watch" -- \
  "$publish" build --release "$w/r2" --version 2.0 --out "$w/site" >"$w/p2.log" 2>&1 ||
  { cat "$w/p2.log" >&2; bench_fail "publishing 2.0 failed"; }
publish_ms=$(awk '$1 == "wall_ms" { print $2 }' "$w/p2.watch")
anon_kib=$(awk '$1 == "peak_anon_kib" { print $2 }' "$w/p2.watch")
# GNU time reports the largest child's RSS: the tool's (watch-run.py itself stays far below).
rss_kib=$(tail -n 1 "$w/time.txt")
! ls "$w/site/2.0" | grep -q '\.zst$\|\.zpatch$' || bench_fail "a copy or a patch of random bytes was written"
cmp -s "$w/r2/big.bin" "$w/site/2.0/big.bin" || bench_fail "the published file differs from the release's"

start=$(now_ms)
zstd -q -1 -f "$w/r2/big.bin" -o "$w/ref.zst" || bench_fail "zstd -1 failed"
zstd_ms=$(($(now_ms) - start))

window_kib=$((2 * bytes / 1024))
echo "random ${mb} MB: publishing 2.0 $publish_ms ms (peak RSS $rss_kib KiB, peak anonymous $anon_kib KiB);" \
  "zstd -1 $zstd_ms ms" >&2
bench_target 22 "random ${mb} MB: time of velquin-publish build 2.0 vs zstd -1 over the file" \
  "$publish_ms" "$zstd_ms" "<=" 8 ms
bench_target 22b "random ${mb} MB: peak RSS of velquin-publish build 2.0 vs 256 MiB + both files" \
  "$rss_kib" "$((262144 + window_kib))" "<" 1 KiB
rm -rf "$w"
