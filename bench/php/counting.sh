# Helpers of count.sh, fpm-count.sh and switches.sh (sourced, not run).

# A scratch folder $work with the two pages and their table, and Tessera's settings file with
# the log off and the settings lines $1; on exit the folder goes, with the server when it runs.
tessera_workspace() {
  work=$(mktemp -d)
  chmod 755 "$work"
  server=
  trap '[[ -n $server ]] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
  mkdir -p "$work/web"
  cp "$here/hello.php" "$here/rows.php" "$work/web/"
  "$here/table.sh" "$work/rows.sqlite"
  printf '[Main]\ncbEnableLog_Checked=False\n%s\n' "$1" > "$work/tessera.ini"
}

# Starts Tessera from $build over $work (under the command given, if any) on a fresh port:
# $port, $server.
start() {
  port=$(free_port)
  XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" "$@" "$build/tessera" --headless \
    --ini "$work/tessera.ini" --root "$work" --port "$port" -multi > "$work/out.txt" 2>&1 &
  server=$!
  for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && return 0; sleep 0.2; done
  echo "$(basename "$0"): the server did not start" >&2; exit 1
}
stop() { kill -TERM "$server"; wait "$server" || true; server=; }

# Sends $3 requests for $2, one a connection, to port $1 from $5 clients at once (one by
# default); fails unless each reply holds $4.
send() {
  python3 - "$@" <<'PY'
import socket, sys, threading
port, target, n, expect = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4].encode()
clients = int(sys.argv[5]) if len(sys.argv) > 5 else 1
left, lock, bad = [n], threading.Lock(), []
def client():
    while True:
        with lock:
            if left[0] == 0 or bad:
                return
            left[0] -= 1
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
        s.close()
        if expect not in reply:
            bad.append(reply[:300])
threads = [threading.Thread(target=client) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
if bad:
    sys.exit("unexpected reply " + repr(bad[0]))
PY
}

# "name calls-per-request" for each system call of strace's summary $1, over $2 requests.
per_call() {
  awk -v n="$2" '$NF != "total" && $1 ~ /^[0-9.]+$/ { printf "%s %.1f  ", $NF, $4 / n } END { print "" }' "$1"
}
total_calls() { awk -v n="$2" '$NF == "total" { printf "%.1f", $4 / n }' "$1"; }

# For each page of "${pages[@]}": the instructions and system calls per request of two processes,
# named $1 and $3, from the caller's `instructions N` (which prints their totals after N requests,
# in that order) and `syscalls N` (which leaves strace's summaries in $work/$2.txt and
# $work/$4.txt).
count_pages() {
  local page a1 b1 a2 b2
  for page in "${pages[@]}"; do
    target=$([[ $page == hello ]] && echo "/hello.php?name=bench" || echo "/rows.php?from=101")
    expect=$([[ $page == hello ]] && echo "Hello, bench" || echo "<td>150</td>")
    read -r a1 b1 < <(instructions "$n1")
    read -r a2 b2 < <(instructions "$n2")
    syscalls "$calls"
    echo "$page: instructions per request: $1 $(( (a2 - a1) / (n2 - n1) )), $3 $(( (b2 - b1) / (n2 - n1) ))"
    echo "$page: system calls per request: $1 $(total_calls "$work/$2.txt" "$calls"), $3 $(total_calls "$work/$4.txt" "$calls")"
    echo "  $1: $(per_call "$work/$2.txt" "$calls")"
    echo "  $3: $(per_call "$work/$4.txt" "$calls")"
  done
}
