#!/usr/bin/env python3
"""Writes the benchmark's deterministic game trees.

  gentree.py tree OUT      10,000 files, exactly 1 GiB in all, in nested folders
  gentree.py single OUT SIZE NAME
                           one file of SIZE bytes named NAME
  gentree.py chunks OUT    the releases of the chunked-update row, one folder each: "old"
                           (big.dat, 1 GiB) and its successors "a" (1 % of the bytes changed in
                           20 places), "b" (1 MiB inserted near the start) and "c" (entirely new
                           content); "ten-old" (parts/part0.dat to part9.dat, 100 MiB each) and
                           "ten-new" (two of them with 1 % changed in 20 places each, the other
                           eight hard links to those of "ten-old")

Sizes and folders come from a seeded random generator; the content is an AES-256-CTR key
stream (openssl enc over zeros with a fixed key), so the bytes do not compress and every run
writes the same tree. Every file gets the same fixed modification time.
"""

import math
import os
import random
import subprocess
import sys

SEED = 20241215
TOTAL = 1 << 30
FILES = 10_000
MTIME = 1_700_000_000  # 2023-11-14, any fixed time will do
CHUNK = 1 << 20


def sizes(rng):
    """A size mix that looks like a game install: many small files, a long tail of large ones."""

    def log_uniform(n, lo, hi):
        return [int(math.exp(rng.uniform(math.log(lo), math.log(hi)))) for _ in range(n)]

    out = [0] * 10
    out += log_uniform(6350, 256, 16 << 10)
    out += log_uniform(3000, 16 << 10, 256 << 10)
    out += log_uniform(600, 256 << 10, 2 << 20)
    # The rest of the gibibyte goes to 40 large files of a few MiB each.
    rest = TOTAL - sum(out)
    weights = [rng.uniform(1, 4) for _ in range(40)]
    large = [rest * w // sum(weights) for w in weights]
    large = [int(x) for x in large]
    large[-1] += rest - sum(large)
    out += large
    assert len(out) == FILES and sum(out) == TOTAL and min(large) > (2 << 20), "bad size mix"
    rng.shuffle(out)
    return out


def folders():
    out = []
    for a in range(6):
        out.append(f"pack{a}")
        for b in range(12):
            out.append(f"pack{a}/group{b:02d}")
            if (a + b) % 3 == 0:
                out += [f"pack{a}/group{b:02d}/part{c}" for c in range(4)]
    return out


class KeyStream:
    """Deterministic incompressible bytes from openssl's AES-256-CTR over zeros."""

    def __init__(self, iv):
        self.proc = subprocess.Popen(
            ["openssl", "enc", "-aes-256-ctr", "-nosalt", "-K", "7a" * 32, "-iv", iv,
             "-in", "/dev/zero"],
            stdout=subprocess.PIPE)

    def copy(self, f, n):
        while n > 0:
            data = self.proc.stdout.read(min(n, CHUNK))
            if not data:
                raise SystemExit("gentree: openssl key stream ended early")
            f.write(data)
            n -= len(data)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def write(stream, path, n):
    with open(path, "wb") as f:
        stream.copy(f, n)
    os.utime(path, (MTIME, MTIME))


def tree(out):
    rng = random.Random(SEED)
    dirs = folders()
    stream = KeyStream("00" * 16)
    try:
        for i, n in enumerate(sizes(rng)):
            folder = os.path.join(out, rng.choice(dirs))
            os.makedirs(folder, exist_ok=True)
            write(stream, os.path.join(folder, f"file{i:05d}.dat"), n)
    finally:
        stream.close()


def single(out, size, name):
    os.makedirs(out, exist_ok=True)
    stream = KeyStream(f"{size:032x}")
    try:
        write(stream, os.path.join(out, name), size)
    finally:
        stream.close()


BIG = 1 << 30
PART = 100 << 20
PARTS = 10
CHANGED_PARTS = (3, 7)
EDITS = 20  # places changed in a file, 1 % of its bytes in all
INSERT_AT = 1_000_003  # where "b" inserts its MiB: near the start, on no round offset
INSERT = 1 << 20


def stream_copy(src, dst, n):
    while n > 0:
        data = src.read(min(n, CHUNK))
        if not data:
            raise SystemExit("gentree: source ended early")
        dst.write(data)
        n -= len(data)


def derive(src, path, seed, iv, inserts=(), edits=0):
    """Writes path as a changed copy of src: new bytes from the key stream iv inserted at the
    given offsets, and/or 1 % of the size overwritten with them in `edits` places, one at a
    seeded position inside each of `edits` equal slices of the file."""
    size = os.path.getsize(src)
    stream = KeyStream(iv)
    try:
        with open(src, "rb") as f, open(path, "wb") as out:
            pos = 0
            for at, n in inserts:
                stream_copy(f, out, at - pos)
                stream.copy(out, n)
                pos = at
            stream_copy(f, out, size - pos)
        if edits:
            rng = random.Random(seed)
            length = size // 100 // edits
            slot = size // edits
            with open(path, "r+b") as out:
                for i in range(edits):
                    out.seek(i * slot + rng.randrange(slot - length))
                    stream.copy(out, length)
    finally:
        stream.close()
    os.utime(path, (MTIME, MTIME))


def chunks(out):
    old = os.path.join(out, "old", "big.dat")
    single(os.path.dirname(old), BIG, "big.dat")
    for name in ("a", "b", "c"):
        os.makedirs(os.path.join(out, name), exist_ok=True)
    derive(old, os.path.join(out, "a", "big.dat"), SEED + 1, "a1" * 16, edits=EDITS)
    derive(old, os.path.join(out, "b", "big.dat"), SEED + 2, "b2" * 16,
           inserts=[(INSERT_AT, INSERT)])
    stream = KeyStream("c3" * 16)
    try:
        write(stream, os.path.join(out, "c", "big.dat"), BIG)
    finally:
        stream.close()
    old_parts = os.path.join(out, "ten-old", "parts")
    new_parts = os.path.join(out, "ten-new", "parts")
    os.makedirs(old_parts, exist_ok=True)
    os.makedirs(new_parts, exist_ok=True)
    for i in range(PARTS):
        name = f"part{i}.dat"
        stream = KeyStream(f"{0xd0 + i:02x}" * 16)
        try:
            write(stream, os.path.join(old_parts, name), PART)
        finally:
            stream.close()
        if i in CHANGED_PARTS:
            derive(os.path.join(old_parts, name), os.path.join(new_parts, name), SEED + 10 + i,
                   f"{0xe0 + i:02x}" * 16, edits=EDITS)
        else:
            os.link(os.path.join(old_parts, name), os.path.join(new_parts, name))


def main(argv):
    if len(argv) == 3 and argv[1] == "tree":
        tree(argv[2])
    elif len(argv) == 5 and argv[1] == "single":
        single(argv[2], int(argv[3]), argv[4])
    elif len(argv) == 3 and argv[1] == "chunks":
        chunks(argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
