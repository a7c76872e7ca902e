#!/usr/bin/env bash
# System calls the server makes per request for a static file, counted by strace (repeatable on
# a busy machine, unlike timings; the kernel's time is most of the CPU of these requests and is
# not in callgrind's counts). strace is attached after a warm-up of 50 requests.
# Usage: bench/static_calls.sh BUILD_DIR "extra settings lines" CASE...
#   a CASE is path:mode, mode close or keep-alive (e.g. /1k.html:keep-alive); N=1000 requests,
#   sent by CLIENTS=1 clients side by side (each sends N/CLIENTS).
set -euo pipefail
build=$(cd "$1" && pwd); extra=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
need_tools strace python3
N=${N:-1000}; clients=${CLIENTS:-1}
bench_workspace
mkdir -p "$work/web"
head -c 1024 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/1k.html"
head -c 102400 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/100k.html"
for c in "$@"; do
  IFS=: read -r path mode <<<"$c"
  port=$(free_port)
  start_tessera "$build" "$work" "$port" "$extra"
  pids+=("$TESSERA_PID")
  python3 "$here/request_loop.py" "$port" 50 "$path" "$mode" >/dev/null
  strace -f -c -o "$work/calls.txt" -p "$TESSERA_PID" 2>/dev/null &
  tracer=$!
  sleep 1
  loops=()
  for _ in $(seq "$clients"); do
    python3 "$here/request_loop.py" "$port" $((N / clients)) "$path" "$mode" >/dev/null &
    loops+=($!)
  done
  wait "${loops[@]}"
  kill -INT "$tracer"; wait "$tracer" || true
  kill "$TESSERA_PID"; wait "$TESSERA_PID" 2>/dev/null || true
  # (A row with failed calls, such as reads that found nothing, has one field more: they are
  # shown after the name.)
  awk -v n="$N" -v c="$c" '
    $NF == "total" { total = $4 }
    $NF != "total" && $1 ~ /^[0-9.]+$/ {
      failed = NF == 6 ? sprintf(" (%.2f failed)", $5 / n) : ""
      list = list sprintf("%s %.2f%s  ", $NF, $4 / n, failed)
    }
    END { printf "%s system calls/request %.2f\n  %s\n", c, total / n, list }' "$work/calls.txt"
done
