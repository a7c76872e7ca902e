#!/usr/bin/env bash
# Slow clients: 1,000 connections sending their header and 500 sending a POST body one byte
# every 10 s, with 200 ordinary GETs spread over 40 s in between. Prints the share of GETs
# answered within 1 s and when the server closed the slow connections (default settings).
# Usage: bench/slow.sh BUILD_DIR   (HEADERS=1000 BODIES=500 ORDINARY=200 SPREAD=40 by default)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
need_tools python3
bench_workspace
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
mkdir -p "$work/web"
head -c 1024 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/1k.html"
tport=$(free_port); start_tessera "$build" "$work" "$tport"; pids+=("$TESSERA_PID")
python3 "$here/slow_clients.py" "$tport" "${HEADERS:-1000}" "${BODIES:-500}" "${ORDINARY:-200}" "${SPREAD:-40}"
echo "resident memory of tessera afterwards: $(rss_kib "$TESSERA_PID") KiB"
