#!/usr/bin/env python3
"""Draws the two pictures of the web pages' index: card.png (a user card)
and list.png (a list), 48 x 48, into the folder given (default:
src/web/javascript). Plain zlib PNG writing, no imaging library needed."""
import pathlib
import struct
import sys
import zlib

SIZE = 48
BACK = (0, 0, 0, 0)
BLUE = (53, 101, 156, 255)
PALE = (214, 227, 242, 255)
WHITE = (255, 255, 255, 255)


def canvas():
    return [[BACK] * SIZE for _ in range(SIZE)]


def rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1):
        for x in range(x0, x1):
            img[y][x] = colour


def disc(img, cx, cy, r, colour):
    for y in range(SIZE):
        for x in range(SIZE):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                img[y][x] = colour


def card():
    img = canvas()
    rect(img, 3, 9, 45, 39, BLUE)
    rect(img, 5, 11, 43, 37, WHITE)
    disc(img, 15, 20, 5, BLUE)
    rect(img, 8, 27, 23, 34, BLUE)
    for y in (16, 22, 28):
        rect(img, 26, y, 40, y + 3, PALE)
    return img


def listing():
    img = canvas()
    rect(img, 6, 4, 42, 44, BLUE)
    rect(img, 8, 6, 40, 42, WHITE)
    for y in (11, 19, 27, 35):
        rect(img, 12, y, 16, y + 4, BLUE)
        rect(img, 19, y, 36, y + 4, PALE)
    return img


def png(img):
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in img)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "src/web/javascript"
    (out / "card.png").write_bytes(png(card()))
    (out / "list.png").write_bytes(png(listing()))


if __name__ == "__main__":
    main()
