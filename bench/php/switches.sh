#!/usr/bin/env bash
# Thread switches per request of Tessera's embedded PHP engine under concurrent load, counted
# (not timed) so that the figures hold on a busy machine: N requests, one a connection, from C
# clients at once; the voluntary and involuntary context switches of the server's threads and
# of its PHP workers from /proc, and in a second run the server's futex, poll and epoll calls by
# strace.
# Usage: bench/php/switches.sh BUILD_DIR [PAGE...]   (pages hello and rows by default; N=2000,
# C=50, WORKERS=4; THREADS sets Limit_Threads, else the server's default holds; needs strace)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
pages=("$@")
[[ ${#pages[@]} -eq 0 ]] && pages=(hello rows)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
source "$here/counting.sh"
n=${N:-2000}; clients=${C:-50}; workers=${WORKERS:-4}
need_tools strace python3

settings="Limit_PhpWorkers=$workers"
if [[ -n ${THREADS:-} ]]; then settings+=$'\n'"Limit_Threads=$THREADS"; fi
tessera_workspace "$settings"

# "voluntary involuntary": the context switches so far of every thread of the processes given.
switches() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/status 2>/dev/null || true; done |
    awk '/^voluntary_ctxt_switches/ { v += $2 } /^nonvoluntary_ctxt_switches/ { i += $2 } END { print v + 0, i + 0 }'
}
per() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.2f", a / n }'; }

for page in "${pages[@]}"; do
  target=$([[ $page == hello ]] && echo "/hello.php?name=bench" || echo "/rows.php?from=101")
  expect=$([[ $page == hello ]] && echo "Hello, bench" || echo "<td>150</td>")
  start
  send "$port" "$target" 200 "$expect" "$clients"  # warm-up: the workers have run the page
  mapfile -t phpworkers < <(pgrep -P "$server" phpworker)
  read -r sv0 si0 < <(switches "$server")
  read -r wv0 wi0 < <(switches "${phpworkers[@]}")
  send "$port" "$target" "$n" "$expect" "$clients"
  read -r sv1 si1 < <(switches "$server")
  read -r wv1 wi1 < <(switches "${phpworkers[@]}")
  echo "$page: context switches per request: server $(per $((sv1 - sv0)) "$n") voluntary," \
       "$(per $((si1 - si0)) "$n") involuntary; PHP workers $(per $((wv1 - wv0)) "$n") voluntary," \
       "$(per $((wi1 - wi0)) "$n") involuntary"
  strace -f -c -e trace=futex,poll,ppoll,epoll_wait,epoll_pwait -o "$work/strace.txt" -p "$server" 2>/dev/null &
  tracer=$!
  sleep 1
  send "$port" "$target" "$n" "$expect" "$clients"
  kill -INT "$tracer"; wait "$tracer" || true
  echo "$page: calls per request (server, under strace): $(per_call "$work/strace.txt" "$n")"
  stop
done
