#!/usr/bin/env bash
# Two PHP pages (a hello-world page and a PDO SQLite page that reads 50 of 1,000 rows) through
# Tessera's embedded engine and through nginx + php-fpm (opcache on in both, as many php-fpm
# children as Tessera has PHP workers), driven by wrk with one connection per request; prints
# for each page and server requests/s, median and p99 latency, and the server CPU time per
# request (user + system of the whole process tree, from /proc, which stays meaningful on a busy
# machine), and the ratios Tessera/php-fpm.
# Usage: bench/php.sh BUILD_DIR   (DURATION=10s, ROUNDS=3, WORKERS=4, CONNECTIONS=50 by default;
# THREADS sets Limit_Threads, else the server's default holds; SERVER_CPUS / CLIENT_CPUS pin the
# servers and wrk). Each page is fetched from both first and must carry the same bytes.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
duration=${DURATION:-10s}; rounds=${ROUNDS:-3}
workers=${WORKERS:-4}
connections=${CONNECTIONS:-50}
fpm=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)
for tool in wrk /usr/sbin/nginx "$fpm"; do
  command -v "$tool" >/dev/null || { echo "php.sh: $tool missing (scripts/install-deps --bench)" >&2; exit 1; }
done
[[ -f "$build/lib-php/phpengine.so" ]] || { echo "php.sh: $build/lib-php/phpengine.so not built" >&2; exit 1; }
describe_machine

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/web" "$work/tmp"
cp "$here/php/hello.php" "$here/php/rows.php" "$work/web/"
"$here/php/table.sh" "$work/rows.sqlite"

tport=$(free_port)
{
  printf '[Main]\ncbEnableLog_Checked=False\nLimit_PhpWorkers=%s\n' "$workers"
  if [[ -n ${THREADS:-} ]]; then printf 'Limit_Threads=%s\n' "$THREADS"; fi
} > "$work/tessera.ini"
XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" \
  "${pin_server[@]}" "$build/tessera" --headless --ini "$work/tessera.ini" --root "$work" --port "$tport" -multi \
  > "$work/tessera.out" 2>&1 &
pids+=($!)
tpid=$!
wait_port "$tport"

fport=$(free_port); nport=$(free_port)
fill() { sed -e "s|@WORK@|$work|g" -e "s|@FPM_PORT@|$fport|g" -e "s|@NGINX_PORT@|$nport|g" -e "s|@WORKERS@|$workers|g" "$1"; }
fill "$here/php/fpm.conf.in" > "$work/fpm.conf"
fill "$here/php/nginx.conf.in" > "$work/nginx.conf"
fpm_args=(--nodaemonize --fpm-config "$work/fpm.conf")
[[ $(id -u) -eq 0 ]] && fpm_args+=(--allow-to-run-as-root)
"${pin_server[@]}" "$fpm" "${fpm_args[@]}" 2>"$work/fpm.out" &
pids+=($!)
fpid=$!
wait_port "$fport"
"${pin_server[@]}" /usr/sbin/nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx.err" &
pids+=($!)
npid=$!
wait_port "$nport"

hz=$(getconf CLK_TCK)

# wrk with one request per connection: "requests requests/s median-ms p99-ms".
measure() {
  local rps p50 p99 n
  read -r rps p50 p99 n < <(wrk_close_counted "$1" -t2 -c"$connections" -d"$duration")
  echo "$n $rps $p50 $p99"
}

# One server over one page: prints its row and leaves "rps p99 cpu-us" in $row.
run_one() {
  local name=$1 url=$2; shift 2
  local before after n rps p50 p99 cpu
  before=$(tree_ticks "$@")
  read -r n rps p50 p99 < <(measure "$url")
  after=$(tree_ticks "$@")
  cpu=$(awk -v t=$((after - before)) -v n="$n" -v hz="$hz" 'BEGIN { if (n > 0) printf "%.0f", t * 1e6 / hz / n; else print "n/a" }')
  printf '%-16s %-10s %12s %10s ms %10s ms %12s\n' "$name" "$page" "$rps" "$p50" "$p99" "$cpu"
  row="$rps $p99 $cpu"
}

printf '%-16s %-10s %12s %13s %13s %12s\n' "server" "page" "requests/s" "median" "p99" "CPU us/req"
for page in hello rows; do
  query=$([[ $page == hello ]] && echo "name=bench" || echo "from=101")
  expect=$([[ $page == hello ]] && echo "Hello, bench" || echo "<td>150</td>")
  turl="http://127.0.0.1:$tport/$page.php?$query"
  nurl="http://127.0.0.1:$nport/$page.php?$query"
  # Both must serve the page, with the same bytes, before they are measured.
  page_text=$(curl -fsS "$turl")
  [[ $page_text == *"$expect"* ]] || { echo "php.sh: $turl does not serve the page" >&2; exit 1; }
  same_reply "$page.php" "$turl" "$nurl"
  wrk_close "$turl" -t1 -c4 -d1s >/dev/null  # warm-up
  wrk_close "$nurl" -t1 -c4 -d1s >/dev/null
  # The two servers take turns, round by round; the medians are compared.
  tr=(); tp=(); tc=(); nr=(); np=(); nc=()
  for _ in $(seq "$rounds"); do
    run_one tessera "$turl" "$tpid"; read -r a b c <<< "$row"; tr+=("$a"); tp+=("$b"); tc+=("$c")
    run_one nginx+php-fpm "$nurl" "$npid" "$fpid"; read -r a b c <<< "$row"; nr+=("$a"); np+=("$b"); nc+=("$c")
  done
  t_rps=$(median "${tr[@]}"); t_p99=$(median "${tp[@]}"); t_cpu=$(median "${tc[@]}")
  n_rps=$(median "${nr[@]}"); n_p99=$(median "${np[@]}"); n_cpu=$(median "${nc[@]}")
  echo "  $page medians of $rounds rounds: tessera $t_rps r/s, p99 $t_p99 ms, $t_cpu us/req;" \
       "nginx+php-fpm $n_rps r/s, p99 $n_p99 ms, $n_cpu us/req"
  echo "  $page: requests/s tessera/php-fpm $(ratio "$t_rps" "$n_rps") (target >= 1.0)," \
       "p99 $(ratio "$t_p99" "$n_p99") (target <= 1.5), CPU per request $(ratio "$t_cpu" "$n_cpu")"
done
