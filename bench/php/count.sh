#!/usr/bin/env bash
# Instructions and system calls per request of Tessera's embedded PHP engine, for the server
# process and for its one PHP worker, counted (not timed) so that the figures hold on a busy
# machine: instructions by callgrind as the difference between two runs of N1 and N2 requests
# (which leaves start-up out), system calls by strace attached after a warm-up.
# Usage: bench/php/count.sh BUILD_DIR [PAGE...]   (pages hello and rows by default; N1=10,
# N2=110, CALLS=200 requests; needs valgrind and strace)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
pages=("$@")
[[ ${#pages[@]} -eq 0 ]] && pages=(hello rows)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
source "$here/counting.sh"
n1=${N1:-10}; n2=${N2:-110}; calls=${CALLS:-200}
need_tools valgrind strace callgrind_annotate python3

# One worker, so that every run goes to the process counted.
tessera_workspace 'Limit_PhpWorkers=1'

# Instructions of the server and of the worker after $1 requests: "server worker".
instructions() {
  rm -f "$work"/cg.*
  start valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" -q
  send "$port" "$target" "$1" "$expect"
  stop
  local s=0 w=0 f total
  for f in "$work"/cg.*; do
    total=$(awk '/^(summary|totals):/ { print $2; exit }' "$f")
    if grep -q '^cmd:.*phpworker' "$f"; then w=$((w + total)); elif grep -q '^cmd:.*tessera' "$f"; then s=$((s + total)); fi
  done
  # Under valgrind on a loaded machine the engine may miss its start limit, and the page then
  # runs in the external interpreter: no figure for the worker.
  [[ $w -gt 0 ]] || { echo "count.sh: the PHP worker did not start under valgrind" >&2; exit 1; }
  echo "$s $w"
}

# System calls of the server's threads and of the worker over $1 requests, after a warm-up:
# "server worker", then the worker's and the server's lists by name.
syscalls() {
  start
  send "$port" "$target" 10 "$expect"
  local worker
  worker=$(pgrep -P "$server" phpworker)
  strace -f -c -o "$work/server.txt" -p "$server" 2>/dev/null & local s1=$!
  strace -c -o "$work/worker.txt" -p "$worker" 2>/dev/null & local s2=$!
  sleep 1
  send "$port" "$target" "$1" "$expect"
  kill -INT "$s1" "$s2"; wait "$s1" "$s2" || true
  stop
}

count_pages server server worker worker
