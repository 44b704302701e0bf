#!/usr/bin/env python3
"""Writes the benchmark's deterministic game trees.

  gentree.py tree OUT      10,000 files, exactly 1 GiB in all, in nested folders
  gentree.py single OUT SIZE NAME
                           one file of SIZE bytes named NAME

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


def main(argv):
    if len(argv) == 3 and argv[1] == "tree":
        tree(argv[2])
    elif len(argv) == 5 and argv[1] == "single":
        single(argv[2], int(argv[3]), argv[4])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
