#!/usr/bin/env bash
# Static files and a small tag page through Tessera and through nginx (one worker, access log
# off) on the same folder, driven by wrk with one connection per request; prints requests/s of
# each and the ratio Tessera/nginx, then Tessera's resident memory after 20,000 and 40,000
# requests.
# Usage: bench/static.sh BUILD_DIR   (DURATION=5s CONNECTIONS=16 THREADS=1 by default)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
duration=${DURATION:-5s}; conns=${CONNECTIONS:-16}; threads=${THREADS:-1}
need_tools wrk nginx
bench_workspace  # sets work, pids and the clean-up on exit

mkdir -p "$work/web"
head -c 1024 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/1k.html"
head -c 102400 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/100k.html"
printf '<SETVAR params="who=wrk">\n<html><body><h1>Hello @who</h1><if flag="@who" value="wrk"><p>shown</p></if></body></html>\n' > "$work/web/page.thtml"

tport=$(free_port); start_tessera "$build" "$work" "$tport"; pids+=("$TESSERA_PID")

nport=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  types { text/html html thtml; }
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nport; root $work/web; }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_port "$nport"

# The best of a few alternating rounds each, so that a burst of other load on the machine does
# not decide the ratio.
best() { local a=$1 b=$2; awk -v a="$a" -v b="$b" 'BEGIN { print (a > b ? a : b) }'; }
printf '%-22s %12s %12s %8s\n' "document" "tessera r/s" "nginx r/s" "ratio"
for doc in 1k.html 100k.html page.thtml; do
  wrk_close "http://127.0.0.1:$tport/$doc" -t1 -c2 -d1s >/dev/null  # warm-up
  t_rps=0; n_rps=0
  for _ in $(seq "${ROUNDS:-3}"); do
    read -r r _ < <(wrk_close "http://127.0.0.1:$tport/$doc" -t"$threads" -c"$conns" -d"$duration")
    t_rps=$(best "$t_rps" "$r")
    read -r r _ < <(wrk_close "http://127.0.0.1:$nport/$doc" -t"$threads" -c"$conns" -d"$duration")
    n_rps=$(best "$n_rps" "$r")
  done
  note=""; [[ $doc == *.thtml ]] && note=" (nginx sends the file unprocessed)"
  printf '%-22s %12s %12s %8s%s\n' "$doc" "$t_rps" "$n_rps" "$(ratio "$t_rps" "$n_rps")" "$note"
done

# Memory: a counted number of requests (a 1 KiB file, a tag page and a missing document in
# turn) through a fresh server.
kill "$TESSERA_PID"; wait "$TESSERA_PID" 2>/dev/null || true
tport=$(free_port); start_tessera "$build" "$work" "$tport"; pids+=("$TESSERA_PID")
echo "resident memory of tessera: $(rss_kib "$TESSERA_PID") KiB at start"
for round in 1 2; do
  python3 "$here/count_requests.py" "$tport" 20000 "$conns" /1k.html /page.thtml /missing
  echo "resident memory of tessera: $(rss_kib "$TESSERA_PID") KiB after $((round * 20000)) requests"
done
