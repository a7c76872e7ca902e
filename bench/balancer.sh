#!/usr/bin/env bash
# Several machines: (1) a 1 KiB static file with authentication on (after the login) against
# the same file without it, side by side; (2) the session page (200 sessions, each request in
# one of them at random, counted there) through nginx with the sessions in PostgreSQL (two Tessera servers, round robin)
# against the sessions in memory (one server). wrk -t2 -c$CONNECTIONS with persistent
# connections. Prints requests/s, the servers' CPU time per request (user + system from
# /proc, summed over the Tessera servers; PostgreSQL's own apart) and the ratios.
# Usage: bench/balancer.sh BUILD_DIR   (DURATION=3s CONNECTIONS=16 THREADS=2 by default)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
source "$here/common.sh"
duration=${DURATION:-3s}; conns=${CONNECTIONS:-16}; threads=${THREADS:-2}
need_tools wrk nginx curl psql
bench_workspace  # sets work, pids and the clean-up on exit
hz=$(getconf CLK_TCK)

# CPU ticks (user + system) of the processes given.
ticks() {
  local sum=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    sum=$((sum + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$sum"
}
# The PostgreSQL server's processes: the postmaster and its children.
pg_pids() {
  local master
  master=$(head -n 1 "$work/pg/data/postmaster.pid")
  echo "$master"
  for stat in /proc/[0-9]*/stat; do
    awk -v m="$master" '{ sub(/^.*\) /, ""); if ($2 == m) { split(FILENAME, p, "/"); print p[3] } }' "$stat" 2>/dev/null || true
  done
}
# Runs wrk on URL $1 with header $2 (or, when it is a file, a cookie line of that file picked at
# random for each request) while measuring the CPU of the pids in $3 (and of PostgreSQL when $4
# is "pg"); prints "requests/s tessera-us/request pg-us/request".
measure() {
  local url=$1 header=$2 servers=$3 pg=${4:-} before pgbefore=0 out requests rps after pgafter=0
  local how=(-H "$header")
  [[ -f $header ]] && how=(-s "$work/cookies.lua")
  before=$(ticks $servers)
  [[ $pg == pg ]] && pgbefore=$(ticks $(pg_pids))
  out=$(COOKIES=$header wrk -t"$threads" -c"$conns" -d"$duration" "${how[@]}" "$url")
  after=$(ticks $servers)
  [[ $pg == pg ]] && pgafter=$(ticks $(pg_pids))
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  rps=$(awk '/Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")
  if grep -q 'Non-2xx' <<<"$out"; then echo "bench: $url answered other than 2xx:" >&2; echo "$out" >&2; exit 1; fi
  awk -v r="$requests" -v rps="$rps" -v t=$((after - before)) -v p=$((pgafter - pgbefore)) -v hz="$hz" \
    'BEGIN { printf "%s %.1f %.1f\n", rps, t * 1e6 / hz / r, p * 1e6 / hz / r }'
}

mkdir -p "$work/web" "$work/auth"
head -c 1024 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/1k.html"
printf '<if flag="@LOGON_PASSWORD" value="alpha">ok</if>' > "$work/auth/index.thtml"
login='Authorization: Basic YW5uOmFscGhh'  # ann:alpha

echo "-- authentication: a 1 KiB file, keep-alive"
oport=$(free_port); start_tessera "$build" "$work" "$oport" 'Http_KeepAlive=True'; open_pid=$TESSERA_PID; pids+=("$open_pid")
aport=$(free_port); start_tessera "$build" "$work" "$aport" $'Http_KeepAlive=True\ncbAuthentication_Checked=True'
auth_pid=$TESSERA_PID; pids+=("$auth_pid")
# The login: the first request with new credentials is refused, the next one runs the page.
curl -s -o /dev/null -H "$login" "http://127.0.0.1:$aport/1k.html"
[[ $(curl -s -o /dev/null -w '%{http_code}' -H "$login" "http://127.0.0.1:$aport/1k.html") == 200 ]] ||
  { echo "bench: the login failed" >&2; exit 1; }
wrk -t1 -c2 -d1s -H "$login" "http://127.0.0.1:$aport/1k.html" >/dev/null  # warm-up
wrk -t1 -c2 -d1s "http://127.0.0.1:$oport/1k.html" >/dev/null
read -r a_rps a_cpu _ < <(measure "http://127.0.0.1:$aport/1k.html" "$login" "$auth_pid")
read -r o_rps o_cpu _ < <(measure "http://127.0.0.1:$oport/1k.html" "X-None: 1" "$open_pid")
printf '%-26s %10s %14s\n' "" "requests/s" "CPU us/request"
printf '%-26s %10s %14s\n' "with authentication" "$a_rps" "$a_cpu" "without" "$o_rps" "$o_cpu"
echo "ratio with/without: requests/s $(ratio "$a_rps" "$o_rps"), CPU per request $(ratio "$a_cpu" "$o_cpu")"
kill "$open_pid" "$auth_pid"; wait "$open_pid" "$auth_pid" 2>/dev/null || true

echo "-- the session page through nginx: PostgreSQL store (2 servers) vs memory (1 server)"
mkdir -p "$work/pg"; chmod 777 "$work"
pgport=$(free_port)
"$top/tests/dbgate/pg-server" start "$work/pg" "$pgport"
trap_pg() { "$top/tests/dbgate/pg-server" stop "$work/pg" || true; }
trap 'trap_pg; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
store="Sessions_Store=host=127.0.0.1 port=$pgport dbname=shop user=tessera password=secret"
common=$'Http_KeepAlive=True\ncbManageSessions_Checked=True\nTrusted_Proxies=127.0.0.1'

# nginx on port $1 in front of the ports after it.
start_nginx() {
  local port=$1; shift
  local dir="$work/nginx-$port" servers="" p
  mkdir -p "$dir"
  for p in "$@"; do servers+="    server 127.0.0.1:$p;"$'\n'; done
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir; proxy_temp_path $dir; fastcgi_temp_path $dir; uwsgi_temp_path $dir; scgi_temp_path $dir;
  upstream tessera {
$servers    keepalive 32;
  }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://tessera;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto \$scheme;
    }
  }
}
CONF
  /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" &
  pids+=($!)
  wait_port "$port"
}
# A session's cookie through the balancer on port $1.
new_session() {
  curl -s -D - -o /dev/null "http://127.0.0.1:$1/session" | sed -n 's/^Set-Cookie: \(IDHTTPSESSIONID=[A-Za-z0-9]*\).*/\1/p'
}
# Each request carries one of the sessions of the file $COOKIES: many visitors, not one.
cat > "$work/cookies.lua" <<'LUA'
local cookies = {}
for line in io.lines(os.getenv("COOKIES")) do cookies[#cookies + 1] = line end
request = function()
  return wrk.format(nil, nil, { ["Cookie"] = cookies[math.random(#cookies)] })
end
LUA

m1=$(free_port); start_tessera "$build" "$work" "$m1" "$common"; mem_pid=$TESSERA_PID; pids+=("$mem_pid")
p1=$(free_port); start_tessera "$build" "$work" "$p1" "$common"$'\n'"$store"; pg1=$TESSERA_PID; pids+=("$pg1")
p2=$(free_port); start_tessera "$build" "$work" "$p2" "$common"$'\n'"$store"; pg2=$TESSERA_PID; pids+=("$pg2")
mport=$(free_port); start_nginx "$mport" "$m1"
pport=$(free_port); start_nginx "$pport" "$p1" "$p2"
for _ in $(seq 200); do new_session "$mport"; done > "$work/memory.cookies"
for _ in $(seq 200); do new_session "$pport"; done > "$work/pg.cookies"
[[ $(grep -c IDHTTPSESSIONID "$work/pg.cookies") == 200 && $(grep -c IDHTTPSESSIONID "$work/memory.cookies") == 200 ]] ||
  { echo "bench: no session cookie" >&2; exit 1; }
wrk -t1 -c2 -d1s -H "Cookie: $(head -n 1 "$work/pg.cookies")" "http://127.0.0.1:$pport/session" >/dev/null  # warm-up
wrk -t1 -c2 -d1s -H "Cookie: $(head -n 1 "$work/memory.cookies")" "http://127.0.0.1:$mport/session" >/dev/null
read -r p_rps p_cpu p_pg < <(measure "http://127.0.0.1:$pport/session" "$work/pg.cookies" "$pg1 $pg2" pg)
read -r m_rps m_cpu _ < <(measure "http://127.0.0.1:$mport/session" "$work/memory.cookies" "$mem_pid")
# Every request counted in its session: the sessions' counts add up to the requests.
views=$(psql -Atc "select sum(substring(convert_from(vals, 'SQL_ASCII') from 'NumViews=([0-9]+)')::bigint) from tessera_sessions" \
  "host=127.0.0.1 port=$pgport dbname=shop user=tessera password=secret")
printf '%-26s %10s %14s %16s\n' "" "requests/s" "CPU us/request" "PostgreSQL us/r"
printf '%-26s %10s %14s %16s\n' "PostgreSQL store" "$p_rps" "$p_cpu" "$p_pg" "memory" "$m_rps" "$m_cpu" "-"
echo "ratio PostgreSQL/memory: requests/s $(ratio "$p_rps" "$m_rps"), Tessera CPU per request $(ratio "$p_cpu" "$m_cpu") (page views counted in the store: $views)"
