#!/usr/bin/env bash
# Target 1: GetFileMd5 on a cached 1 GiB file, against OpenSSL's MD5 reading the same file with
# the same open, read size and loop. Then our Md5 class against OpenSSL's MD5 on buffers in
# memory (Google Benchmark), whose 1 MiB case is target 1b.
. "$(dirname "$0")/../lib.sh"

tool=$BENCH_BUILD/bench/velquin-bench-md5-file
buffers=$BENCH_BUILD/bench/velquin-bench-md5-buffers
for t in "$tool" "$buffers"; do
  [ -x "$t" ] || bench_fail "$t is missing: OpenSSL or Google Benchmark was not found when the build was configured (scripts/setup-deps installs libssl-dev and libbenchmark-dev)"
done

if [ "$BENCH_SMOKE" = 1 ]; then
  mib=8 rounds=2 min_time=0.01
else
  mib=1024 rounds=7 min_time=0.5
fi

file=$BENCH_TMP/md5-input
head -c $((mib * 1024 * 1024)) /dev/urandom >"$file"
# One read beforehand, so that both sides find the whole file in the page cache.
cat "$file" >/dev/null

out=$("$tool" "$file" "$rounds")
echo "$out"
read -r ours reference < <(awk '/^result / {print $3, $5}' <<<"$out")
[ -n "${reference:-}" ] || bench_fail "no result line from $tool"
bench_target 1 "GetFileMd5, cached $mib MiB file, ours vs OpenSSL (median of $rounds)" \
  "$ours" "$reference" ">=" 0.95 MB/s

json=$BENCH_TMP/md5-buffers.json
"$buffers" --benchmark_min_time="$min_time" --benchmark_out="$json" --benchmark_out_format=json
read -r ours reference < <(python3 - "$json" <<'PY'
import json, sys
rate = {b["name"]: b["bytes_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print("%.1f %.1f" % (rate["BM_VelquinMd5/1048576"] / 1e6, rate["BM_OpenSslMd5/1048576"] / 1e6))
PY
)
bench_target 1b "Md5 class, 1 MiB buffer in memory, ours vs OpenSSL" \
  "$ours" "$reference" ">=" 0.95 MB/s
