#!/usr/bin/env bash
# Fewer bytes: an update from the previous release downloads a patch (name.FROM.zpatch, one
# zstd frame made with the older file as its reference) instead of the whole new file.
#
# Pairs of real files, each published as two releases (1.0 from the older file, 2.0 from the
# newer) with velquin-publish build, and updated from nginx by the real updater in its
# terminal mode (--apply --no-launch) from an installation that holds the older file:
#   libcurl   libcurl4 7.88.1-10+deb12u5 -> 7.88.1-10+deb12u15, libcurl.so.4.8.0
#   chromium  chromium 150.0.7871.100-1~deb12u1 -> 156.0.8078.149-1~deb12u1 or, once the
#             archive has replaced that security update, 156.0.8078.159-1~deb12u1,
#             usr/lib/chromium/chromium (279 MB -> 297 MB)
# fetched with apt-get download and unpacked into a cache kept between runs
# (VELQUIN_BENCH_CACHE, by default ~/.cache/velquin-bench). Only the file named is published:
# the whole chromium tree would make every step slow and add nothing to the comparison.
# BENCH_PATCH_PAIRS picks the pairs ("libcurl chromium" by default). The smoke run makes a
# small pair itself (bench/make-pair.py) and downloads nothing. The zstd command line's patch
# is made in every run, in the foreground right after publishing 2.0, so that both times are
# taken on the same machine one after the other (target 21); bsdiff's size, or that it ran out
# of its 10 minutes, is kept in the cache (VELQUIN_BENCH_FRESH=1 makes it again).
#
# Bytes are counted by nginx ($body_bytes_sent of every request, its second access log), for
# the file alone: the manifest (ours) and zsync's control file are left out on both sides and
# printed apart. Compared with, on the same two files:
#   the plain update: the same site with its patches and compressed copies taken out (what
#     an update downloaded before this work: the whole file);
#   the full update: the same site with its patches taken out (the updater then fetches the
#     compressed copy, name.zst, or the file);
#   zsync: zsyncmake on the newer file, zsync with the older one as its seed, through nginx;
#   zstd -19 --long=31 --patch-from=OLD NEW (the command line, the same kind of frame);
#   bsdiff OLD NEW PATCH, under timeout 600 (its figure only where it finishes).
# The two updates go through an nginx location limited to 100 Mbit/s (limit_rate, per
# connection; each update fetches one file). Their time is the process's, start to exit; their
# peak anonymous memory is the largest RssAnon of the process, read from /proc every 10 ms
# (bench/watch-run.py). Every update is checked afterwards (the installed file's MD5, the
# recorded version); so are the patches (zstd -d --patch-from rebuilds the newer file).
# Targets, for each pair: 11 our bytes <= 0.3 x zsync's; 12 <= the full update's; 13 <= the
# zstd command line's patch; 14 <= 1.5 x bsdiff's where it finished; 16 the peak anonymous
# memory of every update < 64 MiB; and for chromium (and the smoke pair) 15: the plain update
# takes at least 3 times as long as the patched one. For chromium, 21: publishing 2.0 (copy and
# patch) takes at most half the time of the zstd command line's patch; and for libcurl and
# chromium 21b: the patch is at most 5 % larger than the tool's single-threaded one was.
#
# PATCHES: the lines marked "PATCHES" depend on velquin-publish build writing patches
# (--patch-from-last, default 3) and on the updater applying them. Without them the script
# still runs every step, says so, and the patched update is a full one (targets 11, 13, 14
# and 15 fail).
. "$(dirname "$0")/../lib.sh"

updater=$BENCH_BUILD/velquin-update
publish=$BENCH_BUILD/velquin-publish
[ -x "$updater" ] || bench_fail "$updater is missing (bench/run builds it)"
[ -x "$publish" ] || bench_fail "$publish is missing (bench/run builds it)"
command -v zstd >/dev/null || bench_fail "zstd is missing (scripts/setup-deps installs it)"
command -v nginx >/dev/null || bench_fail "nginx is missing (scripts/setup-deps installs it)"

# zsync and bsdiff are installed by scripts/setup-deps for the full benchmark; the smoke run
# (part of scripts/test) goes without them when they are missing.
tools_ok=1
for t in zsync zsyncmake bsdiff; do
  if ! command -v "$t" >/dev/null; then
    [ "$BENCH_SMOKE" = 1 ] || bench_fail "$t is missing (scripts/setup-deps installs it)"
    tools_ok=0
  fi
