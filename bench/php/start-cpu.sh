#!/usr/bin/env bash
# CPU time that the embedded PHP engine's processes spend to start: the pool's start with 4
# workers, and one worker replaced (a worker killed while idle and started anew by the next
# run). Counted from the kernel's run time of each process (/proc/PID/schedstat, nanoseconds),
# so that the figures hold on a busy machine; the server's own share (a spawn or a request to
# the template) is left out. The replacement's figure includes the one small run that starts
# it.
# Usage: bench/php/start-cpu.sh BUILD_DIR   (ROUNDS=5 replacements; needs python3)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
source "$here/counting.sh"
rounds=${ROUNDS:-5}
need_tools python3 pgrep

bench_workspace
chmod 755 "$work"
mkdir -p "$work/web"
# The page keeps its time, so that an opcode cache takes it at once (it passes over files
# changed in the last seconds).
cp -p "$here/hello.php" "$work/web/"
port=$(free_port)
start_tessera "$build" "$work" "$port" 'Limit_PhpWorkers=4'
server=$TESSERA_PID
pids+=("$server")
target="/hello.php?name=bench"
expect="Hello, bench"

# The server's PHP processes (workers, and a template when there is one).
children() { pgrep -P "$server" 'php' || true; }
workers() { pgrep -x -P "$server" phpworker || true; }
run_ns() {
  local total=0 pid ns
  for pid in "$@"; do
    ns=$(awk '{ print $1 }' "/proc/$pid/schedstat" 2>/dev/null) || continue
    total=$((total + ns))
  done
  echo "$total"
}
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }

# The port opens once the pool has started; give a late worker a moment all the same.
for _ in $(seq 100); do [[ $(workers | wc -l) -ge 4 ]] && break; sleep 0.1; done
sleep 0.5
mapfile -t started < <(children)
echo "pool start, 4 workers: $(ms "$(run_ns "${started[@]}")") ms of CPU in ${#started[@]} processes"

send "$port" "$target" 3 "$expect"
costs=()
fresh=
for _ in $(seq "$rounds"); do
  mapfile -t before < <(workers)
  mapfile -t others < <(comm -23 <(children | sort) <(workers | sort))
  others_ns=$(run_ns "${others[@]}")
  # The next run goes to the first worker: the first one started, then the one started in
  # its place.
  victim=${fresh:-$(for p in "${before[@]}"; do echo "$(sed 's/^.*) //' "/proc/$p/stat" | cut -d' ' -f20) $p"; done |
                    sort -n | head -1 | cut -d' ' -f2)}
  kill -KILL "$victim"
  while [[ -e /proc/$victim && $(sed 's/^.*) //' "/proc/$victim/stat" | cut -c1) != Z ]]; do sleep 0.01; done
  send "$port" "$target" 1 "$expect"
  fresh=$(comm -13 <(printf '%s\n' "${before[@]}" | sort) <(workers | sort))
  [[ -n $fresh ]] || { echo "start-cpu.sh: no worker was started anew" >&2; exit 1; }
  cost=$(( $(run_ns "$fresh") + $(run_ns "${others[@]}") - others_ns ))
  costs+=("$cost")
done
echo "one replacement: median $(ms "$(median "${costs[@]}")") ms of CPU (rounds: $(for c in "${costs[@]}"; do printf '%s ' "$(ms "$c")"; done))"
