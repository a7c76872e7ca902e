#!/usr/bin/env bash
# The first N rows of a 10,000-row table whose names all need HTML escaping ("<17> & co") and
# whose prices have two decimals: a Tessera page (SQL2 with a rowdest template, through dbgate
# and its session pool) against a PHP page (PDO, htmlspecialchars, number_format) in php-fpm
# (4 static children, opcache on) behind nginx, on SQLite and on PostgreSQL (a throw-away server
# both sides reach over its Unix socket, PHP logging on per request). Each scenario is fetched
# from both sides first and compared byte for byte (status, size, checksum); then wrk drives
# each side in alternating rounds, with one request per connection and with kept-alive
# connections. Prints for each side requests/s, median and p99 latency and the server CPU time
# per request and per row (CPU time of the server processes and the children they reaped,
# divided by the requests served; for PostgreSQL also the database server's share). At the end,
# for each case and side, the CPU per request at each row count and the CPU per row of each
# step between row counts (50 -> 500, 500 -> 5000: the difference of CPU per request over the
# difference of rows), the last step's figure over the first's, and from the smallest page to
# the largest.
#
# The Tessera page's row template puts the name in as plain @NAME: with HTML-escaped @FIELD
# values in row templates its bytes are PHP's; where the build still puts values in as they
# are, the check says so and the figures compare unequal work. ESCAPE=sql measures the page
# that escapes in its SQL instead (replace(...)), whose bytes are PHP's on any build.
#
# Usage: bench/rows.sh BUILD_DIR
#   DURATION=10s ROUNDS=3 CONNECTIONS=50 WRK_THREADS=2
#   ROWS="50 500 5000"  DBS="sqlite pg"  MODES="close keep-alive"  ESCAPE="template" (or "sql",
#   or both); THREADS sets Tessera's Limit_Threads (the request pool; several values, such as
#   THREADS="4 8 32", run a Tessera side for each in the same rounds, against the one php-fpm;
#   unset, the server's own default), FPM_CHILDREN php-fpm's children (4), POOL_SIZE dbgate's
#   Pool_Size (the PostgreSQL sessions Tessera keeps; 8 by default, while each php-fpm child
#   opens its own connection: give both sides the same number on many cores); SERVER_CPUS /
#   CLIENT_CPUS pin the servers (PostgreSQL too) and wrk.
# Then the Tessera page of the smallest SQLite scenario with and without compression (each coding
# of CODINGS, "gzip br zstd" by default; CODINGS="" leaves it out): requests/s, CPU time and bytes
# per reply of both, and their ratios.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
source "$here/rows/table.sh"
duration=${DURATION:-10s}; rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-50}; wrk_threads=${WRK_THREADS:-2}
row_counts=${ROWS:-50 500 5000}; dbs=${DBS:-sqlite pg}; modes=${MODES:-close keep-alive}
escapes=${ESCAPE:-template}; children=${FPM_CHILDREN:-4}
fpm=$(ls /usr/sbin/php-fpm* 2>/dev/null | sort -V | tail -n 1 || true)
need_tools wrk nginx curl "${fpm:-php-fpm}"
[[ -f "$build/lib-db/dbgate.so" ]] || { echo "rows.sh: $build/lib-db/dbgate.so is not built" >&2; exit 1; }

describe_machine
rows_workspace "$build" "$here/.."
# PostgreSQL, when its server is installed; it works for both sides: on their cores (its
# backends inherit them).
if [[ $dbs == *pg* ]]; then
  rows_pg "$here/.." "$work"
  if [[ -n ${SERVER_CPUS:-} && $pg_pid != 0 ]]; then taskset -a -p -c "$SERVER_CPUS" "$pg_pid" >/dev/null; fi
fi

# The Tessera pages: for each database, escaping and row count one page.
mkdir -p "$work/web"
cp "$here/rows/row.html" "$here/rows/rows.php" "$work/web/"
for db in sqlite pg; do
  for escape in template sql; do
    for n in $row_counts; do
      rows_page "$here/rows/rows.thtml" "$db" "$escape" "$n" "$work/web/rows-$db-$escape-$n.thtml"
    done
  done
done

# A Tessera side for each request-pool size of THREADS ("default": the server's own), each with
# a server for one request per connection and one keeping connections alive; a side is named
# "tessera" alone or "tessera/N" for N threads.
thread_counts=${THREADS:-default}
# POOL_SIZE: Tessera runs from a program folder of its own whose dbgate.ini says it.
program=$build
if [[ -n ${POOL_SIZE:-} ]]; then
  program="$work/prog"; mkdir -p "$program"
  cp "$build/tessera" "$program/"; cp -r "$build/lib-db" "$program/"
  sed -i "s/^Pool_Size=.*/Pool_Size=$POOL_SIZE/" "$program/lib-db/dbgate.ini"
  grep -q "^Pool_Size=$POOL_SIZE\$" "$program/lib-db/dbgate.ini" || { echo "rows.sh: no Pool_Size line in dbgate.ini" >&2; exit 1; }
