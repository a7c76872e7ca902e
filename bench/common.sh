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

# Cores: SERVER_CPUS and CLIENT_CPUS (taskset lists such as "2,3" and "4-5") pin the servers
# (Tessera and its peer alike, with every process they start) and the load generators. Scripts
# start servers as "${pin_server[@]}" PROGRAM ... and clients as "${pin_client[@]}" PROGRAM ...
pin_server=()
pin_client=()
if [[ -n ${SERVER_CPUS:-} ]]; then pin_server=(taskset -c "$SERVER_CPUS"); fi
if [[ -n ${CLIENT_CPUS:-} ]]; then pin_client=(taskset -c "$CLIENT_CPUS"); fi

# The first line of every comparison: the machine's cores, where servers and clients run and
# how loaded the machine is (figures from a loaded machine are no results).
describe_machine() {
  echo "machine: $(nproc --all) cores ($(nproc) usable here); servers on CPUs ${SERVER_CPUS:-any}," \
    "clients on CPUs ${CLIENT_CPUS:-any}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Starts Tessera headless on root $2 and port $3 with the log off, further settings lines in $4
# (e.g. 'Http_KeepAlive=True'), on SERVER_CPUS; its pid in TESSERA_PID.
start_tessera() {
  local build=$1 root=$2 port=$3 extra=${4:-}
  local ini="$root/tessera-$port.ini"
  printf '[Main]\ncbEnableLog_Checked=False\n%s\n' "$extra" > "$ini"
  XDG_RUNTIME_DIR="$root" XDG_CONFIG_HOME="$root/config" \
    "${pin_server[@]}" "$build/tessera" --headless --ini "$ini" --root "$root" --port "$port" -multi \
    > "$root/tessera-$port.out" 2>&1 &
  TESSERA_PID=$!
  wait_port "$port"
}

# Fetches URL $1 (curl options after it) into the file $REPLY_BODY; prints "status size sha256"
# of the body.
reply_digest() {
  local url=$1; shift
  local status
  status=$(curl -s -o "$REPLY_BODY" -w '%{http_code}' "$@" "$url" || echo 000)
  echo "$status $(stat -c %s "$REPLY_BODY") $(sha256sum < "$REPLY_BODY" | cut -c1-16)"
}

# Before a scenario is measured: fetches it from Tessera ($2) and from the peer ($3) and compares
# status, size and checksum of the bodies; prints one line about scenario $1. A known difference
# is named in $4: the line then says the replies differ and why (or that the difference is gone).
# Returns 1, which ends the script, when a reply is not 2xx or when they differ for no reason
# given (saying where they first differ).
same_reply() {
  local name=$1 turl=$2 purl=$3 why=${4:-}
  local ts tz tc ps pz pc tbody pbody
  tbody=$(mktemp); pbody=$(mktemp)
  read -r ts tz tc < <(REPLY_BODY=$tbody reply_digest "$turl")
  read -r ps pz pc < <(REPLY_BODY=$pbody reply_digest "$purl")
  local both="tessera $ts, $tz bytes, sha256 $tc; peer $ps, $pz bytes, sha256 $pc" first
  first=$(cmp "$tbody" "$pbody" 2>&1 | head -n 1 | sed "s|^.* differ: |first difference at |" || true)
  if [[ -n $first && -z $why ]]; then
    local at
    at=$(grep -o 'byte [0-9]*' <<<"$first" | cut -d' ' -f2 || true)
    if [[ -n $at ]]; then
      local from=$((at > 20 ? at - 21 : 0))
      first="$first: tessera \"$(od -An -c -j "$from" -N 60 "$tbody" | tr -s ' \n' ' ')\"; peer \"$(od -An -c -j "$from" -N 60 "$pbody" | tr -s ' \n' ' ')\""
    fi
  fi
  rm -f "$tbody" "$pbody"
  if [[ $ts != 2?? || $ps != 2?? ]]; then
    echo "check $name: FAILED, a reply is not 2xx ($both)" >&2
    return 1
  fi
  if [[ -z $first ]]; then
    echo "check $name: same bytes ($ts, $tz bytes, sha256 $tc)${why:+ (the difference expected, $why, is gone)}"
  elif [[ -n $why ]]; then
    echo "check $name: DIFFERENT bytes, $why ($both)"
  else
    echo "check $name: FAILED, the replies differ ($both; $first)" >&2
    return 1
  fi
}

# Warns on standard error when wrk's report $2 (of URL $1) counts answers that were not 2xx
# or 3xx, or socket errors (connect, read, write, timeout): such a run measured something else.
wrk_warn() {
  local url=$1 report=$2 line
  line=$(grep -E 'Non-2xx or 3xx responses:|Socket errors:' <<<"$report" | sed 's/^ *//' | paste -sd ';' || true)
  if [[ -n $line ]]; then echo "bench: WARNING: $url: $line" >&2; fi
}

# Runs wrk (on CLIENT_CPUS) against URL $1 with the wrk options after it; prints its report and
# warns of errors in it.
wrk_report() {
  local url=$1; shift
  local report
  report=$("${pin_client[@]}" wrk --latency "$@" "$url")
  wrk_warn "$url" "$report"
  printf '%s\n' "$report"
}

# wrk's report on standard input as "requests/s median-latency-ms p99-latency-ms requests".
wrk_figures() {
  awk '
    function ms(v) { x = v + 0; if (v ~ /us$/) return x / 1000; if (v ~ /ms$/) return x; if (v ~ /s$/) return x * 1000; return x }
    /Requests\/sec:/ { rps = $2 }
    / requests in / { count = $1 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, count }'
}

# Runs wrk against URL $1 (more wrk options after it) and prints
# "requests/s median-latency-ms p99-latency-ms requests". wrk_close sends one request per
# connection; wrk_run leaves out the count of requests.
wrk_counted() {
  local url=$1; shift
  wrk_report "$url" "$@" | wrk_figures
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

# CPU ticks of the processes "$@" and every process below them: utime+stime of the living ones
# and cutime+cstime, which hold those of the children they have reaped (PostgreSQL's backends
# that served one logon and ended, php-fpm's children, gateway programs).
tree_ticks() {
  local all
  all=$(ps -e -o pid=,ppid= | awk -v roots="$*" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) root[r[i]] = 1 }
    { parent[$1] = $2 }
    END { for (p in parent) { q = p; while (!(q in root) && (q in parent) && q != parent[q]) q = parent[q]; if (q in root) print p } }')
  [[ -z $all ]] && { echo 0; return; }
  for p in $all; do cat "/proc/$p/stat" 2>/dev/null || true; done |
    awk '{ sub(/^.*\) /, ""); t += $12 + $13 + $14 + $15 } END { print t + 0 }'
}

# Starts php-fpm $1 (FPM_CHILDREN static children, 4 by default; opcache on) on the socket
# $2/fpm.sock, as the calling user, on the servers' cores; the lines after them are env[...]
# lines for its pool. Its pid in FPM_PID.
start_fpm() {
  local fpm=$1 work=$2; shift 2
  {
    printf '[global]\nerror_log = %s/fpm.log\ndaemonize = no\n[www]\nlisten = %s/fpm.sock\n' "$work" "$work"
    printf 'pm = static\npm.max_children = %s\nclear_env = no\nphp_admin_value[opcache.enable] = 1\n' "${FPM_CHILDREN:-4}"
    printf '%s\n' "$@"
  } > "$work/fpm.conf"
  local args=(-y "$work/fpm.conf" -F)
  [[ $(id -u) -eq 0 ]] && args+=(-R)
  "${pin_server[@]}" "$fpm" "${args[@]}" &
  FPM_PID=$!
}
