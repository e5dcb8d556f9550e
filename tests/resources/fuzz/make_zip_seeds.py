#!/usr/bin/env python3
"""Writes a few small archives as the ZIP reader fuzz target's starting corpus: python3 make_zip_seeds.py DIR"""
import io
import os
import sys
import zipfile


def archive(entries, method, zip64=False):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as zip_file:
        for name, body in entries:
            with zip_file.open(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), "w", force_zip64=zip64) as entry:
                entry.write(body)
    return out.getvalue()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    varied = " ".join(str(i * 7919 % 104729) for i in range(3000)).encode()
    seeds = {
        "empty": archive([], zipfile.ZIP_STORED),
        "stored": archive([("a.txt", b"alpha"), ("Sub/", b""), ("Sub/b.txt", b"b" * 300)], zipfile.ZIP_STORED),
        "deflated": archive([("varied.txt", varied), ("zeros.bin", bytes(4096))], zipfile.ZIP_DEFLATED),
        "zip64": archive([("a.txt", b"alpha"), ("Sub/b.txt", b"beta")], zipfile.ZIP_DEFLATED, True),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name + ".zip"), "wb") as f:
            f.write(data)


main()
