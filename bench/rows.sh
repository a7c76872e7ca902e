#!/usr/bin/env bash
# 50 rows of a 1,000-row table: a Tessera page (SQL2 with a rowdest template, through dbgate)
# against a PHP page (PDO) in php-fpm (4 static children, opcache on) behind nginx, first on
# SQLite, then on PostgreSQL (a throw-away server both sides reach over its Unix socket, PHP
# logging on per request, dbgate with its session pool). wrk with one connection per request;
# prints requests/s, latencies, the ratio Tessera/PHP and the server CPU time per request of
# each side (CPU time of the server processes and the children they reaped over the run,
# divided by the requests served; for PostgreSQL also the database server's share).
# Usage: bench/rows.sh BUILD_DIR   (DURATION=10s ROUNDS=3 CONNECTIONS=50 by default; the two
# servers take turns round by round and the medians are printed)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
source "$here/rows/table.sh"
duration=${DURATION:-10s}; rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-50}
fpm=$(ls /usr/sbin/php-fpm* 2>/dev/null | sort -V | tail -n 1 || true)
for tool in wrk nginx "$fpm"; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "rows.sh: ${tool:-php-fpm} missing (scripts/install-deps --bench)" >&2; exit 1; }
done
[[ -x "$build/lib-db/dbgate.so" || -f "$build/lib-db/dbgate.so" ]] || { echo "rows.sh: $build/lib-db/dbgate.so is not built" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
pids=()
pg_dir=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [[ -n $pg_dir ]] && "$here/../tests/dbgate/pg-server" stop "$pg_dir" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

rows_table "$build" "$work"

# PostgreSQL, when its server is installed: the same table in the test server's database.
pg_port=$(free_port)
if ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
  pg_dir="$work/pg"
  mkdir -p "$pg_dir"
  if "$here/../tests/dbgate/pg-server" start "$pg_dir" "$pg_port"; then
    bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
    as=(); [[ $(id -u) -eq 0 ]] && as=(runuser -u postgres --)
    "${as[@]}" "$bin/psql" -h "$pg_dir" -p "$pg_port" -U tessera -d shop -q -v ON_ERROR_STOP=1 \
      -f - < "$work/rows.sql" >/dev/null
  else
    pg_dir=""
  fi
fi

mkdir -p "$work/web"
sed "s|@DB|$work/rows.db|" "$here/rows/rows.thtml" > "$work/web/rows.thtml"
sed "s|@PG|host=$pg_dir port=$pg_port dbname=shop|" "$here/rows/rows_pg.thtml" > "$work/web/rows_pg.thtml"
cp "$here/rows/row.html" "$here/rows/rows.php" "$here/rows/rows_pg.php" "$work/web/"

tport=$(free_port); start_tessera "$build" "$work" "$tport"; pids+=("$TESSERA_PID")
tessera_pid=$TESSERA_PID

# php-fpm on a socket, nginx in front; both run as the calling user.
as_root=$([[ $(id -u) -eq 0 ]] && echo yes || echo no)
start_fpm "$fpm" "$work" "env[ROWS_DB] = $work/rows.db" \
  "env[ROWS_PG_DSN] = \"pgsql:host=$pg_dir;port=$pg_port;dbname=shop\""
pids+=("$FPM_PID")
fpm_pid=$FPM_PID

nport=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<CONF
$([[ $as_root == yes ]] && echo "user root;")
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nport;
    root $work/web;
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$work/fpm.sock;
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g "daemon off;" &
pids+=($!)
nginx_pid=$!
wait_port "$nport"
for _ in $(seq 50); do [[ -S "$work/fpm.sock" ]] && break; sleep 0.1; done

# CPU ticks of the processes "$@" and every process below them: utime+stime of the living ones
# and cutime+cstime, which hold those of the children they have reaped (PostgreSQL's backends
# that served one logon and ended).
tree_ticks() {
  local all
  all=$(ps -e -o pid=,ppid= | awk -v roots="$*" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) root[r[i]] = 1 }
    { parent[$1] = $2 }
    END { for (p in parent) { q = p; while (!(q in root) && (q in parent) && q != parent[q]) q = parent[q]; if (q in root) print p } }')
  [[ -z $all ]] && { echo 0; return; }
  for p in $all; do cat "/proc/$p/stat" 2>/dev/null || true; done |
    awk '{ sub(/^.*\) /, ""); t += $12 + $13 + $14 + $15 } END { print t + 0 }'
}
ticks_us=$(( 1000000 / $(getconf CLK_TCK) ))
pg_pid=$([[ -n $pg_dir ]] && head -n 1 "$pg_dir/data/postmaster.pid" || echo 0)

