#!/usr/bin/env python3
"""Opens persistent connections that each fetch one document and then stay idle.

Usage: idle_conns.py PORT COUNT PATH HOLD_SECONDS
Prints "ready N" once N connections have their reply (and flushes), holds them for
HOLD_SECONDS, then prints how many the server still kept open.
"""
import asyncio
import sys

port, count, path, hold = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()


async def one(sem):
    async with sem:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            await reader.readexactly(length)
            return reader, writer
        except Exception:
            return None


async def main():
    sem = asyncio.Semaphore(200)
    conns = [c for c in await asyncio.gather(*(one(sem) for _ in range(count))) if c]
    print(f"ready {len(conns)}", flush=True)
    await asyncio.sleep(hold)
    alive = 0
    for reader, writer in conns:
        # A connection the server ended reads as at its end.
        try:
            data = await asyncio.wait_for(reader.read(1), 0.001)
            alive += 0 if data == b"" else 1
        except asyncio.TimeoutError:
            alive += 1
        except Exception:
            pass
    print(f"still open after {hold:.0f} s: {alive}", flush=True)
    for _, writer in conns:
        writer.close()


asyncio.run(main())
