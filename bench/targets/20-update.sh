#!/usr/bin/env bash
# The update itself, headless: checking a current installation against md5sum, whole updates
# against curl --parallel followed by md5sum and a sync, and against curl --parallel alone,
# 10,000 files under an open-files limit of 1024, and the peak memory of a large update.
# Targets 2 and 3 run twice: on a file system with nothing else waiting to be written, and
# with another program's unwritten data on it (1 GiB, written just before each measured run of
# either side, never synced by the script), as a desktop has while a browser downloads. Every
# run of ours is checked file by file afterwards.
. "$(dirname "$0")/../lib.sh"

session=$BENCH_BUILD/bench/velquin-bench-session
[ -x "$session" ] || bench_fail "$session is missing (bench/run builds it)"
command -v curl >/dev/null || bench_fail "curl is missing"
[ -x /usr/bin/time ] || bench_fail "/usr/bin/time is missing (scripts/setup-deps installs time)"

if [ "$BENCH_SMOKE" = 1 ]; then
  runs=1
  dirty_mib=16
  sets=("many 20 65536" "big 2 1048576" "tiny 200 8192")
  check_set="many"
  limit_set="tiny"
else
  runs=3
  dirty_mib=1024
  sets=("many 1000 1048576" "big 10 104857600" "tiny 10000 8192")
  check_set="many"
  limit_set="tiny"
fi
version=2.0
sites=$BENCH_TMP/sites
mkdir -p "$sites"
for s in "${sets[@]}"; do
  read -r name count size <<<"$s"
  mkdir -p "$BENCH_TMP/$name"
  python3 "$BENCH_ROOT/bench/make-set.py" "$BENCH_TMP/$name" "$count" "$size" "$version"
  mv "$BENCH_TMP/$name/site" "$sites/$name"
done
bench_start_nginx "$sites"

now_ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }

