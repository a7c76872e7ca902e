#!/usr/bin/env bash
# Two builds of Tessera side by side: whether a change kept the static figures. The 1 KiB and
# 100 KiB files, one request per connection and kept alive, wrk -t2 -c50; the builds take turns
# round by round (ROUNDS, 3 by default, DURATION 10s each) and the medians are compared: for each
# build requests/s, p99 latency and the server's CPU time per request, and the ratio new/old.
# Both builds are checked first for the same status, size and checksum of each document.
# Usage: bench/builds.sh OLD_BUILD NEW_BUILD
#   DOCS="1k.html 100k.html"  MODES="close keep-alive"; SERVER_CPUS / CLIENT_CPUS pin as elsewhere.
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: bench/builds.sh OLD_BUILD NEW_BUILD" >&2; exit 2; }
old=$(cd "$1" && pwd); new=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
need_tools wrk curl
duration=${DURATION:-10s}; rounds=${ROUNDS:-3}
docs=${DOCS:-1k.html 100k.html}; modes=${MODES:-close keep-alive}

describe_machine
bench_workspace
mkdir -p "$work/web"
head -c 1024 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/1k.html"
head -c 102400 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/100k.html"

settings=$(printf 'Http_KeepAlive=True\nLimit_KeepAliveRequests=1000000')
oport=$(free_port); start_tessera "$old" "$work" "$oport" "$settings"; opid=$TESSERA_PID; pids+=("$opid")
nport=$(free_port); start_tessera "$new" "$work" "$nport" "$settings"; npid=$TESSERA_PID; pids+=("$npid")

for doc in $docs; do
  same_reply "/$doc (old and new build)" "http://127.0.0.1:$nport/$doc" "http://127.0.0.1:$oport/$doc"
done

# One wrk run of $5 against port $1, document $2, mode $3 for the server $4:
# "requests/s p99-ms cpu-us".
measured() {
  local port=$1 doc=$2 mode=$3 pid=$4 seconds=$5 before after rps p99 count extra=()
  [[ $mode == close ]] && extra=(-H "Connection: close")
  before=$(cpu_ticks "$pid")
  read -r rps _ p99 count < <(wrk_counted "http://127.0.0.1:$port/$doc" "${extra[@]}" -t2 -c50 -d"$seconds")
  after=$(cpu_ticks "$pid")
  echo "$rps $p99 $(cpu_us_per_request $((after - before)) "$count")"
}

printf '%-10s %-10s %10s %10s %6s %8s %8s %8s %8s\n' document mode "old r/s" "new r/s" ratio \
  "old p99" "new p99" "old cpu" "new cpu"
for doc in $docs; do
  for mode in $modes; do
    measured "$oport" "$doc" "$mode" "$opid" 1s >/dev/null  # warm-ups
    measured "$nport" "$doc" "$mode" "$npid" 1s >/dev/null
    o_r=(); n_r=(); o_p=(); n_p=(); o_c=(); n_c=()
    for _ in $(seq "$rounds"); do
      read -r r p c < <(measured "$oport" "$doc" "$mode" "$opid" "$duration"); o_r+=("$r"); o_p+=("$p"); o_c+=("$c")
      read -r r p c < <(measured "$nport" "$doc" "$mode" "$npid" "$duration"); n_r+=("$r"); n_p+=("$p"); n_c+=("$c")
    done
    o=$(median "${o_r[@]}"); n=$(median "${n_r[@]}")
    printf '%-10s %-10s %10s %10s %6s %8s %8s %8s %8s\n' "$doc" "$mode" "$o" "$n" "$(ratio "$n" "$o")" \
      "$(median "${o_p[@]}")" "$(median "${n_p[@]}")" "$(median "${o_c[@]}")" "$(median "${n_c[@]}")"
    echo "  rounds: old ${o_r[*]}; new ${n_r[*]}"
  done
done
