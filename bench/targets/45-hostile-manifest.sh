#!/usr/bin/env bash
# Targets 17 and 18: a hostile manifest costs what it weighs. The real updater checks
# (--check, headless) manifests of 64 MiB, the most it reads, served by nginx, in every shape
# bench/make-hostile-manifest.py makes: elements of other names, more entries than the updater
# takes, the most entries it takes (refused, or all to download), deep nesting, one element
# with millions of attributes or Patch children, a Removed list beyond the bound, text and
# comments. The reference is a manifest of the same size that is all release notes, measured
# in the same run. Figures: the worst shape's peak resident memory (GNU time) and its wall
# time, each divided by the reference's.
. "$(dirname "$0")/../lib.sh"

updater=$BENCH_BUILD/velquin-update
[ -x "$updater" ] || bench_fail "$updater is missing (bench/run builds it)"
[ -x /usr/bin/time ] || bench_fail "/usr/bin/time is missing (scripts/setup-deps installs time)"

if [ "$BENCH_SMOKE" = 1 ]; then
  size=$((4 << 20))
else
  size=$(((64 << 20) - 4096))  # just within the 64 MiB the updater reads
fi
shapes="notes others overbound refused valid deep attributes patches removed text"
sites=$BENCH_TMP/sites
for shape in $shapes; do
  mkdir -p "$sites/$shape"
  python3 "$BENCH_ROOT/bench/make-hostile-manifest.py" "$shape" "$size" "$sites/$shape/version.xml"
done
bench_start_nginx "$sites"
export XDG_STATE_HOME=$BENCH_TMP/state
install=$BENCH_TMP/install
mkdir -p "$install"
printf '[Version]\nversion=1.0\n' >"$install/version.ini"

worst_kib=0 worst_ms=0 worst_mem_shape="" worst_time_shape="" ref_kib=0 ref_ms=1
for shape in $shapes; do
  bytes=$(stat -c %s "$sites/$shape/version.xml")
  code=0
  /usr/bin/time -f '%e %M' -o "$BENCH_TMP/time-$shape" \
    env -u DISPLAY -u WAYLAND_DISPLAY "$updater" --check "--url=$NGINX_URL/$shape/" \
    "--path=$install" --exe=run.sh >"$BENCH_TMP/out-$shape" 2>"$BENCH_TMP/err-$shape" || code=$?
  # 10: an update is offered; 3: refused (the manifest, or every entry). Anything else (a
  # crash, a signal) broke the run.
  case $code in 3 | 10) ;; *) cat "$BENCH_TMP/err-$shape" >&2; bench_fail "$shape: exit code $code" ;; esac
  # GNU time puts "Command exited with non-zero status N" first when the exit code is not 0.
  read -r seconds kib < <(tail -n 1 "$BENCH_TMP/time-$shape")
  ms=$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 1000 }')
  lines=$(wc -l <"$BENCH_TMP/err-$shape")
  log_bytes=$(cat "$XDG_STATE_HOME"/velquin-update/velquin-update.log* 2>/dev/null | wc -c)
  rm -rf "$XDG_STATE_HOME"
  printf '%-10s %9d bytes: exit %2d, %6d ms, peak %8d KiB, %3d stderr lines, log %d bytes\n' \
    "$shape" "$bytes" "$code" "$ms" "$kib" "$lines" "$log_bytes" >&2
  if [ "$shape" = notes ]; then
    ref_kib=$kib ref_ms=$((ms > 0 ? ms : 1))
    continue
  fi
  if [ "$kib" -gt "$worst_kib" ]; then worst_kib=$kib worst_mem_shape=$shape; fi
  if [ "$ms" -gt "$worst_ms" ]; then worst_ms=$ms worst_time_shape=$shape; fi
done
echo "worst peak memory: $worst_kib KiB ($worst_mem_shape), the notes' $ref_kib KiB;" \
  "worst time: $worst_ms ms ($worst_time_shape), the notes' $ref_ms ms"
bench_target 17 "peak memory of the costliest hostile manifest of $size bytes ($worst_mem_shape) vs release notes of that size" \
  "$worst_kib" "$ref_kib" "<=" 20 KiB
bench_target 18 "time of the slowest hostile manifest of $size bytes ($worst_time_shape) vs release notes of that size" \
  "$worst_ms" "$ref_ms" "<=" 40 ms