done
[ "$tools_ok" = 1 ] || echo "zsync or bsdiff is missing: their comparisons are left out of this smoke run" >&2

if [ "$BENCH_SMOKE" = 1 ]; then
  pairs=(small)
else
  read -r -a pairs <<<"${BENCH_PATCH_PAIRS:-libcurl chromium}"
fi
cache=${VELQUIN_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velquin-bench}
# Every transfer here goes to loopback.
unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY
# A lock and a diagnostic log of our own, not those of whoever runs the benchmark.
mkdir -p "$BENCH_TMP/run"
export XDG_RUNTIME_DIR=$BENCH_TMP/run XDG_STATE_HOME=$BENCH_TMP/run

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
step() { echo "step: $1: $(((${2} + 500) / 1000)) s" >&2; }
md5_of() { md5sum <"$1" | cut -c1-32; }
size_of() { stat -c %s "$1"; }

# The directory of a package version unpacked, fetched with apt-get download when the cache
# lacks it. Both go to the cache through temporary names, so a broken run leaves no half.
unpacked() {  # unpacked PACKAGE VERSION
  local pkg=$1 ver=$2 deb tree start
  mkdir -p "$cache/debs" "$cache/trees"
  deb=$(find "$cache/debs" -maxdepth 1 -name "${pkg}_${ver}_*.deb" | head -n 1)
  if [ -z "$deb" ]; then
    start=$(now_ms)
    rm -rf "$cache/debs/part"
    mkdir -p "$cache/debs/part"
    (cd "$cache/debs/part" && apt-get download "$pkg=$ver") >&2 ||
      bench_fail "apt-get download $pkg=$ver failed (does 'apt-cache madison $pkg' list it?)"
    mv "$cache/debs/part/"*.deb "$cache/debs/"
    deb=$(find "$cache/debs" -maxdepth 1 -name "${pkg}_${ver}_*.deb" | head -n 1)
    [ -n "$deb" ] || bench_fail "apt-get download $pkg=$ver wrote no ${pkg}_${ver}_*.deb"
    step "download $pkg $ver" $(($(now_ms) - start))
  fi
  tree=$cache/trees/${pkg}_$ver
  if [ ! -d "$tree" ]; then
    start=$(now_ms)
    rm -rf "$tree.part"
    dpkg-deb -x "$deb" "$tree.part" || bench_fail "dpkg-deb -x $deb failed"
    mv "$tree.part" "$tree"
    step "unpack $pkg $ver" $(($(now_ms) - start))
  fi
  echo "$tree"
}

# The first of the versions that the cache holds or apt can download; fails when none is.
first_available() {  # first_available PACKAGE VERSION...
  local pkg=$1 ver listed
  shift
  for ver in "$@"; do
    if [ -d "$cache/trees/${pkg}_$ver" ]; then echo "$ver"; return; fi
  done
  listed=$(apt-cache madison "$pkg" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }')
  for ver in "$@"; do
    if grep -qxF "$ver" <<<"$listed"; then echo "$ver"; return; fi
  done
  bench_fail "none of $pkg $* is in the cache or listed by apt-cache madison"
}

# Runs CMD in the background with its output in TAG.log; TAG.ms (its time) and TAG.rc (its
# exit status) appear when it ends. Stopped with the script; BG_PID is the job.
bg_timed() {  # bg_timed TAG CMD...
  local tag=$1; shift
  (
    "$@" >"$tag.log" 2>&1 &
    child=$!
    trap 'kill -TERM $child 2>/dev/null; exit 143' TERM INT
    start=$(now_ms)
    if wait "$child"; then rc=0; else rc=$?; fi
    echo $(($(now_ms) - start)) >"$tag.ms"
    echo "$rc" >"$tag.rc"
  ) &
  BG_PID=$!
  bench_track "$BG_PID"
}

# Body bytes in nginx's log: "FILE CONTROL", the file's requests and the rest (the manifest,
# its signature, zsync's control file).
logged_bytes() {
  awk '{ if ($1 ~ /(version\.xml|version\.xml\.minisig|\.zsync)$/) c += $3; else f += $3 }
       END { printf "%d %d\n", f, c }' "$NGINX_BYTES_LOG"
}

sites=$BENCH_TMP/sites
mkdir -p "$sites"
# 100 Mbit/s is 12,500,000 bytes a second.
bench_start_nginx "$sites" "    location /limited/ { alias $sites/; limit_rate 12500000; }"

