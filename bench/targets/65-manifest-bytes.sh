#!/usr/bin/env bash
# Targets 19 and 20: the bytes of a check. A signed application of 10,000 files (200 in the
# smoke run) published by the real velquin-publish with three versions offered: main 1.0, gray
# 1.1 and pre 1.2, each with its list as the tool writes it. An installation of 1.0 that trusts
# the key checks through nginx with the real velquin-update --check; nginx's access log counts
# what crossed the wire both ways for each request, $request_length + $bytes_sent (headers
# included), NGINX_WIRE_LOG.
#   19  a check that finds nothing new (the installation checked once before and kept what it
#       read): at most 2 KiB sent and received in all.
#   20  main 2.0 published, a tenth of the files changed; the installation that kept 1.0's
#       manifest checks again:
#       20a the whole check (pointer, manifest by delta, signature) / the plain version.xml of
#           the new release, fetched whole in the same run: <= 0.10;
#       20b the same check with the deltas taken off the server (the compressed manifest
#           instead), from the installation as it was before 20a / the plain version.xml:
#           <= 0.40.
# Also printed: the old cost of a check, the whole version.xml and version.xml.minisig
# (fetched with curl through the same nginx), for the nothing-new check and the release day.
. "$(dirname "$0")/../lib.sh"

updater=$BENCH_BUILD/velquin-update
publish=$BENCH_BUILD/velquin-publish
[ -x "$updater" ] || bench_fail "$updater is missing (bench/run builds it)"
[ -x "$publish" ] || bench_fail "$publish is missing (bench/run builds it)"
command -v curl >/dev/null || bench_fail "curl is missing (scripts/setup-deps installs it)"

if [ "$BENCH_SMOKE" = 1 ]; then count=200; else count=10000; fi
unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY

