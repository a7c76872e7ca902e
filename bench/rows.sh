#!/usr/bin/env bash
# 50 rows of a 1,000-row SQLite table: a Tessera page (SQL2 with a rowdest template, through
# dbgate) against a PHP page (PDO SQLite) in php-fpm behind nginx. wrk with one connection per
# request; prints requests/s of both and the ratio Tessera/PHP.
# Usage: bench/rows.sh BUILD_DIR   (DURATION=5s by default)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
duration=${DURATION:-5s}
fpm=$(ls /usr/sbin/php-fpm* 2>/dev/null | sort -V | tail -n 1 || true)
for tool in wrk nginx "$fpm"; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "rows.sh: ${tool:-php-fpm} missing (scripts/install-deps --bench)" >&2; exit 1; }
done
[[ -x "$build/lib-db/dbgate.so" || -f "$build/lib-db/dbgate.so" ]] || { echo "rows.sh: $build/lib-db/dbgate.so is not built" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# The table: id, name, price; 1,000 rows.
{
  echo "create table item (id integer primary key, name varchar(40), price decimal(10,2));"
  echo "begin;"
  for i in $(seq 1000); do echo "insert into item values ($i, 'item $i', $i.25);"; done
  echo "commit;"
} > "$work/rows.sql"
"$build/dbgate/dbgate_make_database" "$work/rows.sql" "$work/rows.db"

mkdir -p "$work/web"
sed "s|@DB|$work/rows.db|" "$here/rows/rows.thtml" > "$work/web/rows.thtml"
cp "$here/rows/row.html" "$here/rows/rows.php" "$work/web/"

tport=$(free_port); start_tessera "$build" "$work" "$tport"; pids+=("$TESSERA_PID")

# php-fpm on a socket, nginx in front; both run as the calling user.
as_root=$([[ $(id -u) -eq 0 ]] && echo yes || echo no)
cat > "$work/fpm.conf" <<CONF
[global]
error_log = $work/fpm.log
daemonize = no
[www]
listen = $work/fpm.sock
pm = static
pm.max_children = 8
clear_env = no
env[ROWS_DB] = $work/rows.db
CONF
fpm_args=(-y "$work/fpm.conf" -F)
[[ $as_root == yes ]] && fpm_args+=(-R)
"$fpm" "${fpm_args[@]}" &
pids+=($!)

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
wait_port "$nport"
for _ in $(seq 50); do [[ -S "$work/fpm.sock" ]] && break; sleep 0.1; done

# Both pages must show the same 50 rows before anything is measured.
t_rows=$(curl -s "http://127.0.0.1:$tport/rows.thtml" | grep -c '<tr>' || true)
p_rows=$(curl -s "http://127.0.0.1:$nport/rows.php" | grep -c '<tr>' || true)
if [[ $t_rows != 50 || $p_rows != 50 ]]; then
  echo "rows.sh: expected 50 rows from both pages, got tessera=$t_rows php=$p_rows" >&2
  exit 1
fi

printf '%-14s %12s %16s %16s\n' "server" "requests/s" "median latency" "p99 latency"
wrk_close "http://127.0.0.1:$tport/rows.thtml" -t1 -c2 -d1s >/dev/null  # warm-up
wrk_close "http://127.0.0.1:$nport/rows.php" -t1 -c2 -d1s >/dev/null
read -r t_rps t_ms t_p99 < <(wrk_close "http://127.0.0.1:$tport/rows.thtml" -t2 -c8 -d"$duration")
read -r p_rps p_ms p_p99 < <(wrk_close "http://127.0.0.1:$nport/rows.php" -t2 -c8 -d"$duration")
printf '%-14s %12s %13s ms %13s ms\n' tessera "$t_rps" "$t_ms" "$t_p99" nginx+php-fpm "$p_rps" "$p_ms" "$p_p99"
echo "requests/s ratio tessera/php: $(ratio "$t_rps" "$p_rps")"
