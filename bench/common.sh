# Helpers shared by the benchmark scripts (sourced, not run).

# Ends the script when a tool the benchmark needs is missing.
need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] ||
      { echo "$(basename "$0"): $tool missing (scripts/install-deps --bench)" >&2; exit 1; }
  done
}

# A scratch folder in $work and the list $pids of started servers, both cleaned up on exit.
bench_workspace() {
  work=$(mktemp -d)
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
}

# A free TCP port on the loopback interface.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $(( 20000 + RANDOM % 20000 ))
}

# Waits until something listens on port $1 (at most 10 s).
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# Starts Tessera headless on root $2 and port $3 with the log off, further settings lines in $4
# (e.g. 'Http_KeepAlive=True'); its pid in TESSERA_PID.
start_tessera() {
  local build=$1 root=$2 port=$3 extra=${4:-}
  local ini="$root/tessera-$port.ini"
  printf '[Main]\ncbEnableLog_Checked=False\n%s\n' "$extra" > "$ini"
  XDG_RUNTIME_DIR="$root" XDG_CONFIG_HOME="$root/config" \
    "$build/tessera" --headless --ini "$ini" --root "$root" --port "$port" -multi \
    > "$root/tessera-$port.out" 2>&1 &
  TESSERA_PID=$!
  wait_port "$port"
}

# Runs wrk against URL $1 (more wrk options after it) and prints
# "requests/s median-latency-ms p99-latency-ms requests". wrk_close sends one request per
# connection; wrk_run leaves out the count of requests.
wrk_counted() {
  local url=$1; shift
  wrk --latency "$@" "$url" | awk '
    function ms(v) { x = v + 0; if (v ~ /us$/) return x / 1000; if (v ~ /ms$/) return x; if (v ~ /s$/) return x * 1000; return x }
    /Requests\/sec:/ { rps = $2 }
    / requests in / { count = $1 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, count }'
}
wrk_run() { wrk_counted "$@" | cut -d' ' -f1-3; }
wrk_close_counted() { local url=$1; shift; wrk_counted "$url" -H "Connection: close" "$@"; }
wrk_close() { local url=$1; shift; wrk_run "$url" -H "Connection: close" "$@"; }

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Resident memory of process $1 in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# CPU time (user and system, in clock ticks) that the processes $@ have used so far.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    # The fields after the command name, which may hold blanks: utime and stime are 12th and 13th.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    read -r -a f <<<"$fields"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# Microseconds of CPU per request: ticks $1 over requests $2.
cpu_us_per_request() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a" }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Starts php-fpm $1 (4 static children, opcache on) on the socket $2/fpm.sock, as the calling
# user; the lines after them are env[...] lines for its pool. Its pid in FPM_PID.
start_fpm() {
  local fpm=$1 work=$2; shift 2
  {
    printf '[global]\nerror_log = %s/fpm.log\ndaemonize = no\n[www]\nlisten = %s/fpm.sock\n' "$work" "$work"
    printf 'pm = static\npm.max_children = 4\nclear_env = no\nphp_admin_value[opcache.enable] = 1\n'
    printf '%s\n' "$@"
  } > "$work/fpm.conf"
  local args=(-y "$work/fpm.conf" -F)
  [[ $(id -u) -eq 0 ]] && args+=(-R)
  "$fpm" "${args[@]}" &
  FPM_PID=$!
}
