#!/usr/bin/env bash
# A small PHP page through Tessera's embedded engine and through nginx + php-fpm (with as many
# php-fpm children as Tessera has PHP workers), driven by wrk with one connection per request
# and 8 connections; prints requests/s of both and the ratio Tessera/php-fpm.
# Usage: bench/php.sh BUILD_DIR   (DURATION=5s, WORKERS=4 by default)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
duration=${DURATION:-5s}
workers=${WORKERS:-4}
fpm=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)
for tool in wrk /usr/sbin/nginx "$fpm"; do
  command -v "$tool" >/dev/null || { echo "php.sh: $tool missing (scripts/install-deps --bench)" >&2; exit 1; }
done
[[ -f "$build/lib-php/phpengine.so" ]] || { echo "php.sh: $build/lib-php/phpengine.so not built" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/web" "$work/tmp"
cp "$here/php/hello.php" "$work/web/"

tport=$(free_port)
printf '[Main]\ncbEnableLog_Checked=False\nLimit_Threads=32\nLimit_PhpWorkers=%s\n' "$workers" > "$work/tessera.ini"
XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" \
  "$build/tessera" --headless --ini "$work/tessera.ini" --root "$work" --port "$tport" -multi \
  > "$work/tessera.out" 2>&1 &
pids+=($!)
wait_port "$tport"

fport=$(free_port); nport=$(free_port)
fill() { sed -e "s|@WORK@|$work|g" -e "s|@FPM_PORT@|$fport|g" -e "s|@NGINX_PORT@|$nport|g" -e "s|@WORKERS@|$workers|g" "$1"; }
fill "$here/php/fpm.conf.in" > "$work/fpm.conf"
fill "$here/php/nginx.conf.in" > "$work/nginx.conf"
fpm_args=(--nodaemonize --fpm-config "$work/fpm.conf")
[[ $(id -u) -eq 0 ]] && fpm_args+=(--allow-to-run-as-root)
"$fpm" "${fpm_args[@]}" 2>"$work/fpm.out" &
pids+=($!)
wait_port "$fport"
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx.err" &
pids+=($!)
wait_port "$nport"

turl="http://127.0.0.1:$tport/hello.php?name=bench"
nurl="http://127.0.0.1:$nport/hello.php?name=bench"
# Both must serve the page before they are measured.
for url in "$turl" "$nurl"; do
  curl -fsS "$url" | grep -q 'Hello, bench' || { echo "php.sh: $url does not serve the page" >&2; exit 1; }
done

printf '%-16s %12s %16s %16s\n' "server" "requests/s" "median latency" "p99 latency"
wrk_close "$turl" -t1 -c2 -d1s >/dev/null  # warm-up
wrk_close "$nurl" -t1 -c2 -d1s >/dev/null
read -r t_rps t_ms t_p99 < <(wrk_close "$turl" -t1 -c8 -d"$duration")
read -r n_rps n_ms n_p99 < <(wrk_close "$nurl" -t1 -c8 -d"$duration")
printf '%-16s %12s %13s ms %13s ms\n' tessera "$t_rps" "$t_ms" "$t_p99" "nginx+php-fpm" "$n_rps" "$n_ms" "$n_p99"
echo "requests/s ratio tessera/php-fpm: $(ratio "$t_rps" "$n_rps") (target >= 0.7)"
