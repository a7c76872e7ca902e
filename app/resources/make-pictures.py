#!/usr/bin/env python3
"""Draws the window's pictures (tray: running and stopped; About box) as small PNG files."""
import struct
import zlib


def png(path, size, pixel):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y, size)) for x in range(size))
                    for y in range(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def tile(fill):
    """A rounded square of four tiles (a tessera mosaic), coloured `fill`."""
    def pixel(x, y, size):
        edge, gap = size // 16 or 1, size // 8 or 1
        half = size // 2
        inside = edge <= x < size - edge and edge <= y < size - edge
        in_gap = abs(x - half + 0.5) < gap / 2 or abs(y - half + 0.5) < gap / 2
        if not inside:
            return (0, 0, 0, 0)
        if in_gap:
            return (40, 40, 40, 255)
        shade = 30 if (x < half) == (y < half) else 0
        return tuple(min(255, c + shade) for c in fill) + (255,)
    return pixel


png("tray-running.png", 32, tile((40, 170, 60)))
png("tray-stopped.png", 32, tile((150, 150, 150)))
png("tessera.png", 64, tile((60, 110, 190)))
