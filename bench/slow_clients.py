#!/usr/bin/env python3
"""Slow clients against a server, with ordinary requests in between.

Usage: slow_clients.py PORT HEADERS BODIES ORDINARY SECONDS
Opens HEADERS connections that send their request header one byte every 10 s and BODIES that
send a POST body the same way, then sends ORDINARY GETs spread over SECONDS, each on a new
connection. Prints the share of ordinary GETs answered within 1 s and when the server closed
the slow connections.
"""
import asyncio
import sys
import time

port, headers, bodies, ordinary, seconds = (int(a) for a in sys.argv[1:6])
start = time.monotonic()
closed_at = []  # seconds after start at which the server ended each slow connection


async def slow(kind, sem):
    async with sem:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except Exception:
            closed_at.append(None)
            return
    opened = time.monotonic()
    if kind == "header":
        first, rest = b"G", b"ET / HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"x" * 100
    else:
        first = b"POST /1k.html HTTP/1.1\r\nHost: bench\r\nContent-Length: 10000\r\n\r\n"
        rest = b"a=" + b"x" * 100

    async def drip():
        writer.write(first)
        for byte in rest:
            await asyncio.sleep(10)
            writer.write(bytes([byte]))
            await writer.drain()

    dripping = asyncio.ensure_future(drip())
    try:
        while await asyncio.wait_for(reader.read(65536), seconds + 30):
            pass
        closed_at.append(time.monotonic() - opened)
    except Exception as e:
        closed_at.append(time.monotonic() - opened if isinstance(e, ConnectionError) else None)
    dripping.cancel()
    writer.close()


async def get():
    t0 = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
        writer.write(b"GET /1k.html HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        data = await asyncio.wait_for(reader.read(), 5)
        writer.close()
        return time.monotonic() - t0 if data.startswith(b"HTTP/1.1 200") else None
    except Exception:
        return None


async def main():
    sem = asyncio.Semaphore(200)
    slow_tasks = [asyncio.ensure_future(slow("header", sem)) for _ in range(headers)]
    slow_tasks += [asyncio.ensure_future(slow("body", sem)) for _ in range(bodies)]
    await asyncio.sleep(2)  # the slow ones are in
    gets = []
    for _ in range(ordinary):
        gets.append(asyncio.ensure_future(get()))
        await asyncio.sleep(seconds / ordinary)
    times = await asyncio.gather(*gets)
    await asyncio.gather(*slow_tasks)
    fast = sum(1 for t in times if t is not None and t < 1.0)
    answered = sorted(t for t in times if t is not None)
    p99 = answered[int(len(answered) * 0.99) - 1] * 1000 if answered else float("nan")
    print(f"ordinary GETs answered within 1 s: {fast}/{ordinary} ({100.0 * fast / ordinary:.1f} %, target >= 99 %), "
          f"p99 {p99:.1f} ms")
    ended = [c for c in closed_at if c is not None]
    late = sum(1 for c in ended if c > 40)
    print(f"slow connections closed by the server: {len(ended)}/{headers + bodies}, "
          f"latest after {max(ended) if ended else float('nan'):.1f} s, {late} after more than 40 s (target 0)")


asyncio.run(main())