# One measured run of URL $1 against the server processes $2 (space-separated) and the
# database server $3 (0: none): prints "requests/s median-ms p99-ms cpu-us/req db-cpu-us/req".
measure() {
  local url=$1 roots=$2 db=${3:-0} before db_before after db_after out
  before=$(tree_ticks $roots); db_before=$(if [[ $db != 0 ]]; then tree_ticks "$db"; else echo 0; fi)
  out=$(wrk --latency -H "Connection: close" -t2 -c"$connections" -d"$duration" "$url")
  after=$(tree_ticks $roots); db_after=$(if [[ $db != 0 ]]; then tree_ticks "$db"; else echo 0; fi)
  awk -v cpu=$(( (after - before) * ticks_us )) -v dbcpu=$(( (db_after - db_before) * ticks_us )) '
    function ms(v) { x = v + 0; if (v ~ /us$/) return x / 1000; if (v ~ /ms$/) return x; if (v ~ /s$/) return x * 1000; return x }
    /Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f %.0f %.0f\n", rps, p50, p99, (n ? cpu / n : 0), (n ? dbcpu / n : 0) }' <<<"$out"
}

# Both pages of a pair must show the same 50 rows before anything is measured.
compare() {
  local title=$1 tpage=$2 ppage=$3 db=${4:-0}
  local t_rows p_rows t_rps t_ms t_p99 t_cpu t_db p_rps p_ms p_p99 p_cpu p_db
  t_rows=$(curl -s "http://127.0.0.1:$tport/$tpage" | grep -c '<tr>' || true)
  p_rows=$(curl -s "http://127.0.0.1:$nport/$ppage" | grep -c '<tr>' || true)
  if [[ $t_rows != 50 || $p_rows != 50 ]]; then
    echo "rows.sh: $title: expected 50 rows from both pages, got tessera=$t_rows php=$p_rows" >&2
    exit 1
  fi
  wrk_close "http://127.0.0.1:$tport/$tpage" -t1 -c2 -d1s >/dev/null  # warm-up
  wrk_close "http://127.0.0.1:$nport/$ppage" -t1 -c2 -d1s >/dev/null
  local -a T P
  local i a b c d e
  for ((i = 0; i < 5; i++)); do T[i]=""; P[i]=""; done
  for _ in $(seq "$rounds"); do
    read -r a b c d e < <(measure "http://127.0.0.1:$tport/$tpage" "$tessera_pid" "$db")
    T[0]+=" $a"; T[1]+=" $b"; T[2]+=" $c"; T[3]+=" $d"; T[4]+=" $e"
    read -r a b c d e < <(measure "http://127.0.0.1:$nport/$ppage" "$nginx_pid $fpm_pid" "$db")
    P[0]+=" $a"; P[1]+=" $b"; P[2]+=" $c"; P[3]+=" $d"; P[4]+=" $e"
  done
  # (Word splitting of the collected figures is meant here.)
  # shellcheck disable=SC2086
  read -r t_rps t_ms t_p99 t_cpu t_db <<< "$(median ${T[0]}) $(median ${T[1]}) $(median ${T[2]}) $(median ${T[3]}) $(median ${T[4]})"
  # shellcheck disable=SC2086
  read -r p_rps p_ms p_p99 p_cpu p_db <<< "$(median ${P[0]}) $(median ${P[1]}) $(median ${P[2]}) $(median ${P[3]}) $(median ${P[4]})"
  echo "== $title (medians of $rounds alternating rounds)"
  printf '%-14s %12s %12s %12s %14s %16s\n' "server" "requests/s" "median ms" "p99 ms" "CPU us/req" "db CPU us/req" \
    tessera "$t_rps" "$t_ms" "$t_p99" "$t_cpu" "$t_db" nginx+php-fpm "$p_rps" "$p_ms" "$p_p99" "$p_cpu" "$p_db"
  echo "requests/s ratio tessera/php: $(ratio "$t_rps" "$p_rps")"
}

compare "50 rows, SQLite" rows.thtml rows.php
if [[ -n $pg_dir ]]; then
  compare "50 rows, PostgreSQL" rows_pg.thtml rows_pg.php "$pg_pid"
else
  echo "== 50 rows, PostgreSQL: skipped (no PostgreSQL server installed)"
fi
