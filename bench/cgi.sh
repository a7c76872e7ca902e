#!/usr/bin/env bash
# A tiny compiled gateway program through Tessera and through lighttpd's mod_cgi, driven by
# wrk with one connection per request and 8 connections. One source serves both: Tessera runs
# it as "hello.exe", whose whole output its reply carries; lighttpd runs it as "hello.cgi", built
# to put a CGI header line before the same output, which lighttpd takes off. The two replies'
# bodies are checked to be the same bytes first. Prints requests/s, median and p99 latency, the server CPU time per request
# (the server and the programs it reaped) and the ratios Tessera/lighttpd.
# Usage: bench/cgi.sh BUILD_DIR   (DURATION=5s ROUNDS=3 by default; SERVER_CPUS / CLIENT_CPUS
# pin the servers and wrk)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
duration=${DURATION:-5s}; rounds=${ROUNDS:-3}
need_tools wrk lighttpd cc curl
bench_workspace  # sets work, pids and the clean-up on exit
describe_machine

mkdir -p "$work/web"
cat > "$work/hello.c" <<'C'
#include <stdio.h>
int main(void) {
#ifdef CGI_HEADER
  fputs("Content-Type: text/html\r\n\r\n", stdout);
#endif
  fputs("<html><body>hello from a gateway program</body></html>\r\n", stdout);
  return 0;
}
C
cc -O2 -o "$work/web/hello.exe" "$work/hello.c"
cc -O2 -DCGI_HEADER -o "$work/web/hello.cgi" "$work/hello.c"

tport=$(free_port); start_tessera "$build" "$work" "$tport"; pids+=("$TESSERA_PID"); tpid=$TESSERA_PID

lport=$(free_port)
cat > "$work/lighttpd.conf" <<CONF
server.modules = ("mod_cgi")
server.document-root = "$work/web"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$work/lighttpd.err"
cgi.assign = (".cgi" => "")
CONF
"${pin_server[@]}" /usr/sbin/lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!); lpid=$!
wait_port "$lport"
turl="http://127.0.0.1:$tport/hello.exe" lurl="http://127.0.0.1:$lport/hello.cgi"
same_reply "the gateway program" "$turl" "$lurl"

hz=$(getconf CLK_TCK)
# One run against URL $1 measuring the processes after it: "requests/s median-ms p99-ms cpu-us".
measured() {
  local url=$1; shift
  local before after rps p50 p99 n
  before=$(tree_ticks "$@")
  read -r rps p50 p99 n < <(wrk_close_counted "$url" -t1 -c8 -d"$duration")
  after=$(tree_ticks "$@")
  echo "$rps $p50 $p99 $(cpu_us_per_request $((after - before)) "$n")"
}
wrk_close "$turl" -t1 -c2 -d1s >/dev/null  # warm-up
wrk_close "$lurl" -t1 -c2 -d1s >/dev/null
tr=(); tm=(); tp=(); tc=(); lr=(); lm=(); lp=(); lc=()
for _ in $(seq "$rounds"); do
  read -r a b c d < <(measured "$turl" "$tpid"); tr+=("$a"); tm+=("$b"); tp+=("$c"); tc+=("$d")
  read -r a b c d < <(measured "$lurl" "$lpid"); lr+=("$a"); lm+=("$b"); lp+=("$c"); lc+=("$d")
done
printf '%-10s %12s %10s %10s %12s\n' "server" "requests/s" "median ms" "p99 ms" "CPU us/req"
printf '%-10s %12s %10s %10s %12s\n' tessera "$(median "${tr[@]}")" "$(median "${tm[@]}")" "$(median "${tp[@]}")" "$(median "${tc[@]}")" \
  lighttpd "$(median "${lr[@]}")" "$(median "${lm[@]}")" "$(median "${lp[@]}")" "$(median "${lc[@]}")"
echo "  rounds: tessera ${tr[*]}; lighttpd ${lr[*]}"
echo "ratios tessera/lighttpd: requests/s $(ratio "$(median "${tr[@]}")" "$(median "${lr[@]}")")," \
  "median latency $(ratio "$(median "${tm[@]}")" "$(median "${lm[@]}")"), CPU per request $(ratio "$(median "${tc[@]}")" "$(median "${lc[@]}")")"