# A release tree: COUNT files of 64 to 4096 random bytes, a hundred to a directory; files
# whose number is in CHANGED (a python range expression over i) get new bytes.
make_release() {  # make_release DIR SEED CHANGED
  python3 - "$1" "$count" "$2" "$3" <<'EOF'
import os, random, sys
out, count, seed, changed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
base = random.Random(1)
new = random.Random(seed)
for i in range(count):
    size = base.randrange(64, 4096)
    data = base.randbytes(size)
    if eval(changed, {"i": i}):
        data = new.randbytes(size)
    path = os.path.join(out, "res", "d%03d" % (i // 100), "file%05d.dat" % i)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
EOF
}

server=$BENCH_TMP/site
mkdir -p "$server"
"$publish" keygen --out "$BENCH_TMP/key" --no-password >/dev/null || bench_fail "keygen failed"
sec=$BENCH_TMP/key/update-key.sec
publish_release() {  # publish_release VERSION CHANNEL SEED CHANGED [options]
  local version=$1 channel=$2 seed=$3 changed=$4 start=$SECONDS
  shift 4
  rm -rf "$BENCH_TMP/release"
  make_release "$BENCH_TMP/release" "$seed" "$changed"
  "$publish" build --release "$BENCH_TMP/release" --version "$version" --out "$server" \
    --channel "$channel" --key "$sec" "$@" >"$BENCH_TMP/publish.log" 2>&1 ||
    { cat "$BENCH_TMP/publish.log" >&2; bench_fail "publishing $version failed"; }
  echo "published $version ($channel, $count files) in $((SECONDS - start)) s" >&2
}
publish_release 1.0 main 2 "False"
publish_release 1.1 gray 3 "i % 100 == 0" --gray-min 0 --gray-max 10
publish_release 1.2 pre 4 "i % 50 == 0"
bench_start_nginx "$server"
url=$NGINX_URL/

# An installation of 1.0 trusting the key, with a home of its own: whatever the updater keeps
# between checks stays with it (copying both copies the installation's whole state).
install=$BENCH_TMP/install
mkdir -p "$install/app" "$install/home"
printf '[Version]\nversion=1.0\n' >"$install/app/version.ini"
cp "$BENCH_TMP/key/update-key.pub" "$install/app/"

# Runs one check of the installation DIR and prints the wire bytes of its requests.
check_bytes() {  # check_bytes DIR
  local dir=$1 h=$1/home rc=0
  : >"$NGINX_WIRE_LOG"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$h" XDG_STATE_HOME="$h/state" \
    XDG_CACHE_HOME="$h/cache" XDG_DATA_HOME="$h/data" XDG_CONFIG_HOME="$h/config" \
    XDG_RUNTIME_DIR="$h" "$updater" --check "--url=$url" "--path=$dir/app" \
    >"$BENCH_TMP/check.out" 2>"$BENCH_TMP/check.err" || rc=$?
  if [ "$rc" != 0 ] && [ "$rc" != 10 ]; then
    cat "$BENCH_TMP/check.out" "$BENCH_TMP/check.err" >&2
    bench_fail "the check failed (exit code $rc)"
  fi
  grep -q '"offered"' "$BENCH_TMP/check.out" || bench_fail "the check printed no offer"
  # nginx writes a request's log line when the response is sent: give it a moment.
  sleep 0.2
  awk '{ n += $3 + $4 } END { printf "%d\n", n }' "$NGINX_WIRE_LOG"
}
offered() { sed -n 's/.*"offered":"\([^"]*\)".*/\1/p' "$BENCH_TMP/check.out"; }
# The wire bytes of fetching these files whole with curl (the old check).
whole_bytes() {  # whole_bytes NAME...
  local name
  : >"$NGINX_WIRE_LOG"
  for name in "$@"; do
    curl -sf -o /dev/null "$url$name" || bench_fail "curl could not fetch $name"
  done
  sleep 0.2
  awk '{ n += $3 + $4 } END { printf "%d\n", n }' "$NGINX_WIRE_LOG"
}
wire_lines() { sed 's/^/  /' "$NGINX_WIRE_LOG" >&2; }

# 19: nothing new. The first check reads everything; the second is the one measured.
first=$(check_bytes "$install")
echo "first check of 1.0 (nothing kept): $first B" >&2
quiet=$(check_bytes "$install")
[ -z "$(offered)" ] || bench_fail "1.0 was offered $(offered), not nothing"
echo "check that finds nothing new: $quiet B, requests:" >&2
wire_lines
old_quiet=$(whole_bytes version.xml version.xml.minisig)
echo "old check (whole version.xml + signature): $old_quiet B" >&2
bench_target 19 "check finding nothing new, wire bytes vs the bar of 2 KiB" "$quiet" 2048 "<=" 1 B
echo "check finding nothing new: $quiet B vs the old check's $old_quiet B" \
  "(ratio $(awk -v a="$quiet" -v b="$old_quiet" 'BEGIN { printf "%.4f", a / b }'))"

# 20: a new main version with a tenth of the files changed.
# The installation as it is now, kept aside for 20b: the second release-day check starts from
# the same state at the same path (the updater keeps its manifest per installation path).
cp -a "$install" "$BENCH_TMP/install-saved"
publish_release 2.0 main 5 "i % 10 == 3"
plain=$(whole_bytes version.xml)
old_release=$(whole_bytes version.xml version.xml.minisig)
delta=$(check_bytes "$install")
[ "$(offered)" = 2.0 ] || bench_fail "2.0 was not offered (offered '$(offered)')"
echo "release-day check with the delta: $delta B, requests:" >&2
wire_lines
patches=()
if [ -d "$server/manifests" ]; then
  mkdir -p "$BENCH_TMP/aside"
  while IFS= read -r -d '' f; do patches+=("$f"); done < <(find "$server/manifests" -name '*.zpatch' -print0)
  for f in "${patches[@]}"; do mv "$f" "$BENCH_TMP/aside/"; done
fi
rm -rf "$install"
mv "$BENCH_TMP/install-saved" "$install"
whole=$(check_bytes "$install")
[ "$(offered)" = 2.0 ] || bench_fail "2.0 was not offered without the deltas"
echo "release-day check without the deltas: $whole B, requests:" >&2
wire_lines
for f in "${patches[@]}"; do mv "$BENCH_TMP/aside/$(basename "$f")" "$f"; done
echo "plain version.xml of 2.0: $plain B; old release-day check (version.xml + signature): $old_release B" >&2
bench_target 20a "release-day check by delta vs the plain version.xml" "$delta" "$plain" "<=" 0.10 B
bench_target 20b "release-day check by compressed manifest vs the plain version.xml" \
  "$whole" "$plain" "<=" 0.40 B
