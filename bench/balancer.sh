#!/usr/bin/env bash
# Several machines: (1) a 1 KiB static file with authentication on (after the login) against
# the same file without it, side by side; (2) the session page (200 sessions, each request in
# one of them at random, counted there) through nginx with the sessions in PostgreSQL (two
# Tessera servers, round robin) against the sessions in memory (one server). wrk -t2 -c50 with
# persistent connections, the two sides of each comparison in alternating rounds. Prints the
# median requests/s, the servers' CPU time per request (user + system from /proc, summed over
# the Tessera servers; PostgreSQL's own apart), the ratios, and PostgreSQL's statements and
# transactions (reading or writing) per request (statements when its pg_stat_statements module
# is installed).
# Usage: bench/balancer.sh BUILD_DIR   (DURATION=10s CONNECTIONS=50 THREADS=2 ROUNDS=3 by default)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
source "$here/common.sh"
duration=${DURATION:-10s}; conns=${CONNECTIONS:-50}; threads=${THREADS:-2}; rounds=${ROUNDS:-3}
need_tools wrk nginx curl psql
bench_workspace  # sets work, pids and the clean-up on exit

# The PostgreSQL server's processes: the postmaster and its children.
pg_pids() {
  local master
  master=$(head -n 1 "$work/pg/data/postmaster.pid")
  echo "$master"
  ps -o pid= --ppid "$master"
}
# What PostgreSQL has run in the database shop so far: "statements transactions" (statements "-"
# without pg_stat_statements). The queries asking this are left out of the counts.
pg_counts() {
  local statements=-
  if [[ $pg_statements == yes ]]; then
    statements=$(pg_super -Atc "select coalesce(sum(calls), 0) from pg_stat_statements s join pg_database d on d.oid = s.dbid
      where d.datname = 'shop' and s.query not like '%pg_stat%'")
  fi
  echo "$statements $(pg_super -Atc "select xact_commit from pg_stat_database where datname = 'shop'")"
}
pg_super() { psql -h "$work/pg" -p "$pgport" -U postgres -d shop -q "$@"; }
# Runs wrk on URL $1 with header $2 (or, when it is a file, a cookie line of that file picked at
# random for each request) while measuring the CPU of the pids in $3 (and of PostgreSQL and its
# statements when $4 is "pg"); prints "requests/s tessera-us/request pg-us/request
# statements/request transactions/request".
measure() {
  local url=$1 header=$2 servers=$3 pg=${4:-} before pgbefore=0 out requests rps after pgafter=0
  local s0=0 c0=0 s1=0 c1=0
  local how=(-H "$header")
  [[ -f $header ]] && how=(-s "$work/cookies.lua")
  before=$(cpu_ticks $servers)
  if [[ $pg == pg ]]; then pgbefore=$(cpu_ticks $(pg_pids)); read -r s0 c0 < <(pg_counts); fi
  out=$(COOKIES=$header "${pin_client[@]}" wrk -t"$threads" -c"$conns" -d"$duration" "${how[@]}" "$url")
  wrk_warn "$url" "$out"
  after=$(cpu_ticks $servers)
  if [[ $pg == pg ]]; then
    pgafter=$(cpu_ticks $(pg_pids))
    read -r s1 c1 < <(pg_counts)
    [[ $s0 == - ]] && s1=-
  fi
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  rps=$(awk '/Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")
  if grep -q 'Non-2xx' <<<"$out"; then echo "bench: $url answered other than 2xx:" >&2; echo "$out" >&2; exit 1; fi
  awk -v r="$requests" -v rps="$rps" -v t=$((after - before)) -v p=$((pgafter - pgbefore)) -v hz="$(getconf CLK_TCK)" \
    -v s0="$s0" -v s1="$s1" -v c=$((c1 - c0)) \
    'BEGIN { printf "%s %.1f %.1f %s %.2f\n", rps, t * 1e6 / hz / r, p * 1e6 / hz / r,
             (s1 == "-" ? "-" : sprintf("%.2f", (s1 - s0) / r)), c / r }'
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
a_rps=(); a_cpu=(); o_rps=(); o_cpu=()
for _ in $(seq "$rounds"); do
  read -r r c _ < <(measure "http://127.0.0.1:$aport/1k.html" "$login" "$auth_pid"); a_rps+=("$r"); a_cpu+=("$c")
  read -r r c _ < <(measure "http://127.0.0.1:$oport/1k.html" "X-None: 1" "$open_pid"); o_rps+=("$r"); o_cpu+=("$c")
done
a=$(median "${a_rps[@]}"); o=$(median "${o_rps[@]}"); ac=$(median "${a_cpu[@]}"); oc=$(median "${o_cpu[@]}")
printf '%-26s %10s %14s\n' "" "requests/s" "CPU us/request"
printf '%-26s %10s %14s\n' "with authentication" "$a" "$ac" "without" "$o" "$oc"
echo "  rounds: with ${a_rps[*]}; without ${o_rps[*]}"
echo "ratio with/without: requests/s $(ratio "$a" "$o"), CPU per request $(ratio "$ac" "$oc")"
kill "$open_pid" "$auth_pid"; wait "$open_pid" "$auth_pid" 2>/dev/null || true

echo "-- the session page through nginx: PostgreSQL store (2 servers) vs memory (1 server)"
mkdir -p "$work/pg"; chmod 777 "$work"
pgport=$(free_port)
"$top/tests/dbgate/pg-server" start "$work/pg" "$pgport"
trap_pg() { "$top/tests/dbgate/pg-server" stop "$work/pg" || true; }
trap 'trap_pg; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
# Statements are counted by the server's own module when it is installed (a restart loads it).
pg_statements=no
if [[ -e "$(ls -d /usr/lib/postgresql/*/lib | sort -V | tail -n 1)/pg_stat_statements.so" ]]; then
  pg_super -c "alter system set shared_preload_libraries = 'pg_stat_statements'" >/dev/null
  "$top/tests/dbgate/pg-server" restart "$work/pg"
  pg_super -c "create extension if not exists pg_stat_statements" >/dev/null && pg_statements=yes
fi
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
  "${pin_server[@]}" /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" &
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
p_rps=(); p_cpu=(); p_pg=(); p_st=(); p_co=(); m_rps=(); m_cpu=()
for _ in $(seq "$rounds"); do
  read -r r c g st co < <(measure "http://127.0.0.1:$pport/session" "$work/pg.cookies" "$pg1 $pg2" pg)
  p_rps+=("$r"); p_cpu+=("$c"); p_pg+=("$g"); p_st+=("$st"); p_co+=("$co")
  read -r r c _ < <(measure "http://127.0.0.1:$mport/session" "$work/memory.cookies" "$mem_pid")
  m_rps+=("$r"); m_cpu+=("$c")
done
# Every request counted in its session: the sessions' counts add up to the requests.
views=$(psql -Atc "select sum(substring(convert_from(vals, 'SQL_ASCII') from 'NumViews=([0-9]+)')::bigint) from tessera_sessions" \
  "host=127.0.0.1 port=$pgport dbname=shop user=tessera password=secret")
p=$(median "${p_rps[@]}"); m=$(median "${m_rps[@]}"); pc=$(median "${p_cpu[@]}"); mc=$(median "${m_cpu[@]}")
st=-; [[ ${p_st[0]} != - ]] && st=$(median "${p_st[@]}")
printf '%-26s %10s %14s %16s %12s %12s\n' "" "requests/s" "CPU us/request" "PostgreSQL us/r" "statements/r" "transact/r"
printf '%-26s %10s %14s %16s %12s %12s\n' "PostgreSQL store" "$p" "$pc" "$(median "${p_pg[@]}")" "$st" "$(median "${p_co[@]}")" \
  "memory" "$m" "$mc" "-" "-" "-"
echo "  rounds: PostgreSQL ${p_rps[*]}; memory ${m_rps[*]}"
echo "ratio PostgreSQL/memory: requests/s $(ratio "$p" "$m"), Tessera CPU per request $(ratio "$pc" "$mc") (page views counted in the store: $views)"
