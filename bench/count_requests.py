#!/usr/bin/env python3
"""Sends an exact number of requests, one connection each, from a few threads.

Usage: count_requests.py PORT COUNT THREADS PATH...   (the paths are taken in turn)
"""
import socket
import sys
import threading

port, count, threads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
paths = sys.argv[4:] or ["/"]
lock = threading.Lock()
state = {"next": 0, "failed": 0}


def worker():
    while True:
        with lock:
            n = state["next"]
            if n >= count:
                return
            state["next"] = n + 1
        request = f"GET {paths[n % len(paths)]} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request.encode())
                while s.recv(65536):
                    pass
        except OSError:
            with lock:
                state["failed"] += 1


pool = [threading.Thread(target=worker) for _ in range(threads)]
for t in pool:
    t.start()
for t in pool:
    t.join()
if state["failed"]:
    print(f"count_requests: {state['failed']} of {count} requests failed", file=sys.stderr)
