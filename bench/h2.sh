#!/usr/bin/env bash
# HTTPS through Tessera and through nginx (2 workers, access log off, `listen ... ssl http2`) with
# the same certificate: h2load -c50 -m10 over HTTP/2, then over HTTP/1.1 (h2load --h1 -c50, one
# request at a time on each kept-alive connection), for a 1 KiB file and the 50-row page (nginx:
# the same rows through PHP-FPM, as bench/rows.sh). Alternating rounds; prints the median
# requests/s of each, the ratio Tessera/nginx, each server's CPU time per request (user and
# system time of all its processes over the requests h2load counted) and the median of each
# round's p99 latency (h2load prints no percentiles: its per-request log gives every request's
# time to the end of its reply). Both sides take any number of requests on one connection:
# h2load does not open another when one is ended.
# Usage: bench/h2.sh BUILD_DIR   (DURATION=10 seconds or h2load's 2s, 500ms, ROUNDS=3,
# CONNECTIONS=50, STREAMS=10;
# DOCS="1k.html rows" and PROTOCOLS="h2 h1" choose the cases)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
source "$here/rows/table.sh"
duration=${DURATION:-10}; rounds=${ROUNDS:-3}; conns=${CONNECTIONS:-50}; streams=${STREAMS:-10}
docs=${DOCS:-1k.html rows}; protocols=${PROTOCOLS:-h2 h1}
fpm=$(ls /usr/sbin/php-fpm* 2>/dev/null | sort -V | tail -n 1 || true)
need_tools h2load nginx curl openssl "$fpm"
describe_machine
bench_workspace  # sets work, pids and the clean-up on exit
chmod 755 "$work"

# A program folder of its own: the TLS files live under the program's folder.
mkdir -p "$work/prog/cert" "$work/web"
cp "$build/tessera" "$work/prog/"
cp -r "$build/lib-db" "$work/prog/"
(cd "$work/prog/cert" &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=BenchCA -keyout ca.key -out CAcert.pem &&
  openssl req -newkey rsa:2048 -subj /CN=localhost -passout pass:phrase -keyout WSSkey.pem -out req.pem &&
  openssl x509 -req -in req.pem -CA CAcert.pem -CAkey ca.key -CAcreateserial -days 2 -out WSScert.pem) >/dev/null 2>&1
echo phrase > "$work/prog/cert/phrase"

head -c 1024 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/1k.html"
rows_table "$build" "$work"
# The rows page as bench/rows.sh has it: 50 rows of SQLite whose names the template escapes.
rows_page "$here/rows/rows.thtml" sqlite template 50 "$work/web/rows.thtml"
cp "$here/rows/row.html" "$here/rows/rows.php" "$work/web/"

tport=$(free_port)
start_tessera "$work/prog" "$work" "$tport" "$(printf 'cbSSL_Checked=True\nSSL_KeyPassword=phrase\nHttp_KeepAlive=True\nLimit_KeepAliveRequests=1000000')"
tpid=$TESSERA_PID; pids+=("$tpid")

as_root=$([[ $(id -u) -eq 0 ]] && echo yes || echo no)
start_fpm "$fpm" "$work" "env[ROWS_DB] = $work/rows.db"
fpm_pid=$FPM_PID; pids+=("$fpm_pid")

nport=$(free_port)
mkdir -p "$work/nginx"
# (HTTP/2 and TLS on the one server; the rest as bench/static.sh has it.)
cat > "$work/nginx/nginx.conf" <<CONF
$([[ $as_root == yes ]] && echo "user root;")
events { worker_connections 4096; }
http {
  server {
    listen 127.0.0.1:$nport ssl http2;
    ssl_certificate $work/prog/cert/WSScert.pem;
    ssl_certificate_key $work/prog/cert/WSSkey.pem;
    ssl_password_file $work/prog/cert/phrase;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/web;
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$work/fpm.sock;
    }
  }
  types { text/html html; }
  access_log off;
  sendfile on;
  keepalive_requests 10000000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
}
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
CONF
"${pin_server[@]}" /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!; pids+=("$nginx_pid")
wait_port "$nport"
for _ in $(seq 50); do [[ -S "$work/fpm.sock" ]] && break; sleep 0.1; done
sleep 0.5
nginx_all=("$nginx_pid" $(ps -o pid= --ppid "$nginx_pid") "$fpm_pid" $(ps -o pid= --ppid "$fpm_pid"))

