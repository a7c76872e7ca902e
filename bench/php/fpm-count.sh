#!/usr/bin/env bash
# The same counts as count.sh for one php-fpm child behind nginx (a static pool of one, the
# configuration bench/php.sh uses): instructions per request by callgrind as the difference
# between two runs of N1 and N2 requests, system calls by strace attached to the child after a
# warm-up. Usage: bench/php/fpm-count.sh [PAGE...]   (hello and rows by default)
set -euo pipefail
pages=("$@")
[[ ${#pages[@]} -eq 0 ]] && pages=(hello rows)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
source "$here/counting.sh"
n1=${N1:-10}; n2=${N2:-110}; calls=${CALLS:-200}
fpm=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)
need_tools valgrind strace python3 /usr/sbin/nginx "$fpm"

work=$(mktemp -d)
chmod 755 "$work"
fpid=; npid=
cleanup() {
  for p in $fpid $npid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/web" "$work/tmp"
cp "$here/hello.php" "$here/rows.php" "$work/web/"
"$here/table.sh" "$work/rows.sqlite"
fport=$(free_port); nport=$(free_port)
fill() { sed -e "s|@WORK@|$work|g" -e "s|@FPM_PORT@|$fport|g" -e "s|@NGINX_PORT@|$nport|g" -e "s|@WORKERS@|1|g" "$1"; }
fill "$here/fpm.conf.in" > "$work/fpm.conf"
fill "$here/nginx.conf.in" > "$work/nginx.conf"
fpm_args=(--nodaemonize --fpm-config "$work/fpm.conf")
[[ $(id -u) -eq 0 ]] && fpm_args+=(--allow-to-run-as-root)
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx.err" &
npid=$!
wait_port "$nport"

start() { "$@" "$fpm" "${fpm_args[@]}" 2>"$work/fpm.out" & fpid=$!; wait_port "$fport"; }
stop() { kill -QUIT "$fpid"; wait "$fpid" || true; fpid=; }

# Instructions of the child after $1 requests (the master's file is left out).
instructions() {
  rm -f "$work"/cg.*
  start valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" -q
  send "$nport" "$target" "$1" "$expect"
  local master=$fpid
  stop
  local c=0 f
  for f in "$work"/cg.*; do
    [[ $f == "$work/cg.$master" ]] && continue
    c=$((c + $(awk '/^(summary|totals):/ { print $2; exit }' "$f")))
  done
  echo "$c"
}
syscalls() {
  start
  send "$nport" "$target" 10 "$expect"
  local child
  child=$(pgrep -P "$fpid")
  strace -c -o "$work/child.txt" -p "$child" 2>/dev/null & local s=$!
  sleep 1
  send "$nport" "$target" "$1" "$expect"
  kill -INT "$s"; wait "$s" || true
  stop
}

for page in "${pages[@]}"; do
  target=$([[ $page == hello ]] && echo "/hello.php?name=bench" || echo "/rows.php?from=101")
  expect=$([[ $page == hello ]] && echo "Hello, bench" || echo "<td>150</td>")
  c1=$(instructions "$n1")
  c2=$(instructions "$n2")
  syscalls "$calls"
  echo "$page: php-fpm child instructions per request: $(( (c2 - c1) / (n2 - n1) ))"
  echo "$page: php-fpm child system calls per request: $(total_calls "$work/child.txt" "$calls")"
  echo "  child: $(per_call "$work/child.txt" "$calls")"
done
