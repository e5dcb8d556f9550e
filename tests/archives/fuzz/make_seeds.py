#!/usr/bin/env python3
"""Writes a few small valid archives as the fuzz target's starting corpus: python3 make_seeds.py DIR"""
import os
import struct
import sys
import zlib


def layered(layers, content):
    stored = content
    for letter in layers:  # 'x' is left to the fuzzer: its key stream lives in the reader
        if letter in "Cc":
            stored += struct.pack("<I", zlib.crc32(stored) & 0xFFFFFFFF)
    return layers.encode() + b"\0" + stored


def archive(entries, toc_layers=""):
    data, toc = b"", b""
    for name, body, folder in entries:
        offset = 4 + len(data)
        raw = name.encode()
        toc += struct.pack("<QQIIIQQQI", offset, len(body), 0x10 if folder else 0x20, 0, 0, 1600000000,
                           1600000000, 0, len(raw)) + raw + b"\0" * ((4 - len(raw) % 4) % 4)
        data += body
    toc = layered(toc_layers, toc)
    return struct.pack("<I", 0x192CE3F7) + data + toc + struct.pack("<I", len(toc))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    inner = archive([("ReadMe.txt", layered("C", b"read me"), False), ("b.bin", layered("", b"\1\2\3"), False)])
    seeds = {
        "empty": archive([]),
        "plain": archive([("a.txt", layered("", b"hello"), False)]),
        "checked": archive([("a.txt", layered("c", b"hello" * 20), False), ("B", layered("C", b"x"), False)], "C"),
        "nested": archive([("Docs", inner, True), ("top.txt", layered("cC", b"top"), False)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name + ".kofra"), "wb") as f:
            f.write(data)


main()
