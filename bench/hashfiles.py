#!/usr/bin/env python3
"""SHA-256 of every file in a NUL-separated list, in one process (hashlib, 1 MiB reads)."""

import hashlib
import sys


def main(list_path):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    with open(list_path, "rb") as names:
        for name in names.read().split(b"\0"):
            if not name:
                continue
            h = hashlib.sha256()
            with open(name, "rb", buffering=0) as f:
                while n := f.readinto(buf):
                    h.update(view[:n])
            sys.stdout.write(h.hexdigest() + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
