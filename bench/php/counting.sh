# Helpers of count.sh and fpm-count.sh (sourced, not run).

# Sends $3 requests for $2, one a connection, to port $1; fails unless each reply holds $4.
send() {
  python3 - "$@" <<'PY'
import socket, sys
port, target, n, expect = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4].encode()
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    s.close()
    if expect not in reply:
        sys.exit("unexpected reply " + repr(reply[:300]))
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
