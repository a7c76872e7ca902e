#!/usr/bin/env bash
# Static files and a small tag page through Tessera and through nginx (2 workers, access log
# off, sendfile on) on the same folder, driven by wrk -t2 -c50: first one request per
# connection, then with persistent connections on both. Alternating rounds; prints the median
# requests/s and p99 latency of each, the ratio Tessera/nginx and each server's CPU time per
# request (user and system time of all its processes over the requests wrk counted: a figure
# that holds on a busy machine too), then Tessera's resident memory after 20,000 and 40,000
# requests.
# Usage: bench/static.sh BUILD_DIR   (DURATION=10s CONNECTIONS=50 THREADS=2 ROUNDS=3 by default;
# DOCS="1k.html 100k.html page.thtml" and MODES="close keep-alive" choose the cases)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
duration=${DURATION:-10s}; conns=${CONNECTIONS:-50}; threads=${THREADS:-2}; rounds=${ROUNDS:-3}
docs=${DOCS:-1k.html 100k.html page.thtml}; modes=${MODES:-close keep-alive}
need_tools wrk nginx curl
bench_workspace  # sets work, pids and the clean-up on exit
# nginx's workers run as another user when the script runs as root: they must be able to read
# the folder (mktemp makes it private), or every nginx figure is that of a 403 page.
chmod 755 "$work"

mkdir -p "$work/web"
head -c 1024 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/1k.html"
head -c 102400 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/100k.html"
printf '<SETVAR params="who=wrk">\n<html><body><h1>Hello @who</h1><if flag="@who" value="wrk"><p>shown</p></if></body></html>\n' > "$work/web/page.thtml"

# One Tessera as it starts by default (one request per connection), one with keep-alive on.
cport=$(free_port); start_tessera "$build" "$work" "$cport"; cpid=$TESSERA_PID; pids+=("$cpid")
kport=$(free_port); start_tessera "$build" "$work" "$kport" 'Http_KeepAlive=True'; kpid=$TESSERA_PID; pids+=("$kpid")

nport=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000;
  types { text/html html thtml; }
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nport; root $work/web; }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nport"
sleep 0.5
nginx_all=("$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"))  # the master and its workers
# Both servers must answer every document with the document itself.
for doc in $docs; do
  for port in "$cport" "$kport" "$nport"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/$doc")
    [[ $code == 200 ]] || { echo "bench: port $port answered /$doc with $code" >&2; exit 1; }
  done
done

# Runs wrk ($1: wrk_counted or wrk_close_counted) on URL $2 while counting the CPU time of the
# processes after it; prints "requests/s p99-ms cpu-us-per-request".
measured() {
  local run=$1 url=$2; shift 2
  local before after r p n
  before=$(cpu_ticks "$@")
  read -r r _ p n < <($run "$url" -t"$threads" -c"$conns" -d"$duration")
  after=$(cpu_ticks "$@")
  echo "$r $p $(cpu_us_per_request $((after - before)) "$n")"
}

printf '%-12s %-11s %12s %9s %12s %9s %7s %9s %9s\n' "document" "connection" "tessera r/s" "p99 ms" \
  "nginx r/s" "p99 ms" "ratio" "t cpu us" "n cpu us"
for mode in $modes; do
  for doc in $docs; do
    if [[ $mode == close ]]; then run=wrk_close_counted; tport=$cport; tpid=$cpid
    else run=wrk_counted; tport=$kport; tpid=$kpid; fi
    $run "http://127.0.0.1:$tport/$doc" -t1 -c2 -d1s >/dev/null  # warm-up
    $run "http://127.0.0.1:$nport/$doc" -t1 -c2 -d1s >/dev/null
    t_rps=(); n_rps=(); t_p99=(); n_p99=(); t_cpu=(); n_cpu=()
    for _ in $(seq "$rounds"); do
      read -r r p c < <(measured $run "http://127.0.0.1:$tport/$doc" "$tpid")
      t_rps+=("$r"); t_p99+=("$p"); t_cpu+=("$c")
      read -r r p c < <(measured $run "http://127.0.0.1:$nport/$doc" "${nginx_all[@]}")
      n_rps+=("$r"); n_p99+=("$p"); n_cpu+=("$c")
    done
    t=$(median "${t_rps[@]}"); n=$(median "${n_rps[@]}")
    note=""; [[ $doc == *.thtml ]] && note=" (nginx sends the file unprocessed)"
    printf '%-12s %-11s %12s %9s %12s %9s %7s %9s %9s%s\n' "$doc" "$mode" "$t" "$(median "${t_p99[@]}")" \
      "$n" "$(median "${n_p99[@]}")" "$(ratio "$t" "$n")" "$(median "${t_cpu[@]}")" "$(median "${n_cpu[@]}")" "$note"
    echo "  rounds: tessera ${t_rps[*]}; nginx ${n_rps[*]}"
  done
done

# Memory: a counted number of requests (a 1 KiB file, a tag page and a missing document in
# turn) through a fresh server.
kill "$TESSERA_PID"; wait "$TESSERA_PID" 2>/dev/null || true
tport=$(free_port); start_tessera "$build" "$work" "$tport"; pids+=("$TESSERA_PID")
echo "resident memory of tessera: $(rss_kib "$TESSERA_PID") KiB at start"
for round in 1 2; do
  python3 "$here/count_requests.py" "$tport" 20000 16 /1k.html /page.thtml /missing
  echo "resident memory of tessera: $(rss_kib "$TESSERA_PID") KiB after $((round * 20000)) requests"
done