fi
declare -A tport tpid
sides=()
for threads in $thread_counts; do
  settings=""; [[ $threads == default ]] || settings="Limit_Threads=$threads"
  port=$(free_port); start_tessera "$program" "$work" "$port" "$settings"; pids+=("$TESSERA_PID")
  tport["close $threads"]=$port; tpid["close $threads"]=$TESSERA_PID
  port=$(free_port); start_tessera "$program" "$work" "$port" $'Http_KeepAlive=True\n'"$settings"; pids+=("$TESSERA_PID")
  tport["keep-alive $threads"]=$port; tpid["keep-alive $threads"]=$TESSERA_PID
  sides+=("$([[ $threads == default ]] && echo tessera || echo "tessera/$threads")")
done
first_threads=${thread_counts%% *}
cport=${tport["close $first_threads"]}; close_pid=${tpid["close $first_threads"]}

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
"${pin_server[@]}" nginx -c "$work/nginx.conf" -p "$work" -g "daemon off;" &
pids+=($!)
nginx_pid=$!
wait_port "$nport"
for _ in $(seq 50); do [[ -S "$work/fpm.sock" ]] && break; sleep 0.1; done

ticks_us=$(( 1000000 / $(getconf CLK_TCK) ))

# One measured run of URL $1 ($2: close or keep-alive) against the server processes $3
# (space-separated) and the database server $4 (0: none), with the request header $5 when given:
# prints "requests/s median-ms p99-ms cpu-us/req db-cpu-us/req".
measure() {
  local url=$1 mode=$2 roots=$3 db=${4:-0} header=${5:-} before db_before after db_after rps p50 p99 n
  local how=(); [[ $mode == close ]] && how=(-H "Connection: close")
  [[ -n $header ]] && how+=(-H "$header")
  before=$(tree_ticks $roots); db_before=$(if [[ $db != 0 ]]; then tree_ticks "$db"; else echo 0; fi)
  read -r rps p50 p99 n < <(wrk_counted "$url" "${how[@]}" -t"$wrk_threads" -c"$connections" -d"$duration")
  after=$(tree_ticks $roots); db_after=$(if [[ $db != 0 ]]; then tree_ticks "$db"; else echo 0; fi)
  awk -v cpu=$(( (after - before) * ticks_us )) -v dbcpu=$(( (db_after - db_before) * ticks_us )) -v n="$n" \
    -v rps="$rps" -v p50="$p50" -v p99="$p99" \
    'BEGIN { printf "%s %s %s %.0f %.0f\n", rps, p50, p99, (n ? cpu / n : 0), (n ? dbcpu / n : 0) }'
}

