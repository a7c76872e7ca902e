#!/usr/bin/env bash
# Where the rows page waits: perf samples the whole server (call chains, all threads) while wrk
# drives a rows page, and the script prints the inclusive share of the samples spent in lock
# waits and wake-ups (futex calls, mutexes, condition variables, SQLite's mutexes) and in the
# session pool's own operations. The shares are of the server's CPU time, so they hold on a busy
# machine better than timings do; compare two builds in the same run.
# Usage: bench/rows/waits.sh BUILD_DIR [OUT_FILE]   (DB=sqlite or pg, ROWS=50, ESCAPE=template or
# sql, DURATION=10 seconds, CONNECTIONS=50, MODE=close or keep-alive, CALL_GRAPH=dwarf,16384;
# SERVER_CPUS / CLIENT_CPUS pin the server and wrk; OUT_FILE keeps perf.data for perf report -G)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
out=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
source "$here/table.sh"
db=${DB:-sqlite}; n=${ROWS:-50}; escape=${ESCAPE:-template}; seconds=${DURATION:-10}
connections=${CONNECTIONS:-50}; mode=${MODE:-close}
# Call chains from the stack's bytes: the build has no frame pointers (CALL_GRAPH=fp is lighter).
call_graph=${CALL_GRAPH:-dwarf,16384}
need_tools perf wrk curl

describe_machine
rows_workspace "$build" "$here/../.."
if [[ $db == pg ]]; then
  rows_pg "$here/../.." "$work"
  [[ -n $pg_dir ]] || { echo "waits.sh: PostgreSQL did not start" >&2; exit 1; }
fi
mkdir -p "$work/web"
cp "$here/row.html" "$work/web/"
rows_page "$here/rows.thtml" "$db" "$escape" "$n" "$work/web/rows.thtml"

port=$(free_port)
start_tessera "$build" "$work" "$port" "$([[ $mode == keep-alive ]] && echo Http_KeepAlive=True)"
pids+=("$TESSERA_PID")
url="http://127.0.0.1:$port/rows.thtml"
rows=$(curl -s "$url" | grep -c '<tr>' || true)
[[ $rows == "$n" ]] || { echo "waits.sh: expected $n rows, got $rows" >&2; exit 1; }
how=(); [[ $mode == close ]] && how=(-H "Connection: close")
wrk_report "$url" "${how[@]}" -t2 -c"$connections" -d2s >/dev/null  # warm-up: pools and caches
wrk_report "$url" "${how[@]}" -t2 -c"$connections" -d"$((seconds + 2))s" > "$work/wrk.txt" &
load=$!
sleep 1
perf record -q --call-graph "$call_graph" -p "$TESSERA_PID" -o "$work/perf.data" -- sleep "$seconds" 2>/dev/null
wait "$load"
[[ -n $out ]] && cp "$work/perf.data" "$out"
read -r rps p50 p99 _ < <(wrk_figures < "$work/wrk.txt")
echo "rows page ($db, $n rows, escaped by the $escape, $mode): $rps requests/s, median $p50 ms, p99 $p99 ms"
# The inclusive share of each kind of wait, and of the pool's operations, in the server's samples.
perf report -i "$work/perf.data" --children --stdio --sort symbol -g none 2>/dev/null |
  awk '
    BEGIN {
      n = split("futex|pthread_mutex_lock|__lll_lock_wait|pthread_cond_wait|pthread_cond_timedwait|pthread_cond_signal|pthread_cond_broadcast|sqlite3_mutex_enter|pthreadMutexEnter|AcquireSession|TSessionLease::~TSessionLease|ReadGateSettings|TRunningCall|sched_yield", pat, "|")
    }
    /^ *[0-9.]+% +[0-9.]+%/ {
      for (i = 1; i <= n; i++) if (index($0, pat[i]) && !(pat[i] in seen)) { seen[pat[i]] = $1; break }
    }
    END {
      printf "%-32s %s\n", "inclusive share of samples", "(first symbol matching)"
      for (i = 1; i <= n; i++) printf "  %-30s %s\n", pat[i], (pat[i] in seen ? seen[pat[i]] : "-")
    }'
