#!/usr/bin/env python3
"""An independent QUARN reader and writer (struct + zlib only), to cross-check ours.

  quarn.py dump FILE          prints the archive appended to FILE as JSON
  quarn.py write FILE PLAN    appends an archive described by the JSON file PLAN to FILE

PLAN: {"entries": [ENTRY, ...], "time": FILETIME}; ENTRY is {"name": N, "dir": [ENTRY, ...]}
or {"name": N, "hex": CONTENT_IN_HEX, "pack": true|false}.
"""
import json
import struct
import sys
import zlib

MARKER = b"##QUARN_HEADER##" + bytes(range(0x21, 0x2F)) + b":>"
RECORD = struct.Struct("<53sIIIQHI")
DIRECTORY = 0x8000


def find_start(data):
    for start in range(0, len(data), 256):
        if len(data) - start >= 32 and data[start:start + 32] == MARKER:
            return start
    return None


def dump(path):
    data = open(path, "rb").read()
    start = find_start(data)
    if start is None:
        print(json.dumps({"start": None}))
        return
    base = start + 32
    root = RECORD.unpack_from(data, base)
    entries = []

    # Direct access by the offsets, the other way of reading than the sequential walk.
    def walk(record, prefix):
        count = record[5] & 0x0FFF
        at = base + record[1]
        for i in range(count):
            child = RECORD.unpack_from(data, at + i * RECORD.size)
            name = child[0].split(b"\0", 1)[0].decode("latin-1")
            path_name = prefix + name
            is_dir = bool(child[5] & DIRECTORY)
            item = {"path": path_name, "dir": is_dir, "offset": child[1], "size": child[2],
                    "packed": child[3], "time": child[4], "attributes": child[5]}
            if is_dir:
                entries.append(item)
                walk(child, path_name + "\\")
                continue
            stored = data[base + child[1]:base + child[1] + (child[3] or child[2])]
            content = zlib.decompress(stored) if child[3] else stored
            assert len(content) == child[2], path_name
            item["hex"] = content.hex()
            entries.append(item)

    walk(root, "")
    print(json.dumps({"start": start, "length": len(data), "root_offset": root[1],
                      "root_attributes": root[5], "entries": entries}))


def write(path, plan_path):
    plan = json.load(open(plan_path))
    stamp = plan.get("time", 0)
    data = bytearray(open(path, "rb").read())
    start = (len(data) + 255) // 256 * 256
    data += bytes(start - len(data))

    # Offsets in pre-order: a directory's child array, then its children's contents.
    def layout(entries, offset):
        placed = []
        array_at = offset
        offset += len(entries) * RECORD.size
        for entry in entries:
            if "dir" in entry:
                sub, child_at, offset = layout(entry["dir"], offset)
                placed.append((entry, child_at, 0, 0, sub, b""))
            else:
                content = bytes.fromhex(entry["hex"])
                stored = zlib.compress(content) if entry.get("pack") else content
                packed = len(stored) if entry.get("pack") else 0
                placed.append((entry, offset, len(content), packed, None, stored))
                offset += len(stored)
        return placed, array_at, offset

    def record(name, offset, size, packed, attributes):
        return RECORD.pack(name.encode("latin-1"), offset, size, packed, stamp, attributes, 0)

    def emit(placed):
        out = bytearray()
        for entry, offset, size, packed, sub, _ in placed:
            attributes = DIRECTORY | len(sub) if sub is not None else 0
            out += record(entry["name"], offset, size, packed, attributes)
        for entry, _, _, _, sub, stored in placed:
            out += emit(sub) if sub is not None else stored
        return out

    placed, root_at, _ = layout(plan["entries"], RECORD.size)
    data += MARKER + record("", root_at, 1580, 0, DIRECTORY | len(placed)) + emit(placed)
    open(path, "wb").write(data)


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2])
    else:
        write(sys.argv[2], sys.argv[3])