# Another program's unwritten data: its bytes are made once (random, so nothing below can
# shrink them) and copied just before a measured run, on the same file system; "quiet" leaves
# it out. Removing the copy discards what was not written yet, and the sync before the next
# run writes out whatever else is left.
dirty_src=$BENCH_TMP/other-program.src
head -c "$((dirty_mib << 20))" /dev/urandom >"$dirty_src"
sync -f "$BENCH_TMP"
other_program() {  # other_program quiet|dirty
  rm -f "$BENCH_TMP/other-program.dat"
  sync -f "$BENCH_TMP"
  if [ "$1" = dirty ]; then cat "$dirty_src" >"$BENCH_TMP/other-program.dat"; fi
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# A fresh installation at version 1.0 whose program does nothing; with "current" it already
# holds every file of the set.
make_install() {  # make_install DIR SET [current]
  rm -rf "$1"
  mkdir -p "$1"
  printf '[Version]\nversion=1.0\n' >"$1/version.ini"
  printf '#!/bin/sh\nexit 0\n' >"$1/run.sh"
  chmod 755 "$1/run.sh"
  if [ "${3:-}" = current ]; then cp -r "$sites/$2/$version/." "$1/"; fi
}

# Runs our session; prints "MS RSS_KIB". Fails the script when the session or the installed
# files are wrong: a fast wrong update is no result.
run_ours() {  # run_ours SET INSTALL [command prefix...]
  local set=$1 install=$2; shift 2
  bench_first_check
  local out="$BENCH_TMP/session.out"
  if ! "$@" /usr/bin/time -f 'rss_kib %M' -o "$BENCH_TMP/time.out" \
      "$session" "--url=$NGINX_URL/$set/" "--path=$install" --exe=run.sh --limit=600 \
      >"$out" 2>"$BENCH_TMP/session.err"; then
    cat "$out" "$BENCH_TMP/session.err" >&2
    bench_fail "the update of set $set did not complete"
  fi
  (cd "$install" && md5sum --quiet -c "$BENCH_TMP/$set/files.md5") >&2 ||
    bench_fail "set $set: installed files differ from the manifest"
  grep -q '^version=2.0$' "$install/version.ini" || bench_fail "set $set: version.ini not updated"
  echo "$(awk '$1 == "update_ms" { printf "%d", $2 }' "$out") $(awk '{ print $2 }' "$BENCH_TMP/time.out")"
}

# curl downloading the set with 50 transfers at a time, then md5sum over what it fetched,
# then the file system synced (sync -f, one syncfs), since our update makes its files durable
# before it records the new version and the reference has to do the same work. Prints the
# whole time, the time before the sync and the time of curl alone: the fastest anything moves
# these bytes from this server to this disk, the floor of target 3b.
run_reference() {  # run_reference SET
  local set=$1 dest="$BENCH_TMP/ref" start end unsynced fetched
  rm -rf "$dest"
  mkdir -p "$dest"
  sed "s|.*|url = \"$NGINX_URL/$set/$version/&\"\noutput = \"$dest/&\"|" \
    "$BENCH_TMP/$set/names.txt" >"$BENCH_TMP/curl.cfg"
  start=$(now_ms)
  curl --parallel --parallel-max 50 --create-dirs -sS -f -K "$BENCH_TMP/curl.cfg" 2>"$BENCH_TMP/curl.err" ||
    bench_fail "curl failed on set $set"
  fetched=$(now_ms)
  (cd "$dest" && xargs -a "$BENCH_TMP/$set/names.txt" md5sum >/dev/null)
  unsynced=$(now_ms)
  sync -f "$dest"
  end=$(now_ms)
  echo "$((end - start)) $((unsynced - start)) $((fetched - start))"
}

install=$BENCH_TMP/install

# Target 2: pressing update on an installation that is already current reads and hashes
# every file; md5sum over the same cached files is the reference.
for other in quiet dirty; do
  ours=() ref=()
  for ((i = 0; i < runs; i++)); do
    make_install "$install" "$check_set" current
    # Warm the cache the same way for both sides.
    cat "$install"/d*/* >/dev/null
    other_program "$other"
    read -r ms _ < <(run_ours "$check_set" "$install")
    ours+=("$ms")
    other_program "$other"
    start=$(now_ms)
    (cd "$install" && xargs -a "$BENCH_TMP/$check_set/names.txt" md5sum >/dev/null)
    ref+=($(($(now_ms) - start)))
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  r=$(printf '%s\n' "${ref[@]}" | median)
  label="check current $check_set (md5sum time vs ours: throughput ratio)"
  [ "$other" = dirty ] && label="$label, ${dirty_mib} MiB of another program unwritten"
  # Throughput ratio: the reference's time over ours.
  bench_target 2 "$label" "$r" "$o" ">=" 0.95 ms
done

# Target 3: whole updates against curl + md5sum + sync; target 3b: against curl alone, on the
# quiet runs; target 5a: peak memory of the large one.
for s in "${sets[@]}"; do
  read -r name count size <<<"$s"
  case $name in tiny) floor_need=1.6 ;; *) floor_need=1.3 ;; esac
  for other in quiet dirty; do
    ours=() ref=() unsynced=() fetched=() rss_max=0
    for ((i = 0; i < runs; i++)); do
      make_install "$install" "$name"
      rm -rf "$BENCH_TMP/ref"
      other_program "$other"
      read -r ms rss < <(run_ours "$name" "$install")
      ours+=("$ms")
      ((rss > rss_max)) && rss_max=$rss
      rm -rf "$BENCH_TMP/ref"
      other_program "$other"
      read -r r u f < <(run_reference "$name")
      ref+=("$r")
      unsynced+=("$u")
      fetched+=("$f")
    done
    o=$(printf '%s\n' "${ours[@]}" | median)
    r=$(printf '%s\n' "${ref[@]}" | median)
    u=$(printf '%s\n' "${unsynced[@]}" | median)
    f=$(printf '%s\n' "${fetched[@]}" | median)
    echo "update $name ($other): ours $o ms; curl alone $f ms, with md5sum $u ms, with its sync $r ms" >&2
    label="update $name ${count}x${size}B (time vs curl --parallel + md5sum + sync)"
    [ "$other" = dirty ] && label="$label, ${dirty_mib} MiB of another program unwritten"
    bench_target 3 "$label" "$o" "$r" "<=" 0.9 ms
    if [ "$other" = quiet ]; then
      bench_target 3b "update $name ${count}x${size}B (time vs curl --parallel alone)" "$o" "$f" "<=" "$floor_need" ms
    fi
    if [ "$name" = big ] && [ "$other" = quiet ]; then
      bench_target 5 "peak memory of update $name" "$((rss_max / 1024))" 0 "<" 64 MiB
    fi
  done
done
other_program quiet

# Target 4: the many-small-files set under an open-files limit of 1024, soft and hard, so
# start-up cannot raise it.
make_install "$install" "$limit_set"
read -r ms _ < <(run_ours "$limit_set" "$install" prlimit --nofile=1024:1024 --)
bench_target 4 "update $limit_set under open-files limit 1024 (completed, files checked)" 1 1 "==" 1
echo "update $limit_set under the limit took $ms ms" >&2
