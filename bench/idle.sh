#!/usr/bin/env bash
# 10,000 idle persistent connections: Tessera's resident memory before and with them open, and
# the median and p99 latency of ordinary requests (wrk -t2 -c50) while they are held.
# Usage: bench/idle.sh BUILD_DIR   (IDLE=10000 DURATION=10s by default)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
idle=${IDLE:-10000}; duration=${DURATION:-10s}
need_tools wrk python3
bench_workspace
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

mkdir -p "$work/web"
head -c 1024 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/1k.html"
tport=$(free_port)
start_tessera "$build" "$work" "$tport" "$(printf 'Http_KeepAlive=True\nLimit_KeepAliveSeconds=600\nLimit_Connections=%s' $((idle + 1000)))"
pids+=("$TESSERA_PID")
wrk_run "http://127.0.0.1:$tport/1k.html" -t1 -c2 -d1s >/dev/null  # warm-up
before=$(rss_kib "$TESSERA_PID")
read -r b_rps b_p50 b_p99 < <(wrk_run "http://127.0.0.1:$tport/1k.html" -t2 -c50 -d"$duration")
echo "without idle connections: $b_rps requests/s, median $b_p50 ms, p99 $b_p99 ms; resident $before KiB"

fifo="$work/idle.out"
python3 "$here/idle_conns.py" "$tport" "$idle" /1k.html 30 > "$fifo" &
holder=$!; pids+=("$holder")
for _ in $(seq 600); do grep -q '^ready' "$fifo" && break; sleep 0.1; done
ready=$(awk '/^ready/ { print $2 }' "$fifo")
with=$(rss_kib "$TESSERA_PID")
read -r i_rps i_p50 i_p99 < <(wrk_run "http://127.0.0.1:$tport/1k.html" -t2 -c50 -d"$duration")
echo "with $ready idle connections: $i_rps requests/s, median $i_p50 ms, p99 $i_p99 ms; resident $with KiB"
echo "resident memory growth: $(( (with - before) / 1024 )) MiB (target < 100 MiB); p99 target < 50 ms"
wait "$holder" || true
cat "$fifo" | grep still || true