# Scenario $1 (database $2, escaping $3, rows $4, connections $5): the byte check of every
# Tessera side, then the rounds, each measuring every Tessera side and then the PHP side;
# prints the sides' medians.
compare() {
  local title=$1 db=$2 escape=$3 n=$4 mode=$5
  local dbpid=0 threads turl page rows why i side
  [[ $db == pg ]] && dbpid=$pg_pid
  local purl="http://127.0.0.1:$nport/rows.php?db=$db&n=$n"
  local how=(); [[ $mode == close ]] && how=(-H "Connection: close")
  local -A turl_of
  for threads in $thread_counts; do
    turl="http://127.0.0.1:${tport["$mode $threads"]}/rows-$db-$escape-$n.thtml"
    turl_of[$threads]=$turl
    page=$(curl -s "$turl")
    rows=$(grep -c '<tr>' <<<"$page" || true)
    [[ $rows == "$n" ]] || { echo "rows.sh: $title: expected $n rows from Tessera, got $rows" >&2; exit 1; }
    why=""
    if [[ $page == *'<td><1> & co</td>'* ]]; then
      why="this build's row templates put @NAME in unescaped (\"<1> & co\") where PHP's htmlspecialchars writes \"&lt;1&gt; &amp; co\": the Tessera side does less work until @FIELD values are escaped"
    elif [[ $page == *'&amp;lt;1&amp;gt;'* ]]; then
      why="this build's row templates escape @NAME themselves, so the names escaped in the SQL come out escaped twice: ESCAPE=sql is for builds whose templates do not escape"
    fi
    same_reply "$title$([[ $threads == default ]] || echo ", $threads threads")" "$turl" "$purl" "$why"
    wrk_report "$turl" "${how[@]}" -t1 -c2 -d1s >/dev/null  # warm-up
  done
  wrk_report "$purl" "${how[@]}" -t1 -c2 -d1s >/dev/null
  # F["SIDE FIELD"]: the rounds' figures of requests/s, median, p99, CPU and db CPU per request.
  local -A F M
  local a b c d e
  for _ in $(seq "$rounds"); do
    for threads in $thread_counts; do
      read -r a b c d e < <(measure "${turl_of[$threads]}" "$mode" "${tpid["$mode $threads"]}" "$dbpid")
      F["$threads 0"]+=" $a"; F["$threads 1"]+=" $b"; F["$threads 2"]+=" $c"; F["$threads 3"]+=" $d"; F["$threads 4"]+=" $e"
    done
    read -r a b c d e < <(measure "$purl" "$mode" "$nginx_pid $fpm_pid" "$dbpid")
    F["php 0"]+=" $a"; F["php 1"]+=" $b"; F["php 2"]+=" $c"; F["php 3"]+=" $d"; F["php 4"]+=" $e"
  done
  # shellcheck disable=SC2206
  local keys=($thread_counts php) names=("${sides[@]}" nginx+php-fpm) seen=""
  for side in "${keys[@]}"; do
    # (Word splitting of the collected figures is meant here.)
    # shellcheck disable=SC2086
    for i in 0 1 2 3 4; do M["$side $i"]=$(median ${F["$side $i"]}); done
    M["$side row"]=$(awk -v c="${M["$side 3"]}" -v n="$n" 'BEGIN { printf "%.2f", c / n }')
  done
  for i in "${!keys[@]}"; do seen+="${seen:+, }${names[i]}${F["${keys[i]} 0"]}"; done
  echo "== $title (medians of $rounds alternating rounds; rounds $seen)"
  printf '%-14s %11s %10s %9s %11s %11s %14s\n' "server" "requests/s" "median ms" "p99 ms" "CPU us/req" "CPU us/row" "db CPU us/req"
  for i in "${!keys[@]}"; do
    side=${keys[i]}
    printf '%-14s %11s %10s %9s %11s %11s %14s\n' "${names[i]}" "${M["$side 0"]}" "${M["$side 1"]}" "${M["$side 2"]}" \
      "${M["$side 3"]}" "${M["$side row"]}" "${M["$side 4"]}"
    cpu_of["$db $escape $mode|${names[i]}|$n"]=${M["$side 3"]}
  done
  for i in "${!sides[@]}"; do
    side=${keys[i]}
    echo "ratios ${sides[i]}/php: requests/s $(ratio "${M["$side 0"]}" "${M["php 0"]}"), p99 $(ratio "${M["$side 2"]}" "${M["php 2"]}"), CPU per request $(ratio "${M["$side 3"]}" "${M["php 3"]}")"
    summary+=("$(printf '%-8s %-9s %-11s %6s %-12s %11s %9s %11s %9s %10s %10s' "$db" "$escape" "$mode" "$n" "${sides[i]}" \
      "${M["$side 0"]}" "${M["$side 2"]}" "${M["php 0"]}" "${M["php 2"]}" "${M["$side row"]}" "${M["php row"]}")")
  done
  [[ " ${cases[*]} " == *" $db/$escape/$mode "* ]] || cases+=("$db/$escape/$mode")
}

# The CPU per row of each step between the row counts $sorted, given the CPU per request at
# each ($1, space-separated): each step's difference of CPU per request over its difference of
# rows, the last step's figure over the first's ("-" with one step), and from the smallest page
# to the largest.
row_steps() {
  awk -v cpu="$1" -v rows="${sorted[*]}" 'BEGIN {
    k = split(cpu, c, " "); split(rows, r, " ")
    for (i = 2; i <= k; i++) { s[i] = (c[i] - c[i - 1]) / (r[i] - r[i - 1]); printf " %10.3f", s[i] }
    if (k < 3) printf " %10s", "-"; else if (s[2] > 0) printf " %10.2f", s[k] / s[2]; else printf " %10s", "n/a"
    printf " %10.3f\n", (c[k] - c[1]) / (r[k] - r[1]) }'
}

summary=()
cases=()
declare -A cpu_of
for db in $dbs; do
  if [[ $db == pg && -z $pg_dir ]]; then
    echo "== PostgreSQL: skipped (no PostgreSQL server installed)"
    continue
  fi
  for escape in $escapes; do
    for mode in $modes; do
      for n in $row_counts; do
        compare "$n rows, $db, escaped by the $escape, $mode" "$db" "$escape" "$n" "$mode"
      done
    done
  done
