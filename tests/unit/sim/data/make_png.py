#!/usr/bin/env python3
"""Writes the PNG fixtures of sim_png_test with Python's zlib: every colour type and depth the
simulator reads, rows cycling through the five filters, and stored, fixed and dynamic blocks.
The sample values follow the formulas that the test recomputes."""
import struct
import zlib


def chunk(kind, body):
    data = kind + body
    return struct.pack(">I", len(body)) + data + struct.pack(">I", zlib.crc32(data) & 0xFFFFFFFF)


def value(x, y, c, depth):
    if depth == 16:
        return (x * 4099 + y * 257 + c * 11111) & 0xFFFF
    return (x * 37 + y * 91 + c * 53) & 0xFF


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(rows, bpp):
    out = bytearray()
    prior = bytearray(len(rows[0]))
    for y, row in enumerate(rows):
        kind = y % 5
        out.append(kind)
        for i, v in enumerate(row):
            a = row[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
            out.append((v - pred) & 0xFF)
        prior = row
    return bytes(out)


def write(name, width, height, colour, depth, compress, palette=None):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    rows = []
    for y in range(height):
        row = bytearray()
        if colour == 3:
            bits = 0
            acc = 0
            for x in range(width):
                acc = (acc << depth) | ((x + 2 * y) % (1 << depth))
                bits += depth
                if bits == 8:
                    row.append(acc)
                    acc = bits = 0
            if bits:
                row.append(acc << (8 - bits))
        else:
            for x in range(width):
                for c in range(channels):
                    v = value(x, y, c, depth)
                    row += struct.pack(">H", v) if depth == 16 else bytes([v])
        rows.append(row)
    bpp = max(1, channels * depth // 8)
    raw = filtered(rows, bpp)
    data = compress(raw)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    if palette:
        png += chunk(b"PLTE", palette)
    # Split the image data over two chunks: the decoder must join them.
    half = len(data) // 2
    png += chunk(b"IDAT", data[:half]) + chunk(b"IDAT", data[half:]) + chunk(b"IEND", b"")
    open(name, "wb").write(png)


def stored(raw):
    return zlib.compress(raw, 0)


def fixed(raw):
    c = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_FIXED)
    return c.compress(raw) + c.flush()


def dynamic(raw):
    return zlib.compress(raw, 9)


write("grey8.png", 37, 23, 0, 8, dynamic)
write("grey16.png", 29, 17, 0, 16, fixed)
write("rgb8.png", 41, 19, 2, 8, stored)
write("rgb16.png", 33, 21, 2, 16, dynamic)
write("rgba8.png", 27, 15, 6, 8, fixed)
write("greyalpha16.png", 13, 11, 4, 16, dynamic)
palette = bytes(v for i in range(16) for v in (i * 16, 255 - i * 16, i * 7))
write("palette4.png", 31, 9, 3, 4, dynamic, palette)
