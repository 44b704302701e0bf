#!/usr/bin/env python3
"""Runs a command and appends what it read and wrote to a file, as Linux counts it.

  iocount.py OUT LABEL COMMAND [ARGS...]

Appends one line to OUT: "<label> <seconds> <wchar> <write_bytes> <cancelled_write_bytes> <rchar>
<read_bytes>", the wall time and the counters of /proc/<pid>/io for the command and every
process it started (the kernel adds a child's counters to its parent's when the parent reaps
it, so this process's own counters, read before and after, differ by the command's): wchar, the
bytes passed to write calls of every kind; write_bytes, the bytes it caused to be written to
the disk (counted when the page is dirtied); cancelled_write_bytes, those of them that never
reached the disk because the file was truncated or removed first; rchar and read_bytes the same
for reading. Exits with the command's status.
"""

import subprocess
import sys
import time

FIELDS = ("wchar", "write_bytes", "cancelled_write_bytes", "rchar", "read_bytes")


def counters():
    with open("/proc/self/io") as f:
        return {k: int(v) for k, v in (line.split(":") for line in f)}


def main(argv):
    out, label, command = argv[1], argv[2], argv[3:]
    before = counters()
    start = time.monotonic()
    status = subprocess.run(command, check=False).returncode
    seconds = time.monotonic() - start
    after = counters()
    with open(out, "a") as f:
        f.write(" ".join([label, f"{seconds:.3f}"] + [str(after[k] - before[k]) for k in FIELDS]) + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
