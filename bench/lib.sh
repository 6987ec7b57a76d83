# Shared helpers for the scripts under bench/targets. Source it with bash:
#
#   . "$(dirname "$0")/../lib.sh"
#
# What it gives:
#   BENCH_BUILD, BENCH_SMOKE     from bench/run (defaults: build-bench, 0)
#   BENCH_TMP                    a private temp dir, removed at exit
#   bench_at_exit CMD...         runs CMD at exit (last registered runs first)
#   bench_kill PID               TERM, a bounded wait, then KILL; for processes we started
#   bench_track PID              kills PID at exit with bench_kill
#   bench_wait_until SECS CMD... polls CMD every 20 ms until it succeeds; false after SECS
#   bench_start_nginx ROOT [CONF] nginx serving ROOT on a free loopback port; sets NGINX_URL
#                                (http://127.0.0.1:PORT), NGINX_PORT, NGINX_PID, NGINX_LOG
#                                (access log, one request URI per line) and NGINX_BYTES_LOG
#                                (the same requests as "URI STATUS BODY_BYTES_SENT") and
#                                NGINX_WIRE_LOG (the same as "URI STATUS REQUEST_LENGTH
#                                BYTES_SENT": what crossed the wire both ways, headers
#                                included); CONF, when given, goes into the server block
#   bench_start_xvfb             a private X server; sets and exports DISPLAY, sets XVFB_PID
#   bench_target N LABEL MEASURED REFERENCE OP NEED [UNIT]
#                                prints the line bench/run collects:
#     target N LABEL: MEASURED vs REFERENCE = ratio R (need OP NEED) PASS|FAIL
#                                R is MEASURED / REFERENCE, or MEASURED itself when the
#                                reference is 0 (a count that has to stay at 0). OP is one
#                                of >= <= > < ==, applied to R.
#   bench_fail MESSAGE           prints MESSAGE to stderr and exits 1 (the script broke)
#
# Every process started here runs in the foreground of its own, is known by its PID and is
# stopped by that PID when the script ends, however it ends.

set -euo pipefail

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${BENCH_BUILD:-$BENCH_ROOT/build-bench}
BENCH_SMOKE=${BENCH_SMOKE:-0}

_bench_exit_cmds=()
_bench_on_exit() {
  local i
  for ((i = ${#_bench_exit_cmds[@]} - 1; i >= 0; i--)); do
    eval "${_bench_exit_cmds[i]}" || true
  done
}
trap _bench_on_exit EXIT
# A signal becomes an ordinary exit, so that the EXIT trap stops what we started.
trap 'exit 130' INT
trap 'exit 143' TERM

bench_at_exit() { _bench_exit_cmds+=("$*"); }

bench_fail() {
  echo "bench: $*" >&2
  exit 1
}

BENCH_TMP=$(mktemp -d "${TMPDIR:-/tmp}/velquin-bench.XXXXXX")
bench_at_exit "rm -rf '$BENCH_TMP'"
# The updater's state (its log, the manifests it keeps between checks) stays in the run's own
# directory, never the home directory; a script may name another.
export XDG_STATE_HOME=$BENCH_TMP/state

# Forgets the manifests the updater kept from earlier runs, so that the next run is a first
# check that fetches the whole manifest, as every repetition of an update's timing must be.
bench_first_check() {
  rm -rf "${XDG_STATE_HOME:?}/velquin-update/manifests"
}

bench_kill() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do  # at most 2 s
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}

bench_track() { bench_at_exit "bench_kill $1"; }

bench_wait_until() {
  local secs=$1; shift
  local end=$((SECONDS + secs))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.02
  done
}

# A port nobody listens on now; the caller retries when it is taken before its bind.
bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

_bench_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

bench_start_nginx() {
  local root=$1 conf=${2:-} dir attempt
  command -v nginx >/dev/null || bench_fail "nginx is missing (scripts/setup-deps installs it)"
  dir=$(mktemp -d "$BENCH_TMP/nginx.XXXXXX")
  mkdir -p "$dir/logs"
  for attempt in 1 2 3 4 5; do
    NGINX_PORT=$(bench_free_port)
    cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  log_format uri '\$request_uri';
  access_log $dir/access.log uri;
  log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $dir/bytes.log bytes;
  log_format wire '\$request_uri \$status \$request_length \$bytes_sent';
  access_log $dir/wire.log wire;
  client_body_temp_path $dir/tmp-body;
  proxy_temp_path $dir/tmp-proxy;
  fastcgi_temp_path $dir/tmp-fastcgi;
  uwsgi_temp_path $dir/tmp-uwsgi;
  scgi_temp_path $dir/tmp-scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
$conf
  }
}
EOF
    # -e sends start-up errors to our log instead of the system's log directory.
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/stderr.log" 2>>"$dir/logs/stderr.log" &
    NGINX_PID=$!
    if bench_wait_until 10 _bench_port_open "$NGINX_PORT"; then
      bench_track "$NGINX_PID"
      NGINX_URL="http://127.0.0.1:$NGINX_PORT"
      NGINX_LOG="$dir/access.log"
      NGINX_BYTES_LOG="$dir/bytes.log"
      NGINX_WIRE_LOG="$dir/wire.log"
      return 0
    fi
    # Most likely the port was taken between our check and nginx's bind.
    bench_kill "$NGINX_PID"
  done
  cat "$dir/logs/stderr.log" >&2 || true
  bench_fail "nginx did not start"
}

bench_start_xvfb() {
  command -v Xvfb >/dev/null || bench_fail "Xvfb is missing (scripts/setup-deps installs it)"
  local numfile="$BENCH_TMP/xvfb-display"
  : >"$numfile"
  # -displayfd makes Xvfb pick a free display number and write it once it accepts clients.
  # -noreset: by default the server resets when its last client leaves, and refuses clients
  # while it does; an updater started just after another had closed then found no display.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$numfile" 2>"$BENCH_TMP/xvfb.log" &
  XVFB_PID=$!
  bench_track "$XVFB_PID"
  _bench_has_display() { [ -s "$numfile" ] && grep -q '^[0-9]' "$numfile"; }
  bench_wait_until 10 _bench_has_display || { cat "$BENCH_TMP/xvfb.log" >&2; bench_fail "Xvfb did not start"; }
  export DISPLAY=":$(head -n1 "$numfile" | tr -d '[:space:]')"
  # No session bus: libdbus would otherwise launch one for this display at the updater's start
  # and wait for it. A desktop has its bus running, and connecting to it is quick.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velquin-bench-bus
}

bench_target() {
  local n=$1 label=$2 measured=$3 reference=$4 op=$5 need=$6 unit=${7:-}
  local verdict
  verdict=$(awk -v m="$measured" -v r="$reference" -v op="$op" -v need="$need" 'BEGIN {
    ratio = (r + 0 == 0) ? m + 0 : m / r
    if (op == ">=") ok = ratio >= need; else if (op == "<=") ok = ratio <= need
    else if (op == ">") ok = ratio > need; else if (op == "<") ok = ratio < need
    else if (op == "==") ok = ratio == need; else { print "bad"; exit }
    printf "%.2f %s\n", ratio, ok ? "PASS" : "FAIL" }')
  [ "$verdict" != bad ] || bench_fail "bench_target: unknown comparison '$op'"
  local sep=${unit:+ }
  echo "target $n $label: $measured$sep$unit vs $reference$sep$unit = ratio ${verdict% *} (need $op $need) ${verdict#* }"
}
