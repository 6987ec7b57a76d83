#!/usr/bin/env python3
"""Makes an older and a newer version of a binary-like file, for the smoke run of the patch
benchmark (which downloads nothing).

    make-pair.py OLD NEW [SIZE]

OLD is about SIZE bytes (default 400,000) shaped like a program: a code part of short
instructions with small offsets, a string table and a table of increasing 8-byte addresses.
NEW is OLD rebuilt after a small change, the way a compiler would: a few functions are
changed or added in the code part (so everything after them moves), a few strings change, and
every address behind the moved code grows by the amount it moved. The same seed gives the
same pair.
"""
import random
import struct
import sys

WORDS = ("config", "session", "transfer", "install", "version", "manifest", "error", "retry",
         "timeout", "header", "cookie", "proxy", "socket", "buffer", "resolve", "connect",
         "certificate", "redirect", "content", "length", "range", "encoding", "digest")


def function(rng):
    """One function: a prologue, a run of instructions with short operands, a return."""
    out = bytearray(b"\x55\x48\x89\xe5")
    for _ in range(rng.randint(8, 60)):
        op = rng.choice((0x8b, 0x89, 0x48, 0xe8, 0x0f, 0x83, 0x74, 0x75, 0x31, 0xc7))
        out.append(op)
        if op == 0xe8:  # a call: a 4-byte offset
            out += struct.pack("<i", rng.randint(-50000, 50000))
        else:
            out += bytes(rng.randint(0, 255) for _ in range(rng.randint(1, 3)))
    out += b"\x5d\xc3"
    return bytes(out)


def string(rng):
    return ("%s_%s_%d" % (rng.choice(WORDS), rng.choice(WORDS), rng.randint(0, 999))).encode() + b"\0"


def build(functions, strings):
    code = b"".join(functions)
    text = b"".join(strings)
    # The address table: where each function starts, relative to a base address.
    addresses, at = [], 0x401000
    for f in functions:
        addresses.append(at)
        at += len(f)
    table = b"".join(struct.pack("<Q", a) for a in addresses)
    header = b"\x7fBIN" + struct.pack("<III", len(code), len(text), len(table))
    return header + code + text + table


def main():
    old_path, new_path = sys.argv[1], sys.argv[2]
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 400000
    rng = random.Random(20261215)
    functions, strings = [], []
    while sum(map(len, functions)) < size * 0.7:
        functions.append(function(rng))
    while sum(map(len, strings)) < size * 0.2:
        strings.append(string(rng))
    old = build(functions, strings)

    # The next release: about one function in forty changed, a few added, a few strings new.
    changed = list(functions)
    for i in rng.sample(range(len(changed)), len(changed) // 40):
        changed[i] = function(rng)
    for _ in range(5):
        changed.insert(rng.randrange(len(changed)), function(rng))
    new_strings = list(strings)
    for i in rng.sample(range(len(new_strings)), len(new_strings) // 50):
        new_strings[i] = string(rng)
    new = build(changed, new_strings)

    with open(old_path, "wb") as f:
        f.write(old)
    with open(new_path, "wb") as f:
        f.write(new)


if __name__ == "__main__":
    main()
