#!/usr/bin/env bash
# The same counts as count.sh for one php-fpm child behind nginx (a static pool of one, the
# configuration bench/php.sh uses), and for nginx's one worker in front of it: instructions per
# request by callgrind as the difference between two runs of N1 and N2 requests, system calls by
# strace attached to both after a warm-up. Usage: bench/php/fpm-count.sh [PAGE...]   (hello and rows by default)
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
# Starts php-fpm and nginx (under the command given, if any): $fpid, $npid.
start() {
  "$@" "$fpm" "${fpm_args[@]}" 2>"$work/fpm.out" & fpid=$!
  "$@" /usr/sbin/nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx.err" & npid=$!
  wait_port "$fport"; wait_port "$nport"
}
stop() { kill -QUIT "$fpid" "$npid"; wait "$fpid" "$npid" || true; fpid=; npid=; }

# Instructions after $1 requests: "child nginx" (php-fpm's master is left out).
instructions() {
  # nginx's worker runs as an unprivileged user when started as root: a folder it can write to.
  rm -rf "$work/cg"; mkdir -m 1777 "$work/cg"
  start valgrind --tool=callgrind --trace-children=yes --vgdb=no --callgrind-out-file="$work/cg/cg.%p" -q
  send "$nport" "$target" "$1" "$expect"
  local master=$fpid
  stop
  local c=0 n=0 f total
  for f in "$work"/cg/cg.*; do
    [[ $f == "$work/cg/cg.$master" ]] && continue
    total=$(awk '/^(summary|totals):/ { print $2; exit }' "$f")
    if grep -q '^cmd:.*nginx' "$f"; then n=$((n + total)); else c=$((c + total)); fi
  done
  echo "$c $n"
}
syscalls() {
  start
  send "$nport" "$target" 10 "$expect"
  local child worker
  child=$(pgrep -P "$fpid")
  worker=$(pgrep -P "$npid")
  strace -c -o "$work/child.txt" -p "$child" 2>/dev/null & local s1=$!
  strace -c -o "$work/nginx.txt" -p "$worker" 2>/dev/null & local s2=$!
  sleep 1
  send "$nport" "$target" "$1" "$expect"
  kill -INT "$s1" "$s2"; wait "$s1" "$s2" || true
  stop
}

count_pages "php-fpm child" child nginx nginx
