#!/usr/bin/env bash
# Target 8: a signed update takes no more time than the same update unsigned.
# One set (1000 x 1 MiB), served twice by one nginx: as make-set.py wrote it, and signed by
# velquin-publish (every entry with its sha256, the manifest with its Expires and
# version.xml.minisig). Each run goes into an empty installation; the signed one holds the
# public key, update-key.pub, so the updater fetches and verifies the signature and checks
# every download by its signed SHA-256 and size, where the unsigned one checks its MD5: one
# digest per downloaded byte either way. The runs take turns; every run is checked file by
# file afterwards.
. "$(dirname "$0")/../lib.sh"

session=$BENCH_BUILD/bench/velquin-bench-session
publish=$BENCH_BUILD/velquin-publish
[ -x "$session" ] || bench_fail "$session is missing (bench/run builds it)"
[ -x "$publish" ] || bench_fail "$publish is missing (bench/run builds it)"

if [ "$BENCH_SMOKE" = 1 ]; then
  runs=1 count=20 size=65536
else
  runs=7 count=1000 size=1048576
fi
version=2.0
set_dir=$BENCH_TMP/set
sites=$BENCH_TMP/sites
mkdir -p "$set_dir" "$sites/signed"
python3 "$BENCH_ROOT/bench/make-set.py" "$set_dir" "$count" "$size" "$version"
mv "$set_dir/site" "$sites/plain"
# The signed site shares the files themselves (hard links: the same bytes in the same page
# cache); only version.xml differs, and signing replaces it with a new file.
cp -al "$sites/plain/$version" "$sites/signed/$version"
cp "$sites/plain/version.xml" "$sites/signed/version.xml"
"$publish" keygen --out "$BENCH_TMP/key" --no-password >/dev/null ||
  bench_fail "velquin-publish keygen failed"
"$publish" sign "$sites/signed" --key "$BENCH_TMP/key/update-key.sec" >/dev/null ||
  bench_fail "velquin-publish sign failed"
"$publish" check "$sites/signed" --pub "$BENCH_TMP/key/update-key.pub" >/dev/null ||
  bench_fail "the signed site does not check"
bench_start_nginx "$sites"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Runs one whole session into an empty installation at version 1.0 and prints its time in ms:
# from the start (manifest, and signature when signed) until every file is checked and
# installed and the program started. Fails the script when anything is wrong: a fast wrong
# update is no result.
run_session() {  # run_session plain|signed
  local kind=$1 install=$BENCH_TMP/install out=$BENCH_TMP/session.out
  rm -rf "$install"
  mkdir -p "$install"
  printf '[Version]\nversion=1.0\n' >"$install/version.ini"
  printf '#!/bin/sh\nexit 0\n' >"$install/run.sh"
  chmod 755 "$install/run.sh"
  [ "$kind" = signed ] && cp "$BENCH_TMP/key/update-key.pub" "$install/"
  bench_first_check
  : >"$NGINX_LOG"
  if ! "$session" "--url=$NGINX_URL/$kind/" "--path=$install" --exe=run.sh --limit=600 \
      >"$out" 2>"$BENCH_TMP/session.err"; then
    cat "$out" "$BENCH_TMP/session.err" >&2
    bench_fail "the $kind update did not complete"
  fi
  (cd "$install" && md5sum --quiet -c "$set_dir/files.md5") >&2 ||
    bench_fail "$kind: installed files differ from the manifest"
  grep -q "^version=$version\$" "$install/version.ini" || bench_fail "$kind: version.ini not updated"
  # The signed run must have taken the signed path, the plain one must not have.
  local sigs
  # By its old name, or by the manifest's SHA-256 when the server has the pointer.
  sigs=$(grep -cE '(version\.xml|signatures/[0-9a-f]{64})\.minisig$' "$NGINX_LOG" || true)
  if [ "$kind" = signed ] && [ "$sigs" -ne 1 ]; then bench_fail "signed: the signature was not fetched"; fi
  if [ "$kind" = plain ] && [ "$sigs" -ne 0 ]; then bench_fail "plain: a signature was fetched"; fi
  awk '$1 == "offered_ms" { o = $2 } $1 == "update_ms" { u = $2 } END { printf "%d\n", o + u }' "$out"
}

plain=() signed=()
for ((i = 0; i < runs; i++)); do
  # Taking turns, and which goes first alternates, so that neither side always follows the
  # other's page-cache and allocator state.
  if ((i % 2 == 0)); then order=(plain signed); else order=(signed plain); fi
  for kind in "${order[@]}"; do
    ms=$(run_session "$kind")
    if [ "$kind" = plain ]; then plain+=("$ms"); else signed+=("$ms"); fi
  done
  echo "run $((i + 1)): plain ${plain[i]} ms, signed ${signed[i]} ms" >&2
done
p=$(printf '%s\n' "${plain[@]}" | median)
s=$(printf '%s\n' "${signed[@]}" | median)
bench_target 8 "signed update ${count}x${size}B vs the same unsigned (time, median of $runs)" \
  "$s" "$p" "<=" 1.0 ms
