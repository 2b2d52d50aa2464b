#!/usr/bin/env python3
"""make-firmware.py PATH FIRST END PAGE FILL SEED

Writes an Intel HEX file with random bytes on FILL (0..1) of the PAGE-byte pages of
[FIRST, END), chosen and filled from SEED, for the timing scripts."""
import random
import sys

path, first, end, page, fill, seed = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0), \
    int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
rng = random.Random(seed)


def record(kind, address, data):
    body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, kind]) + data
    return ":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF) + "\n"


lines, upper = [], -1
for start in range(first, end, page):
    if rng.random() >= fill:
        continue
    for a in range(start, min(start + page, end), 16):
        if a >> 16 != upper:
            upper = a >> 16
            lines.append(record(4, 0, bytes([upper >> 8, upper & 0xFF])))
        lines.append(record(0, a & 0xFFFF, bytes(rng.randrange(255) for _ in range(16))))
lines.append(record(1, 0, b""))
open(path, "w").writelines(lines)
