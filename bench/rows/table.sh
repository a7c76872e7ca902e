# The rows benchmark's table and pages (sourced, not run).

# rows_workspace BUILD_DIR TOP: a scratch folder $work (readable by the peers' workers) with
# the table in it (rows_table), the list $pids of started servers, and the clean-up on exit of
# both and of the PostgreSQL server rows_pg may start (TOP: the source tree).
rows_workspace() {
  rows_top=$2
  work=$(mktemp -d)
  chmod 755 "$work"
  pids=()
  pg_dir=""; pg_port=0; pg_pid=0
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rows_pg_stop "$rows_top"; rm -rf "$work"' EXIT
  rows_table "$1" "$work"
}

# rows_table BUILD_DIR WORK writes WORK/rows.sql,
# the table item (id, name, price) of 10,000 rows, and the SQLite database WORK/rows.db from it.
# Every name needs HTML escaping ("<17> & co") and the prices have two decimals, some of them
# zeros (0.70, 3.00), so that a page shows them only when it formats them.
rows_table() {
  local build=$1 work=$2
  {
    echo "create table item (id integer primary key, name varchar(40), price decimal(10,2));"
    echo "begin;"
    awk 'BEGIN { for (i = 1; i <= 10000; i++) printf "insert into item values (%d, '"'"'<%d> & co'"'"', %.2f);\n", i, i, (i * 37 % 100000) / 100 }'
    echo "commit;"
  } > "$work/rows.sql"
  "$build/dbgate/dbgate_make_database" "$work/rows.sql" "$work/rows.db"
  chmod 644 "$work/rows.db"
}

# rows_pg TOP WORK: the same table in a throw-away PostgreSQL server (the tests' pg-server of the
# source tree TOP) in WORK/pg; sets pg_dir (empty when no server could start), pg_port and pg_pid.
# rows_pg_stop stops it.
rows_pg() {
  local top=$1 work=$2 bin
  pg_dir=""; pg_port=$(free_port); pg_pid=0
  ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || return 0
  mkdir -p "$work/pg"
  "$top/tests/dbgate/pg-server" start "$work/pg" "$pg_port" >/dev/null || return 0
  pg_dir="$work/pg"
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  local as=(); [[ $(id -u) -eq 0 ]] && as=(runuser -u postgres --)
  "${as[@]}" "$bin/psql" -h "$pg_dir" -p "$pg_port" -U tessera -d shop -q -v ON_ERROR_STOP=1 \
    -f - < "$work/rows.sql" >/dev/null
  pg_pid=$(head -n 1 "$pg_dir/data/postmaster.pid")
}
rows_pg_stop() { if [[ -n ${pg_dir:-} ]]; then "$1/tests/dbgate/pg-server" stop "$pg_dir" 2>/dev/null || true; fi; }

# rows_page TEMPLATE DB ESCAPE N OUT: the Tessera rows page of N rows from the SQLite file
# ($work/rows.db) or PostgreSQL (DB pg, after rows_pg), the names put in by the row template
# (ESCAPE template) or escaped in the SQL (ESCAPE sql), written to OUT.
rows_page() {
  local template=$1 db=$2 escape=$3 n=$4 out=$5 connect name=name
  connect="sid:$work/rows.db"
  [[ $db == pg ]] && connect="sid:host=$pg_dir port=$pg_port dbname=shop,u:tessera,p:secret"
  [[ $escape == sql ]] && name="replace(replace(replace(name, '\&', '\&amp;'), '<', '\&lt;'), '>', '\&gt;')"
  sed -e "s|%CONNECT%|$connect|" -e "s|%COUNT%|$n|" -e "s|%NAME%|$name|" "$template" > "$out"
}
