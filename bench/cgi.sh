#!/usr/bin/env bash
# A tiny compiled gateway program through Tessera and through lighttpd's mod_cgi, driven by
# wrk with one connection per request and 8 connections; prints requests/s, median latency and
# the ratio of the medians Tessera/lighttpd.
# Usage: bench/cgi.sh BUILD_DIR   (DURATION=5s by default)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
duration=${DURATION:-5s}
need_tools wrk lighttpd cc
bench_workspace  # sets work, pids and the clean-up on exit

mkdir -p "$work/web"
cat > "$work/hello.c" <<'C'
#include <stdio.h>
int main(void) {
  fputs("Content-Type: text/plain\r\n\r\nhello from a gateway program\n", stdout);
  return 0;
}
C
cc -O2 -o "$work/web/hello.exe" "$work/hello.c"

tport=$(free_port); start_tessera "$build" "$work" "$tport"; pids+=("$TESSERA_PID")

lport=$(free_port)
cat > "$work/lighttpd.conf" <<CONF
server.modules = ("mod_cgi")
server.document-root = "$work/web"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$work/lighttpd.err"
cgi.assign = (".exe" => "")
CONF
/usr/sbin/lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!)
wait_port "$lport"

printf '%-10s %12s %16s\n' "server" "requests/s" "median latency"
wrk_close "http://127.0.0.1:$tport/hello.exe" -t1 -c2 -d1s >/dev/null  # warm-up
read -r t_rps t_ms t_p99 < <(wrk_close "http://127.0.0.1:$tport/hello.exe" -t1 -c8 -d"$duration")
read -r l_rps l_ms l_p99 < <(wrk_close "http://127.0.0.1:$lport/hello.exe" -t1 -c8 -d"$duration")
printf '%-10s %12s %13s ms\n' tessera "$t_rps" "$t_ms" lighttpd "$l_rps" "$l_ms"
echo "median latency ratio tessera/lighttpd: $(ratio "$t_ms" "$l_ms")"