run_pair() {  # run_pair NAME
  local pair=$1 w=$BENCH_TMP/$1 old new path timed=0 patch_before="" tree_old tree_new start
  mkdir -p "$w"
  case $pair in
    small)
      python3 "$BENCH_ROOT/bench/make-pair.py" "$w/old.bin" "$w/new.bin"
      old=$w/old.bin new=$w/new.bin path=lib/libsmall.so.1 timed=1 ;;
    libcurl)
      tree_old=$(unpacked libcurl4 7.88.1-10+deb12u5)
      tree_new=$(unpacked libcurl4 7.88.1-10+deb12u15)
      old=$tree_old/usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0
      new=$tree_new/usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0
      path=libcurl.so.4.8.0 patch_before=59544 ;;
    chromium)
      tree_old=$(unpacked chromium 150.0.7871.100-1~deb12u1)
      # The security archive keeps only its newest chromium: the newer file is the first of
      # these that the cache or the archive has. Each has the single-threaded patch's size
      # that target 21b compares with (.159's made by `zstd --single-thread` with the same
      # parameters, the frame the tool made before it used libzstd's workers).
      local newer
      newer=$(first_available chromium 156.0.8078.149-1~deb12u1 156.0.8078.159-1~deb12u1)
      case $newer in
        156.0.8078.149-1~deb12u1) patch_before=75104889 ;;
        156.0.8078.159-1~deb12u1) patch_before=75131519 ;;
      esac
      tree_new=$(unpacked chromium "$newer")
      old=$tree_old/usr/lib/chromium/chromium
      new=$tree_new/usr/lib/chromium/chromium
      path=usr/lib/chromium/chromium timed=1 ;;
    *) bench_fail "unknown pair $pair (small, libcurl, chromium)" ;;
  esac
  [ -f "$old" ] && [ -f "$new" ] || bench_fail "$pair: $old or $new is missing"
  local old_md5 new_md5
  old_md5=$(md5_of "$old")
  new_md5=$(md5_of "$new")
  echo "== pair $pair: $path, $(size_of "$old") -> $(size_of "$new") bytes" >&2

  # The references depend only on the two files and the tools' versions: what a finished run
  # made is kept in the cache (not in the smoke run, which writes nothing outside BENCH_TMP),
  # and VELQUIN_BENCH_FRESH=1 makes them again. A bsdiff that ran out of time is tried again.
  local refs="" bv
  bv=$(dpkg-query -W -f='${Version}' bsdiff 2>/dev/null || echo unknown)
  if [ "$BENCH_SMOKE" != 1 ]; then
    refs=$cache/refs/$pair-$old_md5-$new_md5
    mkdir -p "$refs"
    if [ "${VELQUIN_BENCH_FRESH:-0}" = 1 ]; then rm -f "$refs"/*; fi
  fi
  # Publishing: 1.0 without compressed copies (the installation already holds it; nobody
  # downloads it here), then 2.0 with everything a publisher gets by default.
  local site=$sites/$pair
  mkdir -p "$w/rel-old/$(dirname "$path")" "$w/rel-new/$(dirname "$path")"
  ln "$old" "$w/rel-old/$path" 2>/dev/null || cp "$old" "$w/rel-old/$path"
  ln "$new" "$w/rel-new/$path" 2>/dev/null || cp "$new" "$w/rel-new/$path"
  start=$(now_ms)
  "$publish" build --release "$w/rel-old" --version 1.0 --out "$site" --no-compress \
    >"$w/publish-1.log" 2>&1 || { cat "$w/publish-1.log" >&2; bench_fail "$pair: publishing 1.0 failed"; }
  step "$pair: velquin-publish build 1.0 (--no-compress)" $(($(now_ms) - start))
  # PATCHES: patches from the last 3 releases, said outright where the tool knows the option.
  local patch_args=()
  if "$publish" --help 2>&1 | grep -q -- --patch-from-last; then patch_args=(--patch-from-last 3); fi
  start=$(now_ms)
  "$publish" build --release "$w/rel-new" --version 2.0 --out "$site" "${patch_args[@]}" \
    >"$w/publish-2.log" 2>&1 || { cat "$w/publish-2.log" >&2; bench_fail "$pair: publishing 2.0 failed"; }
  local publish_ms=$(($(now_ms) - start))
  step "$pair: velquin-publish build 2.0 (compressed copy and patches)" "$publish_ms"

  # The zstd command line's patch, timed right after the publishing on the same machine and in
  # the foreground: neither shares the cores with the other (target 21 compares their times).
  local zstd_ms
  start=$(now_ms)
  zstd -q -f -19 --long=31 "--patch-from=$old" "$new" -o "$w/ref.zst" >"$w/zstd-ref.log" 2>&1 ||
    { cat "$w/zstd-ref.log" >&2; bench_fail "$pair: zstd --patch-from failed"; }
  zstd_ms=$(($(now_ms) - start))
  step "$pair: zstd -19 --long=31 --patch-from" "$zstd_ms"
  zstd -q -d -f --long=31 "--patch-from=$old" "$w/ref.zst" -o "$w/rebuilt" &&
    cmp -s "$w/rebuilt" "$new" || bench_fail "$pair: zstd's own patch does not rebuild the newer file"
  rm -f "$w/rebuilt"

  # bsdiff runs beside the steps that are not timed against anything (zsyncmake, the sites);
  # its size, or that it ran out of its 10 minutes, is kept in the cache.
  local bsd_cached="" bsd_timed_out=0 bsdiff_job=""
  if [ "$tools_ok" = 1 ]; then
    if [ -n "$refs" ] && [ -f "$refs/bsdiff-$bv.size" ] && [ -f "$refs/bsdiff-$bv.ms" ]; then
      bsd_cached=$(cat "$refs/bsdiff-$bv.size")
      cp "$refs/bsdiff-$bv.ms" "$w/bsdiff.ms"
      echo "$pair: bsdiff's patch size comes from the cache, $refs" >&2
    elif [ -n "$refs" ] && [ -f "$refs/bsdiff-$bv.timeout" ]; then
      bsd_timed_out=1
      echo "$pair: bsdiff ran out of its 10 minutes in an earlier run ($refs; VELQUIN_BENCH_FRESH=1 tries again)" >&2
    else
      bg_timed "$w/bsdiff" timeout 600 bsdiff "$old" "$new" "$w/bsdiff.patch"
      bsdiff_job=$BG_PID
    fi
  fi

  # PATCHES: the patch from the installed file, as the manifest's agreed form names it.
  local patch=$site/2.0/$path.$old_md5.zpatch has_patch=0
  if grep -q '<Patch[ />]' "$site/version.xml" && [ -f "$patch" ]; then
    has_patch=1
    zstd -q -d -f --long=31 "--patch-from=$old" "$patch" -o "$w/rebuilt" ||
      bench_fail "$pair: zstd cannot apply the published patch"
    cmp -s "$w/rebuilt" "$new" || bench_fail "$pair: the published patch does not rebuild the newer file"
    rm -f "$w/rebuilt"
    echo "$pair: patch $(size_of "$patch") bytes, rebuilds the newer file (zstd -d --patch-from)" >&2
  else
    echo "NOTE: $pair: velquin-publish wrote no patch ($path.$old_md5.zpatch and its <Patch> in" \
      "version.xml): the \"patched\" update below is a full one" >&2
  fi

  # The full site: the same release without its patches.
  local full=$sites/$pair-full
  mkdir -p "$full"
  cp -al "$site/2.0" "$full/2.0"
  find "$full/2.0" -name '*.zpatch' -delete
  python3 - "$site/version.xml" "$full/version.xml" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
text = re.sub(r"<Patch\b[^>]*?(/>|>.*?</Patch>)\s*", "", text, flags=re.S)
open(sys.argv[2], "w", encoding="utf-8").write(text)
PY
  ! grep -q '<Patch[ />]' "$full/version.xml" || bench_fail "$pair: a patch is left in the full site"
  # The plain site: nor the compressed copies; the whole file, as updates came before patches
  # and copies.
  local plain=$sites/$pair-plain
  mkdir -p "$plain"
  cp -al "$full/2.0" "$plain/2.0"
  find "$plain/2.0" -name '*.zst' -delete
  python3 - "$full/version.xml" "$plain/version.xml" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
text = re.sub(r'\s+z(size|sha256)="[^"]*"', "", text)
open(sys.argv[2], "w", encoding="utf-8").write(text)
PY
  ! grep -q 'zsize=' "$plain/version.xml" || bench_fail "$pair: a compressed copy is left in the plain site"

  # zsync's side: the newer file and its control file, beside each other.
  local zs=$sites/$pair-zsync
  if [ "$tools_ok" = 1 ]; then
    mkdir -p "$zs"
    ln "$new" "$zs/new.bin" 2>/dev/null || cp "$new" "$zs/new.bin"
    start=$(now_ms)
    (cd "$zs" && zsyncmake -u new.bin -o new.bin.zsync new.bin) >"$w/zsyncmake.log" 2>&1 ||
      { cat "$w/zsyncmake.log" >&2; bench_fail "$pair: zsyncmake failed"; }
    step "$pair: zsyncmake" $(($(now_ms) - start))
  fi

  # The updates are timed on a machine that has finished the references.
  local zref bsd=$bsd_cached
  zref=$(size_of "$w/ref.zst")
  [ -z "$bsd" ] || step "$pair: bsdiff (from the cache)" "$(cat "$w/bsdiff.ms")"
  [ "$bsd_timed_out" = 0 ] || echo "$pair: no bsdiff figure (it did not finish within 10 minutes before)" >&2
  if [ -n "$bsdiff_job" ]; then
    wait "$bsdiff_job" || true
    local rc
    rc=$(cat "$w/bsdiff.rc")
    if [ "$rc" = 0 ]; then
      bsd=$(size_of "$w/bsdiff.patch")
      step "$pair: bsdiff" "$(cat "$w/bsdiff.ms")"
      if [ -n "$refs" ]; then
        cp "$w/bsdiff.ms" "$refs/bsdiff-$bv.ms"
        echo "$bsd" >"$refs/bsdiff-$bv.size"
      fi
    elif [ "$rc" = 124 ]; then
      echo "$pair: bsdiff did not finish within 10 minutes: no bsdiff figure" >&2
      [ -z "$refs" ] || : >"$refs/bsdiff-$bv.timeout"
    else
      echo "$pair: bsdiff failed (exit $rc): no bsdiff figure; $(tail -n 1 "$w/bsdiff.log")" >&2
    fi
  fi

  # One update: an installation at 1.0 holding the older file, updated through the limited
  # location. Writes "FILE_BYTES MANIFEST_BYTES MS PEAK_KIB" to KIND.result.
  run_update() {  # run_update KIND URL
    local kind=$1 url=$2 install=$w/install-$1 rep=$w/$1.watch
    rm -rf "$install"
    mkdir -p "$install/$(dirname "$path")"
    printf '[Version]\nversion=1.0\n' >"$install/version.ini"
    printf '#!/bin/sh\nexit 0\n' >"$install/run.sh"
    chmod 755 "$install/run.sh"
    cp "$old" "$install/$path"
    # What the copy left unwritten is written now, not during the update's own sync.
    sync -f "$install"
    bench_first_check
    : >"$NGINX_BYTES_LOG"
    if ! python3 "$BENCH_ROOT/bench/watch-run.py" --report "$rep" --interval-ms 10 -- \
        "$updater" --apply --no-launch "--url=$url" "--path=$install" --exe=run.sh \
        >"$w/$kind.out" 2>"$w/$kind.err"; then
      cat "$w/$kind.err" >&2
      bench_fail "$pair: the $kind update did not complete"
    fi
    [ "$(md5_of "$install/$path")" = "$new_md5" ] || bench_fail "$pair: the $kind update installed a wrong file"
    grep -q '^version=2.0$' "$install/version.ini" || bench_fail "$pair: the $kind update recorded no version"
    sed "s/^/  $kind: /" "$NGINX_BYTES_LOG" >&2
    cp "$NGINX_BYTES_LOG" "$w/$kind.requests"
    rm -rf "$install"
    echo "$(logged_bytes) $(awk '$1 == "wall_ms" { w = $2 } $1 == "peak_anon_kib" { p = $2 }
                               END { print w, p }' "$rep")" >"$w/$kind.result"
  }
  local full_bytes full_manifest full_ms full_peak ours ours_manifest ours_ms ours_peak
  local plain_bytes plain_manifest plain_ms plain_peak
  run_update plain "$NGINX_URL/limited/$pair-plain/"
  read -r plain_bytes plain_manifest plain_ms plain_peak <"$w/plain.result"
  step "$pair: plain update (the whole file) over 100 Mbit/s" "$plain_ms"
  run_update full "$NGINX_URL/limited/$pair-full/"
  read -r full_bytes full_manifest full_ms full_peak <"$w/full.result"
  step "$pair: full update over 100 Mbit/s" "$full_ms"
  run_update patched "$NGINX_URL/limited/$pair/"
  read -r ours ours_manifest ours_ms ours_peak <"$w/patched.result"
  step "$pair: patched update over 100 Mbit/s" "$ours_ms"
  # PATCHES: the patched update must have fetched the patch when there is one.
  if [ "$has_patch" = 1 ] && ! grep -q '\.zpatch ' "$w/patched.requests"; then
    echo "NOTE: $pair: the manifest lists a patch but the updater did not fetch it" >&2
  fi

  local zs_bytes="" zs_control=""
  if [ "$tools_ok" = 1 ]; then
    mkdir -p "$w/zsync-run"
    : >"$NGINX_BYTES_LOG"
    start=$(now_ms)
    (cd "$w/zsync-run" && zsync -q -i "$old" -o new.bin "$NGINX_URL/$pair-zsync/new.bin.zsync") \
      >"$w/zsync.log" 2>&1 || { cat "$w/zsync.log" >&2; bench_fail "$pair: zsync failed"; }
    step "$pair: zsync (unlimited loopback)" $(($(now_ms) - start))
    cmp -s "$w/zsync-run/new.bin" "$new" || bench_fail "$pair: zsync made a different file"
    logged_bytes >"$w/zsync.result"
    read -r zs_bytes zs_control <"$w/zsync.result"
    rm -rf "$w/zsync-run"
  fi

  {
    echo "$pair, bytes for the file (the manifest or control file apart):"
    echo "  patched update (ours)  $ours (+ $ours_manifest manifest)"
    echo "  plain update           $plain_bytes (+ $plain_manifest manifest)"
    echo "  full update            $full_bytes (+ $full_manifest manifest, the compressed copy); the newer file is $(size_of "$new")"
    [ -z "$zs_bytes" ] || echo "  zsync                  $zs_bytes (+ $zs_control control file)"
    echo "  zstd -19 --long=31 --patch-from  $zref"
    [ -z "$bsd" ] || echo "  bsdiff                 $bsd"
    echo "$pair, over 100 Mbit/s: plain update $plain_ms ms, full update $full_ms ms, patched update $ours_ms ms;" \
      "peak anonymous memory $plain_peak KiB (plain), $full_peak KiB (full), $ours_peak KiB (patched)"
  } >&2

  [ -z "$zs_bytes" ] ||
    bench_target 11 "$pair: bytes of the patched update vs zsync's" "$ours" "$zs_bytes" "<=" 0.3 B
  bench_target 12 "$pair: bytes of the patched update vs the full update's" "$ours" "$full_bytes" "<=" 1.0 B
  bench_target 13 "$pair: bytes of the patched update vs zstd -19 --long=31 --patch-from" "$ours" "$zref" "<=" 1.0 B
  [ -z "$bsd" ] ||
    bench_target 14 "$pair: bytes of the patched update vs bsdiff's patch" "$ours" "$bsd" "<=" 1.5 B
  # Publishing the newer version (its compressed copy and the patch) on every core against the
  # zstd command line's patch alone, both timed in this run one after the other; on chromium,
  # whose one large file is the case (a small file tries three sets of settings, and its
  # publishing is mostly the tool's own start and the manifest).
  if [ "$timed" = 1 ] && [ -n "$patch_before" ]; then
    bench_target 21 "$pair: time of velquin-publish build 2.0 vs zstd -19 --long=31 --patch-from" \
      "$publish_ms" "$zstd_ms" "<=" 0.5 ms
  fi
  # The patch's bytes stay within 5 % of what the tool made on one thread per patch (the figure
  # of docs/performance.md for these two files and Debian's libzstd 1.5.4).
  if [ -n "$patch_before" ] && [ "$has_patch" = 1 ]; then
    bench_target 21b "$pair: bytes of the patch vs the single-threaded tool's ($patch_before B)" \
      "$(size_of "$patch")" "$patch_before" "<=" 1.05 B
  fi
  if [ "$timed" = 1 ]; then
    bench_target 15 "$pair: time of the plain update (the whole file) over 100 Mbit/s vs the patched one (speed-up)" \
      "$plain_ms" "$ours_ms" ">=" 3 ms
  fi
  bench_target 16 "$pair: peak anonymous memory of the plain update" "$plain_peak" 0 "<" 65536 KiB
  bench_target 16 "$pair: peak anonymous memory of the full update" "$full_peak" 0 "<" 65536 KiB
  bench_target 16 "$pair: peak anonymous memory of the patched update" "$ours_peak" 0 "<" 65536 KiB
  # The larger files go at once: the machine's disk is shared.
  rm -rf "$site" "$full" "$plain" "$zs" "$w"
}

for pair in "${pairs[@]}"; do
  run_pair "$pair"
done
