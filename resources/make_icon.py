#!/usr/bin/env python3
"""Draws the application icon (tolvane.png, 64 x 64): a sine wave on the
left turning into a one-bit pulse train on the right. Standard library only;
run it again after changing the drawing."""
import math, struct, zlib

N, SS = 64, 4  # size, supersampling per axis

def inside(px, py):
    """Colour (r, g, b, a) of one subsample at (px, py) in 0..N."""
    # rounded square background
    r, m = 12.0, 2.0
    cx = min(max(px, m + r), N - m - r)
    cy = min(max(py, m + r), N - m - r)
    if (px - cx) ** 2 + (py - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    bg = (28, 52, 96, 255)
    mid = N / 2
    # sine, left half
    if 8 <= px <= 34:
        y = mid - 14 * math.sin((px - 8) / 26 * 2 * math.pi)
        if abs(py - y) < 2.2:
            return (255, 255, 255, 255)
    # pulse train, right half: a bit sequence drawn as bars
    bits = [1, 1, 0, 1, 0, 0, 1, 0, 0, 1]
    if 34 <= px < 56:
        i = int((px - 34) / 2.2)
        top = mid - 14 if bits[i % len(bits)] else mid
        if top <= py <= top + 14:
            return (240, 176, 48, 255)
    return bg

rows = []
for y in range(N):
    row = bytearray([0])
    for x in range(N):
        acc = [0, 0, 0, 0]
        for sy in range(SS):
            for sx in range(SS):
                c = inside(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS)
                a = c[3]
                for k in range(3):
                    acc[k] += c[k] * a
                acc[3] += a
        n = SS * SS
        a = acc[3]
        row += bytes([acc[0] // a if a else 0, acc[1] // a if a else 0,
                      acc[2] // a if a else 0, a // n])
    rows.append(bytes(row))

def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(__file__.rsplit("/", 1)[0] + "/tolvane.png" if "/" in __file__ else "tolvane.png", "wb").write(png)