done
echo "== summary (medians; CPU per row of the server side only)"
printf '%-8s %-9s %-11s %6s %-12s %11s %9s %11s %9s %10s %10s\n' db escape connection rows server "t req/s" "t p99" "php req/s" "php p99" "t us/row" "php us/row"
printf '%s\n' "${summary[@]}"
read -r -a sorted < <(printf '%s\n' $row_counts | sort -nu | paste -sd ' ')
smallest=${sorted[0]}
if (( ${#sorted[@]} > 1 )); then
  head=$(printf '%-8s %-9s %-11s %-14s' db escape connection server)
  echo "== CPU per request by rows (us/req)"
  line=$head; for n in "${sorted[@]}"; do line+=$(printf ' %9s' "$n"); done; echo "$line"
  for case in "${cases[@]}"; do
    IFS=/ read -r db escape mode <<<"$case"
    for side in "${sides[@]}" nginx+php-fpm; do
      line=$(printf '%-8s %-9s %-11s %-14s' "$db" "$escape" "$mode" "$side")
      for n in "${sorted[@]}"; do line+=$(printf ' %9s' "${cpu_of["$db $escape $mode|$side|$n"]}"); done
      echo "$line"
    done
  done
  echo "== CPU per row beyond the page (us/row): each step's difference of CPU per request over its" \
    "difference of rows, the last step over the first, and from $smallest to ${sorted[-1]} rows"
  line=$head
  for ((i = 1; i < ${#sorted[@]}; i++)); do line+=$(printf ' %10s' "${sorted[i - 1]}-${sorted[i]}"); done
  echo "$line $(printf '%10s %10s' last/first "$smallest-${sorted[-1]}")"
  for case in "${cases[@]}"; do
    IFS=/ read -r db escape mode <<<"$case"
    for side in "${sides[@]}" nginx+php-fpm; do
      cpus=""
      for n in "${sorted[@]}"; do cpus+=" ${cpu_of["$db $escape $mode|$side|$n"]}"; done
      echo "$(printf '%-8s %-9s %-11s %-14s' "$db" "$escape" "$mode" "$side")$(row_steps "$cpus")"
    done
  done
fi

# The same page compressed: Tessera with and without Accept-Encoding, alternating rounds; the
# decoded page must be the plain one before anything is measured. Bytes per reply are the body's
# as curl receives it.
compare_coding() {
  local title=$1 url=$2 coding=$3
  if ! cmp -s <(curl -s "$url") <(curl -s -H "Accept-Encoding: $coding" --compressed "$url"); then
    echo "rows.sh: $title: the $coding reply does not decode to the plain page" >&2
    exit 1
  fi
  local p_bytes c_bytes
  p_bytes=$(curl -s -o /dev/null -w '%{size_download}' "$url")
  c_bytes=$(curl -s -o /dev/null -w '%{size_download}' -H "Accept-Encoding: $coding" "$url")
  local -a P C
  local i a b c d e
  for ((i = 0; i < 4; i++)); do P[i]=""; C[i]=""; done
  for _ in $(seq "$rounds"); do
    read -r a b c d e < <(measure "$url" close "$close_pid" 0)
    P[0]+=" $a"; P[1]+=" $b"; P[2]+=" $c"; P[3]+=" $d"
    read -r a b c d e < <(measure "$url" close "$close_pid" 0 "Accept-Encoding: $coding")
    C[0]+=" $a"; C[1]+=" $b"; C[2]+=" $c"; C[3]+=" $d"
  done
  local p_rps p_ms p_p99 p_cpu c_rps c_ms c_p99 c_cpu
  # shellcheck disable=SC2086
  read -r p_rps p_ms p_p99 p_cpu <<< "$(median ${P[0]}) $(median ${P[1]}) $(median ${P[2]}) $(median ${P[3]})"
  # shellcheck disable=SC2086
  read -r c_rps c_ms c_p99 c_cpu <<< "$(median ${C[0]}) $(median ${C[1]}) $(median ${C[2]}) $(median ${C[3]})"
  echo "== $title (medians of $rounds alternating rounds)"
  printf '%-14s %12s %12s %12s %14s %14s\n' "tessera" "requests/s" "median ms" "p99 ms" "CPU us/req" "bytes/reply" \
    plain "$p_rps" "$p_ms" "$p_p99" "$p_cpu" "$p_bytes" "$coding" "$c_rps" "$c_ms" "$c_p99" "$c_cpu" "$c_bytes"
  echo "requests/s ratio $coding/plain: $(ratio "$c_rps" "$p_rps"); bytes ratio $coding/plain: $(ratio "$c_bytes" "$p_bytes")"
}

if [[ $dbs == *sqlite* ]]; then
  for coding in ${CODINGS-gzip br zstd}; do
    compare_coding "$smallest rows, sqlite, compressed ($coding)" \
      "http://127.0.0.1:$cport/rows-sqlite-${escapes%% *}-$smallest.thtml" "$coding"
  done
fi
