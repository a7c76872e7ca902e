#!/usr/bin/env python3
"""Sends COUNT GET requests for PATH one after another: on one persistent connection
(keep-alive; a new one when the server closes it) or one connection each (close). Extra
arguments are header lines.
Usage: request_loop.py PORT COUNT PATH close|keep-alive [HEADER...]"""
import socket, sys
port, count, path, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
extra = "".join(h + "\r\n" for h in sys.argv[5:])
keep = mode == "keep-alive"
req = (f"GET {path} HTTP/1.1\r\nHost: bench\r\n{extra}"
       + ("" if keep else "Connection: close\r\n") + "\r\n").encode()

def reply(s, buf):
    # Reads one reply (head + Content-Length body); returns the status and what is left over.
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        if not d: raise SystemExit("connection closed early")
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    closing = False
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length": length = int(v)
        if k.strip().lower() == b"connection" and v.strip().lower() == b"close": closing = True
    while len(rest) < length:
        d = s.recv(262144)
        if not d: raise SystemExit("connection closed early")
        rest += d
    return status, rest[length:], closing

statuses = {}
s = None; buf = b""
for i in range(count):
    if s is None:
        s = socket.create_connection(("127.0.0.1", port)); buf = b""
    s.sendall(req)
    st, buf, closing = reply(s, buf)
    statuses[st] = statuses.get(st, 0) + 1
    # (A kept-alive connection ends after the server's request limit: the next one follows.)
    if not keep or closing:
        s.close(); s = None
if s: s.close()
print(" ".join(f"{k}:{v}" for k, v in sorted(statuses.items())))
