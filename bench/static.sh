#!/usr/bin/env bash
# Static files and a small tag page through Tessera and through nginx (2 workers, access log
# off, sendfile on) on the same folder, driven by wrk -t2 -c50: first one request per
# connection, then with persistent connections on both. Alternating rounds; prints the median
# requests/s and p99 latency of each, the ratio Tessera/nginx and each server's CPU time per
# request (user and system time of all its processes over the requests wrk counted: a figure
# that holds on a busy machine too), then Tessera's resident memory after 20,000 and 40,000
# requests.
# Usage: bench/static.sh BUILD_DIR   (DURATION=10s CONNECTIONS=50 THREADS=2 ROUNDS=3 by default;
# DOCS="1k.html 100k.html page.thtml" and MODES="close keep-alive" choose the cases; SERVER_CPUS
# and CLIENT_CPUS pin the servers and wrk)
# Soak: SOAK_RUNS=100 runs only the 100 KiB file (SOAK_DOC), one request per connection, as that
# many runs of SOAK_SECONDS=1 s, Tessera and nginx in turn, and prints each run's requests/s,
# p99, wrk's errors, the server's CPU share of its cores and the kernel's count of connections
# its listening queues overflowed or dropped; runs below half of their server's median are
# flagged, with whether the server was mostly idle then.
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
"${pin_server[@]}" /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nport"
sleep 0.5
nginx_all=("$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"))  # the master and its workers
describe_machine
# Both servers must answer every document with the same bytes (the tag page excepted).
checked=$docs; [[ -n ${SOAK_RUNS:-} ]] && checked=${SOAK_DOC:-100k.html}
for doc in $checked; do
  why=""; [[ $doc == *.thtml ]] && why="nginx sends the tag page unprocessed"
  for port in "$cport" "$kport"; do
    same_reply "/$doc (tessera on port $port)" "http://127.0.0.1:$port/$doc" "http://127.0.0.1:$nport/$doc" "$why"
  done
done

# The kernel's counts of connections that found a listening queue full ("ListenOverflows") or
# were dropped at it ("ListenDrops"), for this network namespace: "overflows drops".
listen_drops() {
  awk '$1 == "TcpExt:" { if (!names) { for (i = 2; i <= NF; i++) col[$i] = i; names = 1 } else print $col["ListenOverflows"], $col["ListenDrops"] }' /proc/net/netstat
}
server_cores() {
  if [[ -n ${SERVER_CPUS:-} ]]; then taskset -c "$SERVER_CPUS" nproc; else nproc; fi
}

soak() {
  local doc=${SOAK_DOC:-100k.html} runs=$SOAK_RUNS secs=${SOAK_SECONDS:-1} cores hz
  cores=$(server_cores); hz=$(getconf CLK_TCK)
  echo "soak: $runs runs of ${secs} s of /$doc, one request per connection, wrk -t$threads -c$conns, tessera and nginx in turn"
  printf '%5s %-8s %10s %9s %8s %10s %10s  %s\n' run server "requests/s" "p99 ms" "cpu %" overflows drops "wrk errors"
  local -a t_rps n_rps lines
  local i side url pidsof before after o0 d0 o1 d1 report rps p99 errors cpu
  for ((i = 1; i <= runs; i++)); do
    for side in tessera nginx; do
      if [[ $side == tessera ]]; then url="http://127.0.0.1:$cport/$doc"; pidsof=("$cpid")
      else url="http://127.0.0.1:$nport/$doc"; pidsof=("${nginx_all[@]}"); fi
      before=$(cpu_ticks "${pidsof[@]}"); read -r o0 d0 < <(listen_drops)
      report=$(wrk_report "$url" -H "Connection: close" -t"$threads" -c"$conns" -d"${secs}s" 2>/dev/null)
      after=$(cpu_ticks "${pidsof[@]}"); read -r o1 d1 < <(listen_drops)
      read -r rps _ p99 _ < <(wrk_figures <<<"$report")
      errors=$(grep -E 'Socket errors:|Non-2xx' <<<"$report" | sed 's/^ *//' | paste -sd ';' || true)
      cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v s="$secs" -v c="$cores" 'BEGIN { printf "%.0f", 100 * t / hz / s / c }')
      lines+=("$(printf '%5d %-8s %10s %9s %8s %10s %10s  %s' "$i" "$side" "$rps" "$p99" "$cpu" $((o1 - o0)) $((d1 - d0)) "${errors:--}")")
      echo "${lines[-1]}"
      if [[ $side == tessera ]]; then t_rps+=("$rps"); else n_rps+=("$rps"); fi
    done
  done
  local tm nm flagged=0 line r
  tm=$(median "${t_rps[@]}"); nm=$(median "${n_rps[@]}")
  echo "medians: tessera $tm requests/s, nginx $nm requests/s"
  for line in "${lines[@]}"; do
    read -r _ side r _ <<<"$line"
    local m=$tm; [[ $side == nginx ]] && m=$nm
    if awk -v r="$r" -v m="$m" 'BEGIN { exit !(r < m / 2) }'; then
      echo "BELOW HALF: $line (cpu % under 50: the server was mostly idle)"
      flagged=$((flagged + 1))
    fi
  done
  echo "runs below half of their server's median: $flagged of $((2 * runs))"
}
if [[ -n ${SOAK_RUNS:-} ]]; then
  soak
  exit 0
fi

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
  "${pin_client[@]}" python3 "$here/count_requests.py" "$tport" 20000 16 /1k.html /page.thtml /missing
  echo "resident memory of tessera: $(rss_kib "$TESSERA_PID") KiB after $((round * 20000)) requests"
done
