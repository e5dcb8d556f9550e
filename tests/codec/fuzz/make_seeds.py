#!/usr/bin/env python3
"""Writes a few small valid TQAC files as the fuzz target's starting corpus: python3 make_seeds.py DIR

Each seed starts with the target's two control bytes (run choice, companion share) before the file."""
import os
import random
import struct
import sys

GROUP_BYTES = [0, 2, 3, 4, 2, 3, 4, 2, 3, 4]


def stride(k1, k2):
    return sum(2 + 16 * GROUP_BYTES[k] for k in (k1, k2) if k)


def tqac(version, mono, frames, kinds, index_first=True):
    rng = random.Random(frames * 31 + version)
    clusters = (frames + 2047) // 2048
    data, records = b"", []
    for c in range(clusters):
        k1, k2 = kinds[c % len(kinds)]
        if mono:
            k2 = 0
        records.append((rng.random(), len(data), k1, k2))
        data += bytes(rng.randrange(256) for _ in range(32 * stride(k1, k2)))
    big = version == 1
    order = ">" if big else "<"
    header_size = 32 if big else 296
    index = b"".join(struct.pack(order + "ffiBBH", 0.0, level, offset, k1, k2, 0)
                     for level, offset, k1, k2 in records)
    index_offset = header_size if index_first else header_size + len(data)
    data_offset = header_size + len(index) if index_first else header_size
    mode = 1 if mono else 2
    if big:
        header = struct.pack(">IiiIIfii", 0x3A5920B2, mode, frames, 0, 0, 44100.0, index_offset, data_offset)
    else:
        header = b"\0" * 256 + struct.pack("<IiiIIfiIii", 0x3A5920B3, mode, frames, 0, 0, 44100.0, index_offset, 0,
                                          data_offset, len(data))
    body = index + data if index_first else data + index
    return header + body


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "v1-stereo": (0, 0, tqac(1, False, 5000, [(6, 5), (0, 0), (9, 1)])),
        "v1-index-last": (1, 200, tqac(1, False, 2049, [(3, 3), (7, 8)], index_first=False)),
        "v2-mono": (2, 0, tqac(2, True, 3000, [(4, 0), (2, 0)])),
        "v2-stereo-companion": (3, 128, tqac(2, False, 6000, [(0, 3), (5, 2), (8, 9)])),
        "v2-empty": (4, 0, tqac(2, False, 0, [(1, 1)])),
    }
    for name, (seed, share, data) in seeds.items():
        with open(os.path.join(out, name + ".tqac"), "wb") as f:
            f.write(bytes([seed, share]) + data)


main()