# The path of document $1 on each side.
tpath() { [[ $1 == rows ]] && echo /rows.thtml || echo "/$1"; }
npath() { [[ $1 == rows ]] && echo "/rows.php?db=sqlite&n=50" || echo "/$1"; }

# Both sides must answer each document over HTTP/2 with the same content.
for doc in $docs; do
  t=$(curl -sk --http2 -w '%{http_version}' "https://127.0.0.1:$tport$(tpath "$doc")" -o "$work/t.out")
  n=$(curl -sk --http2 -w '%{http_version}' "https://127.0.0.1:$nport$(npath "$doc")" -o "$work/n.out")
  [[ $t == 2 && $n == 2 ]] || { echo "h2.sh: HTTP/2 not spoken (tessera $t, nginx $n)" >&2; exit 1; }
  # (The rows page's names are escaped on both sides: its bytes are PHP's.)
  cmp -s "$work/t.out" "$work/n.out" || { echo "h2.sh: /$doc differs" >&2; cmp "$work/t.out" "$work/n.out" >&2; exit 1; }
done

# The 99th percentile (nearest rank) of the request times in h2load's log $1 (tab-separated:
# start, status, microseconds to the end of the reply), in milliseconds; "-" for an empty log.
p99_ms() {
  local count rank
  count=$(wc -l < "$1")
  ((count > 0)) || { echo -; return; }
  rank=$(((count * 99 + 99) / 100))
  cut -f3 "$1" | sort -n | sed -n "${rank}p" | awk '{ printf "%.2f\n", $1 / 1000 }'
}

# One run of h2load ($1: h2 or h1) on URL $2 for $3 (seconds, or with h2load's unit), counting
# the CPU time of the processes after it; prints "requests/s cpu-us-per-request p99-ms".
measured() {
  local protocol=$1 url=$2 seconds=$3; shift 3
  local before after out rps n args=(-c"$conns" -m"$streams") log="$work/h2load.log"
  [[ $protocol == h1 ]] && args=(--h1 -c"$conns" -m1)
  before=$(cpu_ticks "$@")
  out=$("${pin_client[@]}" h2load "${args[@]}" -t2 -D "$seconds" --log-file="$log" "$url" 2>&1)
  after=$(cpu_ticks "$@")
  rps=$(awk '/^finished in/ { sub(/,/, "", $4); print int($4) }' <<<"$out")
  n=$(awk '/^requests:/ { print $8 }' <<<"$out")
  grep -q "^status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx" <<<"$out" ||
    { echo "h2.sh: failed requests on $url:" >&2; grep -E '^(requests|status codes):' <<<"$out" >&2; exit 1; }
  echo "${rps:-0} $(cpu_us_per_request $((after - before)) "${n:-0}") $(p99_ms "$log")"
}

printf '%-9s %-6s %12s %12s %7s %9s %9s %9s %9s\n' "document" "proto" "tessera r/s" "nginx r/s" "ratio" \
  "t cpu us" "n cpu us" "t p99 ms" "n p99 ms"
for protocol in $protocols; do
  for doc in $docs; do
    turl="https://127.0.0.1:$tport$(tpath "$doc")"; nurl="https://127.0.0.1:$nport$(npath "$doc")"
    measured "$protocol" "$turl" 1 "$tpid" >/dev/null  # warm-up
    measured "$protocol" "$nurl" 1 "${nginx_all[@]}" >/dev/null
    t_rps=(); n_rps=(); t_cpu=(); n_cpu=(); t_p99=(); n_p99=()
    for _ in $(seq "$rounds"); do
      read -r r c l < <(measured "$protocol" "$turl" "$duration" "$tpid"); t_rps+=("$r"); t_cpu+=("$c"); t_p99+=("$l")
      read -r r c l < <(measured "$protocol" "$nurl" "$duration" "${nginx_all[@]}"); n_rps+=("$r"); n_cpu+=("$c"); n_p99+=("$l")
    done
    t=$(median "${t_rps[@]}"); n=$(median "${n_rps[@]}")
    printf '%-9s %-6s %12s %12s %7s %9s %9s %9s %9s\n' "$doc" "$protocol" "$t" "$n" "$(ratio "$t" "$n")" \
      "$(median "${t_cpu[@]}")" "$(median "${n_cpu[@]}")" "$(median "${t_p99[@]}")" "$(median "${n_p99[@]}")"
    echo "  rounds: tessera ${t_rps[*]} (p99 ms ${t_p99[*]}); nginx ${n_rps[*]} (p99 ms ${n_p99[*]})"
  done
done
