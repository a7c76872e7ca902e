#!/usr/bin/env bash
# The cost of a request's parameters: the time Tessera takes to answer a POST of 100,000
# parameters (1 MB) and one of 8 MiB (838,860 parameters) to a two-line page, with Limit_Params
# raised to 1,000,000. Per-request work must grow linearly: the 8 MiB time at most 10x the 1 MB
# time, and the 1 MB request under 0.5 s. Prints both times (best of RUNS, default 3) and the ratio.
# Usage: bench/params.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
runs=${RUNS:-3}
need_tools python3
bench_workspace  # sets work, pids and the clean-up on exit

mkdir -p "$work/web"
printf 'Hello @a000001, first of many\r\n<SETVAR params="sort=name">sorted by @sort\r\n' > "$work/web/page.thtml"
port=$(free_port)
printf '[Main]\ncbEnableLog_Checked=False\nLimit_Params=1000000\nLimit_BodyBytes=16777216\nLimit_ClientSeconds=120\n' \
  > "$work/tessera.ini"
XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" \
  "$build/tessera" --headless --ini "$work/tessera.ini" --root "$work" --port "$port" -multi \
  > "$work/tessera.out" 2>&1 &
pids+=("$!")
wait_port "$port"

# Best time in seconds to answer a POST whose body holds $1 bytes of 10-byte parameters.
post_time() {
  python3 - "$port" "$1" "$runs" <<'PY'
import socket, sys, time
port, size, runs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = b"".join(b"a%06d=1&" % i for i in range(size // 10))
head = (b"POST /page.thtml HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
best = None
for _ in range(runs):
    s = socket.create_connection(("127.0.0.1", port))
    start = time.monotonic()
    s.sendall(head + body)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    took = time.monotonic() - start
    s.close()
    if not reply.startswith(b"HTTP/1.1 200") or b"Hello 1, first of many" not in reply:
        sys.exit("unexpected reply: %r" % reply[:200])
    best = took if best is None else min(best, took)
print("%.4f" % best)
PY
}

small=$(post_time 1000000)
large=$(post_time 8388608)
r=$(ratio "$large" "$small")
printf '%-34s %10s\n' "request" "seconds"
printf '%-34s %10s\n' "1 MB POST, 100,000 parameters" "$small" "8 MiB POST, 838,860 parameters" "$large"
printf '%-34s %10s\n' "ratio 8 MiB / 1 MB (at most 10)" "$r"
awk -v s="$small" -v r="$r" 'BEGIN { exit !(s < 0.5 && r <= 10) }' || { echo "params: not linear, or 1 MB too slow" >&2; exit 1; }
